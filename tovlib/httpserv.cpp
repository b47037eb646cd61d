#include "tovlib/httpserv.h"

#include "support/asciicase.h"
#include "tovlib/connection.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

char *copy_text(const char *s) {
  size_t n = strlen(s) + 1;
  char *p = (char *)malloc(n);
  if (p) memcpy(p, s, n);
  return p;
}

const char k_default_status[] = "HTTP/1.1 200 OK";

} // namespace

TOV_HTTPServ::TOV_HTTPServ(TOV_IConnection *con)
    : m_con(con), m_request(m_request_inline), m_recvheaders(m_recvheaders_inline),
      m_reply_headers(m_reply_headers_inline), m_reply_string(nullptr), m_errstr(nullptr),
      m_state(0), m_reply_ready(0), m_request_alloc(REQUEST_INLINE), m_recvheaders_len(0),
      m_recvheaders_alloc(RECVHEADERS_INLINE), m_reply_headers_len(0),
      m_reply_headers_alloc(REPLY_HEADERS_INLINE), m_reply_size(-1), m_body_written(0),
      m_keepalive(true), m_have_request(false), m_skip_lf(false), m_cr_is_end(false),
      m_lone_cr(false) {
  // Only the first byte of each block is set: the rest is written before
  // it is read.
  m_request_inline[0] = 0;
  m_recvheaders_inline[0] = 0;
  m_reply_headers_inline[0] = 0;
}

void TOV_HTTPServ::restart() {
  drop_reply_string();
  free(m_errstr);
  m_errstr = nullptr;
  m_have_request = false; // the kept block holds no request line now
  m_reply_ready = 0;
  m_state = 0;
  m_keepalive = true;
  m_recvheaders_len = 0;
  m_recvheaders[0] = 0; // the kept block holds no header now
  m_reply_headers_len = 0;
  m_reply_size = -1;
  m_body_written = 0;
  m_skip_lf = false;
  m_cr_is_end = false;
  m_lone_cr = false;
}

TOV_HTTPServ::~TOV_HTTPServ() {
  if (m_request != m_request_inline) free(m_request);
  if (m_recvheaders != m_recvheaders_inline) free(m_recvheaders);
  drop_reply_string();
  if (m_reply_headers != m_reply_headers_inline) free(m_reply_headers);
  free(m_errstr);
  delete m_con;
}

void TOV_HTTPServ::seterrstr(const char *str) {
  free(m_errstr);
  m_errstr = copy_text(str ? str : "");
}

// A lone CR that is the last byte received is not taken as a line end yet:
// its LF may still be on the way, and reading the line now would turn that
// LF into an empty line of its own (which ends the headers early and leaves
// the rest of the request behind). This holds only while at most 4096 bytes
// are unread: then the ring has room for the LF. With more, the ring may be
// full so that the LF can never come in. The wait also ends once a run of
// the connection brings nothing (m_cr_is_end): a client that ends its lines
// in CR alone is then served. A line read at such a CR drops the LF that may
// still follow it (m_skip_lf).
bool TOV_HTTPServ::cr_awaits_lf() {
  char buf[4096];
  int avail = m_con->recv_bytes_available();
  if (avail < 1 || avail > (int)sizeof(buf)) return false;
  int n = m_con->peek_bytes(buf, avail);
  return n >= 1 && buf[n - 1] == '\r' && (n < 2 || buf[n - 2] != '\n');
}

// A complete line can be read, given lines, the count of waiting lines.
bool TOV_HTTPServ::line_ready(int lines) {
  if (lines < 1) return false;
  if (lines > 1) return true; // the first line end has a byte behind it
  if (!cr_awaits_lf()) return true;
  if (!m_cr_is_end) return false;
  m_lone_cr = true;
  return true;
}

// Drops the LF of a line that was read at its lone CR, once the next byte
// is there (in any state: after the empty line it would start the next
// request on a kept-alive connection).
void TOV_HTTPServ::skip_late_lf() {
  if (!m_skip_lf || m_con->recv_bytes_available() < 1) return;
  char first;
  if (m_con->peek_bytes(&first, 1) == 1 && first == '\n') m_con->recv_bytes(nullptr, 1);
  m_skip_lf = false;
}

