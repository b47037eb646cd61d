// TOV_HTTPServ on one request: the bytes arrive in pieces that the input
// seeds, over a scripted connection or a real TOV_Connection on a local
// socket pair. The parse is compared with a reference reading of the same
// bytes (request line, pieces of the query, stored header lines, keep-alive),
// then a reply is composed and the bytes on the wire are compared with what
// the calls asked for.
#include "tests/fuzz/fuzz_targets.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <memory>
#include <vector>

#include "tests/scripted_connection.h"
#include "tovlib/connection.h"
#include "tovlib/httpserv.h"

namespace {

bool is_end(unsigned char b) {
  return b == '\r' || b == '\n';
}

// Line ends from `from` on, counted as the connection counts them; stops at
// `enough`.
int count_lines(const std::string &s, size_t from, int enough) {
  int count = 0;
  unsigned char prev = 0;
  for (size_t i = from; i < s.size() && count < enough; i++) {
    unsigned char b = (unsigned char)s[i];
    if (is_end(b) && (!is_end(prev) || prev == b)) count++;
    prev = b;
  }
  return count;
}

// Whether the server reads a line with everything from `from` on received:
// a line end must be there. A lone CR at the very end waits for its LF only
// while bytes keep coming, so with everything received it ends its line.
bool line_ready(const std::string &s, size_t from) {
  return count_lines(s, from, 1) >= 1;
}

std::string cut_at_nul(const std::string &s) {
  return s.substr(0, s.find('\0'));
}

// The reference reading of a request received whole.
struct RefRequest {
  bool line_read = false; // the request line is read
  bool valid = false;
  bool keepalive = true;      // after the request line and the headers
  bool keepalive_line = true; // after the request line alone
  bool has_file = false;
  std::string file;
  std::vector<std::string> parms;
  // Header lines: an LF that ends a line and is followed by a CR makes the
  // rest depend on whether the CR arrived with the LF (one line end or two).
  // Only the entries before such a pair are known, and only without one
  // are the headers' end and the keep-alive flag.
  bool headers_exact = false;
  bool complete = false;      // the empty line was read
  bool too_large = false;     // the headers passed their bound
  bool line_too_long = false; // the request line does not fit into the ring
  size_t end = 0;             // where the next request starts, when complete
  std::vector<std::string> entries;

  // ring: the size of the connection's receive ring.
  RefRequest(const std::string &req, int ring) {
    // A first line end beyond the ring: the ring fills without one, and the
    // request is refused.
    const size_t first_end = req.find_first_of("\r\n");
    line_too_long = (first_end == std::string::npos ? req.size() : first_end) >= (size_t)ring;
    if (!line_ready(req, 0)) return;
    line_read = true;
    const size_t e = req.find_first_of("\r\n");
    const std::string text = cut_at_nul(req.substr(0, e));
    const size_t sp = text.rfind(' ');
    valid = sp != std::string::npos && text.compare(sp + 1, 4, "HTTP") == 0 &&
            text.compare(0, 3, "GET") == 0;
    if (!valid) return;
    if (text.back() == '0') keepalive = keepalive_line = false;
    const std::string first = text.substr(0, sp);
    const size_t q = first.find('?');
    const std::string path = first.substr(0, q);
    if (q != std::string::npos) {
      std::string piece;
      bool just_cut = true;
      for (size_t i = q + 1; i < first.size(); i++) {
        if (first[i] == '&' && !just_cut) {
          parms.push_back(piece);
          piece.clear();
          just_cut = true;
        } else {
          piece += first[i];
          just_cut = false;
        }
      }
      if (!piece.empty()) parms.push_back(piece);
    }
    const size_t fs = path.find(' ');
    if (fs != std::string::npos) {
      has_file = true;
      size_t i = fs;
      while (i < path.size() && path[i] == ' ')
        i++;
      file = path.substr(i);
    }

    // A request line that fills the ring up to its CR is read before the LF
    // can come in, and the LF then ends the headers.
    headers_exact = (long long)e + 1 < (long long)ring;
    if (!headers_exact) return;
    size_t pos = e + 1;
    if (!skip_partner(req, e, &pos)) return;
    int stored = 0;
    for (;;) {
      // A header line longer than 4096 characters refuses the request.
      const size_t le = req.find_first_of("\r\n", pos);
      if ((le == std::string::npos ? req.size() : le) - pos > 4096) {
        too_large = true;
        return;
      }
      if (!line_ready(req, pos)) break;
      const std::string piece = req.substr(pos, le - pos);
      pos = le + 1;
      if (!skip_partner(req, le, &pos)) return;
      const std::string entry = cut_at_nul(piece);
      if (entry.empty()) {
        complete = true;
        end = pos;
        // A request that announces a body is not kept alive: a header named
        // Transfer-Encoding, or Content-Length with a value other than 0 or
        // continued on the next line, however the name is spaced.
        for (size_t k = 0; k < entries.size(); k++) {
          const std::string &e = entries[k];
          size_t i = 0;
          if (named(e, "Transfer-Encoding", &i)) keepalive = false;
          if (!named(e, "Content-Length", &i)) continue;
          const bool zero = i < e.size() && e[i] == '0';
          while (i < e.size() && e[i] == '0')
            i++;
          while (i < e.size() && is_blank(e[i]))
            i++;
          if (!zero || i < e.size()) keepalive = false;
          if (k + 1 < entries.size() && is_blank(entries[k + 1][0])) keepalive = false;
        }
        return;
      }
      if (prefix_nocase(entry, 0, "Connection:")) {
        for (size_t i = 11; i + 5 <= entry.size(); i++)
          if (prefix_nocase(entry, i, "close")) {
            keepalive = false;
            break;
          }
      }
      if (stored + (int)entry.size() + 2 > TOV_HTTPServ::MAX_HEADER_BYTES) {
        too_large = true;
        return;
      }
      stored += (int)entry.size() + 1;
      entries.push_back(entry);
    }
  }

