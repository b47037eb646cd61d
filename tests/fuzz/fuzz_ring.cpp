// TOV_Connection's rings and line reading, driven by a list of operations
// from the input and compared after each one with a model of the rings.
// Bytes reach the connection through a local socket pair (no network): the
// peer end writes what the input says, and reads back all the connection
// transmits after every run, so the kernel never holds the connection up.
#include "tests/fuzz/fuzz_targets.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>

#include "tovlib/connection.h"

#ifndef _WIN32

namespace {

bool is_end(int b) {
  return b == '\r' || b == '\n';
}

struct RingModel {
  int R = 0, S = 0;    // ring sizes
  std::string rx;      // unread bytes in the receive ring
  int rpos = 0;        // where the next received byte goes
  std::string pending; // written by the peer, not yet received
  std::string queue;   // queued for sending
  int spos = 0;        // the next byte to transmit
  std::string transmitted;
  bool peer_closed = false;
  int state = CONN_CONNECTED;

  int lines() const {
    int count = 0, prev = 0;
    for (unsigned char b : rx) {
      if (is_end(b) && (!is_end(prev) || prev == b)) count++;
      prev = b;
    }
    return count;
  }

  // The two transmit and two receive calls of one run, as the socket pair
  // answers them: it takes everything offered and gives everything pending.
  void run(int max_send, int max_recv, int *sent, int *received) {
    *sent = *received = 0;
    if (state != CONN_CONNECTED && state != CONN_CLOSING) return;
    if (max_send < 0) max_send = S;
    if (max_recv < 0) max_recv = R;
    if (!queue.empty() && max_send > 0) {
      int n = std::min(std::min(S - spos, (int)queue.size()), max_send);
      *sent += n;
      max_send -= n;
      spos += n;
      if (spos >= S) {
        spos = 0;
        int n2 = std::min(std::min(S, (int)queue.size() - n), max_send);
        *sent += n2;
        spos += n2;
      }
    }
    transmitted += queue.substr(0, (size_t)*sent);
    queue.erase(0, (size_t)*sent);
    if ((int)rx.size() < R) {
      int n = std::min(std::min(R - (int)rx.size(), R - rpos), max_recv);
      if (n > 0 && !receive(n, &max_recv, received)) return;
      if (rpos >= R) {
        rpos = 0;
        n = std::min(R - (int)rx.size(), max_recv);
        if (n > 0 && !receive(n, &max_recv, received)) return;
      }
    }
    if (state == CONN_CLOSING && queue.empty()) state = CONN_CLOSED;
  }
  // One receive call of up to n bytes; false when it ends the connection.
  bool receive(int n, int *max_recv, int *received) {
    if (pending.empty()) {
      if (peer_closed) state = CONN_CLOSED;
      return !peer_closed;
    }
    int r = std::min(n, (int)pending.size());
    rx += pending.substr(0, (size_t)r);
    pending.erase(0, (size_t)r);
    rpos += r;
    *max_recv -= r;
    *received += r;
    return true;
  }

  int recv_line(int maxlength, std::string *stored) {
    int n = std::min(maxlength, (int)rx.size());
    for (int k = 0; k < n; k++) {
      unsigned char b = (unsigned char)rx[0];
      rx.erase(0, 1);
      if (is_end(b)) {
        if (!rx.empty() && is_end((unsigned char)rx[0]) && (unsigned char)rx[0] != b)
          rx.erase(0, 1);
        taken();
        return 0;
      }
      *stored += (char)b;
    }
    taken();
    return 1;
  }
  // Bytes were taken out: an empty ring starts over at its beginning.
  void taken() {
    if (rx.empty()) rpos = 0;
  }
};

// Reads everything the connection has transmitted so far.
void drain_peer(int peer, std::string *got) {
  char buf[4096];
  for (;;) {
    ssize_t r = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
    if (r <= 0) return;
    got->append(buf, (size_t)r);
  }
}

// -1 (the whole ring) or an allowance of 0 to 69 bytes.
int allowance(unsigned b) {
  return (b & 0x80) ? -1 : (int)(b % 70);
}

void check_same(TOV_Connection &con, const RingModel &m) {
  FUZZ_CHECK(con.get_state() == m.state);
  FUZZ_CHECK(con.recv_bytes_available() == (int)m.rx.size());
  FUZZ_CHECK(con.send_bytes_in_queue() == (int)m.queue.size());
  FUZZ_CHECK(con.send_bytes_available() == m.S - (int)m.queue.size());
}

} // namespace

