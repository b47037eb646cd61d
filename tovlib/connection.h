// TOV_Connection: one non-blocking IPv4 TCP socket with a send ring and a
// receive ring. Only run() touches the socket; nothing ever waits.
#ifndef TOV_CONNECTION_H
#define TOV_CONNECTION_H

#include <stddef.h>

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
#define TOV_OWN_RESOLVER ((TOV_IAsyncDNS *)~(size_t)0)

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
  // Nonzero once the peer has shut down its sending side while the
  // connection stays open for sending (see TOV_Connection::set_half_close).
  virtual int recv_ended() { return 0; }
  // The socket for a readiness query, or -1 when there is none (the server
  // then runs the connection on every pass).
  virtual int get_socket() { return -1; }
  // Nonzero while bytes are queued that the socket refused at the last run:
  // sending waits until the socket is writable again.
  virtual int send_blocked() { return 0; }
  // Hands bytes straight from the caller's memory to the socket, for a body
  // that is in memory already: only when nothing is queued, so that the
  // bytes keep their order. Returns how many the socket took (0 when it
  // took none now), or -1 when bytes are queued or the connection cannot
  // (then the caller queues them with send).
  virtual int send_unqueued(const void *, int) { return -1; }
  // The length of the oldest unread line (the bytes before its line end), or
  // -1 when no line end is waiting or the connection cannot tell cheaply.
  virtual int recv_line_length() { return -1; }
  // The oldest unread line where it lies, without copying or taking it: its
  // first byte, with *length set to the bytes before its line end (the line
  // end byte follows them). Null when no line end is within the oldest
  // maxlength bytes, when the line runs across the end of the receive ring,
  // or when the connection cannot tell; recv_line then copies it. The bytes
  // stay where they are until the connection next runs.
  virtual const char *peek_line(int, int *) { return nullptr; }
  // Takes out the line peek_line gave (length bytes) with its line end, as
  // recv_line would: the other one of a CR LF or LF CR pair goes with it.
  virtual void skip_line(int length) {
    char end[2];
    recv_bytes(nullptr, length);
    const int n = peek_bytes(end, 2);
    const bool pair = n == 2 && (end[1] == '\r' || end[1] == '\n') && end[1] != end[0];
    recv_bytes(nullptr, pair ? 2 : 1);
  }
  // Nonzero while the receive buffer has no room: nothing more can arrive
  // until the caller takes bytes out.
  virtual int recv_buffer_full() { return 0; }
  // Nonzero when bytes were queued since the last run that offered the
  // queue to the socket: a run now would send something new.
  virtual int send_unoffered() { return send_bytes_in_queue() > 0 ? 1 : 0; }
  // Lets the send queue hold total bytes in all (those queued included),
  // for many small replies gathered into one send: nonzero when it can now.
  virtual int grow_send(int total) {
    return send_bytes_in_queue() + send_bytes_available() >= total;
  }
};

class TOV_Connection : public TOV_IConnection {
public:
  // resolver: TOV_OWN_RESOLVER (a resolver of its own, 64 entries), or one the
  // caller keeps owning, or null (then only dotted addresses can be reached).
  TOV_Connection(TOV_IAsyncDNS *resolver, int sendbufsize, int recvbufsize);
  ~TOV_Connection() override;
  TOV_Connection(const TOV_Connection &) = delete;
  TOV_Connection &operator=(const TOV_Connection &) = delete;

  void connect(const char *hostname, int port) override;
  void connect(int socket, struct sockaddr_in *address) override;
  void run(int max_send, int max_recv, int *bytes_sent, int *bytes_received) override;
  int get_state() override { return m_state; }
  const char *get_errstr() override { return m_errorstr; }
  void close(int quick) override;
  void flush_send() override;
  int send_bytes_in_queue() override { return m_send_len; }
  int send_bytes_available() override { return m_send_buffer_size - m_send_len; }
  int send(const void *data, int length) override;
  int send_bytes(const void *data, int length) override;
  int send_string(const char *line) override;
  int recv_bytes_available() override { return m_recv_len; }
  int recv_bytes(void *data, int maxlength) override;
  int recv_lines_available() override;
  int recv_line(char *line, int maxlength) override;
  int peek_bytes(void *data, int maxlength) override;
  unsigned long get_interface() override;
  unsigned long get_remote() override;
  unsigned short get_remote_port() override { return m_remote_port; }
  void set_interface(int address) override { m_local_interface = address; }
  int recv_ended() override { return m_recv_ended ? 1 : 0; }
  int get_socket() override { return m_socket; }
  int send_blocked() override { return m_send_len > 0 && m_send_refused ? 1 : 0; }
  int send_unqueued(const void *data, int length) override;
  int recv_line_length() override;
  const char *peek_line(int maxlength, int *length) override;
  void skip_line(int length) override;
  int recv_buffer_full() override { return m_recv_len >= m_recv_buffer_size ? 1 : 0; }
  int send_unoffered() override { return m_send_len > 0 && m_send_unoffered ? 1 : 0; }
  // The ring grows (once, to SEND_RING_MAX, the queued bytes kept in order)
  // and goes back to its own block once it is empty again.
  int grow_send(int total) override;
  enum { SEND_RING_MAX = 131072 };