// Makes the request line's block (kept for the next request) hold at least
// size bytes and the two extra ones that end the piece list.
bool TOV_HTTPServ::reserve_request(int size) {
  if (size + 2 <= m_request_alloc) return true;
  // What the block holds is not kept: the line is written into it next.
  return grow_block(&m_request, &m_request_alloc, m_request_inline, (long long)size + 2, 0, INT_MAX,
                    0);
}

bool TOV_HTTPServ::grow_block(char **block, int *alloc, const char *inline_block, long long need,
                              int least, int limit, int keep) {
  if (need > limit) return false;
  long long grow = (long long)*alloc * 2;
  if (grow < least) grow = least;
  if (grow < need) grow = need;
  if (grow > limit) grow = limit;
  char *p;
  if (*block == inline_block) {
    p = (char *)malloc((size_t)grow);
    if (p && keep > 0) memcpy(p, inline_block, (size_t)keep);
  } else {
    p = (char *)realloc(*block, (size_t)grow);
  }
  if (!p) return false;
  *block = p;
  *alloc = (int)grow;
  return true;
}

// Returns 0 for a valid request line, -1 for a malformed one.
int TOV_HTTPServ::read_request_line() {
  m_have_request = false;
  m_skip_lf = false;
  const int avail = m_con->recv_bytes_available();
  int len = 0;
  const char *in_place = m_con->peek_line(avail, &len);
  if (in_place) {
    // The line lies in one piece: one copy into the block, no second look
    // for its end.
    if (!reserve_request(len + 1)) return -1;
    memcpy(m_request, in_place, (size_t)len);
    m_request[len] = 0;
    // A line ended by a CR that is the last byte received: see
    // copy_request_line.
    m_skip_lf = len == avail - 1 && in_place[len] == '\r';
    m_con->skip_line(len);
  } else if (!copy_request_line(avail)) {
    return -1;
  }
  m_have_request = true;
  return parse_request_line(m_request);
}

// Takes the request line into m_request through recv_line, for a line that
// runs across the end of the receive ring or a connection that cannot show
// it in place. False when the block cannot be had.
bool TOV_HTTPServ::copy_request_line(int avail) {
  // The block is of at least the line's size, found without copying what
  // waits behind it; a connection that cannot tell the length gets a block
  // for every byte waiting, so that the line and its NUL always fit.
  int len_hint = m_con->recv_line_length();
  int size = len_hint >= 0 && len_hint < avail ? len_hint + 1 : avail;
  if (!reserve_request(size)) return false;
  char *line = m_request;
  // A line ended by a CR that is the last byte received (a long line is not
  // waited for, see cr_awaits_lf): its LF may still be on its way, and must
  // not be read as the empty line that ends the headers. Only then is the
  // line all that waits, so only then is it looked at before it is taken
  // out; the line may hold NUL bytes.
  if (size == avail) {
    int end = m_con->peek_bytes(line, avail);
    int first_end = 0;
    while (first_end < end && line[first_end] != '\r' && line[first_end] != '\n')
      first_end++;
    m_skip_lf = end == avail && first_end == avail - 1 && line[first_end] == '\r';
  }
  if (m_con->recv_line(line, size) != 0) line[size] = 0;
  return true;
}

