#include "tovlib/webserver.h"

#include "support/asciicase.h"
#include "support/fileread.h"
#include "tovlib/connection.h"
#include "tovlib/listen.h"
#include "tovlib/util.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Body bytes move through one buffer of this size per connection and pass.
const int k_chunk = 16384;
// Send and receive rings of every accepted connection.
const int k_conn_buffer = 8192;
// Listeners reported ready in one pass that are told apart; with more ready
// at once, every listener is polled.
const int k_ready_listeners = 8;

time_t clock_seconds() {
  return time(nullptr);
}

} // namespace

// ---- WS_ItemList ----------------------------------------------------------

WS_ItemList::~WS_ItemList() {
  free(m_list);
}

void *WS_ItemList::Add(void *item) {
  if (!m_list || (m_size % 32) == 0) {
    void **p = (void **)realloc(m_list, sizeof(void *) * (size_t)(m_size + 32));
    if (!p) return nullptr;
    m_list = p;
  }
  m_list[m_size++] = item;
  return item;
}

void *WS_ItemList::Get(int index) const {
  if (!m_list || index < 0 || index >= m_size) return nullptr;
  return m_list[index];
}

void WS_ItemList::Del(int index) {
  if (!m_list || index < 0 || index >= m_size) return;
  m_size--;
  memmove(m_list + index, m_list + index + 1, sizeof(void *) * (size_t)(m_size - index));
  if (m_size && (m_size % 32) == 0) {
    void **p = (void **)realloc(m_list, sizeof(void *) * (size_t)m_size);
    if (p) m_list = p;
  }
}

// ---- WS_conInst -----------------------------------------------------------

WS_conInst::WS_conInst(TOV_IConnection *con, int which_port, time_t start_time)
    : m_serv(con), m_pagegen(nullptr), m_port(which_port), m_connect_t(start_time),
      m_handled(false), m_progress_t(start_time), m_expect_queued(-1), m_direct_blocked(false),
      m_reply_begun(false), m_pass_requests(0), m_pass_bytes(0), m_yielded(false) {}

WS_conInst::~WS_conInst() {
  delete m_pagegen;
}

void WS_conInst::restart(time_t start_time) {
  delete m_pagegen;
  m_pagegen = nullptr;
  m_serv.restart();
  m_connect_t = start_time;
  m_handled = false;
  m_progress_t = start_time;
  m_expect_queued = -1;
  m_direct_blocked = false;
  m_reply_begun = false;
}

bool WS_conInst::waits_for_send() {
  TOV_IConnection *con = m_serv.get_con();
  return con && (con->send_bytes_in_queue() > 0 || m_direct_blocked);
}

// ---- WebServerBaseClass ---------------------------------------------------

WebServerBaseClass::WebServerBaseClass()
    : m_timeout_s(30), m_max_con(100), m_dns(64), m_listeners(new WS_ItemList), m_listener_rot(0),
      m_connections(new WS_ItemList), m_clock(clock_seconds), m_in_run(false),
      m_readiness(new TOV_Readiness), m_watched_listeners(new WS_ItemList) {}

WebServerBaseClass::~WebServerBaseClass() {
  for (int i = 0; i < m_connections->GetSize(); i++) {
    delete (WS_conInst *)m_connections->Get(i);
  }
  delete m_connections;
  for (int i = 0; i < m_listeners->GetSize(); i++) {
    delete (TOV_IListen *)m_listeners->Get(i);
  }
  delete m_listeners;
  // Closed sockets have left the readiness set by themselves.
  delete m_watched_listeners;
  delete m_readiness;
}

void WebServerBaseClass::setClock(ClockFunc clock) {
  m_clock = clock ? clock : clock_seconds;
}

void WebServerBaseClass::attachConnection(TOV_IConnection *con, int port) {
  WS_conInst *ci = new WS_conInst(con, port, m_clock());
  if (!m_connections->Add(ci)) {
    delete ci;
    return;
  }
  // A connection without a socket, or one the set does not take, is run on
  // every pass.
  const int s = con ? con->get_socket() : -1;
  if (s >= 0 && m_readiness->ok() && m_readiness->add(s, ci, TOV_Readiness::READ) == 0) {
    ci->m_socket = s;
    ci->m_interests = TOV_Readiness::READ;
  }
}