  // With half-close on, a peer that shuts down its sending side ends only
  // the receiving: the state stays CONN_CONNECTED so that a reply can still
  // be sent, recv_ended() turns nonzero, and a send that then fails closes
  // the connection. Off (the default), such a peer closes the connection.
  void set_half_close(bool on) { m_half_close = on; }

  // A connection whose buffers could not be allocated is in CONN_ERROR with
  // the text "allocating buffers", holds no buffers, and closes any socket
  // given to connect at once. For tests of that path: the n-th buffer
  // allocation of connections from now on fails (0 turns it off).
  static void fail_buffer_allocation(int n);

protected:
  // What run() moves the bytes through: the socket, unless a subclass puts
  // another transport under the rings (a test double). Each returns the
  // bytes moved (for receive, 0 when the peer has closed), IO_AGAIN when the
  // transport cannot take or give bytes now, or IO_FAILED.
  enum { IO_AGAIN = -1, IO_FAILED = -2 };
  virtual int transmit(const void *data, int length);
  virtual int receive(void *data, int length);
  // For a subclass with its own transport: connected without a socket.
  void adopt_transport();
  void set_state(int state) { m_state = state; }
  // Copies up to maxlength queued bytes, oldest first, without taking them.
  int peek_send(void *data, int maxlength);

private:
  // The unread byte at offset (0 = the oldest), -1 past the end; with remove
  // set the oldest byte is taken out.
  int getbfromrecv(int offset, int remove);
  static bool allocation_fails();
  // Takes the n oldest unread bytes out, keeping the line count;
  // line_ends, when not -1, is the count of line ends among them as
  // recv_lines_available counts them (so they need not be counted again).
  void take_front(int n, int line_ends = -1);
  // The offset of the first CR or LF among the oldest limit unread bytes,
  // -1 when there is none.
  int find_line_end(int limit) const;
  // Takes out the oldest line, whose line end is at offset length, with the
  // other one of a CR LF or LF CR pair behind it.
  void take_line(int length);
  int recv_start() const;
  void clear_remote();
  void send_part(int n, int *max_send, int *bytes_sent);
  bool recv_part(int n, int *max_recv, int *bytes_received);
  void forget_line_count() { m_lines_scanned = m_lines_found = m_lines_prev = 0; }
  void shrink_send();

  int m_socket; // -1 = none
  unsigned short m_remote_port;
  char *m_recv_buffer;
  char *m_send_buffer;
  int m_recv_buffer_size;
  int m_send_buffer_size;
  // The send ring's own block, allocated with the connection; m_send_buffer
  // is another one while the ring is grown (see grow_send).
  char *m_send_base = nullptr;
  int m_send_base_size = 0;
  int m_recv_pos; // where the next received byte goes
  int m_recv_len; // unread bytes, ending at m_recv_pos
  int m_send_pos; // the next byte to transmit
  int m_send_len; // queued bytes, starting at m_send_pos
  int m_local_interface;
  struct sockaddr_in *m_remote_addr; // 16 bytes
  TOV_IAsyncDNS *m_dns;
  int m_dns_owned;
  int m_state;
  const char *m_errorstr;
  bool m_half_close = false;
  bool m_recv_ended = false;     // the peer has shut down its sending side
  bool m_send_refused = false;   // the last transmit was refused, or taken in part
  bool m_send_unoffered = false; // bytes queued since the last run offered the queue
  // Line ends already counted among the unread bytes, from the oldest on:
  // arriving bytes extend the count, and taking bytes out subtracts the line
  // ends among them, so no byte is counted twice while it waits.
  int m_lines_scanned = 0; // unread bytes counted
  int m_lines_found = 0;   // line ends among them
  int m_lines_prev = 0;    // the last byte counted
  // Last: only a connect by name uses it, and the fields above, which every
  // request uses, stay together in the object's first cache lines.
  char m_host[256];
};

#endif
