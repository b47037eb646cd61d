#include "tovlib/listen.h"

#include <new>
#include <string.h>

#include "tovlib/connection.h"
#include "tovlib/util.h"

TOV_Listen::TOV_Listen(unsigned short port, unsigned long interface_address)
    : m_socket(-1), m_failure(LISTEN_FAILED), m_port(port) {
  int s = TOV::socket_create();
  if (s < 0) return;
  TOV::socket_set_nonblocking(s); // on failure the mode is left alone
  TOV::socket_set_reuseaddr(s);   // a restart can take its port back at once
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = (unsigned int)interface_address;
  if (bind(s, (struct sockaddr *)&addr, sizeof(addr)) != 0 || TOV::socket_listen(s) != 0) {
    // Read before the close, which may change the thread's error.
    const int kind = TOV::socket_error_kind();
    if (kind == TOV::SOCKERR_IN_USE) m_failure = LISTEN_IN_USE;
    if (kind == TOV::SOCKERR_NOT_PERMITTED) m_failure = LISTEN_NOT_PERMITTED;
    TOV::socket_close(s);
    return;
  }
  m_socket = s;
  m_failure = LISTEN_OK;
}

TOV_Listen::~TOV_Listen() {
  if (m_socket >= 0) TOV::socket_close(m_socket);
}

TOV_IConnection *TOV_Listen::get_connect(int sendbufsize, int recvbufsize) {
  if (m_socket < 0) return NULL;
  struct sockaddr_in peer;
  // Non-blocking: with nobody waiting this fails at once, like any failure.
  int s = TOV::socket_accept(m_socket, &peer);
  if (s < 0) return NULL;
  // A reply leaves in more than one send when its body follows its header
  // or outgrows the ring; with the small-segment delay the last piece would
  // wait for the client's acknowledgement, which a client holds back for up
  // to 40 ms (200 on some systems) before it acknowledges on its own. The
  // replies of a turn's requests are gathered and sent together anyway.
  TOV::socket_no_delay(s);
  // Without memory for the connection or its buffers the client is turned
  // away: its socket closes at once.
  TOV_Connection *c = new (std::nothrow) TOV_Connection(NULL, sendbufsize, recvbufsize);
  if (!c) {
    TOV::socket_close(s);
    return NULL;
  }
  c->connect(s, &peer); // closes the socket when the buffers are missing
  if (c->get_state() != CONN_CONNECTED) {
    delete c;
    return NULL;
  }
  // A client may shut down its sending side right after its request and
  // still wait for the reply.
  c->set_half_close(true);
  return c;
}

int TOV_Listen::port() {
  return m_port;
}

int TOV_Listen::is_error() {
  return m_socket < 0 ? 1 : 0;
}
