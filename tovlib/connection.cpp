#include "tovlib/connection.h"

#include <atomic>
#include <new>
#include <string.h>

#include "tovlib/asyncdns.h"
#include "tovlib/util.h"

static const unsigned int NO_ADDR = 0xffffffffu;

static int min2(int a, int b) {
  return a < b ? a : b;
}
static int min3(int a, int b, int c) {
  return min2(min2(a, b), c);
}
static bool is_line_end(int b) {
  return b == '\r' || b == '\n';
}

TOV_Connection::TOV_Connection(TOV_IAsyncDNS *resolver, int sendbufsize, int recvbufsize)
    : m_socket(-1), m_remote_port(0), m_recv_buffer(NULL), m_send_buffer(NULL),
      m_recv_buffer_size(recvbufsize > 0 ? recvbufsize : 0),
      m_send_buffer_size(sendbufsize > 0 ? sendbufsize : 0), m_recv_pos(0), m_recv_len(0),
      m_send_pos(0), m_send_len(0), m_local_interface(0), m_remote_addr(NULL), m_dns(NULL),
      m_dns_owned(0), m_state(CONN_IDLE), m_errorstr("") {
  if (resolver == TOV_OWN_RESOLVER) {
    // Without memory for it, host names cannot be resolved.
    m_dns = new (std::nothrow) TOV_AsyncDNS(64);
    m_dns_owned = m_dns ? 1 : 0;
  } else {
    m_dns = resolver;
  }
  // Both rings are allocated once, here; no operation allocates afterwards.
  m_host[0] = 0;
  if (!allocation_fails())
    m_recv_buffer = new (std::nothrow) char[m_recv_buffer_size > 0 ? m_recv_buffer_size : 1]();
  if (!allocation_fails())
    m_send_buffer = new (std::nothrow) char[m_send_buffer_size > 0 ? m_send_buffer_size : 1]();
  if (!allocation_fails()) m_remote_addr = new (std::nothrow) sockaddr_in;
  if (!m_recv_buffer || !m_send_buffer || !m_remote_addr) {
    // Without its buffers the connection holds nothing and never connects.
    delete[] m_recv_buffer;
    delete[] m_send_buffer;
    delete m_remote_addr;
    m_recv_buffer = m_send_buffer = NULL;
    m_remote_addr = NULL;
    m_recv_buffer_size = m_send_buffer_size = 0;
    m_errorstr = "allocating buffers";
    m_state = CONN_ERROR;
    return;
  }
  m_send_base = m_send_buffer;
  m_send_base_size = m_send_buffer_size;
  clear_remote();
}

namespace {
std::atomic<int> g_failing_allocation{0};
}

void TOV_Connection::fail_buffer_allocation(int n) {
  g_failing_allocation.store(n > 0 ? n : 0);
}

bool TOV_Connection::allocation_fails() {
  int n = g_failing_allocation.load();
  while (n > 0 && !g_failing_allocation.compare_exchange_weak(n, n - 1)) {
  }
  return n == 1;
}

TOV_Connection::~TOV_Connection() {
  if (m_socket >= 0) TOV::socket_shutdown_close(m_socket);
  delete[] m_recv_buffer;
  if (m_send_buffer != m_send_base) delete[] m_send_buffer;
  delete[] m_send_base;
  if (m_dns_owned && m_dns) delete m_dns;
  delete m_remote_addr;
}

void TOV_Connection::clear_remote() {
  if (m_remote_addr) memset(m_remote_addr, 0, sizeof(*m_remote_addr));
}

void TOV_Connection::connect(int socket, struct sockaddr_in *address) {
  if (!m_remote_addr) {
    // No buffers: the socket handed over is closed at once.
    if (socket >= 0) TOV::socket_close(socket);
    return;
  }
  close(1);
  m_socket = socket < 0 ? -1 : socket;
  m_remote_port = 0;
  // An adopted socket needs no resolver. One of our own would otherwise be
  // lost with the pointer, so it goes now.
  if (m_dns_owned && m_dns) delete m_dns;
  m_dns = NULL;
  m_dns_owned = 0;
  if (address)
    memcpy(m_remote_addr, address, sizeof(*m_remote_addr));
  else
    clear_remote();
  if (m_socket < 0) {
    m_errorstr = "invalid socket passed to connect";
    m_state = CONN_ERROR;
    return;
  }
  TOV::socket_set_nonblocking(m_socket);
  TOV::socket_no_sigpipe(m_socket);
  m_state = CONN_CONNECTED;
}

