// TOV_Listen: one non-blocking listening IPv4 socket handing out accepted
// connections, one per call.
#ifndef TOV_LISTEN_H
#define TOV_LISTEN_H

class TOV_IConnection;

class TOV_IListen {
public:
  // Why a listener has no socket.
  enum { LISTEN_OK = 0, LISTEN_IN_USE, LISTEN_NOT_PERMITTED, LISTEN_FAILED };

  virtual ~TOV_IListen() {}
  virtual TOV_IConnection *get_connect(int sendbufsize, int recvbufsize) = 0;
  virtual int port() = 0;
  virtual int is_error() = 0;
  // The listening socket for a readiness query, or -1 when there is none
  // (the server then polls the listener on every pass).
  virtual int get_socket() { return -1; }
  // LISTEN_OK while listening, otherwise the reason there is no socket.
  virtual int failure() { return is_error() ? LISTEN_FAILED : LISTEN_OK; }
};

class TOV_Listen : public TOV_IListen {
public:
  TOV_Listen(unsigned short port, unsigned long interface_address);
  ~TOV_Listen() override;
  TOV_IConnection *get_connect(int sendbufsize, int recvbufsize) override;
  int port() override;
  int is_error() override;
  int get_socket() override { return m_socket; }
  int failure() override { return m_failure; }

private:
  int m_socket;
  int m_failure;
  unsigned short m_port;
};

#endif
