// The web server core: listening ports, admission and lifetime of
// connections, the pump that moves a page generator's output to the socket,
// the request time-out and keep-alive reuse; the text codecs; the two page
// generators and the date format of the expiry header.
#ifndef TOV_WEBSERVER_H
#define TOV_WEBSERVER_H

#include "support/zubstring.h"
#include "tovlib/asyncdns.h"
#include "tovlib/httpserv.h"

#include <time.h>

class TOV_IConnection;
class TOV_IListen;
class TOV_Readiness;
class ZUB_FileRead;

// Producer of one reply body. GetData writes up to size bytes into buf and
// returns how many. A blocking generator (the default) returns 0 or less when
// the body is complete; a non-blocking one returns 0 for "nothing yet" and a
// negative value when the body is complete.
class IPageGenerator {
public:
  virtual ~IPageGenerator() {}
  virtual int IsNonBlocking() { return 0; }
  virtual int GetData(char *buf, int size) = 0;
  // A body that is in memory already can be sent from there, without the
  // copy into the send ring: PeekData points *data at up to size of its next
  // bytes and returns their count; they stay unread until SkipData hands n
  // of them out. 0 ends a blocking generator's body, as GetData's 0 does.
  // -1 (the default): the body is only had by copying it with GetData.
  virtual int PeekData(const char **data, int) {
    *data = nullptr;
    return -1;
  }
  virtual void SkipData(int) {}
};

// Growable array of untyped pointers, in steps of 32 entries. It does not own
// the items.
class WS_ItemList {
public:
  WS_ItemList() : m_list(nullptr), m_size(0) {}
  ~WS_ItemList();
  WS_ItemList(const WS_ItemList &) = delete;
  WS_ItemList &operator=(const WS_ItemList &) = delete;

  // Returns the item, or null when the array could not grow.
  void *Add(void *item);
  void *Get(int index) const;
  void Del(int index);
  int GetSize() const { return m_size; }

private:
  void **m_list;
  int m_size;
};

// One request on one connection.
class WS_conInst {
public:
  // Takes the connection; start_time is the clock's value at creation.
  WS_conInst(TOV_IConnection *con, int which_port, time_t start_time);
  // Deletes the generator first, then the exchange (and with it the
  // connection, unless it was taken with steal_con).
  ~WS_conInst();
  WS_conInst(const WS_conInst &) = delete;
  WS_conInst &operator=(const WS_conInst &) = delete;

  // The next request on the same kept-alive connection, as a new instance
  // would take it: the generator goes, the exchange starts over (keeping its
  // blocks), and the time-out counts from start_time.
  void restart(time_t start_time);

  // For a loop that runs only connections with something to do: whether
  // the next pass must run this one whatever its socket says (it stopped at
  // its share of a pass, or its generator had nothing yet), and whether it
  // waits for its socket to take bytes (queued ones, or body bytes that the
  // socket refused straight from the generator's memory, with the ring empty).
  bool due_next_pass() const { return m_yielded; }
  bool waits_for_send();

  TOV_HTTPServ m_serv;
  IPageGenerator *m_pagegen;
  int m_port;
  time_t m_connect_t;
  bool m_handled; // onConnection has been called for this request
  // The reply's progress: when the socket last took a byte of it, and how
  // many bytes would be queued had it taken none since.
  time_t m_progress_t;
  int m_expect_queued;

  // The server's readiness bookkeeping: the socket registered for the
  // connection (-1 none), what it is registered for, what the pass's query
  // reported, and whether it has nothing to do until its socket is ready or
  // a time-out is due.
  int m_socket = -1;
  int m_interests = 0;
  int m_ready = 0;
  bool m_waiting = false;
  bool m_direct_blocked; // the socket took none of the body offered it last
  bool m_reply_begun;    // the reply header has been queued
  // The connection's share of the current pass (kept across its requests):
  // requests finished and body bytes moved. m_yielded tells that the last
  // pass stopped with work left (at that share, or at a generator with
  // nothing yet), so that the connection is due in the next pass whether or
  // not its socket has news.
  int m_pass_requests;
  int m_pass_bytes;
  bool m_yielded;
};

class WebServerBaseClass {
public:
  typedef time_t (*ClockFunc)();

  // One connection's share of a pass: it answers at most this many requests
  // (pipelined ones follow at once while it may) and moves at most this many
  // body bytes, then waits for the next pass, so that one client cannot hold
  // up the others or the thread that runs the server.
  enum { MAX_REQUESTS_PER_PASS = 32, MAX_BODY_BYTES_PER_PASS = 65536 };