int WebServerBaseClass::addListenPort(int port, unsigned long which_interface) {
  if (port < 0 || port > 65535) return -1;
  removeListenPort(port);
  TOV_Listen *l = new TOV_Listen((unsigned short)port, which_interface);
  if (!m_listeners->Add(l)) {
    delete l;
    return -1;
  }
  // A listener left out of the readiness set is polled on every pass.
  const int s = l->get_socket();
  if (s >= 0 && m_readiness->ok() && m_readiness->add(s, l, TOV_Readiness::READ) == 0 &&
      !m_watched_listeners->Add(l))
    m_readiness->remove(s, l, true);
  return l->is_error() ? -1 : 0;
}

int WebServerBaseClass::getListenPort(int idx, int *err) {
  TOV_IListen *l = (TOV_IListen *)m_listeners->Get(idx);
  if (!l) return 0;
  if (err) *err = l->is_error();
  return l->port();
}

void WebServerBaseClass::removeListenPort(int port) {
  for (int i = 0; i < m_listeners->GetSize(); i++) {
    TOV_IListen *l = (TOV_IListen *)m_listeners->Get(i);
    if (l && l->port() == port) {
      removeListenIdx(i);
      return;
    }
  }
}

void WebServerBaseClass::removeListenIdx(int idx) {
  TOV_IListen *l = (TOV_IListen *)m_listeners->Get(idx);
  if (!l) return;
  for (int i = 0; i < m_watched_listeners->GetSize(); i++) {
    if (m_watched_listeners->Get(i) == l) {
      m_readiness->remove(l->get_socket(), l, true);
      m_watched_listeners->Del(i);
      break;
    }
  }
  delete l;
  m_listeners->Del(idx);
}

void WebServerBaseClass::run() {
  // The walk below holds a position in the connection list, and the handler
  // of one connection may be running: a nested pass would delete or move
  // instances under both.
  if (m_in_run) return;
  m_in_run = true;

  // One readiness query for every socket. Events go to their connections
  // before any instance can be deleted in this pass; the listeners' are kept
  // for admission. When the query fails, everything counts as ready.
  const int n = m_readiness->ok() ? m_readiness->query() : -1;
  const bool all_ready = n < 0;
  void *ready_listeners[k_ready_listeners];
  int nready = 0;
  bool listeners_overflow = false;
  for (int k = 0; k < n; k++) {
    void *tag = m_readiness->tag(k);
    if (listener_watched((const TOV_IListen *)tag)) {
      if (nready < k_ready_listeners)
        ready_listeners[nready++] = tag;
      else
        listeners_overflow = true;
    } else if (tag) {
      ((WS_conInst *)tag)->m_ready |= m_readiness->events(k);
    }
  }
  admit(ready_listeners, nready, all_ready || listeners_overflow);

  // Service: the count is read at every step, so instances appended in this
  // pass (the admitted ones, a reused connection) are serviced in it too. An
  // instance that waits for its socket is passed over unless the socket is
  // ready or its time-out is due.
  const time_t now = m_clock();
  for (int i = 0; i < m_connections->GetSize();) {
    WS_conInst *ci = (WS_conInst *)m_connections->Get(i);
    if (ci->m_waiting && !ci->m_ready && !all_ready && !timeout_due(ci, now)) {
      i++;
      continue;
    }
    ci->m_ready = 0;
    int r = run_connection(ci);
    if (r == 0) {
      settle(ci);
      i++;
      continue;
    }
    m_connections->Del(i);
    if (r < 0) {
      // A kept-alive connection goes to the end of the list as a new
      // request, so that it is serviced again in this pass. The instance
      // itself is reused, with the blocks of its exchange.
      TOV_IConnection *c = ci->m_serv.get_con();
      if (c && c->get_state() == CONN_CONNECTED) {
        ci->restart(m_clock());
        ci->m_waiting = false;
        if (m_connections->Add(ci)) continue;
      }
    }
    unwatch(ci);
    delete ci;
  }
  m_in_run = false;
}

