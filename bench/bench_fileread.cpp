// Reading a 64 MiB file through ZUB_FileRead with the request handler's
// arguments, in the generator's 16384-byte calls, beside plain pread into a
// buffer of the same size. Both read from the page cache after the first
// pass, so the figures compare the reader's own cost with the system's.
#include "support/fileread.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const long long kFileSize = 64LL << 20;
const int kCall = 16384;

// The file lives in a private temporary folder for the run of the program.
class BenchFile {
public:
  BenchFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zub_bench_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      perror("mkdtemp");
      exit(1);
    }
    dir = tmpl;
    path = dir + "/64mib.bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<unsigned char> chunk(1 << 20);
    for (long long off = 0; fd >= 0 && off < kFileSize; off += (long long)chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = (unsigned char)((off + i) * 2654435761u >> 24);
      if (write(fd, chunk.data(), chunk.size()) != (ssize_t)chunk.size()) {
        perror("write");
        exit(1);
      }
    }
    if (fd < 0) {
      perror("open");
      exit(1);
    }
    close(fd);
  }
  ~BenchFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir, path;
};

BenchFile &File() {
  static BenchFile f;
  return f;
}

void BM_FileRead_HandlerArgs(benchmark::State &state) {
  const std::string &path = File().path;
  std::vector<unsigned char> buf(kCall);
  for (auto _ : state) {
    ZUB_FileRead r(path.c_str(), 0, 32768, 2, 0, 0);
    long long total = 0;
    int n;
    while ((n = r.Read(buf.data(), kCall)) > 0)
      total += n;
    benchmark::DoNotOptimize(buf.data());
    if (total != kFileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Plain positioned reads of `len` bytes into one buffer, the file opened and
// closed each pass as the reader does.
void PreadLoop(benchmark::State &state, int len) {
  const std::string &path = File().path;
  std::vector<unsigned char> buf((size_t)len);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    long long total = 0;
    ssize_t n;
    while ((n = pread(fd, buf.data(), (size_t)len, total)) > 0)
      total += n;
    close(fd);
    benchmark::DoNotOptimize(buf.data());
    if (total != kFileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Pread_16K(benchmark::State &state) {
  PreadLoop(state, kCall);
}
// For reference: the reader's own refill size.
void BM_Pread_64K(benchmark::State &state) {
  PreadLoop(state, 65536);
}

BENCHMARK(BM_FileRead_HandlerArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pread_16K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pread_64K)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
