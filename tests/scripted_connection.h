// A TOV_IConnection without a socket, for tests of the HTTP layer and the
// server core. Bytes the test puts into `incoming` arrive at the next run(),
// as many per run as `arrive_per_run` allows; queued bytes leave the send ring
// into `wire` at each run, as many as `drain_per_run` allows; a run that
// allows no receiving (max_recv 0) only transmits. send_unqueued transmits
// straight into `wire` while nothing is queued, at most `drain_per_run`
// bytes per call, unless `direct_sends` is off. Neither takes the wire past
// `wire_limit` (a client that stops reading there). The line
// operations follow the connection's contract: CR, LF, CR LF and LF CR each
// end one line, a line end that is the last byte received ends a line by
// itself, and a line longer than the limit comes out in unterminated pieces.
#ifndef TESTS_SCRIPTED_CONNECTION_H
#define TESTS_SCRIPTED_CONNECTION_H

#include "tovlib/connection.h"

#include <string.h>
#include <algorithm>
#include <string>

class ScriptedConnection : public TOV_IConnection {
public:
  // deleted counts the destruction; last_wire receives `wire` at it.
  explicit ScriptedConnection(int send_size = 8192, int recv_size = 8192, int *deleted = nullptr,
                              std::string *last_wire = nullptr)
      : send_size_(send_size), recv_size_(recv_size), deleted_(deleted), last_wire_(last_wire) {}
  ~ScriptedConnection() override {
    if (deleted_) ++*deleted_;
    if (last_wire_) *last_wire_ = wire;
  }

  // What the test drives.
  std::string incoming;     // bytes on their way from the client
  int arrive_per_run = -1;  // bytes taken from incoming per run; -1 all that fit
  int hold_runs = 0;        // the first runs deliver nothing
  int drain_per_run = -1;   // bytes transmitted per run; -1 all
  bool peer_closes = false; // the client closes once incoming is empty
  bool half_closes = false; // the client shuts down its sending side once incoming is empty
  std::string wire;         // bytes transmitted to the client
  int runs = 0;
  int state = CONN_CONNECTED;
  int last_close = -2;                   // argument of the last close(), -2 none
  int line_counts = 0;                   // calls of recv_lines_available
  size_t wire_limit = std::string::npos; // the client takes no more than this in all
  bool direct_sends = true;
  int direct_calls = 0;    // calls of send_unqueued that could send
  size_t direct_bytes = 0; // bytes they transmitted

  // TOV_IConnection
  void connect(const char *, int) override {}
  void connect(int, struct sockaddr_in *) override {}
  void run(int, int max_recv, int *sent, int *received) override {
    runs++;
    if (sent) *sent = 0;
    if (received) *received = 0;
    if (state != CONN_CONNECTED && state != CONN_CLOSING) return;
    size_t tx = std::min(txq_.size(), wire_room());
    if (drain_per_run >= 0) tx = std::min(tx, (size_t)drain_per_run);
    wire += txq_.substr(0, tx);
    txq_.erase(0, tx);
    if (runs <= hold_runs || max_recv == 0) return;
    size_t room = (size_t)recv_size_ - rx_.size();
    size_t rx = arrive_per_run < 0 ? incoming.size() : (size_t)arrive_per_run;
    rx = std::min(std::min(rx, room), incoming.size());
    rx_ += incoming.substr(0, rx);
    incoming.erase(0, rx);
    if (peer_closes && incoming.empty()) state = CONN_CLOSED;
    if (state == CONN_CLOSING && txq_.empty()) state = CONN_CLOSED;
  }
  int get_state() override { return state; }
  const char *get_errstr() override { return "scripted failure"; }
  void close(int quick) override {
    last_close = quick;
    if (quick) {
      state = CONN_CLOSED;
      txq_.clear();
      rx_.clear();
      scanned_ = found_ = 0;
    } else if (state == CONN_CONNECTED) {
      state = CONN_CLOSING;
    }
  }
  void flush_send() override { txq_.clear(); }
  int send_bytes_in_queue() override { return (int)txq_.size(); }
  int send_bytes_available() override { return send_size_ - (int)txq_.size(); }
  int send(const void *data, int length) override {
    if (send_bytes_available() < length) return -1;
    txq_.append((const char *)data, (size_t)length);
    return 0;
  }
  int send_bytes(const void *data, int length) override { return send(data, length); }
  int send_string(const char *line) override { return send(line, (int)strlen(line)); }
  int recv_bytes_available() override { return (int)rx_.size(); }
  int recv_bytes(void *data, int maxlength) override {
    int n = peek_bytes(data, maxlength);
    rx_.erase(0, (size_t)n);
    if (n > 0) scanned_ = found_ = 0;
    return n;
  }
  int recv_lines_available() override {
    line_counts++;
    // Counted on from where the last count stopped while nothing was taken
    // out, so that a request arriving in small pieces costs linear time.
    if (scanned_ > rx_.size()) scanned_ = found_ = 0;
    for (size_t i = scanned_; i < rx_.size(); i++) {
      char c = rx_[i];
      if (c != '\r' && c != '\n') continue;
      char prev = i ? rx_[i - 1] : 0;
      if ((prev != '\r' && prev != '\n') || prev == c) found_++;
    }
    scanned_ = rx_.size();
    return found_;
  }
  int recv_line(char *line, int maxlength) override {
    int n = std::min(maxlength, (int)rx_.size());
    if (n > 0) scanned_ = found_ = 0;
    // The bytes are taken out at once at the end: one erase per byte would
    // make a long line cost quadratic time.
    for (int i = 0; i < n; i++) {
      char b = rx_[(size_t)i];
      if (b == '\r' || b == '\n') {
        size_t taken = (size_t)i + 1;
        if (taken < rx_.size() && (rx_[taken] == '\r' || rx_[taken] == '\n') && rx_[taken] != b)
          taken++;
        *line = 0;
        rx_.erase(0, taken);
        return 0;
      }
      *line++ = b;
    }
    rx_.erase(0, (size_t)std::max(n, 0));
    return 1;
  }
  int peek_bytes(void *data, int maxlength) override {
    int n = std::min(maxlength, (int)rx_.size());
    if (data) memcpy(data, rx_.data(), (size_t)n);
    return n;
  }
  unsigned long get_interface() override { return 0; }
  unsigned long get_remote() override { return 0x0100007f; }
  unsigned short get_remote_port() override { return 0; }
  void set_interface(int) override {}
  int recv_ended() override { return half_closes && incoming.empty() ? 1 : 0; }
  int send_unqueued(const void *data, int length) override {
    if (!direct_sends || !txq_.empty() || (state != CONN_CONNECTED && state != CONN_CLOSING))
      return -1;
    direct_calls++;
    int n = (int)std::min((size_t)length, wire_room());
    if (drain_per_run >= 0) n = std::min(n, drain_per_run);
    wire.append((const char *)data, (size_t)n);
    direct_bytes += (size_t)n;
    return n;
  }

  // Test-side views.
  const std::string &received_unread() const { return rx_; }
  const std::string &queued() const { return txq_; }

private:
  size_t wire_room() const {
    return wire_limit == std::string::npos ? std::string::npos
                                           : wire_limit - std::min(wire_limit, wire.size());
  }
  int send_size_;
  int recv_size_;
  int *deleted_;
  std::string *last_wire_;
  std::string rx_;
  std::string txq_;
  size_t scanned_ = 0; // unread bytes already counted by recv_lines_available
  int found_ = 0;      // line ends among them
};

#endif
