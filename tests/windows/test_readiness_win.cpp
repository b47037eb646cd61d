// The readiness set on Winsock: a reply that waits for a client that stopped
// reading (write interest only, the socket full) learns of the client's reset
// at the next query as a failure (readable), not only when the socket has
// room again; bytes the client sends meanwhile are not reported; readable and
// writable sockets are reported as asked.
//
// Prints one line per check and exits 0 only when every check passed.
#include "tovlib/readiness.h"
#include "tovlib/util.h"

#include <stdio.h>

#include <string>

namespace {

int g_failures = 0;

void Check(bool ok, const std::string &what) {
  if (ok) {
    printf("ok    %s\n", what.c_str());
    return;
  }
  g_failures++;
  printf("FAIL  %s\n", what.c_str());
}

int tag1;

// Events reported for tag1 by one query.
int EventsOf(TOV_Readiness &r) {
  int events = 0;
  const int n = r.query();
  for (int i = 0; i < n; i++)
    if (r.tag(i) == &tag1) events |= r.events(i);
  return events;
}

// A loopback TCP connection, both ends non-blocking.
struct TcpPair {
  SOCKET server = INVALID_SOCKET, client = INVALID_SOCKET;
  TcpPair() {
    SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(a);
    if (l == INVALID_SOCKET || bind(l, (sockaddr *)&a, sizeof(a)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, (sockaddr *)&a, &len) != 0) {
      if (l != INVALID_SOCKET) closesocket(l);
      return;
    }
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (client != INVALID_SOCKET && connect(client, (sockaddr *)&a, sizeof(a)) == 0)
      server = accept(l, nullptr, nullptr);
    closesocket(l);
    u_long on = 1;
    if (server != INVALID_SOCKET) ioctlsocket(server, FIONBIO, &on);
    if (client != INVALID_SOCKET) ioctlsocket(client, FIONBIO, &on);
  }
  ~TcpPair() {
    if (server != INVALID_SOCKET) closesocket(server);
    reset_client();
  }
  void reset_client() {
    if (client == INVALID_SOCKET) return;
    linger lg = {1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, (const char *)&lg, sizeof(lg));
    closesocket(client);
    client = INVALID_SOCKET;
  }
  // Sends from the server end until Winsock takes no more.
  bool fill_server() {
    const std::string chunk(65536, 'f');
    for (int i = 0; i < 10000; i++)
      if (send(server, chunk.data(), (int)chunk.size(), 0) <= 0)
        return WSAGetLastError() == WSAEWOULDBLOCK;
    return false;
  }
};

} // namespace

int main() {
  if (TOV::open_socketlib() != 0) {
    printf("FAIL  the socket library did not start\n");
    return 1;
  }
  {
    TOV_Readiness r;
    TcpPair p;
    Check(p.server != INVALID_SOCKET, "loopback pair");
    Check(r.add((int)p.server, &tag1, TOV_Readiness::READ) == 0, "registered for reading");
    Check(EventsOf(r) == 0, "nothing arrived: nothing reported");
    Check(send(p.client, "x", 1, 0) == 1, "client sends a byte");
    int got = 0;
    for (int i = 0; i < 200 && !got; i++) {
      got = EventsOf(r);
      if (!got) Sleep(1);
    }
    Check(got == TOV_Readiness::READ, "the byte is reported readable");
    Check(r.modify((int)p.server, &tag1, TOV_Readiness::WRITE) == 0, "now for writing only");
    Check(EventsOf(r) == TOV_Readiness::WRITE, "room to send: writable, the byte not reported");
    r.remove((int)p.server, &tag1, true);
  }
  {
    TOV_Readiness r;
    TcpPair p;
    Check(p.server != INVALID_SOCKET && p.fill_server(), "a reply fills the socket");
    Check(r.add((int)p.server, &tag1, TOV_Readiness::WRITE) == 0, "registered for writing");
    Check(EventsOf(r) == 0, "full: nothing reported");
    Check(send(p.client, "GET /", 5, 0) == 5, "the client sends bytes instead of reading");
    Sleep(20);
    Check(EventsOf(r) == 0, "bytes not asked for are not reported");
    r.remove((int)p.server, &tag1, true);
  }
  {
    TOV_Readiness r;
    TcpPair p;
    Check(p.server != INVALID_SOCKET && p.fill_server(), "a reply fills the socket");
    Check(r.add((int)p.server, &tag1, TOV_Readiness::WRITE) == 0, "registered for writing");
    Check(EventsOf(r) == 0, "full: nothing reported");
    p.reset_client();
    int got = 0;
    for (int i = 0; i < 200 && !got; i++) {
      got = EventsOf(r);
      if (!got) Sleep(1);
    }
    Check((got & TOV_Readiness::READ) != 0, "the client's reset is reported readable at once");
    r.remove((int)p.server, &tag1, true);
  }
  printf("%s: %d failure(s)\n", g_failures ? "FAILED" : "PASSED", g_failures);
  return g_failures ? 1 : 0;
}