void TOV_Connection::connect(const char *hostname, int port) {
  if (!m_remote_addr) return; // no buffers: stays in CONN_ERROR
  close(1);
  m_remote_port = (unsigned short)port;
  int s = TOV::socket_create();
  if (s < 0) {
    m_errorstr = "creating socket";
    m_state = CONN_ERROR;
    return;
  }
  m_socket = s;
  if (m_local_interface != 0) {
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = (unsigned int)m_local_interface;
    local.sin_port = 0;
    (void)bind(m_socket, (struct sockaddr *)&local, sizeof(local)); // best effort
  }
  TOV::socket_set_nonblocking(m_socket);
  TOV::socket_no_sigpipe(m_socket);

  if (!hostname) hostname = "";
  strncpy(m_host, hostname, 255);
  m_host[255] = 0;
  clear_remote();
  if (!m_host[0]) {
    m_errorstr = "empty hostname";
    m_state = CONN_ERROR;
    return; // the socket stays until the next close(1) or the destructor
  }
  m_state = CONN_RESOLVING;
  m_remote_addr->sin_family = AF_INET;
  m_remote_addr->sin_port = htons((unsigned short)port);
  m_remote_addr->sin_addr.s_addr = (unsigned int)TOV::ipstr_to_addr(m_host);
}

void TOV_Connection::run(int max_send, int max_recv, int *bytes_sent, int *bytes_received) {
  if (max_send < 0) max_send = m_send_buffer_size;
  if (max_recv < 0) max_recv = m_recv_buffer_size;
  if (bytes_sent) *bytes_sent = 0;
  if (bytes_received) *bytes_received = 0;

  if (m_state == CONN_RESOLVING) {
    if ((unsigned int)m_remote_addr->sin_addr.s_addr == NO_ADDR) {
      // Only a name still to resolve has all ones here; a dotted address is
      // connected without asking anyone.
      if (!m_dns) {
        m_errorstr = "resolving hostname";
        m_state = CONN_ERROR;
        return;
      }
      unsigned long addr = NO_ADDR;
      int r = m_dns->resolve(m_host, &addr);
      if (r == 1) return;
      if (r != 0) {
        m_errorstr = "resolving hostname";
        m_state = CONN_ERROR;
        return;
      }
      m_remote_addr->sin_addr.s_addr = (unsigned int)addr;
      m_state = CONN_CONNECTING;
    }
    if (::connect(m_socket, (struct sockaddr *)m_remote_addr, sizeof(*m_remote_addr)) == 0) {
      m_state = CONN_CONNECTED;
    } else if (TOV::socket_connect_in_progress()) {
      m_state = CONN_CONNECTING;
    } else {
      m_errorstr = "connecting to host";
      m_state = CONN_ERROR;
    }
    return;
  }

  if (m_state == CONN_CONNECTING) {
    int r = TOV::socket_poll_connect(m_socket);
    if (r < 0) {
      m_errorstr = "connecting to host (calling select())";
      m_state = CONN_ERROR;
    } else if (r == 1) {
      m_state = CONN_CONNECTED;
    } else if (r == 2) {
      m_errorstr = "connecting to host";
      m_state = CONN_ERROR;
    }
    return;
  }

  if (m_state != CONN_CONNECTED && m_state != CONN_CLOSING) return;

  // Sending: at most two calls, the part up to the ring's end and then the
  // part from its start.
  if (m_send_len > 0 && max_send > 0) {
    m_send_unoffered = false;
    send_part(min3(m_send_buffer_size - m_send_pos, m_send_len, max_send), &max_send, bytes_sent);
    if (m_send_pos >= m_send_buffer_size) {
      m_send_pos = 0;
      send_part(min3(m_send_buffer_size, m_send_len, max_send), &max_send, bytes_sent);
    }
    if (m_state == CONN_CLOSED) return;
  }

  // Receiving, likewise in at most two calls. A full ring is not read, so a
  // peer close is seen only after the caller has taken some bytes out.
  if (m_recv_len < m_recv_buffer_size && !m_recv_ended) {
    int n = min3(m_recv_buffer_size - m_recv_len, m_recv_buffer_size - m_recv_pos, max_recv);
    if (!recv_part(n, &max_recv, bytes_received)) return;
    if (m_recv_pos >= m_recv_buffer_size) {
      m_recv_pos = 0;
      n = min2(m_recv_buffer_size - m_recv_len, max_recv);
      if (!recv_part(n, &max_recv, bytes_received)) return;
    }
  }

  if (m_state == CONN_CLOSING && m_send_len <= 0) m_state = CONN_CLOSED;
}

