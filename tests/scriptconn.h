// A TOV_IConnection without a socket, for unit tests of the server side:
// what the client sends is written into a Wire, and what the server queues
// reaches the Wire's output on the connection's next run. The Wire belongs
// to the test and outlives the connection, which the server owns and
// deletes; the Wire then records that it was deleted.
#ifndef WENDAL_TESTS_SCRIPTCONN_H
#define WENDAL_TESTS_SCRIPTCONN_H

#include <string>

#include "tovlib/connection.h"

struct Wire {
  std::string to_server;    // sent by the client, not yet read by the server
  std::string from_server;  // everything the server has transmitted
  bool peer_closed = false; // the client has closed its side
  bool deleted = false;     // the server deleted the connection
  int close_calls = 0;
};

class ScriptedConnection : public TOV_IConnection {
public:
  explicit ScriptedConnection(Wire *wire, int sendbufsize = 8192)
      : m_wire(wire), m_capacity(sendbufsize) {}
  ~ScriptedConnection() override { m_wire->deleted = true; }

  void connect(const char *, int) override {}
  void connect(int, struct sockaddr_in *) override {}
  void run(int max_send, int max_recv, int *bytes_sent, int *bytes_received) override;
  int get_state() override { return m_state; }
  const char *get_errstr() override { return ""; }
  void close(int quick) override;
  void flush_send() override { m_queue.clear(); }
  int send_bytes_in_queue() override { return (int)m_queue.size(); }
  int send_bytes_available() override { return m_capacity - (int)m_queue.size(); }
  int send(const void *data, int length) override;
  int send_bytes(const void *data, int length) override { return send(data, length); }
  int send_string(const char *line) override;
  int recv_bytes_available() override { return (int)m_wire->to_server.size(); }
  int recv_bytes(void *data, int maxlength) override;
  int recv_lines_available() override;
  int recv_line(char *line, int maxlength) override;
  int peek_bytes(void *data, int maxlength) override;
  unsigned long get_interface() override { return 0x0100007fUL; }
  unsigned long get_remote() override { return remote; }
  unsigned short get_remote_port() override { return 0; }
  void set_interface(int) override {}

  // The peer's address (network byte order): loopback unless a test says
  // the client is another machine.
  unsigned long remote = 0x0100007fUL;

private:
  Wire *m_wire;
  int m_capacity;
  int m_state = CONN_CONNECTED;
  std::string m_queue;
};

#endif