  static bool is_blank(char c) { return c == ' ' || c == '\t'; }
  // The entry's name is `name`, with blanks before it and before its colon;
  // *value is then where its value starts.
  static bool named(const std::string &e, const std::string &name, size_t *value) {
    size_t i = 0;
    while (i < e.size() && is_blank(e[i]))
      i++;
    if (!prefix_nocase(e, i, name)) return false;
    i += name.size();
    while (i < e.size() && is_blank(e[i]))
      i++;
    if (i >= e.size() || e[i] != ':') return false;
    i++;
    while (i < e.size() && is_blank(e[i]))
      i++;
    *value = i;
    return true;
  }

  // Past the partner of the line end at le; false when the pair is LF CR.
  bool skip_partner(const std::string &req, size_t le, size_t *pos) {
    if (*pos < req.size() && is_end(req[*pos]) && req[*pos] != req[le]) {
      if (req[le] == '\n') {
        headers_exact = false;
        return false;
      }
      (*pos)++;
    }
    return true;
  }

  // The value getheader must give for name, or null.
  const std::string *header(const std::string &name, size_t *key_len) const {
    const std::string key = (!name.empty() && name.back() == ':') ? name : name + ":";
    if (name.empty()) return nullptr;
    for (const std::string &e : entries)
      if (prefix_nocase(e, 0, key)) {
        *key_len = key.size();
        return &e;
      }
    return nullptr;
  }
  std::string header_value(const std::string &entry, size_t key_len) const {
    size_t i = key_len;
    while (i < entry.size() && entry[i] == ' ')
      i++;
    return entry.substr(i);
  }
  const std::string *parm(const std::string &name) const {
    for (const std::string &p : parms) {
      size_t i = 0;
      while (i < p.size() && p[i] == '&')
        i++;
      if (prefix_nocase(p, i, name) && i + name.size() < p.size() && p[i + name.size()] == '=')
        return &p;
    }
    return nullptr;
  }
  std::string parm_value(const std::string &piece, const std::string &name) const {
    size_t i = 0;
    while (i < piece.size() && piece[i] == '&')
      i++;
    return piece.substr(i + name.size() + 1);
  }
};

// The two ends the exchange can run on.
class Wire {
public:
  Wire(bool real, int send_size, int recv_size) {
#ifndef _WIN32
    if (real && socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds) == 0) {
      fcntl(m_fds[1], F_SETFL, fcntl(m_fds[1], F_GETFL) | O_NONBLOCK);
      TOV_Connection *c = new TOV_Connection(nullptr, send_size, recv_size);
      c->connect(m_fds[0], nullptr);
      m_con = c;
      return;
    }
#endif
    (void)real;
    m_scripted = new ScriptedConnection(send_size, recv_size);
    m_con = m_scripted;
  }
  ~Wire() {
#ifndef _WIN32
    if (m_fds[1] >= 0) ::close(m_fds[1]);
#endif
  }
  Wire(const Wire &) = delete;
  Wire &operator=(const Wire &) = delete;

