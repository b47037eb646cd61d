// The hostile requests of the pass measurements, one place for both the
// in-process pass benchmark and the load program: command lists that fill
// the server's 8192-byte receive ring, or repeat one command a given number
// of times.
#ifndef WENDAL_BENCH_HOSTILE_REQUESTS_H
#define WENDAL_BENCH_HOSTILE_REQUESTS_H

#include <string>

namespace hostile {

const size_t kRing = 8192;
const char kHead[] = "GET /_/";
const char kTail[] = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

inline bool fits(const std::string &path, const std::string &more) {
  return sizeof kHead - 1 + path.size() + 1 + more.size() + sizeof kTail - 1 <= kRing;
}

// The command repeated, separated by ";", as often as the ring holds the
// request line and the end of the request (count 0), or count times.
inline std::string command_list(const std::string &command, int count = 0) {
  std::string path;
  for (int n = 0; count ? n < count : fits(path, command); n++)
    path += (path.empty() ? "" : ";") + command;
  return kHead + path + kTail;
}

// GET/TRACK/n/I_PEAKINFO for track after track (1 to tracks), as many as
// the ring holds.
inline std::string peak_gets(int tracks = 512) {
  std::string path;
  for (int id = 1;; id = id % tracks + 1) {
    const std::string c = "GET/TRACK/" + std::to_string(id) + "/I_PEAKINFO";
    if (!fits(path, c)) break;
    path += (path.empty() ? "" : ";") + c;
  }
  return kHead + path + kTail;
}

} // namespace hostile

#endif
