// Readiness of many sockets, asked once per pass without waiting. Sockets are
// registered once and a query reports only those with something to do, so
// that its cost does not grow with idle ones. The system's form is chosen in
// readiness_form.h: epoll on Linux, kqueue on the Mac, one select over the
// registered sockets on Windows (poll elsewhere); each lives in a file of its
// own (readiness_epoll.cpp, readiness_kqueue.cpp, readiness_table.cpp).
// Readiness is level-triggered: a socket that still holds unread bytes, or
// still has room to send, is reported again by the next query. A socket that
// failed, or whose peer closed or reset it, is reported readable whatever it
// is registered for.
#ifndef TOV_READINESS_H
#define TOV_READINESS_H

class TOV_Readiness {
public:
  enum { READ = 1, WRITE = 2 }; // interests and events
  TOV_Readiness();
  ~TOV_Readiness();
  TOV_Readiness(const TOV_Readiness &) = delete;
  TOV_Readiness &operator=(const TOV_Readiness &) = delete;

  // False when the system gave no readiness set: callers then treat every
  // socket as ready on every pass.
  bool ok() const;
  // Registers s with its interests (READ, WRITE or both); its events come
  // back with tag. 0, or -1 when the socket could not be registered.
  int add(int s, void *tag, int interests);
  // New interests of a registered socket. 0 or -1.
  int modify(int s, void *tag, int interests);
  // Unregisters s. With open set the socket must not have been closed yet;
  // with open clear it was closed meanwhile (its number may already belong to
  // another socket), and only what is kept under tag is dropped.
  void remove(int s, void *tag, bool open);
  // The registered sockets that are ready now: their count (their tags and
  // events through tag() and events()), or -1 when the query failed or there
  // is no set (ok() is false).
  int query();
  void *tag(int i) const;
  int events(int i) const;

private:
  struct Event {
    void *tag;
    int events;
  };
  // readiness.cpp: the answer of the last query, shared by every form.
  bool add_event(void *tag, int events);
  // The form's own part of the destructor.
  void release();

  Event *m_ev = nullptr;
  int m_ev_cap = 0;
  int m_ev_count = 0;
  struct Impl; // the form's state
  Impl *m = nullptr;
};

#endif