// One transmit of n bytes from the send position, with its accounting. A
// failed transmit (a reset peer) ends the connection: with the receive ring
// full, or the receiving side ended, nothing else would notice, and the
// queued bytes could never leave.
void TOV_Connection::send_part(int n, int *max_send, int *bytes_sent) {
  if (n <= 0) return;
  int r = transmit(m_send_buffer + m_send_pos, n);
  if (r == IO_FAILED) {
    m_state = CONN_CLOSED;
    return;
  }
  m_send_refused = r < n; // the socket has no room for the rest now
  if (r <= 0) return;
  if (bytes_sent) *bytes_sent += r;
  *max_send -= r;
  m_send_pos += r;
  m_send_len -= r;
  // An empty ring starts over at its beginning, so that the next reply is
  // not split across its end into two transmits.
  if (m_send_len == 0) {
    m_send_pos = 0;
    shrink_send();
  }
}

int TOV_Connection::grow_send(int total) {
  if (total <= m_send_buffer_size) return 1;
  if (total > SEND_RING_MAX || m_send_buffer != m_send_base || !m_send_base) return 0;
  char *grown = allocation_fails() ? nullptr : new (std::nothrow) char[SEND_RING_MAX];
  if (!grown) return 0;
  peek_send(grown, m_send_len);
  m_send_buffer = grown;
  m_send_buffer_size = SEND_RING_MAX;
  m_send_pos = 0;
  return 1;
}

// An empty grown ring gives its block back: an idle connection holds only
// its own.
void TOV_Connection::shrink_send() {
  if (m_send_buffer == m_send_base || m_send_len > 0) return;
  delete[] m_send_buffer;
  m_send_buffer = m_send_base;
  m_send_buffer_size = m_send_base_size;
  m_send_pos = 0;
}

int TOV_Connection::transmit(const void *data, int length) {
  int r = TOV::socket_send(m_socket, data, length);
  if (r >= 0) return r;
  return TOV::socket_would_block() ? IO_AGAIN : IO_FAILED;
}

int TOV_Connection::receive(void *data, int length) {
  int r = TOV::socket_recv(m_socket, data, length);
  if (r >= 0) return r;
  return TOV::socket_would_block() ? IO_AGAIN : IO_FAILED;
}

void TOV_Connection::adopt_transport() {
  if (!m_remote_addr) return;
  close(1);
  m_state = CONN_CONNECTED;
}

int TOV_Connection::send_unqueued(const void *data, int length) {
  if (m_send_len > 0 || length < 0 || (length > 0 && !data)) return -1;
  if (m_state != CONN_CONNECTED && m_state != CONN_CLOSING) return -1;
  if (m_socket < 0) return -1;
  if (length == 0) return 0;
  int r = transmit(data, length);
  if (r == IO_FAILED) {
    m_state = CONN_CLOSED; // as in send_part
    return 0;
  }
  return r > 0 ? r : 0;
}

// One receive of up to n bytes at the receive position. False when the peer
// closed or the receive failed (the state is then CONN_CLOSED).
bool TOV_Connection::recv_part(int n, int *max_recv, int *bytes_received) {
  if (n <= 0) return true;
  int r = receive(m_recv_buffer + m_recv_pos, n);
  if (r == 0 && m_half_close && m_state == CONN_CONNECTED) {
    m_recv_ended = true; // sending goes on until the owner closes
    return false;
  }
  if (r == 0 || r == IO_FAILED) {
    m_state = CONN_CLOSED;
    return false;
  }
  if (r > 0) {
    if (bytes_received) *bytes_received += r;
    *max_recv -= r;
    m_recv_pos += r;
    m_recv_len += r;
  }
  return true;
}

void TOV_Connection::close(int quick) {
  if (quick || m_state == CONN_RESOLVING || m_state == CONN_CONNECTING) {
    m_state = CONN_CLOSED;
    if (m_socket >= 0) TOV::socket_shutdown_close(m_socket);
    m_socket = -1;
    m_send_len = 0;
    shrink_send();
    if (m_recv_buffer) memset(m_recv_buffer, 0, (size_t)m_recv_buffer_size);
    if (m_send_buffer) memset(m_send_buffer, 0, (size_t)m_send_buffer_size);
    m_remote_port = 0;
    m_recv_pos = m_recv_len = m_send_pos = 0;
    m_recv_ended = false;
    m_send_refused = false;
    forget_line_count();
    m_host[0] = 0;
    clear_remote();
  } else if (m_state == CONN_CONNECTED) {
    m_state = CONN_CLOSING; // run drains the queue, then CONN_CLOSED
  }
}