  TOV_IConnection *con() const {
    return m_con;
  }
  // Hands bytes to the client side; returns how many it took.
  size_t deliver(const std::string &bytes) {
    if (m_scripted) {
      m_scripted->incoming += bytes;
      return bytes.size();
    }
#ifndef _WIN32
    ssize_t r = send(m_fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return r > 0 ? (size_t)r : 0;
#else
    return 0;
#endif
  }
  void peer_close() {
    if (m_scripted) {
      m_scripted->peer_closes = true;
      return;
    }
#ifndef _WIN32
    shutdown(m_fds[1], SHUT_WR);
#endif
  }
  // Scripted only: bytes transmitted per run (-1 all), and a connection
  // that fails from now on.
  void set_drain(int per_run) {
    if (m_scripted) m_scripted->drain_per_run = per_run;
  }
  bool can_fail() const {
    return m_scripted != nullptr;
  }
  void fail() {
    if (m_scripted) m_scripted->force_state(CONN_ERROR);
  }
  // Bytes queued but not transmitted yet (the real rings hand everything to
  // the socket pair at once).
  std::string unsent() const {
    return m_scripted ? m_scripted->queued() : std::string();
  }
  // Bytes still to arrive from the client side (scripted only).
  size_t in_flight() const {
    return m_scripted ? m_scripted->incoming.size() : 0;
  }
  // Everything transmitted to the client so far.
  std::string sent() {
    if (m_scripted) return m_scripted->wire;
#ifndef _WIN32
    char buf[4096];
    for (;;) {
      ssize_t r = recv(m_fds[1], buf, sizeof(buf), MSG_DONTWAIT);
      if (r <= 0) break;
      m_got.append(buf, (size_t)r);
    }
#endif
    return m_got;
  }

private:
  TOV_IConnection *m_con = nullptr; // owned by the exchange
  ScriptedConnection *m_scripted = nullptr;
  int m_fds[2] = {-1, -1};
  std::string m_got;
};

std::vector<std::string> stored_entries(TOV_HTTPServ &serv) {
  std::vector<std::string> out;
  const char *h = serv.getallheaders();
  if (!h) return out;
  for (; *h; h += strlen(h) + 1)
    out.push_back(h);
  return out;
}

void check_request_line(TOV_HTTPServ &serv, const RefRequest &ref) {
  char *file = serv.get_request_file();
  FUZZ_CHECK_EQ(text_or_null(file), ref.has_file ? text_or_null(ref.file.c_str()) : "(null)");
  if (file) {
    // The query pieces follow the first piece, closed by an empty one.
    std::vector<std::string> pieces;
    for (const char *p = file + strlen(file) + 1; *p; p += strlen(p) + 1)
      pieces.push_back(p);
    FUZZ_CHECK(pieces == ref.parms);
  }
  std::vector<std::string> names = {"x", "", "X", "&"};
  for (const std::string &p : ref.parms) {
    size_t i = p.find_first_not_of('&');
    size_t eq = p.find('=', i == std::string::npos ? p.size() : i);
    if (i != std::string::npos) names.push_back(p.substr(i, eq - i));
    if (names.size() > 12) break;
  }
  for (const std::string &n : names) {
    const std::string *want = ref.parm(n);
    FUZZ_CHECK_EQ(text_or_null(serv.get_request_parm(n.c_str())),
                  want ? text_or_null(ref.parm_value(*want, n).c_str()) : "(null)");
  }
}

void check_headers(TOV_HTTPServ &serv, const RefRequest &ref, bool complete) {
  const std::vector<std::string> got = stored_entries(serv);
  FUZZ_CHECK((serv.getallheaders() == nullptr) == got.empty());
  const size_t known = std::min(got.size(), ref.entries.size());
  for (size_t i = 0; i < known; i++)
    FUZZ_CHECK_EQ(got[i], ref.entries[i]);
  if (!ref.headers_exact) return;
  FUZZ_CHECK(got.size() <= ref.entries.size());
  if (complete) {
    // Printed as "Name: value|Name: value|" so that a report shows the lines.
    std::string g, w;
    for (const std::string &e : got)
      g += e + "|";
    for (const std::string &e : ref.entries)
      w += e + "|";
    FUZZ_CHECK_EQ("stored header lines: " + g, "stored header lines: " + w);
  }
  if (!complete) return;

  std::vector<std::string> names = {"Host", "connection:", "Content", ":", ""};
  for (size_t i = 0; i < got.size() && names.size() < 24; i++) {
    const size_t colon = got[i].find(':');
    if (colon == std::string::npos) continue;
    names.push_back(got[i].substr(0, colon));
    names.push_back(got[i].substr(0, colon + 1));
  }
  const char *block = serv.getallheaders();
  size_t block_len = 1;
  for (const std::string &e : got)
    block_len += e.size() + 1;
  for (const std::string &n : names) {
    size_t key_len = 0;
    const std::string *want = ref.header(n, &key_len);
    const char *v = serv.getheader(n.c_str());
    FUZZ_CHECK_EQ(text_or_null(v),
                  want ? text_or_null(ref.header_value(*want, key_len).c_str()) : "(null)");
    if (v) FUZZ_CHECK(v >= block && v < block + block_len);
  }
}
// Hands the request to the connection in pieces and runs the exchange until
// the request is complete, refused or gone, or nothing moves any more.
struct Feed {
  const std::string &req;
  size_t pos;
  FuzzRng rng;
  uint32_t pmax;
  bool close_peer;
  bool peer_closed;
  int fail_at;         // the run before which the connection fails; -1 never
  bool failed = false; // it has failed
};

int pump(TOV_HTTPServ &serv, Wire &wire, Feed &f, int *last_out) {
  TOV_IConnection *con = serv.get_con();
  int r = 0, last = 0, still = 0;
  int last_avail = -1;
  size_t last_flight = 0;
  for (int pass = 0; pass < 200000; pass++) {
    bool moved = false;
    if (f.pos < f.req.size()) {
      const size_t k = std::min((size_t)(1 + f.rng.below(f.pmax)), f.req.size() - f.pos);
      const size_t took = wire.deliver(f.req.substr(f.pos, k));
      f.pos += took;
      moved = took > 0;
    } else if (f.close_peer && !f.peer_closed) {
      wire.peer_close();
      f.peer_closed = true;
      moved = true;
    }
    if (pass == f.fail_at) {
      wire.fail();
      f.failed = true;
    }
    r = serv.run();
    FUZZ_CHECK(r >= -1 && r <= 4);
    if (r >= 0 && r <= 2) {
      FUZZ_CHECK(r >= last); // 0, 1, 2: never back
      FUZZ_CHECK(serv.geterrorstr() == nullptr);
      last = r;
    }
    if (r == 2 || r == -1 || r == 4) break;
    const int avail = con->recv_bytes_available();
    if (!moved && avail == last_avail && wire.in_flight() == last_flight) {
      if (++still >= 3) break; // nothing moves any more: the request is stuck
    } else {
      still = 0;
    }
    last_avail = avail;
    last_flight = wire.in_flight();
  }
  *last_out = last;
  return r;
}

// Everything the parse left must agree with the reference reading. whole:
// the request could be received whole and the client stays.
void check_parse(TOV_HTTPServ &serv, const RefRequest &ref, int r, int last, bool whole) {
  if (r >= 1 && r <= 2) {
    FUZZ_CHECK(ref.line_read && ref.valid);
  }
  if (r == -1) {
    const std::string err = serv.geterrorstr() ? serv.geterrorstr() : "";
    if (err == "scripted failure") return; // the connection failed
    if (err == "malformed HTTP request")
      FUZZ_CHECK(ref.line_read && !ref.valid);
    else if (err == "HTTP request line too long")
      FUZZ_CHECK(ref.line_too_long);
    else
      FUZZ_CHECK_EQ(err, "HTTP request headers too large");
    if (err != "malformed HTTP request" && ref.headers_exact) FUZZ_CHECK(ref.too_large);
  }
  if (last >= 1) {
    check_request_line(serv, ref);
    check_headers(serv, ref, r == 2);
    if (r == 2 && ref.headers_exact) FUZZ_CHECK(serv.canKeepAlive() == (ref.keepalive ? 1 : 0));
    if (r == 2 && !ref.keepalive_line) FUZZ_CHECK(serv.canKeepAlive() == 0);
  } else {
    // A request refused in the call that read its first lines keeps them.
    FUZZ_CHECK(serv.get_request_file() == nullptr || r == -1);
    FUZZ_CHECK(serv.getallheaders() == nullptr || r == -1);
    FUZZ_CHECK(serv.getheader("Host") == nullptr || r == -1);
  }
  if (whole && r != 4 && (!ref.line_read || !ref.valid || ref.headers_exact)) {
    // Received whole, the request ends where the reference says.
    if (!ref.line_read)
      FUZZ_CHECK(r == 0);
    else if (!ref.valid)
      FUZZ_CHECK(r == -1);
    else if (ref.too_large)
      FUZZ_CHECK(r == -1);
    else
      FUZZ_CHECK(r == (ref.complete ? 2 : 1));
  }
}

// Composes a reply from parts of the request (opts and more pick which),
// releases it, writes some body, and compares what reaches the client with
// what the calls asked for. expected is everything sent on the connection
// before. Returns the last result of run().
int reply_and_check(TOV_HTTPServ &serv, Wire &wire, Feed &f, unsigned opts, unsigned more,
                    int send_size, std::string *expected) {
  TOV_IConnection *con = serv.get_con();
  const char *file = serv.get_request_file();
  const std::string file_text = file ? file : "";
  std::string status = "HTTP/1.1 200 OK";
  switch (opts & 3) {
  case 1:
    status = "HTTP/1.1 404 Not Found";
    serv.set_reply_string(status.c_str());
    break;
  case 2:
    status = file_text;
    serv.set_reply_string(status.c_str());
    break;
  case 3:
    status = std::string((more & 15) * 23, 'S');
    serv.set_reply_string(status.c_str());
    break;
  }
  const std::vector<std::string> entries = stored_entries(serv);
  const int nheaders = (int)((opts >> 2) & 3);
  const int size_pick = (int)((opts >> 4) & 3);
  const int size = size_pick == 1 ? -1 : size_pick == 2 ? 0 : (int)f.req.size();
  std::string headers;
  const int size_at = std::min(1, nheaders);
  for (int i = 0; i <= nheaders; i++) {
    if (i == size_at && size_pick) {
      serv.set_reply_size(size);
      if (size >= 0) {
        headers += "Content-length: " + std::to_string(size) + "\r\n";
        if (serv.canKeepAlive()) headers += "Connection: keep-alive\r\n";
      }
    }
    if (i == nheaders) break;
    const std::string h = "X-" + std::to_string(i) + ": " +
                          (i < (int)entries.size() ? entries[(size_t)i] : file_text);
    serv.set_reply_header(h.c_str());
    headers += h + "\r\n";
  }
  const std::string head = status + "\r\n" + headers + "\r\n";
  serv.send_reply();
  // The header waits while an earlier body still fills the send ring.
  int r = 2;
  for (int i = 0; i < 100000 && r == 2; i++)
    r = serv.run();
  if (f.peer_closed && r == 4) return r; // the client has gone: nothing more to compare
  if ((int)head.size() > send_size) {
    FUZZ_CHECK(r == -1);
    FUZZ_CHECK_EQ(text_or_null(serv.geterrorstr()), "\"HTTP reply header too large\"");
    return r;
  }
  FUZZ_CHECK(r == 3);
  FUZZ_CHECK(serv.bytes_inqueue() == con->send_bytes_in_queue());
  FUZZ_CHECK(serv.bytes_cansend() == con->send_bytes_available());
  *expected += head;
  long long written = 0;
  for (int w = 0; w < (int)(more >> 4); w++) {
    const int room = serv.bytes_cansend();
    const int k = (int)f.rng.below((uint32_t)room + 16);
    std::string bytes;
    while ((int)bytes.size() < k)
      bytes += f.req.empty() ? std::string("b") : f.req;
    bytes.resize((size_t)k);
    const int wr = serv.write_bytes(bytes.data(), k);
    FUZZ_CHECK(wr == (k <= room ? 0 : -1));
    if (wr == 0) {
      *expected += bytes;
      written += k;
    }
    r = serv.run();
    FUZZ_CHECK(r == 3 || (f.peer_closed && r == 4));
  }
  if (size_pick >= 2)
    FUZZ_CHECK(serv.reply_body_remaining() == (int)std::max(0LL, (long long)size - written));
  else
    FUZZ_CHECK(serv.reply_body_remaining() == -1);
  // What a slow client has not taken yet stays queued (and may hold up the
  // next reply on a kept-alive connection).
  r = serv.run();
  FUZZ_CHECK(r == 3 || (f.peer_closed && r == 4));
  if (r == 3) FUZZ_CHECK_EQ(wire.sent() + wire.unsent(), *expected);
  return r;
}

} // namespace

