// TOV_Connection: one non-blocking IPv4 TCP socket with a send ring and a
// receive ring. Only run() touches the socket; nothing ever waits.
#ifndef TOV_CONNECTION_H
#define TOV_CONNECTION_H

struct sockaddr_in;
class TOV_IAsyncDNS;

enum {
  CONN_ERROR = 0,
  CONN_IDLE = 1,
  CONN_RESOLVING = 2,
  CONN_CONNECTING = 3,
  CONN_CONNECTED = 4,
  CONN_CLOSING = 5,
  CONN_CLOSED = 6,
};

// Resolver argument that makes the connection create and own its resolver.
#define TOV_OWN_RESOLVER ((TOV_IAsyncDNS *)(~(unsigned long long)0))

class TOV_IConnection {
public:
  virtual ~TOV_IConnection() {}
  virtual void connect(const char *hostname, int port) = 0;
  virtual void connect(int socket, struct sockaddr_in *address) = 0;
  virtual void run(int max_send, int max_recv, int *bytes_sent, int *bytes_received) = 0;
  virtual int get_state() = 0;
  virtual const char *get_errstr() = 0;
  virtual void close(int quick) = 0;
  virtual void flush_send() = 0;
  virtual int send_bytes_in_queue() = 0;
  virtual int send_bytes_available() = 0;
  virtual int send(const void *data, int length) = 0;
  virtual int send_bytes(const void *data, int length) = 0;
  virtual int send_string(const char *line) = 0;
  virtual int recv_bytes_available() = 0;
  virtual int recv_bytes(void *data, int maxlength) = 0;
  virtual int recv_lines_available() = 0;
  virtual int recv_line(char *line, int maxlength) = 0;
  virtual int peek_bytes(void *data, int maxlength) = 0;
  virtual unsigned long get_interface() = 0;
  virtual unsigned long get_remote() = 0;
  virtual unsigned short get_remote_port() = 0;
  virtual void set_interface(int address) = 0;
};

class TOV_Connection : public TOV_IConnection {
public:
  TOV_Connection(TOV_IAsyncDNS *resolver, int sendbufsize, int recvbufsize);
  ~TOV_Connection() override;
  // ... every operation of TOV_IConnection, overridden in slot order, and the
  // fields in the order the design gives (see connection.cpp).
};

#endif