void TOV_Connection::flush_send() {
  m_send_pos = m_send_len = 0;
  shrink_send();
}

int TOV_Connection::send(const void *data, int length) {
  if (length < 0 || (length > 0 && !data)) return -1;
  if (send_bytes_available() < length) return -1; // all or nothing
  if (length == 0) return 0;
  int w = m_send_pos + m_send_len;
  if (w >= m_send_buffer_size) w -= m_send_buffer_size;
  int first = min2(length, m_send_buffer_size - w);
  memcpy(m_send_buffer + w, data, (size_t)first);
  memcpy(m_send_buffer, (const char *)data + first, (size_t)(length - first));
  m_send_len += length;
  m_send_unoffered = true;
  return 0;
}

int TOV_Connection::send_bytes(const void *data, int length) {
  return send(data, length);
}

int TOV_Connection::send_string(const char *line) {
  if (!line) return -1;
  return send(line, (int)strlen(line));
}

int TOV_Connection::recv_start() const {
  int start = m_recv_pos - m_recv_len;
  return start < 0 ? start + m_recv_buffer_size : start;
}

int TOV_Connection::peek_bytes(void *data, int maxlength) {
  int n = min2(maxlength, m_recv_len);
  if (n <= 0) return 0;
  if (data) {
    int start = recv_start();
    int first = min2(n, m_recv_buffer_size - start);
    memcpy(data, m_recv_buffer + start, (size_t)first);
    memcpy((char *)data + first, m_recv_buffer, (size_t)(n - first));
  }
  return n;
}

int TOV_Connection::peek_send(void *data, int maxlength) {
  int n = min2(maxlength, m_send_len);
  if (n <= 0) return 0;
  int first = min2(n, m_send_buffer_size - m_send_pos);
  memcpy(data, m_send_buffer + m_send_pos, (size_t)first);
  memcpy((char *)data + first, m_send_buffer, (size_t)(n - first));
  return n;
}

int TOV_Connection::recv_bytes(void *data, int maxlength) {
  int n = peek_bytes(data, maxlength);
  take_front(n);
  return n;
}

int TOV_Connection::getbfromrecv(int offset, int remove) {
  if (offset < 0 || offset >= m_recv_len) return -1;
  int i = recv_start() + offset;
  if (i >= m_recv_buffer_size) i -= m_recv_buffer_size;
  int b = (unsigned char)m_recv_buffer[i];
  if (remove) take_front(1);
  return b;
}

// A CR or LF counts when the byte before it is no line end, or the same one:
// CR LF and LF CR are one line end, CR CR and LF LF two. The oldest unread
// byte has no byte before it.
static bool counts_as_line_end(int prev, int b) {
  return is_line_end(b) && (!is_line_end(prev) || prev == b);
}

void TOV_Connection::take_front(int n, int line_ends) {
  if (n <= 0) return;
  if (n > m_recv_len) n = m_recv_len;
  if (n >= m_lines_scanned) {
    // Every counted byte goes: the count starts afresh with the rest.
    m_recv_len -= n;
    forget_line_count();
    // An empty ring starts over at its beginning, so that the next bytes
    // are read in one receive, not split across its end into two.
    if (m_recv_len == 0) m_recv_pos = 0;
    return;
  }
  // The line ends among the bytes taken out leave the count (counted here
  // unless the caller knows them); the byte behind them loses its
  // predecessor, so a line end there counts from now on even when it was
  // the partner of the last byte taken.
  int i = recv_start(), prev = 0, removed = 0;
  if (line_ends >= 0) {
    removed = line_ends;
    i += n - 1;
    if (i >= m_recv_buffer_size) i -= m_recv_buffer_size;
    prev = (unsigned char)m_recv_buffer[i];
    if (++i == m_recv_buffer_size) i = 0;
  } else {
    for (int k = 0; k < n; k++) {
      int b = (unsigned char)m_recv_buffer[i];
      if (counts_as_line_end(prev, b)) removed++;
      prev = b;
      if (++i == m_recv_buffer_size) i = 0;
    }
  }
  int next = (unsigned char)m_recv_buffer[i];
  if (is_line_end(next) && !counts_as_line_end(prev, next)) removed--;
  m_lines_found -= removed;
  m_lines_scanned -= n;
  m_recv_len -= n;
}

