// Throughput of one loopback TCP pair moving 256 MiB: two TOV_Connections
// with 8192-byte rings pumped by run(-1, -1, ...) in a tight loop, beside a
// plain non-blocking send/recv loop with the same 8192-byte buffers. Both run
// on one thread, so each figure includes both ends' work.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/loopback_client.h"
#include "tovlib/connection.h"

namespace {

const long long kTotal = 256LL << 20;
const int kBuf = 8192;

// A connected loopback pair: *client and *server, both non-blocking.
bool loopback_pair(int *client, int *server, sockaddr_in *server_peer) {
  RawListener l(0, false, 1);
  if (l.fd < 0) return false;
  *client = raw_client(l.port);
  if (*client < 0) return false;
  *server = l.accept_one(server_peer);
  if (*server < 0) {
    ::close(*client);
    return false;
  }
  fcntl(*client, F_SETFL, fcntl(*client, F_GETFL, 0) | O_NONBLOCK);
  fcntl(*server, F_SETFL, fcntl(*server, F_GETFL, 0) | O_NONBLOCK);
  return true;
}

void fill(char *buf) {
  for (int i = 0; i < kBuf; i++)
    buf[i] = (char)(i * 31 + 7);
}

void BM_ConnectionPair(benchmark::State &state) {
  static char source[kBuf], sink[kBuf];
  fill(source);
  for (auto _ : state) {
    int a, b;
    sockaddr_in peer;
    if (!loopback_pair(&a, &b, &peer)) {
      state.SkipWithError("no loopback pair");
      return;
    }
    TOV_Connection tx(nullptr, kBuf, kBuf), rx(nullptr, kBuf, kBuf);
    tx.connect(a, &peer);
    rx.connect(b, &peer);
    long long queued = 0, received = 0;
    while (received < kTotal) {
      int room = tx.send_bytes_available();
      long long left = kTotal - queued;
      int n = (int)(left < room ? left : room);
      if (n > 0 && tx.send(source, n) == 0) queued += n;
      tx.run(-1, -1, nullptr, nullptr);
      rx.run(-1, -1, nullptr, nullptr);
      received += rx.recv_bytes(sink, kBuf);
      if (rx.get_state() != CONN_CONNECTED) {
        state.SkipWithError("connection lost");
        return;
      }
    }
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_PlainSocketLoop(benchmark::State &state) {
  static char source[kBuf], sink[kBuf];
  fill(source);
  for (auto _ : state) {
    int a, b;
    sockaddr_in peer;
    if (!loopback_pair(&a, &b, &peer)) {
      state.SkipWithError("no loopback pair");
      return;
    }
    long long sent = 0, received = 0;
    int offset = 0; // how much of the current 8192-byte buffer went out
    while (received < kTotal) {
      if (sent < kTotal) {
        long long left = kTotal - sent;
        int n = kBuf - offset;
        if (left < n) n = (int)left;
        ssize_t r = send(a, source + offset, (size_t)n, MSG_NOSIGNAL);
        if (r > 0) {
          sent += r;
          offset = (offset + (int)r) % kBuf;
        }
      }
      ssize_t r = recv(b, sink, kBuf, 0);
      if (r > 0) received += r;
      if (r == 0) {
        state.SkipWithError("connection lost");
        break;
      }
    }
    benchmark::DoNotOptimize(sink);
    ::close(a);
    ::close(b);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

} // namespace

BENCHMARK(BM_PlainSocketLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ConnectionPair)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

BENCHMARK_MAIN();