// Checks the request line in line (ended by a NUL, with a byte of room
// behind it) and cuts it into the path and the query's pieces in place.
// Returns 0 for a valid request line, -1 for a malformed one.
int TOV_HTTPServ::parse_request_line(char *line) {
  const size_t len = strlen(line);
  line[len + 1] = 0;

  // The version is behind the last space: looked for from the end, where
  // it is a few bytes away.
  char *sp = line + len;
  while (sp > line && sp[-1] != ' ')
    sp--;
  if (sp == line) return -1;
  sp--;
  if (strncmp(sp + 1, "HTTP", 4) != 0 || strncmp(line, "GET", 3) != 0) return -1;
  if (line[len - 1] == '0') m_keepalive = false; // HTTP/1.0

  // Cut off the version: the space and the 'H' after it end the list.
  sp[0] = 0;
  sp[1] = 0;

  // Split the query into pieces at '&', but never two NULs in a row, so that
  // no empty piece (the list's end) appears in the middle.
  char *q = (char *)memchr(line, '?', (size_t)(sp - line));
  if (q) {
    *q = 0;
    bool just_cut = true;
    for (char *p = q + 1; *p; p++) {
      if (*p == '&' && !just_cut) {
        *p = 0;
        just_cut = true;
      } else {
        just_cut = false;
      }
    }
  }
  return 0;
}

// Appends one header line to the received block. Returns -1 when the block
// would pass its bound; an allocation failure drops the line silently.
int TOV_HTTPServ::store_header(const char *line, int len) {
  int need = m_recvheaders_len + len + 2; // + the line's NUL and the closing NUL
  if (need > MAX_HEADER_BYTES) return -1;
  // Grown geometrically so that many lines cost amortised linear time.
  if (need > m_recvheaders_alloc &&
      !grow_block(&m_recvheaders, &m_recvheaders_alloc, m_recvheaders_inline, need, 512,
                  MAX_HEADER_BYTES, m_recvheaders_len))
    return 0;
  memcpy(m_recvheaders + m_recvheaders_len, line, (size_t)len);
  m_recvheaders[m_recvheaders_len + len] = 0;
  m_recvheaders[m_recvheaders_len + len + 1] = 0;
  m_recvheaders_len += len + 1;
  return 0;
}

// Returns 0 normally, -1 when the headers grow past their bound or the line
// is longer than 4096 characters: its tail would otherwise be read as a
// header of its own, and could hide one inside another header's value.
// *ended tells whether a line end was taken.
int TOV_HTTPServ::read_header_line(bool *ended) {
  int len = 0;
  const char *line = m_con->peek_line(4096, &len);
  if (line) {
    // Read where it lies. Taking it out leaves its bytes in place until the
    // connection runs again.
    m_con->skip_line(len);
    *ended = true;
    // A NUL ends the line, as it does a copied one.
    const char *nul = (const char *)memchr(line, 0, (size_t)len);
    return take_header_line(line, nul ? (int)(nul - line) : len);
  }
  char buf[4097];
  if (copy_header_line(buf, ended) != 0) return -1;
  return take_header_line(buf, (int)strlen(buf));
}

// Takes the next header line into buf through recv_line (4096 characters at
// most, and the NUL), for a line that runs across the end of the receive ring
// or is too long. Returns -1 for a line with more than 4096 characters.
int TOV_HTTPServ::copy_header_line(char *buf, bool *ended) {
  *ended = m_con->recv_line(buf, 4096) == 0;
  if (*ended) return 0;
  // No line end within 4096 characters: only a line of exactly 4096 has
  // its line end next, and that is taken with it as recv_line would (an
  // empty line's worth of skip_line).
  char next[2];
  const int n = m_con->peek_bytes(next, 2);
  if (n < 1 || (next[0] != '\r' && next[0] != '\n')) return -1;
  m_con->skip_line(0);
  if (n == 1 && next[0] == '\r') m_skip_lf = true;
  buf[4096] = 0;
  *ended = true;
  return 0;
}