// Admission: every waiting client, up to the connection limit, from every
// listener that the readiness query reported (or that is not in the set).
// The listener asked first moves on by one each pass, so that none is
// favoured when the limit stops admission; below the limit, clients wait in
// the system's accept queue.
void WebServerBaseClass::admit(void *const *ready, int nready, bool all_ready) {
  const int nl = m_listeners->GetSize();
  if (nl <= 0 || m_connections->GetSize() >= m_max_con) return;
  const int first = m_listener_rot % nl;
  m_listener_rot = m_listener_rot == INT_MAX ? 0 : m_listener_rot + 1;
  int attempts = 0; // bounded even when attaching fails
  for (int k = 0; k < nl && m_connections->GetSize() < m_max_con; k++) {
    TOV_IListen *l = (TOV_IListen *)m_listeners->Get((first + k) % nl);
    if (!l) continue;
    if (!all_ready && listener_watched(l)) {
      bool reported = false;
      for (int j = 0; j < nready && !reported; j++)
        reported = ready[j] == l;
      if (!reported) continue;
    }
    while (m_connections->GetSize() < m_max_con && attempts++ <= m_max_con) {
      TOV_IConnection *c = l->get_connect(k_conn_buffer, k_conn_buffer);
      if (!c) break;
      attachConnection(c, l->port());
    }
  }
}

bool WebServerBaseClass::listener_watched(const TOV_IListen *l) const {
  for (int i = 0; i < m_watched_listeners->GetSize(); i++)
    if (m_watched_listeners->Get(i) == l) return true;
  return false;
}

// While the request is awaited, its time-out counts from the instance's
// start; once the reply has begun, from the reply's last progress.
bool WebServerBaseClass::timeout_due(const WS_conInst *ci, time_t now) const {
  const time_t since = ci->m_handled ? ci->m_progress_t : ci->m_connect_t;
  return (long long)now - (long long)since > m_timeout_s;
}

// After a run that kept the instance: does it wait for its socket? Awaiting
// its request with nothing unread, it waits to be readable; with a reply of
// which the socket refused bytes, to be writable. Anything else (unread
// bytes, a reply to build, a half-close to answer) runs it again next pass.
void WebServerBaseClass::settle(WS_conInst *ci) {
  ci->m_waiting = false;
  TOV_IConnection *c = ci->m_serv.get_con();
  if (ci->m_socket < 0 || !c || c->get_socket() != ci->m_socket) return;
  if (ci->due_next_pass()) return; // stopped at its share of a pass
  int want;
  if (!ci->m_handled) {
    if (c->recv_bytes_available() > 0 || c->recv_ended()) return;
    want = TOV_Readiness::READ;
  } else {
    // Queued bytes the socket refused, or body bytes it refused straight
    // from memory with nothing queued: either way only room in the socket
    // moves the reply on.
    if (!c->send_blocked() && !ci->m_direct_blocked) return;
    want = TOV_Readiness::WRITE;
  }
  if (want != ci->m_interests) {
    if (m_readiness->modify(ci->m_socket, ci, want) != 0) return;
    ci->m_interests = want;
  }
  ci->m_waiting = true;
}

// Takes the instance's socket out of the readiness set before the instance
// (and with it the socket) goes.
void WebServerBaseClass::unwatch(WS_conInst *ci) {
  if (ci->m_socket < 0) return;
  TOV_IConnection *c = ci->m_serv.get_con();
  m_readiness->remove(ci->m_socket, ci, c && c->get_socket() == ci->m_socket);
  ci->m_socket = -1;
}

