/*
 * Follows the plug-in's clients and refusals by asking for its status over loopback again and
 * again. StatusWatch::tick moves a StatusPoll one step; when a whole reply has come, its body goes
 * to StatusFeed, which compares it with the previous one and returns only the changes as lines.
 * The poll is a state machine on a non-blocking socket: it connects, sends, reads to the end of
 * the stream and returns to idle. Failed requests are dropped without a message and tried again at
 * the next interval.
 */
#ifdef _WIN32
// Before windows.h (timers.h brings it).
#include <winsock2.h>
#endif

#include "host/statuswatch.h"

#include <stdlib.h>
#include <string.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace whost {

// ---- the platform's sockets, non-blocking --------------------------------------

namespace {

#ifdef _WIN32
typedef SOCKET Socket;
const Socket kNoSocket = INVALID_SOCKET;
// These errors mean "try again later", not failure. A non-blocking connect that has merely begun
// also reports one of them, and an interrupted call is repeated on a later step.
bool would_block() {
  const int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEINTR;
}
void close_socket(Socket s) {
  closesocket(s);
}
bool set_nonblocking(Socket s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}
const int kSendFlags = 0;
#else
typedef int Socket;
const Socket kNoSocket = -1;
bool would_block() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR;
}
void close_socket(Socket s) {
  close(s);
}
// Besides not blocking, the descriptor is marked to close on exec, so a program started by this
// process does not inherit it.
bool set_nonblocking(Socket s) {
  const int flags = fcntl(s, F_GETFL);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(s, F_SETFD, FD_CLOEXEC) == 0;
}
// Sending to a peer that has closed then returns an error instead of raising SIGPIPE, which by
// default ends the process.
const int kSendFlags = MSG_NOSIGNAL;
#endif

// The header keeps the socket as a long long to stay free of platform types; it is cast back
// before being compared with kNoSocket or used.
Socket to_socket(long long s) {
  return static_cast<Socket>(s);
}

// Whether a connect under way has completed (1), failed (-1) or waits (0).
#ifdef _WIN32
int connect_result(Socket s) {
  fd_set w, e;
  FD_ZERO(&w);
  FD_ZERO(&e);
  FD_SET(s, &w);
  // Winsock reports a failed connect in the exception set, not the writable one, so both are
  // watched.
  FD_SET(s, &e);
  struct timeval none = {0, 0};
  const int n = select(static_cast<int>(s) + 1, nullptr, &w, &e, &none);
  if (n < 0) return -1;
  if (n == 0) return 0;
  int err = 0;
  int len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0 || err)
    return -1;
  return FD_ISSET(s, &w) ? 1 : -1;
}
#else
// The zero timeout makes poll return at once. A socket turns ready when the connect ends either
// way, so SO_ERROR has to tell success from failure.
int connect_result(Socket s) {
  struct pollfd p = {s, POLLOUT, 0};
  const int n = poll(&p, 1, 0);
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) return -1;
  return (p.revents & POLLOUT) ? 1 : -1;
}
#endif

// Three bytes make four digits of six bits. A short last group is filled with zero bits and n + 1
// digits are written, the rest being "=": "a" gives "YQ==".
std::string base64(const std::string &in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = in.size() - i < 3 ? in.size() - i : 3;
    unsigned v = 0;
    for (size_t k = 0; k < 3; k++)
      v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    for (size_t k = 0; k < 4; k++)
      out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// Empty fields are kept, so field numbers stay fixed: "a\t\tb" gives three fields. Empty text
// gives one empty field.
std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  for (size_t e; (e = text.find(sep, b)) != std::string::npos; b = e + 1)
    out.push_back(text.substr(b, e - b));
  out.push_back(text.substr(b));
  return out;
}

// A field as the terminal shows it: control characters as "?".
std::string shown(const std::string &s) {
  // At most 200 bytes of a field are shown. Browser names come from the client, and replacing
  // control characters keeps escape sequences in them from acting on the terminal.
  std::string r = s.substr(0, 200);
  for (char &c : r)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return r;
}

} // namespace

// ---- the lines to print ----------------------------------------------------------

const char StatusFeed::kAgent[] = "wendal-host";

// Lines of another kind or with too few fields are skipped, so the indices used below exist.
std::vector<std::string> StatusFeed::update(const std::string &body) {
  std::set<std::string> clients;
  std::vector<std::vector<std::string>> refused;
  unsigned long total = m_refusals;
  bool counted = false;
  for (const std::string &line : split(body, '\n')) {
    std::vector<std::string> f = split(line, '\t');
    if (f.size() < 2 || f[0] != "STATUS") continue;
    if (f[1] == "CLIENT" && f.size() >= 7) {
      if (f[6] == kAgent) continue; // this watch's own requests
      // The second field is part of the identity: the same address and browser with a new value
      // there is reported as one client connected and another left.
      clients.insert(f[2] + "\t" + f[3] + "\t" + f[6]);
    } else if (f[1] == "REFUSED" && f.size() >= 6) {
      refused.push_back(f);
    } else if (f[1] == "REFUSALS" && f.size() >= 3) {
      total = strtoul(f[2].c_str(), nullptr, 10);
      counted = true;
    }
  }
  std::vector<std::string> out;
  for (const std::string &c : clients)
    if (!m_clients.count(c)) {
      const std::vector<std::string> f = split(c, '\t');
      out.push_back("client " + shown(f[0]) + " (" + shown(f[2]) + ") connected");
    }
  for (const std::string &c : m_clients)
    if (!clients.count(c)) {
      const std::vector<std::string> f = split(c, '\t');
      out.push_back("client " + shown(f[0]) + " (" + shown(f[2]) + ") left");
    }
  // Only after both comparisons, which need the old set and the new one.
  m_clients.swap(clients);

  // A plug-in restarted counts from 0 again.
  if (counted && total < m_refusals) m_refusals = 0;
  // With 5 counted before, 7 now and 3 still listed, fresh is 2 and the loop starts at index 1,
  // printing the last two. If fewer are listed than are new, all the listed ones are printed. A
  // reply without a count prints none and leaves the old count in place.
  unsigned long fresh = counted ? total - m_refusals : 0;
  if (fresh > refused.size()) fresh = refused.size();
  for (size_t i = refused.size() - fresh; i < refused.size(); i++) {
    const std::vector<std::string> &f = refused[i];
    std::string text = "refused ";
    text += f[3] == "-" ? std::string("a client") : shown(f[3]);
    text += ": " + shown(f[4]);
    if (f[5] != "-") text += " (add " + shown(f[5]) + " to hostnames)";
    out.push_back(text);
  }
  if (counted) m_refusals = total;
  return out;
}

