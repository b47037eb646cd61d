// The server loop as the server suites drive it: a WebServerBaseClass on a
// clock that the test sets, which records every request it answers, and a
// loopback listener on a free port.
#ifndef WENDAL_TESTS_TEST_SERVER_H
#define WENDAL_TESTS_TEST_SERVER_H

#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/file_reply.h"
#include "tests/loopback_client.h"
#include "tovlib/webserver.h"

// The server's clock in these suites: whatever the test set last, in whole
// seconds; the server reads it in milliseconds.
inline time_t g_now = 1000000;
inline long long test_clock() {
  return (long long)g_now * 1000;
}

// One request the server handed to onConnection.
struct Call {
  std::string file; // "(null)" for none
  int port;
  int pass; // the pass it came in
};

class TestServer : public WebServerBaseClass {
public:
  TestServer() {
    setClock(test_clock);
    setPassBudget(2048, 0); // counted work only: no pass is cut by the machine's speed
  }
  // Default reply: status 200 with the body "hello" from a string generator.
  std::function<IPageGenerator *(TOV_HTTPServ *)> handler = [](TOV_HTTPServ *serv) {
    return serve_text(serv, "hello");
  };
  // The refusals the core told of: (remote, why).
  std::vector<std::pair<unsigned long, int>> refusals;
  void onRefused(unsigned long remote, int why) override { refusals.emplace_back(remote, why); }
  IPageGenerator *onConnection(TOV_HTTPServ *serv, int port) override {
    const char *f = serv->get_request_file();
    calls.push_back({f ? f : "(null)", port, passes});
    return handler(serv);
  }
  void pass() {
    passes++;
    run();
  }
  int connections() const { return m_connections->GetSize(); }
  WS_PassBudget &budget() { return m_budget; }
  WS_conInst *instance(int i) const { return (WS_conInst *)m_connections->Get(i); }
  void add_listener(TOV_IListen *l) { addListener(l); }
  void set_rotation(int r) { m_listener_rot = r; }
  // The requested files, in order.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const Call &c : calls)
      out.push_back(c.file);
    return out;
  }
  std::vector<Call> calls;
  int passes = 0;
};

// Adds a loopback listener on a free port to s, retried in case another test
// took the port in between; the port, or 0 when none could be had.
inline int listen_on_free_port(WebServerBaseClass &s) {
  for (int tries = 0; tries < 10; tries++) {
    int p = free_port();
    if (p && s.addListenPort(p, loopback_addr()) == 0) return p;
    if (p) s.removeListenPort(p);
  }
  return 0;
}

#endif