// One connection's turn in a pass. A kept-alive connection whose reply is
// done comes back (as a reused instance, in the same pass) for its next
// request; its share of the pass is counted across those calls and starts
// again once a call keeps or closes it.
int WebServerBaseClass::run_connection(WS_conInst *ci) {
  if (ci->m_pass_requests >= MAX_REQUESTS_PER_PASS || ci->m_pass_bytes >= MAX_BODY_BYTES_PER_PASS) {
    ci->m_pass_requests = 0;
    ci->m_pass_bytes = 0;
    ci->m_yielded = true; // the next request waits for the next pass
    return 0;
  }
  ci->m_yielded = false;
  int r = serve(ci);
  if (r < 0) {
    ci->m_pass_requests++;
  } else {
    ci->m_yielded = ci->m_yielded || ci->m_pass_bytes >= MAX_BODY_BYTES_PER_PASS;
    ci->m_pass_requests = 0;
    ci->m_pass_bytes = 0;
  }
  return r;
}

int WebServerBaseClass::serve(WS_conInst *ci) {
  TOV_HTTPServ &serv = ci->m_serv;
  // What a handler set without finishing (it put its answer off, or threw
  // out of the pass) is dropped before the exchange could queue it: the
  // handler is asked afresh.
  if (!ci->m_handled) serv.clear_reply();
  int s = serv.run();
  if (s < 0) return 1;
  if (s < 2) {
    // Counted from the instance's start; activity does not renew it.
    long long elapsed = (long long)m_clock() - (long long)ci->m_connect_t;
    return elapsed > m_timeout_s ? 1 : 0;
  }
  if (s == 2 && !ci->m_handled) {
    // The handler is asked until it releases its reply; the exchange may
    // then stay at 2 for a while when the reply header waits for room in
    // the send ring. Its reply goes out in this same pass. A handler that
    // returns without send_reply has put its answer off: it is asked again
    // on a later pass, within the request's time-out.
    IPageGenerator *gen = onConnection(&serv, ci->m_port);
    if (!serv.reply_released()) {
      delete gen;
      ci->m_yielded = true;
      const long long elapsed = (long long)m_clock() - (long long)ci->m_connect_t;
      return elapsed > m_timeout_s ? 1 : 0;
    }
    ci->m_handled = true;
    ci->m_pagegen = gen;
    s = serv.queue_reply();
    if (s < 0) return 1;
  }
  if (s == 2) return reply_stalled(ci) ? 1 : 0;
  if (s == 3) {
    // Judged after the body has moved: bytes sent straight to the socket
    // show their progress only when they are sent.
    // The first call for this reply is the one whose run or handler queued
    // its header.
    const bool header_queued = !ci->m_reply_begun;
    ci->m_reply_begun = true;
    int r = pump_body(ci, header_queued);
    return r == 0 && reply_stalled(ci) ? 1 : r;
  }
  return serv.canKeepAlive() ? -1 : 1;
}

// Moves the body towards the socket within the connection's share of the
// pass: from the generator's memory straight to the socket while nothing is
// queued, otherwise copied through the send ring, which is handed to the
// socket whenever it fills and once more at the end when bytes were queued
// since the exchange's run (which sent what was there before).
int WebServerBaseClass::pump_body(WS_conInst *ci, bool header_queued) {
  TOV_HTTPServ &serv = ci->m_serv;
  TOV_IConnection *con = serv.get_con();
  IPageGenerator *gen = ci->m_pagegen;
  const bool nonblocking = gen && gen->IsNonBlocking() != 0;
  bool complete = !gen;
  bool fresh = header_queued; // bytes queued that no run has offered the socket
  // The body never runs past the announced length: a file that grows while
  // it is served stops there, and the rest would poison the next reply.
  while (!complete) {
    const int remaining = serv.reply_body_remaining();
    if (remaining == 0) {
      complete = true;
      break;
    }
    int allowed = MAX_BODY_BYTES_PER_PASS - ci->m_pass_bytes;
    if (allowed <= 0) break;
    if (remaining > 0 && allowed > remaining) allowed = remaining;

    if (!nonblocking && serv.bytes_inqueue() == 0) {
      const char *data = nullptr;
      const int avail = gen->PeekData(&data, allowed);
      if (avail == 0) {
        complete = true;
        break;
      }
      const int taken = avail > 0 ? serv.write_direct(data, avail) : -1;
      if (taken >= 0) {
        if (taken > 0) {
          gen->SkipData(taken);
          ci->m_pass_bytes += taken;
          ci->m_progress_t = m_clock();
        }
        ci->m_direct_blocked = taken < avail;
        if (taken < avail) break; // the socket is full for now
        continue;
      }
    }

    int n = serv.bytes_cansend();
    if (n <= 0) break;
    if (n > k_chunk) n = k_chunk;
    if (n > allowed) n = allowed;
    char buf[k_chunk];
    const int len = gen->GetData(buf, n);
    if (len < 1 && !(nonblocking && len >= 0)) {
      complete = true;
      break;
    }
    if (len == 0) {
      ci->m_yielded = true; // a non-blocking generator has nothing yet
      break;
    }
    if (serv.write_bytes(buf, len) == 0) {
      ci->m_expect_queued += len;
      ci->m_pass_bytes += len;
      ci->m_direct_blocked = false;
      fresh = true;
    }
    if (serv.bytes_cansend() > 0) continue;
    // The ring is full: hand it to the socket, and go on while it took all.
    con->run(-1, 0, nullptr, nullptr);
    fresh = false;
    if (serv.bytes_inqueue() > 0) break;
  }
  if (fresh && serv.bytes_inqueue() > 0) con->run(-1, 0, nullptr, nullptr);
  if (!complete) return 0;
  // Body complete. One that ended short of its announced length leaves the
  // client waiting for bytes that never come: close instead of reusing.
  const bool short_body = serv.reply_body_remaining() > 0;
  if (serv.canKeepAlive() && !short_body) return -1;
  return serv.bytes_inqueue() == 0 ? 1 : 0;
}

