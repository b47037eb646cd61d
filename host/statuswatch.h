// What --verbose prints of the plug-in's clients and refusals: the host asks
// its own plug-in's status (the STATUS command, answered only to this
// machine) over 127.0.0.1, on the port of the host's own listening socket,
// from its event loop without ever waiting on the socket, and prints each
// client that connects or leaves and each new refusal once.
#ifndef WENDAL_HOST_STATUSWATCH_H
#define WENDAL_HOST_STATUSWATCH_H

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/timers.h"

namespace whost {

// The lines to print from successive STATUS replies.
class StatusFeed {
public:
  // The User-Agent of the host's own status requests: its client is not
  // shown.
  static const char kAgent[];

  // The lines for one reply's body ("STATUS\t..." lines): clients listed now
  // and not before ("connected"), listed before and not now ("left"), and
  // the refusals counted since the last reply (as many of them as the reply
  // still lists), oldest first.
  std::vector<std::string> update(const std::string &body);

private:
  std::set<std::string> m_clients; // "address\tsince\tbrowser"
  unsigned long m_refusals = 0;    // the REFUSALS count of the last reply
};

// One status request at a time on a non-blocking socket: step() does what
// the socket allows now and returns at once.
class StatusPoll {
public:
  static constexpr Micros kInterval = 500000; // from one request's start to the next
  static constexpr Micros kTimeout = 3000000; // a request not answered by then is dropped
  static constexpr Micros kLook = 10000;      // between looks at a request under way
  enum { kMaxReply = 256 * 1024 };

  // userpass: "user:password" for the plug-in's authentication, empty for
  // none. It goes into the request only, never to any output.
  StatusPoll(int port, const std::string &userpass);
  ~StatusPoll();
  StatusPoll(const StatusPoll &) = delete;
  StatusPoll &operator=(const StatusPoll &) = delete;

  // Moves the request on. True when a reply has come: its status code in
  // *code and its body in *body.
  bool step(Micros now, int *code, std::string *body);
  // Microseconds until step has something to do (at most kInterval).
  // While a request is under way its socket is looked at every kLook: the
  // plug-in answers on its timer, and the loop need not spin meanwhile.
  Micros wait(Micros now) const;

private:
  void drop();
  bool start(Micros now);

  enum State { kIdle, kConnecting, kSending, kReading };
  State m_state = kIdle;
  int m_port;
  std::string m_request;
  long long m_socket; // the platform's socket, -1 for none
  Micros m_started = 0, m_next = 0;
  size_t m_sent = 0;
  std::string m_reply;
};

// The two together, for the host's loop: hands each of the feed's lines to
// say; stops asking after a reply that is not 200 (saying so once).
class StatusWatch {
public:
  typedef std::function<void(const std::string &)> Say;
  StatusWatch(int port, const std::string &userpass, Say say)
      : m_poll(port, userpass), m_say(std::move(say)) {}
  void tick(Micros now);
  // Milliseconds until tick has something to do.
  int wait_ms(Micros now) const;

private:
  StatusPoll m_poll;
  StatusFeed m_feed;
  Say m_say;
  bool m_stopped = false;
};

} // namespace whost

#endif