  WebServerBaseClass();
  virtual ~WebServerBaseClass();
  WebServerBaseClass(const WebServerBaseClass &) = delete;
  WebServerBaseClass &operator=(const WebServerBaseClass &) = delete;

  // Called when a request's headers are complete. Sets the reply on serv and
  // calls send_reply before returning; returns the body's generator (owned
  // by the server from then on) or null for no body. serv must not be kept
  // beyond the call. A call that returns without send_reply puts the answer
  // off: the server drops what it set (and the generator) and calls again
  // on a later pass, until the request's time-out, counted from its start.
  virtual IPageGenerator *onConnection(TOV_HTTPServ *serv, int port) = 0;

  // One pass: admits every waiting client up to the connection limit, asks
  // once which sockets are ready, and services every connection that has
  // something to do: its socket is readable or can take bytes it waits to
  // send, its reply is to be built, or a time-out is due. A request that
  // completes is answered in the same pass, and a kept-alive connection goes
  // on with its next request within its share of the pass. A call made while
  // a pass is under way (from inside onConnection, when a call into the host
  // runs a nested message loop that fires the timer) returns at once.
  void run();

  void setMaxConnections(int max_con) { m_max_con = max_con; }
  void setRequestTimeout(int timeout_s) { m_timeout_s = timeout_s; }
  // The whole-second clock of the request time-out; null restores time().
  void setClock(ClockFunc clock);

  // 0, or -1 when the listener could not be set up (it stays registered).
  int addListenPort(int port, unsigned long which_interface = 0);
  int getListenPort(int idx, int *err = nullptr);
  void removeListenPort(int port);
  void removeListenIdx(int idx);

  // Takes ownership of con and serves it as coming from port.
  void attachConnection(TOV_IConnection *con, int port);

  static void url_encode(const char *in, char *out, int max_out);
  static void url_decode(const char *in, char *out, int max_out);
  // out needs 4 characters per 3 input bytes (rounded up) and a NUL.
  static void base64encode(const char *in, char *out);
  static void base64decode(const char *src, char *dest, int destsize);
  // 1 when auth_header is a Basic authorization (decoded into out), else 0.
  static int parseAuth(const char *auth_header, char *out, int out_len);

protected:
  // 0 keep, 1 close, -1 finished and reusable.
  int run_connection(WS_conInst *con);
  bool reply_stalled(WS_conInst *con);
  void admit(void *const *ready, int nready, bool all_ready);
  bool timeout_due(const WS_conInst *con, time_t now) const;
  void settle(WS_conInst *con);
  void unwatch(WS_conInst *con);
  bool listener_watched(const TOV_IListen *l) const;
  int serve(WS_conInst *con);
  int pump_body(WS_conInst *con, bool header_queued);

  int m_timeout_s;
  int m_max_con;
  TOV_AsyncDNS m_dns;
  WS_ItemList *m_listeners; // of TOV_IListen*
  int m_listener_rot;
  WS_ItemList *m_connections; // of WS_conInst*
  ClockFunc m_clock;
  bool m_in_run; // a pass is under way (run() is not re-entered)
  TOV_Readiness *m_readiness;
  WS_ItemList *m_watched_listeners; // of TOV_IListen* registered with m_readiness
};

// Serves a text that is complete before the first GetData.
class TOV_StringPageGenerator : public IPageGenerator {
public:
  TOV_StringPageGenerator() : text(128), text_length(-1), read_pos(0) {}
  ~TOV_StringPageGenerator() override {}
  int GetData(char *buf, int size) override;
  int PeekData(const char **data, int size) override;
  void SkipData(int n) override;

  // Filled by the request handler; its length is fixed at the first GetData.
  ZUB_String text;

private:
  int text_length;
  int read_pos;
};

// Serves a file through the reader it owns.
class TOV_FilePageGenerator : public IPageGenerator {
public:
  explicit TOV_FilePageGenerator(ZUB_FileRead *reader_) : reader(reader_) {}
  ~TOV_FilePageGenerator() override;
  TOV_FilePageGenerator(const TOV_FilePageGenerator &) = delete;
  TOV_FilePageGenerator &operator=(const TOV_FilePageGenerator &) = delete;
  int GetData(char *buf, int size) override;
  // From the reader's block (or its mapping), when it reads that way.
  int PeekData(const char **data, int size) override;
  void SkipData(int n) override;

private:
  ZUB_FileRead *reader;
};

// Writes t (seconds since 1970-01-01 UTC) as "Thu, 01 Jan 1970 01:00:00 GMT",
// or the empty text when it cannot be broken down. buf holds 69 bytes.
void TOV_Format_RFC1123(long long t, char *buf);

#endif
