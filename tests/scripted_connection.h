// The real TOV_Connection with a scripted transport under its rings instead of
// a socket, for tests of the HTTP layer, the server core and the request
// handler: the rings, the line reading and the closing are the connection's
// own. Bytes the test puts into `incoming` arrive at the next run(), as many
// per run as `arrive_per_run` allows; queued bytes leave the send ring into
// `wire` at each run, as many as `drain_per_run` allows; a run that allows no
// receiving (max_recv 0) only transmits. send_unqueued transmits straight
// into `wire` while nothing is queued, at most `drain_per_run` bytes per
// call, unless `direct_sends` is off. Neither takes the wire past
// `wire_limit` (a client that stops reading there). A client that closes, or
// shuts down its sending side, does so once `incoming` is empty: the next
// receive sees it, as with a socket. `socket`, when set, is what the
// connection tells the server as its socket (one end of a socket pair, say),
// so that the server's readiness set watches it; the bytes still go through
// the script.
#ifndef TESTS_SCRIPTED_CONNECTION_H
#define TESTS_SCRIPTED_CONNECTION_H

#include "tovlib/connection.h"

#include <string.h>
#include <algorithm>
#include <string>

class ScriptedConnection : public TOV_Connection {
public:
  // deleted counts the destruction; last_wire receives `wire` at it.
  explicit ScriptedConnection(int send_size = 8192, int recv_size = 8192, int *deleted = nullptr,
                              std::string *last_wire = nullptr)
      : TOV_Connection(nullptr, send_size, recv_size), deleted_(deleted), last_wire_(last_wire) {
    adopt_transport();
    last_close = -2;
  }
  ~ScriptedConnection() override {
    if (deleted_) ++*deleted_;
    if (last_wire_) *last_wire_ = wire;
  }

  // What the test drives.
  std::string incoming;                // bytes on their way from the client
  unsigned long remote = 0x0100007fUL; // the client's address, network byte order
  int arrive_per_run = -1;             // bytes taken from incoming per run; -1 all that fit
  int hold_runs = 0;                   // the first runs deliver nothing
  int drain_per_run = -1;              // bytes transmitted per run; -1 all
  bool peer_closes = false;            // the client closes once incoming is empty
  bool half_closes = false; // the client shuts down its sending side once incoming is empty
  std::string wire;         // bytes transmitted to the client
  int runs = 0;
  int receives = 0;     // calls of the transport to receive
  int send_checks = 0;  // calls of send_blocked: the server asks once per turn of a reply
  int socket = -1;      // see above
  int last_close = -2;  // argument of the last close(), -2 none
  int line_counts = 0;  // calls of recv_lines_available
  long long peeked = 0; // bytes copied by peek_bytes
  size_t wire_limit = std::string::npos; // the client takes no more than this in all
  bool direct_sends = true;
  int direct_calls = 0;    // calls of send_unqueued that could send
  size_t direct_bytes = 0; // bytes they transmitted
  int transmits = 0;       // calls of the transport to send queued bytes

  // The connection fails (CONN_ERROR) or is closed (CONN_CLOSED) from now
  // on, or recovers (CONN_CONNECTED).
  void force_state(int state) { set_state(state); }

  void run(int max_send, int max_recv, int *sent, int *received) override {
    runs++;
    tx_budget_ = drain_per_run;
    rx_budget_ = arrive_per_run;
    set_half_close(half_closes);
    TOV_Connection::run(max_send, max_recv, sent, received);
  }
  const char *get_errstr() override { return "scripted failure"; }
  void close(int quick) override {
    last_close = quick;
    TOV_Connection::close(quick);
  }
  int recv_lines_available() override {
    line_counts++;
    return TOV_Connection::recv_lines_available();
  }
  int peek_bytes(void *data, int maxlength) override {
    int n = TOV_Connection::peek_bytes(data, maxlength);
    if (data) peeked += n;
    return n;
  }
  unsigned long get_remote() override { return remote; }
  int get_socket() override { return socket; }
  int send_blocked() override {
    send_checks++;
    return TOV_Connection::send_blocked();
  }
  int send_unqueued(const void *data, int length) override {
    const int s = get_state();
    if (!direct_sends || send_bytes_in_queue() > 0 || (s != CONN_CONNECTED && s != CONN_CLOSING))
      return -1;
    direct_calls++;
    int n = (int)std::min((size_t)length, wire_room());
    if (drain_per_run >= 0) n = std::min(n, drain_per_run);
    wire.append((const char *)data, (size_t)n);
    direct_bytes += (size_t)n;
    return n;
  }

  // Test-side views.
  const std::string &received_unread() {
    unread_.resize((size_t)recv_bytes_available());
    unread_.resize((size_t)TOV_Connection::peek_bytes(&unread_[0], (int)unread_.size()));
    return unread_;
  }
  const std::string &queued() {
    queued_.resize((size_t)send_bytes_in_queue());
    queued_.resize((size_t)peek_send(&queued_[0], (int)queued_.size()));
    return queued_;
  }

protected:
  int transmit(const void *data, int length) override {
    transmits++;
    int n = (int)std::min((size_t)length, wire_room());
    if (tx_budget_ >= 0) n = std::min(n, tx_budget_);
    if (n <= 0) return length > 0 ? IO_AGAIN : 0;
    wire.append((const char *)data, (size_t)n);
    if (tx_budget_ >= 0) tx_budget_ -= n;
    return n;
  }
  int receive(void *data, int length) override {
    receives++;
    if (runs <= hold_runs) return IO_AGAIN;
    if (incoming.empty()) return peer_closes || half_closes ? 0 : IO_AGAIN;
    int n = (int)std::min((size_t)length, incoming.size());
    if (rx_budget_ >= 0) n = std::min(n, rx_budget_);
    if (n <= 0) return IO_AGAIN;
    memcpy(data, incoming.data(), (size_t)n);
    incoming.erase(0, (size_t)n);
    if (rx_budget_ >= 0) rx_budget_ -= n;
    return n;
  }

private:
  size_t wire_room() const {
    return wire_limit == std::string::npos ? std::string::npos
                                           : wire_limit - std::min(wire_limit, wire.size());
  }
  int *deleted_;
  std::string *last_wire_;
  int tx_budget_ = -1;
  int rx_budget_ = -1;
  std::string unread_;
  std::string queued_;
};

#endif