// One header line taken out (len bytes, no NUL among them; the byte behind
// them is its line end or a NUL): the empty line completes the request.
int TOV_HTTPServ::take_header_line(const char *line, int len) {
  if (m_lone_cr) {
    m_skip_lf = true;
    m_lone_cr = false;
  }
  if (len == 0) {
    m_state = 2;
    // A body is never read as a request: the connection closes after the
    // reply instead of carrying another one.
    if (announces_body()) m_keepalive = false;
    return 0;
  }
  // The prefix comparison stops at the byte behind the line: a line end or
  // a NUL matches no letter.
  if (ZUB_ascii_prefix_nocase(line, "Connection:", 11)) {
    for (int i = 11; i + 5 <= len; i++) {
      if (ZUB_ascii_prefix_nocase(line + i, "close", 5)) {
        m_keepalive = false;
        break;
      }
    }
  }
  return store_header(line, len);
}

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The value of a header line named `name`, however the name is spaced (blanks
// before it, as on a continuation line, and between it and its colon), or
// null when the line has another name.
const char *header_value(const char *line, const char *name, int n) {
  while (is_blank(*line))
    line++;
  if (!ZUB_ascii_prefix_nocase(line, name, n)) return nullptr;
  line += n;
  while (is_blank(*line))
    line++;
  if (*line != ':') return nullptr;
  line++;
  while (is_blank(*line))
    line++;
  return line;
}

} // namespace

// The request announces a body: any Transfer-Encoding, or a Content-Length
// other than 0. A client or a proxy in front may read a name spaced or
// folded differently from the exact form, so every spacing counts, and a
// zero length continued on the next line counts as well.
bool TOV_HTTPServ::announces_body() {
  if (!m_recvheaders_len) return false;
  for (const char *e = m_recvheaders; *e; e += strlen(e) + 1) {
    if (header_value(e, "Transfer-Encoding", 17)) return true;
    const char *v = header_value(e, "Content-Length", 14);
    if (!v) continue;
    bool zero = *v == '0';
    while (*v == '0')
      v++;
    while (is_blank(*v))
      v++;
    if (!zero || *v) return true;
    const char *next = e + strlen(e) + 1;
    if (is_blank(*next)) return true; // the value goes on
  }
  return false;
}

// Queues status line and headers, but only when they fit whole into the free
// send space: a kept-alive connection may still hold the previous body, and a
// piece that did not fit would be lost and break the reply's framing.
// Returns 1 when queued, 0 to wait for room, -1 when they can never fit.
int TOV_HTTPServ::queue_reply_header() {
  const char *status = m_reply_string ? m_reply_string : k_default_status;
  const size_t status_len = strlen(status);
  long long total = (long long)status_len + 2 + m_reply_headers_len + 2;
  int avail = m_con->send_bytes_available();
  if (total > avail) {
    if (total > (long long)avail + m_con->send_bytes_in_queue()) return -1;
    return 0;
  }
  m_con->send(status, (int)status_len);
  m_con->send("\r\n", 2);
  if (m_reply_headers_len) m_con->send(m_reply_headers, m_reply_headers_len);
  m_con->send("\r\n", 2);
  return 1;
}

int TOV_HTTPServ::step(bool move_bytes, bool receive) {
  if (!m_con) return 4; // handed on with steal_con
  // The connection runs once per call: after a read that took what the
  // socket had, a second one would only be told to try later. Bytes left in
  // the socket (a full ring) are read on the next call.
  for (;;) {
    bool arrived = true; // unknown without a run: more may be on its way
    if (move_bytes) {
      int before = m_con->recv_bytes_available();
      m_con->run(-1, receive ? -1 : 0, nullptr, nullptr);
      arrived = m_con->recv_bytes_available() > before;
    }
    int cs = m_con->get_state();
    if (cs == CONN_ERROR) {
      seterrstr(m_con->get_errstr());
      return -1;
    }
    if (cs == CONN_CLOSED) return 4;
    // A peer that has shut down its sending side sends nothing more: its
    // request is answered if complete, and the connection then closes.
    const bool recv_ended = m_con->recv_ended() != 0;
    if (recv_ended) m_keepalive = false;
    m_cr_is_end = recv_ended || !arrived;
    if (m_state >= 1) skip_late_lf();

    if (m_state == 0) {
      const int lines = m_con->recv_lines_available();
      if (!line_ready(lines)) {
        // A full ring without a line end: the request line is longer than
        // the ring, and could never end.
        if (lines == 0 && m_con->recv_buffer_full()) {
          seterrstr("HTTP request line too long");
          m_state = -1;
          return -1;
        }
        return recv_ended ? 4 : m_state;
      }
      m_lone_cr = false; // the request line handles its own CR
      if (read_request_line() != 0) {
        seterrstr("malformed HTTP request");
        m_state = -1;
        return -1;
      }
      m_state = 1;
    }

    if (m_state == 1) {
      skip_late_lf();
      int lines = m_con->recv_lines_available();
      // The count is asked for a few times per run, not once per line: a
      // connection may have to walk its receive ring to count. It may come
      // out low (a line end just behind another one counts as part of it),
      // never high, so each line read lowers it by one, and it is taken
      // afresh once it reaches 1.
      while (m_state == 1) {
        if (lines <= 1) lines = m_con->recv_lines_available();
        if (!line_ready(lines)) {
          // No line end at all in more than 4096 bytes: the line can only
          // be too long (with the ring full it could never end).
          if (lines == 0 && m_con->recv_bytes_available() > 4096) {
            seterrstr("HTTP request headers too large");
            m_state = -1;
            return -1;
          }
          break;
        }
        bool ended = false;
        if (read_header_line(&ended) != 0) {
          seterrstr("HTTP request headers too large");
          m_state = -1;
          return -1;
        }
        if (ended) lines--;
      }
      if (m_state == 1 && recv_ended) return 4; // the rest of the request never comes
    }

    return queue_reply();
  }
}