void fuzz_http(FuzzInput &in) {
  const unsigned mode = in.byte();
  const unsigned split = in.byte();
  const unsigned reply_opts = in.byte();
  const unsigned reply_more = in.byte();
  const unsigned extra = in.byte();
  const std::string req = in.rest();

  static const int kRecvSizes[] = {8192, 16, 64, 256, 1024, 4096, 8192, 65536};
  static const int kSendSizes[] = {8192, 24, 80, 300};
  static const int kDrains[] = {-1, 1, 7, 64};
  // Long requests always take the real rings: the scripted connection takes
  // bytes out one by one from the front of a string, quadratic in its size.
  const bool real = (mode & 1) != 0 || req.size() > 16384;
  const int recv_size = kRecvSizes[(mode >> 1) & 7];
  const int send_size = kSendSizes[(mode >> 4) & 3];
  const bool close_peer = (mode & 0x40) != 0;
  const bool restart = (mode & 0x80) != 0;             // keep-alive reuse by restart()
  const int fail_at = (int)((extra >> 2) & 7) * 3 - 1; // a connection error at that run

  Wire wire(real, send_size, recv_size);
  wire.set_drain(kDrains[extra & 3]);
  TOV_IConnection *con = wire.con();
  std::unique_ptr<TOV_HTTPServ> serv(new TOV_HTTPServ(con));
  const RefRequest ref(req, recv_size);

  // Pieces of 1 byte, of up to 7, of up to 300, or everything at once; byte
  // by byte only for short requests. On the socket pair every piece costs a
  // few system calls (a send, the receives of up to three connection runs),
  // so a request there comes in at most about 64 pieces.
  const uint32_t piece_max[] = {1, 7, 300, 0x7fffffff};
  const uint32_t fewest = (uint32_t)(req.size() / (real ? 32 : 256));
  Feed feed{req,
            0,
            FuzzRng(split ^ ((uint32_t)req.size() << 8)),
            std::max(piece_max[split & 3], fewest),
            close_peer,
            false,
            wire.can_fail() ? fail_at : -1};
  int last = 0;
  int r = pump(*serv, wire, feed, &last);
  const bool whole = !close_peer && recv_size > (int)req.size() && feed.fail_at < 0;
  check_parse(*serv, ref, r, last, whole);
  if (feed.failed) {
    FUZZ_CHECK(r == -1);
    FUZZ_CHECK_EQ(text_or_null(serv->geterrorstr()), "\"scripted failure\"");
    return;
  }
  std::string expected;
  if (r == 2) r = reply_and_check(*serv, wire, feed, reply_opts, reply_more, send_size, &expected);

  switch ((reply_more >> 2) & 3) {
  case 0:
  case 1: {
    const int quick = (reply_more >> 2) & 1;
    serv->close(quick);
    for (int i = 0; i < 100000 && r != 4; i++)
      r = serv->run();
    FUZZ_CHECK(r == 4);
    break;
  }
  case 2: {
    // Keep-alive reuse: the connection goes to a fresh exchange (or the
    // same one started over), which must find the next request just behind
    // the empty line, and reply behind the first reply.
    const bool reusable = ref.complete && ref.headers_exact && r == 3;
    if (reusable && restart) {
      serv->restart();
      FUZZ_CHECK(serv->get_con() == con);
      FUZZ_CHECK(serv->getallheaders() == nullptr);
      FUZZ_CHECK(serv->get_request_file() == nullptr);
    } else {
      TOV_IConnection *c = serv->steal_con();
      FUZZ_CHECK(c == con);
      FUZZ_CHECK(serv->run() == 4);
      serv.reset();
      if (!reusable) {
        delete c;
        break;
      }
      serv.reset(new TOV_HTTPServ(c));
    }
    const RefRequest next(req.substr(ref.end), recv_size);
    r = pump(*serv, wire, feed, &last);
    check_parse(*serv, next, r, last, whole);
    if (r == 2)
      reply_and_check(*serv, wire, feed, reply_opts ^ (extra >> 5), reply_more, send_size,
                      &expected);
    break;
  }
  default:
    break;
  }
  serv.reset();
}