// ---- one request at a time -------------------------------------------------------

StatusPoll::StatusPoll(int port, const std::string &userpass)
    : m_port(port), m_socket(static_cast<long long>(kNoSocket)) {
  // Built once and sent unchanged for each poll. "Connection: close" matters to step, which takes
  // the end of the stream as the end of the reply.
  m_request = "GET /_/STATUS HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nUser-Agent: " + StatusFeed::kAgent + "\r\nConnection: close\r\n";
  if (!userpass.empty()) m_request += "Authorization: Basic " + base64(userpass) + "\r\n";
  m_request += "\r\n";
}

StatusPoll::~StatusPoll() {
  drop();
}

// Returns to idle from any state, with or without a socket. m_next is left alone, so a failed
// request does not bring the next one forward.
void StatusPoll::drop() {
  if (to_socket(m_socket) != kNoSocket) close_socket(to_socket(m_socket));
  m_socket = static_cast<long long>(kNoSocket);
  m_state = kIdle;
  m_reply.clear();
  m_sent = 0;
}

bool StatusPoll::start(Micros now) {
  // Set before anything can fail, so that a failed start also waits out the interval instead of
  // being retried at each step.
  m_next = now + kInterval;
  m_started = now;
  Socket s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) return false;
  if (!set_nonblocking(s)) {
    close_socket(s);
    return false;
  }
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(m_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stored before connect, because drop closes the socket through this member when connect fails.
  m_socket = static_cast<long long>(s);
  if (connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0)
    m_state = kSending;
  else if (would_block())
    m_state = kConnecting;
  else {
    drop();
    return false;
  }
  return true;
}

Micros StatusPoll::wait(Micros now) const {
  if (m_state != kIdle) return kLook;
  return m_next > now ? m_next - now : 0;
}

// The states follow one another within a call, so a quick peer can be connected to, sent to and
// read from in a single step. False means either "not yet" or "dropped"; the caller need not tell
// them apart.
bool StatusPoll::step(Micros now, int *code, std::string *body) {
  if (m_state == kIdle) {
    if (now < m_next || !start(now)) return false;
  } else if (now - m_started > kTimeout) {
    drop();
    return false;
  }
  const Socket s = to_socket(m_socket);
  if (m_state == kConnecting) {
    const int r = connect_result(s);
    if (r < 0) drop();
    if (r <= 0) return false;
    m_state = kSending;
  }
  if (m_state == kSending) {
    while (m_sent < m_request.size()) {
      // send may take only part of the request; m_sent remembers where the next call, or the next
      // step, goes on.
      const int n = static_cast<int>(send(s, m_request.data() + m_sent,
                                          static_cast<int>(m_request.size() - m_sent), kSendFlags));
      if (n > 0) {
        m_sent += static_cast<size_t>(n);
      } else {
        if (n < 0 && would_block()) return false;
        drop();
        return false;
      }
    }
    m_state = kReading;
  }
  char buf[4096];
  for (;;) {
    const int n = static_cast<int>(recv(s, buf, sizeof buf, 0));
    if (n > 0) {
      m_reply.append(buf, static_cast<size_t>(n));
      // Bounds the memory a reply can take, since its length is known only when it ends.
      if (m_reply.size() > kMaxReply) {
        drop();
        return false;
      }
      continue;
    }
    if (n < 0 && would_block()) return false;
    break; // the end of the reply (Connection: close), or an error
  }
  // Copied first, because drop clears m_reply.
  const std::string reply = m_reply;
  drop();
  const size_t head = reply.find("\r\n\r\n");
  // The status code starts after the nine characters "HTTP/1.1 ", and the body after the four of
  // the blank line.
  if (head == std::string::npos || reply.compare(0, 9, "HTTP/1.1 ") != 0) return false;
  *code = atoi(reply.c_str() + 9);
  *body = reply.substr(head + 4);
  return true;
}

// ---- the host's side --------------------------------------------------------------

void StatusWatch::tick(Micros now) {
  if (m_stopped) return;
  int code = 0;
  std::string body;
  if (!m_poll.step(now, &code, &body)) return;
  // The flag ends the polling for good, so the message is given once.
  if (code != 200) {
    m_say("--verbose stops: the plug-in answered its status with " + std::to_string(code));
    m_stopped = true;
    return;
  }
  for (const std::string &l : m_feed.update(body))
    m_say(l);
}

int StatusWatch::wait_ms(Micros now) const {
  // -1 stands for no time at all: a stopped watch has nothing more to do.
  if (m_stopped) return -1;
  // Rounded up, so 1 microsecond gives 1 ms. Rounded down it would give 0, and the loop would spin
  // until the step was due.
  return static_cast<int>((m_poll.wait(now) + 999) / 1000);
}

} // namespace whost
