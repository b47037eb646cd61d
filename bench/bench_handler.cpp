// The server pass answering pipelined command requests on scripted
// connections (no socket, no system call): the parse, the plug-in's handler
// and the reply's header and body, per request. 16 connections each send 64
// requests for the same read-only list, as a page's poll does, so that all
// but the first in a pass are answered from the pass's reply cache; the
// passes run until every reply has gone out. items_per_second counts
// requests answered.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include "plugin/main.h"
#include "plugin/wwwserver.h"
#include "tests/fakehost.h"
#include "tests/scripted_connection.h"

namespace {

enum { kConnections = 16, kRequests = 64 };

void BM_PipelinedCommands(benchmark::State &state, const char *headers) {
  FakeHost host(8);
  if (WendalPluginEntry(host.module, &host.info) != 1) {
    state.SkipWithError("the plug-in did not load on the fake host");
    return;
  }
  g_config_userpass[0] = 0;
  const std::string one =
      std::string("GET /_/TRANSPORT;NTRACK;TRACK HTTP/1.1\r\nHost: 127.0.0.1\r\n") + headers +
      "\r\n";
  std::string requests;
  for (int i = 0; i < kRequests; i++)
    requests += one;

  wwwServer server;
  server.setPassBudget(1 << 20, 0); // counted work only, and plenty of it
  std::deque<ScriptedConnection *> cons;
  for (int i = 0; i < kConnections; i++) {
    ScriptedConnection *c = new ScriptedConnection(1 << 20, 1 << 16);
    cons.push_back(c);
    server.attachConnection(c, 8808);
  }
  size_t reply_size = 0;
  long long answered = 0;
  for (auto _ : state) {
    for (ScriptedConnection *c : cons) {
      c->wire.clear();
      c->incoming = requests;
    }
    // Until every connection has its replies (the first iteration learns a
    // reply's size), bounded.
    for (int pass = 0; pass < 1000; pass++) {
      server.run();
      bool done = true;
      for (ScriptedConnection *c : cons)
        done =
            done && !c->incoming.size() && reply_size && c->wire.size() >= reply_size * kRequests;
      if (done) break;
      if (!reply_size && cons[0]->wire.size()) {
        const size_t end = cons[0]->wire.find("HTTP/1.1", 1);
        if (end != std::string::npos) reply_size = end;
      }
    }
    answered += kConnections * kRequests;
  }
  state.SetItemsProcessed(answered);
  state.counters["reply_bytes"] = (double)reply_size;
  server.close_connections();
}

} // namespace

BENCHMARK_CAPTURE(BM_PipelinedCommands, bare, "")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PipelinedCommands, browser,
                  "User-Agent: Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) "
                  "AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 "
                  "Safari/604.1\r\nSec-Fetch-Site: same-origin\r\nReferer: "
                  "http://127.0.0.1/\r\nAccept: */*\r\n")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
