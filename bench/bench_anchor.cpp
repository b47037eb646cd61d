// The anchor of the load measurements: an established embedded HTTP server
// pumped as the host's timer pumps ours. It runs on one thread in its
// external-event-loop mode with its own epoll, and its poll (MHD_run, which
// never blocks there) is called every 20 ms; each call is one pass, whose
// time goes to the pass figures of --pass-stats (see pass_stats.h). It
// serves the files of --root, from the descriptor (--files fd, the default)
// or from a memory buffer read once (--files memory), and, for every path
// that begins with "/_/", a fixed reply with the headers of our command
// replies: the body of --reply-file (a whole reply, headers and all; bench.sh
// gives it ours' reply to the command URL).
//
// usage: bench_anchor --port N --root DIR --reply-file FILE [--files fd|memory]
//        [--pass-stats FILE]
#include <microhttpd.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "bench/pass_stats.h"

namespace {

volatile sig_atomic_t g_stop = 0;
std::string g_root;
std::string g_reply;
bool g_files_in_memory = false;
std::map<std::string, std::string> g_file_cache; // path -> content, for --files memory

void on_signal(int) {
  g_stop = 1;
}

MHD_Result answer(void *, MHD_Connection *conn, const char *url, const char *method, const char *,
                  const char *, size_t *, void **request) {
  if (strcmp(method, "GET") != 0) return MHD_NO;
  // The first call comes with the headers; a reply queued then would close
  // the connection. It is queued at the second call, with the request whole.
  static int seen;
  if (!*request) {
    *request = &seen;
    return MHD_YES;
  }
  MHD_Response *r = nullptr;
  unsigned status = MHD_HTTP_OK;
  if (!strncmp(url, "/_/", 3)) {
    r = MHD_create_response_from_buffer(g_reply.size(), (void *)g_reply.data(),
                                        MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(r, "Content-Type", "text/plain");
    MHD_add_response_header(r, "Cache-Control", "no-cache, must-revalidate");
    MHD_add_response_header(r, "Expires", "Sat, 26 Jul 1997 05:00:00 GMT");
  } else {
    const std::string path = g_root + (strcmp(url, "/") ? url : "/index.html");
    if (g_files_in_memory && !strstr(url, "..")) {
      auto it = g_file_cache.find(path);
      if (it == g_file_cache.end()) {
        std::ifstream f(path, std::ios::binary);
        if (f)
          it = g_file_cache
                   .emplace(path, std::string((std::istreambuf_iterator<char>(f)),
                                              std::istreambuf_iterator<char>()))
                   .first;
      }
      if (it != g_file_cache.end()) {
        r = MHD_create_response_from_buffer(it->second.size(), (void *)it->second.data(),
                                            MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(r, "Content-Type", "application/octet-stream");
        const MHD_Result ret = MHD_queue_response(conn, status, r);
        MHD_destroy_response(r);
        return ret;
      }
    }
    const int fd = strstr(url, "..") ? -1 : open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      r = MHD_create_response_from_fd((uint64_t)st.st_size, fd);
      MHD_add_response_header(r, "Content-Type", "application/octet-stream");
    } else {
      if (fd >= 0) close(fd);
      static const char kNotFound[] = "Not found";
      r = MHD_create_response_from_buffer(sizeof(kNotFound) - 1, (void *)kNotFound,
                                          MHD_RESPMEM_PERSISTENT);
      status = MHD_HTTP_NOT_FOUND;
    }
  }
  if (!r) return MHD_NO;
  const MHD_Result ret = MHD_queue_response(conn, status, r);
  MHD_destroy_response(r);
  return ret;
}

} // namespace

int main(int argc, char **argv) {
  int port = 0;
  std::string reply_file, files = "fd", stats;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--port")) port = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--root")) g_root = argv[i + 1];
    if (!strcmp(argv[i], "--reply-file")) reply_file = argv[i + 1];
    if (!strcmp(argv[i], "--files")) files = argv[i + 1];
    if (!strcmp(argv[i], "--pass-stats")) stats = argv[i + 1];
  }
  std::ifstream rf(reply_file, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(rf)), std::istreambuf_iterator<char>());
  const size_t head_end = whole.find("\r\n\r\n");
  if (port <= 0 || port > 65535 || g_root.empty() || head_end == std::string::npos ||
      (files != "fd" && files != "memory")) {
    fprintf(stderr,
            "usage: %s --port N --root DIR --reply-file FILE [--files fd|memory] "
            "[--pass-stats FILE]\n",
            argv[0]);
    return 2;
  }
  g_reply = whole.substr(head_end + 4);
  g_files_in_memory = files == "memory";

  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  MHD_Daemon *d =
      MHD_start_daemon(MHD_USE_EPOLL, (uint16_t)port, nullptr, nullptr, &answer, nullptr,
                       MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)30, MHD_OPTION_END);
  if (!d) {
    fprintf(stderr, "bench_anchor: could not start on port %d\n", port);
    return 1;
  }
  printf("bench_anchor ready on port %d\n", port);
  fflush(stdout);
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  PassMeter meter(stats.c_str());
  while (!g_stop) {
    meter.begin();
    MHD_run(d);
    meter.end();
    next.tv_nsec += 20000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  MHD_stop_daemon(d);
  return 0;
}