void fuzz_ring(FuzzInput &in) {
  RingModel m;
  const unsigned rs = in.byte(), ss = in.byte();
  m.R = (rs & 0x80) ? 8192 : (int)(rs % 65);
  m.S = (ss & 0x80) ? 8192 : (int)(ss % 65);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  TOV_Connection *con = new TOV_Connection(nullptr, m.S, m.R);
  con->connect(fds[0], nullptr);
  check_same(*con, m);
  std::string peer_got;

  for (int ops = 0; ops < 400 && in.left(); ops++) {
    const unsigned op = in.byte();
    switch (op % 11) {
    case 0: { // the peer sends
      const std::string bytes = in.take(in.byte());
      ssize_t r = m.peer_closed ? -1 : send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (r > 0 && m.state != CONN_CLOSED) m.pending += bytes.substr(0, (size_t)r);
      break;
    }
    case 1:
    case 2: { // run
      const int ms = allowance(in.byte()), mr = allowance(in.byte());
      int sent = -9, received = -9, want_sent, want_received;
      con->run(ms, mr, &sent, &received);
      m.run(ms, mr, &want_sent, &want_received);
      FUZZ_CHECK(sent == want_sent && received == want_received);
      drain_peer(fds[1], &peer_got);
      FUZZ_CHECK(peer_got == m.transmitted);
      break;
    }
    case 3:
    case 4: { // a line, into a buffer of exactly maxlength bytes
      const int maxlength = (op & 0x80) ? (int)in.u16() % 9000 : (int)in.byte() % 80;
      ExactBlock line((size_t)maxlength);
      std::string want;
      const int want_r = m.recv_line(maxlength, &want);
      const int r = con->recv_line(line.get(), maxlength);
      FUZZ_CHECK(r == want_r);
      FUZZ_CHECK(!memcmp(line.get(), want.data(), want.size()));
      if (r == 0) FUZZ_CHECK(line.get()[want.size()] == 0);
      break;
    }
    case 5: { // bytes, copied or discarded
      const int maxlength = (int)in.byte();
      const bool copy = (op & 0x80) != 0;
      ExactBlock data((size_t)maxlength);
      const int n = con->recv_bytes(copy ? data.get() : nullptr, maxlength);
      const int want = std::min(maxlength, (int)m.rx.size());
      FUZZ_CHECK(n == want);
      if (copy) FUZZ_CHECK(!memcmp(data.get(), m.rx.data(), (size_t)n));
      m.rx.erase(0, (size_t)n);
      m.taken();
      break;
    }
    case 6: { // peek
      const int maxlength = (int)in.byte();
      ExactBlock data((size_t)maxlength);
      const int n = con->peek_bytes(data.get(), maxlength);
      FUZZ_CHECK(n == std::min(maxlength, (int)m.rx.size()));
      FUZZ_CHECK(!memcmp(data.get(), m.rx.data(), (size_t)n));
      break;
    }
    case 7:
      FUZZ_CHECK(con->recv_lines_available() == m.lines());
      break;
    case 8: { // queue bytes (or a text without its NUL): all or nothing
      std::string bytes = in.take(in.byte() % (unsigned)(m.S + 8));
      const bool as_text = (op & 0x80) != 0;
      if (as_text) bytes = std::string(bytes.c_str());
      const int r =
          as_text ? con->send_string(bytes.c_str()) : con->send(bytes.data(), (int)bytes.size());
      FUZZ_CHECK(r == ((int)bytes.size() <= m.S - (int)m.queue.size() ? 0 : -1));
      if (r == 0) m.queue += bytes;
      break;
    }
    case 9:
      switch (in.byte() % 4) {
      case 0: // the peer closes its sending side
        shutdown(fds[1], SHUT_WR);
        m.peer_closed = true;
        break;
      case 1:
        con->flush_send();
        m.queue.clear();
        m.spos = 0;
        break;
      case 2:
        con->close(0);
        if (m.state == CONN_CONNECTED) m.state = CONN_CLOSING;
        break;
      case 3:
        con->close(1);
        m.state = CONN_CLOSED;
        m.rx.clear();
        m.queue.clear();
        m.pending.clear();
        m.rpos = m.spos = 0;
        break;
      }
      break;
    case 10: { // the peer sends lines made of line ends and a few letters
      std::string bytes;
      for (unsigned k = in.byte() % 16; k; k--) {
        static const char pick[] = "\r\n\r\nab\0";
        bytes += pick[in.byte() % 7];
      }
      ssize_t r = m.peer_closed ? -1 : send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (r > 0 && m.state != CONN_CLOSED) m.pending += bytes.substr(0, (size_t)r);
      break;
    }
    }
    check_same(*con, m);
  }
  delete con;
  close(fds[1]);
}

#else

void fuzz_ring(FuzzInput &) {}

#endif