// The line ends counted among n contiguous bytes, prev being the byte
// before them. Written without branches, so that it runs on many bytes at
// a time.
static int count_line_ends(const unsigned char *p, int n, int prev) {
  int count = counts_as_line_end(prev, p[0]) ? 1 : 0;
  for (int k = 1; k < n; k++) {
    const unsigned a = p[k - 1], b = p[k];
    const unsigned end_a = (a == '\r') | (a == '\n');
    const unsigned end_b = (b == '\r') | (b == '\n');
    count += (int)(end_b & ((end_a ^ 1u) | (a == b)));
  }
  return count;
}

// The offset of the first CR or LF among n bytes, -1 when there is none.
// The LF is looked for first (most lines end in one), then a CR only before
// it, so that no byte is looked at twice.
static int first_line_end(const char *p, int n) {
  const char *lf = (const char *)memchr(p, '\n', (size_t)n);
  const char *cr = (const char *)memchr(p, '\r', lf ? (size_t)(lf - p) : (size_t)n);
  if (cr) return (int)(cr - p);
  return lf ? (int)(lf - p) : -1;
}

int TOV_Connection::find_line_end(int limit) const {
  int i = recv_start();
  for (int off = 0; off < limit;) {
    const int run = min2(limit - off, m_recv_buffer_size - i);
    const int k = first_line_end(m_recv_buffer + i, run);
    if (k >= 0) return off + k;
    off += run;
    i += run;
    if (i == m_recv_buffer_size) i = 0;
  }
  return -1;
}

int TOV_Connection::recv_lines_available() {
  // Only the bytes that arrived since the last count are looked at.
  int n = recv_bytes_available();
  if (m_lines_scanned > n) forget_line_count();
  int i = recv_start() + m_lines_scanned;
  if (i >= m_recv_buffer_size) i -= m_recv_buffer_size;
  int prev = m_lines_prev, count = m_lines_found;
  for (int left = n - m_lines_scanned; left > 0;) {
    const int run = min2(left, m_recv_buffer_size - i);
    const unsigned char *p = (const unsigned char *)m_recv_buffer + i;
    count += count_line_ends(p, run, prev);
    prev = p[run - 1];
    left -= run;
    i += run;
    if (i == m_recv_buffer_size) i = 0;
  }
  m_lines_scanned = n;
  m_lines_found = count;
  m_lines_prev = prev;
  return count;
}

int TOV_Connection::recv_line_length() {
  if (recv_lines_available() < 1) return -1;
  return find_line_end(m_recv_len);
}

int TOV_Connection::recv_line(char *line, int maxlength) {
  const int n = min2(maxlength, m_recv_len);
  if (n <= 0) return 1;
  const int k = find_line_end(n);
  const int copy = k >= 0 ? k : n;
  const int start = recv_start();
  const int first = min2(copy, m_recv_buffer_size - start);
  memcpy(line, m_recv_buffer + start, (size_t)first);
  memcpy(line + first, m_recv_buffer, (size_t)(copy - first));
  if (k < 0) {
    take_front(n, 0);
    return 1; // no line end within maxlength: the bytes are taken out, unterminated
  }
  take_line(k);
  line[k] = 0;
  return 0;
}

const char *TOV_Connection::peek_line(int maxlength, int *length) {
  // Only the part up to the ring's end is looked at: a line that goes on
  // behind it is not in one piece.
  const int start = recv_start();
  const int run = min3(maxlength, m_recv_len, m_recv_buffer_size - start);
  if (run <= 0) return nullptr;
  const int k = first_line_end(m_recv_buffer + start, run);
  if (k < 0) return nullptr;
  *length = k;
  return m_recv_buffer + start;
}

void TOV_Connection::skip_line(int length) {
  take_line(length);
}

void TOV_Connection::take_line(int length) {
  // The bytes before the line end hold no line end, so it is the one line
  // end counted among those taken.
  const int b = getbfromrecv(length, 0);
  const int next = getbfromrecv(length + 1, 0);
  take_front(is_line_end(next) && next != b ? length + 2 : length + 1, 1);
}

unsigned long TOV_Connection::get_interface() {
  if (m_socket < 0) return 0;
  return TOV::socket_local_addr(m_socket);
}

unsigned long TOV_Connection::get_remote() {
  if (!m_remote_addr) return 0;
  return (unsigned long)(unsigned int)m_remote_addr->sin_addr.s_addr;
}