// A reply of which the socket has taken no byte for the time-out: the client
// has stopped reading, and would otherwise keep its slot for ever. A slow
// reader that takes some bytes now and then is kept, and so is a reply with
// nothing queued that waits for its generator, not for the client. Bytes
// sent straight from the generator mark their progress where they are sent.
bool WebServerBaseClass::reply_stalled(WS_conInst *ci) {
  TOV_IConnection *con = ci->m_serv.get_con();
  const int queued = con ? con->send_bytes_in_queue() : 0;
  const time_t now = m_clock();
  if (ci->m_expect_queued < 0 || (queued == 0 && !ci->m_direct_blocked) ||
      queued < ci->m_expect_queued)
    ci->m_progress_t = now;
  ci->m_expect_queued = queued;
  return (long long)now - (long long)ci->m_progress_t > m_timeout_s;
}

// ---- Text codecs ----------------------------------------------------------

namespace {

const char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char k_hex[] = "0123456789ABCDEF";

bool url_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

} // namespace

// A buffer size below 1 leaves no room even for the NUL: nothing is written.

void WebServerBaseClass::url_encode(const char *in, char *out, int max_out) {
  if (max_out < 1) return;
  // Room must stay above 4 so that an escape (3) and the NUL always fit.
  int room = max_out;
  while (*in && room > 4) {
    unsigned char c = (unsigned char)*in++;
    if (url_plain(c)) {
      *out++ = (char)c;
      room--;
    } else {
      *out++ = '%';
      *out++ = k_hex[c >> 4];
      *out++ = k_hex[c & 15];
      room -= 3;
    }
  }
  *out = 0;
}

void WebServerBaseClass::url_decode(const char *in, char *out, int max_out) {
  if (max_out < 1) return;
  int room = max_out;
  while (*in && room > 1) {
    if (*in == '+') {
      *out++ = ' ';
      in++;
    } else if (*in == '%' && in[1] != '%' && in[1] != 0) {
      int hi = hex_value((unsigned char)in[1]);
      int lo = hex_value((unsigned char)in[2]);
      if (hi >= 0 && lo >= 0) {
        *out++ = (char)(hi * 16 + lo);
        in += 3;
      } else {
        *out++ = '%';
        in++;
      }
    } else {
      *out++ = *in++;
    }
    room--;
  }
  *out = 0;
}

