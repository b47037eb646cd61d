// One pass of the server loop (WebServerBaseClass::run) on loopback sockets:
// with no connection, with 100 idle kept-alive connections, and with 100
// connections that each send a small GET every 100 ms (every fifth pass of
// the 20 ms timer), and with 100 connections whose receive rings are full of
// tiny header lines. Only run() is timed; the clients' work is not.
#include "tovlib/webserver.h"

#include "tests/loopback_client.h"
#include "tests/test_server.h"
#include "tovlib/util.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kReq[] = "GET /_/TRANSPORT HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";

// Replies like the command URL does: a few headers and a short text.
class BenchServer : public WebServerBaseClass {
public:
  IPageGenerator *onConnection(TOV_HTTPServ *serv, int) override {
    serv->set_reply_header("Server:wendal_www/0.0");
    serv->set_reply_header("Content-Type: text/plain");
    serv->set_reply_header("Cache-Control: no-cache, must-revalidate");
    serv->set_reply_header("Expires: Sat, 26 Jul 1997 05:00:00 GMT");
    auto *g = new TOV_StringPageGenerator;
    g->text.Set("TRANSPORT\t1\t12.500000\t0\t0\t0\n");
    serv->set_reply_string("HTTP/1.1 200 OK");
    serv->set_reply_size(g->text.GetLength());
    serv->send_reply();
    replies++;
    return g;
  }
  int connections() const { return m_connections->GetSize(); }
  long replies = 0;
};

struct Rig {
  BenchServer server;
  int port = 0;
  std::vector<std::unique_ptr<LoopbackClient>> clients;

  bool start(int nclients) {
    ignore_sigpipe();
    TOV::open_socketlib();
    server.setRequestTimeout(1 << 30); // idle clients must outlive the run
    port = listen_on_free_port(server);
    if (!port) return false;
    // One at a time: the system queues only a few unaccepted clients.
    for (int i = 0; i < nclients; i++) {
      clients.emplace_back(new LoopbackClient);
      if (!clients.back()->connect_to(port)) return false;
      for (int k = 0; k < 1000 && server.connections() < i + 1; k++)
        server.run();
    }
    // Every client makes one request, so that each connection is a
    // kept-alive one waiting for its next request.
    for (auto &c : clients)
      c->send_all(kReq);
    for (int i = 0; i < 20000 && server.replies < nclients; i++) {
      server.run();
      drain();
    }
    for (int i = 0; i < 10; i++)
      server.run();
    drain();
    return server.connections() == nclients && server.replies == nclients;
  }
  void drain() {
    for (auto &c : clients) {
      c->poll_read();
      c->received.clear();
    }
  }
};

void BM_RunNoConnection(benchmark::State &state) {
  Rig rig;
  if (!rig.start(0)) {
    state.SkipWithError("loopback set-up failed");
    return;
  }
  for (auto _ : state)
    rig.server.run();
}

void BM_RunIdleKeptAlive(benchmark::State &state) {
  Rig rig;
  if (!rig.start((int)state.range(0))) {
    state.SkipWithError("loopback set-up failed");
    return;
  }
  for (auto _ : state)
    rig.server.run();
  state.counters["connections"] = rig.server.connections();
}

void BM_RunPolling(benchmark::State &state) {
  const int n = (int)state.range(0);
  Rig rig;
  if (!rig.start(n)) {
    state.SkipWithError("loopback set-up failed");
    return;
  }
  long pass = 0;
  long before = rig.server.replies;
  for (auto _ : state) {
    // A fifth of the clients ask on each pass: every client every 100 ms.
    for (int i = (int)(pass % 5); i < n; i += 5)
      rig.clients[i]->send_all(kReq);
    auto t0 = std::chrono::steady_clock::now();
    rig.server.run();
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    rig.drain();
    pass++;
  }
  state.counters["replies_per_pass"] = (double)(rig.server.replies - before) / (double)pass;
  state.counters["connections"] = rig.server.connections();
}

// Every client fills its receive ring with one request of tiny header
// lines ("a" and a line end, about 2600 of them) at once; only the pass
// that reads them all is timed.
void BM_RunTinyHeaderLines(benchmark::State &state) {
  const int n = (int)state.range(0);
  Rig rig;
  if (!rig.start(n)) {
    state.SkipWithError("loopback set-up failed");
    return;
  }
  std::string request = "GET / HTTP/1.1\r\n";
  while (request.size() < 7800)
    request += "a\r\n";
  request += "\r\n";
  for (auto _ : state) {
    for (auto &c : rig.clients)
      c->send_all(request);
    long before = rig.server.replies;
    auto t0 = std::chrono::steady_clock::now();
    rig.server.run();
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    for (int i = 0; i < 1000 && rig.server.replies < before + n; i++)
      rig.server.run();
    for (int i = 0; i < 3; i++)
      rig.server.run();
    rig.drain();
  }
  state.counters["connections"] = rig.server.connections();
}

} // namespace

BENCHMARK(BM_RunNoConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunIdleKeptAlive)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunPolling)->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunTinyHeaderLines)->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