int TOV_HTTPServ::queue_reply() {
  if (m_con && m_state == 2 && m_reply_ready) {
    int q = queue_reply_header();
    if (q > 0) {
      m_state = 3;
      // A body without a length ends where the connection does: the next
      // reply on it would read as part of this body.
      if (m_reply_size < 0) m_keepalive = false;
    } else if (q < 0) {
      seterrstr("HTTP reply header too large");
      m_state = -1;
    }
  }
  return m_state;
}

char *TOV_HTTPServ::get_request_file() {
  if (!m_have_request) return nullptr;
  char *p = strchr(m_request, ' ');
  if (!p) return nullptr;
  while (*p == ' ')
    p++;
  return p;
}

char *TOV_HTTPServ::get_request_parm(const char *parmname) {
  if (!m_have_request || !parmname) return nullptr;
  int n = (int)strlen(parmname);
  char *p = m_request + strlen(m_request) + 1;
  while (*p) {
    char *q = p;
    while (*q == '&')
      q++;
    if (ZUB_ascii_prefix_nocase(q, parmname, n) && q[n] == '=') return q + n + 1;
    p += strlen(p) + 1;
  }
  return nullptr;
}

namespace {

// The value of header line e when it has the name (n bytes, with or without
// its colon: "Content" must not match "Content-Type"), else null.
char *named_value(char *e, const char *name, int n) {
  const bool has_colon = name[n - 1] == ':';
  if (!ZUB_ascii_prefix_nocase(e, name, n)) return nullptr;
  if (!has_colon && e[n] != ':') return nullptr;
  char *v = e + (has_colon ? n : n + 1);
  while (*v == ' ')
    v++;
  return v;
}

} // namespace

char *TOV_HTTPServ::getheader(const char *headername) {
  if (!headername || !headername[0] || !m_recvheaders_len) return nullptr;
  const int n = (int)strlen(headername);
  for (char *e = m_recvheaders; *e; e += strlen(e) + 1) {
    char *v = named_value(e, headername, n);
    if (v) return v;
  }
  return nullptr;
}

void TOV_HTTPServ::getheaders(const char *const *names, int count, char **values) {
  enum { MAX_NAMES = 16 };
  if (count > MAX_NAMES) {
    TOV_IHTTPServ::getheaders(names, count, values);
    return;
  }
  int lengths[MAX_NAMES];
  int open = 0; // names still without a value
  for (int i = 0; i < count; i++) {
    values[i] = nullptr;
    lengths[i] = names[i] ? (int)strlen(names[i]) : 0;
    if (lengths[i]) open++;
  }
  if (!m_recvheaders_len) return;
  for (char *e = m_recvheaders; *e && open; e += strlen(e) + 1) {
    for (int i = 0; i < count; i++) {
      if (values[i] || !lengths[i]) continue;
      values[i] = named_value(e, names[i], lengths[i]);
      if (values[i]) open--;
    }
  }
}