void WebServerBaseClass::base64encode(const char *in, char *out) {
  unsigned int acc = 0;
  int bits = 0;
  while (*in) {
    acc = (acc << 8) | (unsigned char)*in++;
    bits += 8;
    while (bits > 5) {
      bits -= 6;
      *out++ = k_b64[(acc >> bits) & 63];
    }
  }
  if (bits == 4) {
    *out++ = k_b64[(acc << 2) & 63];
    *out++ = '=';
  } else if (bits == 2) {
    *out++ = k_b64[(acc << 4) & 63];
    *out++ = '=';
    *out++ = '=';
  }
  *out = 0;
}

void WebServerBaseClass::base64decode(const char *src, char *dest, int destsize) {
  if (destsize < 1) return;
  unsigned int acc = 0;
  int bits = 0;
  int room = destsize;
  // Input past a full buffer produces nothing, so reading stops there.
  while (room > 0) {
    int v = b64_value((unsigned char)*src++);
    if (v < 0) break;
    acc = (acc << 6) | (unsigned int)v;
    bits += 6;
    while (bits > 7) {
      if (--room <= 0) break;
      bits -= 8;
      *dest++ = (char)((acc >> bits) & 255);
    }
  }
  *dest = 0;
}

int WebServerBaseClass::parseAuth(const char *auth_header, char *out, int out_len) {
  if (out_len >= 1) out[0] = 0;
  if (!auth_header || !*auth_header) return 0;
  while (*auth_header == ' ')
    auth_header++;
  if (!ZUB_ascii_prefix_nocase(auth_header, "basic ", 6)) return 0;
  auth_header += 6;
  while (*auth_header == ' ')
    auth_header++;
  base64decode(auth_header, out, out_len);
  return 1;
}

// ---- Page generators ------------------------------------------------------

int TOV_StringPageGenerator::GetData(char *buf, int size) {
  if (text_length < 0) text_length = text.GetLength();
  int n = text_length - read_pos;
  if (size < n) n = size;
  if (n > 0) {
    memcpy(buf, text.Get() + read_pos, (size_t)n);
    read_pos += n;
  }
  return n;
}

int TOV_StringPageGenerator::PeekData(const char **data, int size) {
  if (text_length < 0) text_length = text.GetLength();
  int n = text_length - read_pos;
  if (size < n) n = size;
  *data = text.Get() + read_pos;
  return n > 0 ? n : 0;
}

void TOV_StringPageGenerator::SkipData(int n) {
  if (n > text_length - read_pos) n = text_length - read_pos;
  if (n > 0) read_pos += n;
}

TOV_FilePageGenerator::~TOV_FilePageGenerator() {
  delete reader;
}

int TOV_FilePageGenerator::GetData(char *buf, int size) {
  if (!reader) return -1;
  return reader->Read(buf, size);
}

int TOV_FilePageGenerator::PeekData(const char **data, int size) {
  *data = nullptr;
  return reader ? reader->Peek(data, size) : -1;
}

void TOV_FilePageGenerator::SkipData(int n) {
  if (reader) reader->Skip(n);
}

// ---- Expiry date ----------------------------------------------------------

namespace {

// Breaks t down into UTC calendar fields; false when it cannot.
bool utc_fields(long long t, struct tm *out) {
  time_t tt = (time_t)t;
  if ((long long)tt != t) return false; // outside the platform's time_t
#ifdef _WIN32
  return gmtime_s(out, &tt) == 0;
#else
  return gmtime_r(&tt, out) != nullptr;
#endif
}

} // namespace

void TOV_Format_RFC1123(long long t, char *buf) {
  // Names come from these tables, never from the locale.
  static const char days[] = "SunMonTueWedThuFriSat";
  static const char mons[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  buf[0] = 0;
  struct tm tmv;
  if (!utc_fields(t, &tmv)) return;
  int wd = ((tmv.tm_wday % 7) + 7) % 7;
  memcpy(buf, days + wd * 3, 3);
  buf[3] = ',';
  buf[4] = ' ';
  if (strftime(buf + 5, 64, "%d xxx %Y %H:%M:%S GMT", &tmv) == 0) {
    buf[0] = 0;
    return;
  }
  char *x = strchr(buf + 5, 'x');
  if (!x) return;
  int mon = ((tmv.tm_mon % 12) + 12) % 12;
  memcpy(x, mons + mon * 3, 3);
}