void TOV_HTTPServ::drop_reply_string() {
  if (m_reply_string != m_reply_string_inline) free(m_reply_string);
  m_reply_string = nullptr;
}

void TOV_HTTPServ::set_reply_string(const char *reply_string) {
  drop_reply_string();
  const char *s = reply_string ? reply_string : "";
  // A status line fits the object's own block: no allocation per reply.
  const size_t n = strlen(s) + 1;
  if (n <= sizeof(m_reply_string_inline)) {
    memcpy(m_reply_string_inline, s, n);
    m_reply_string = m_reply_string_inline;
  } else {
    m_reply_string = copy_text(s);
  }
}

void TOV_HTTPServ::set_reply_header(const char *header) {
  if (!header) return;
  const long long n = (long long)strlen(header);
  const long long need = m_reply_headers_len + n + 3;
  if (need > INT_MAX) return;
  // Grows with slack: a reply's many lines take few allocations.
  if (need > m_reply_headers_alloc &&
      !grow_block(&m_reply_headers, &m_reply_headers_alloc, m_reply_headers_inline, need, 256,
                  INT_MAX, m_reply_headers_len))
    return;
  memcpy(m_reply_headers + m_reply_headers_len, header, (size_t)n);
  memcpy(m_reply_headers + m_reply_headers_len + n, "\r\n", 3);
  m_reply_headers_len += (int)n + 2;
}

void TOV_HTTPServ::clear_reply() {
  if (m_state == 3) return;
  drop_reply_string();
  m_reply_headers_len = 0;
  m_reply_headers[0] = 0;
  m_reply_size = -1;
  m_reply_ready = 0;
}

void TOV_HTTPServ::set_reply_size(int size) {
  if (size < 0) return;
  // Written by hand: a formatted print costs more than the rest of a small
  // reply's header.
  char line[64] = "Content-length: ";
  char digits[12];
  int n = 0;
  for (int v = size; n == 0 || v; v /= 10)
    digits[n++] = (char)('0' + v % 10);
  char *p = line + 16;
  while (n)
    *p++ = digits[--n];
  // The keep-alive line goes with it, as one piece.
  if (m_keepalive) {
    static const char keep[] = "\r\nConnection: keep-alive";
    memcpy(p, keep, sizeof(keep));
  } else {
    *p = 0;
  }
  set_reply_header(line);
  m_reply_size = size;
}

int TOV_HTTPServ::reply_body_remaining() const {
  if (m_reply_size < 0) return -1;
  return m_body_written < m_reply_size ? (int)(m_reply_size - m_body_written) : 0;
}

bool TOV_HTTPServ::reply_fits(int room) const {
  if (m_reply_size < 0) return false;
  const char *status = m_reply_string ? m_reply_string : k_default_status;
  return (long long)strlen(status) + 4 + m_reply_headers_len + m_reply_size <= room;
}

int TOV_HTTPServ::bytes_inqueue() {
  if (!m_con || (m_state != 3 && m_state != 4 && m_state != -1)) return 0;
  return m_con->send_bytes_in_queue();
}

int TOV_HTTPServ::bytes_cansend() {
  if (!m_con || m_state != 3) return 0;
  return m_con->send_bytes_available();
}

int TOV_HTTPServ::write_bytes(const char *bytes, int length) {
  if (!m_con) return -1;
  int r = m_con->send(bytes, length);
  if (r == 0 && length > 0) m_body_written += length;
  return r;
}

int TOV_HTTPServ::write_direct(const char *bytes, int length) {
  if (!m_con) return -1;
  int r = m_con->send_unqueued(bytes, length);
  if (r > 0) m_body_written += r;
  return r;
}

void TOV_HTTPServ::close(int quick) {
  if (m_con) m_con->close(quick);
  m_state = 4;
}

TOV_IConnection *TOV_HTTPServ::steal_con() {
  TOV_IConnection *c = m_con;
  m_con = nullptr;
  return c;
}
