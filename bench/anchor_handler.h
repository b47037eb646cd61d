// What the anchor serves, for its stand-alone program (bench_anchor.cpp) and
// for its plug-in in the stand-in host (anchor_plugin.cpp): the files of a
// root, from the descriptor or from a memory buffer read once, and, for
// every path that begins with "/_/", a fixed reply with the headers of our
// command replies: the body of a reply file (a whole reply, headers and all;
// bench.sh gives it ours' reply to the command URL). The daemon runs in its
// external-event-loop mode with its own epoll: MHD_run never blocks there.
#ifndef WENDAL_BENCH_ANCHOR_HANDLER_H
#define WENDAL_BENCH_ANCHOR_HANDLER_H

#include <microhttpd.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

class AnchorHandler {
public:
  // False when the reply file holds no whole reply or files is neither
  // "fd" nor "memory".
  bool configure(const std::string &root, const std::string &reply_file, const std::string &files) {
    std::ifstream rf(reply_file, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(rf)), std::istreambuf_iterator<char>());
    const size_t head_end = whole.find("\r\n\r\n");
    if (root.empty() || head_end == std::string::npos || (files != "fd" && files != "memory"))
      return false;
    root_ = root;
    reply_ = whole.substr(head_end + 4);
    files_in_memory_ = files == "memory";
    return true;
  }

  // The daemon on port, or null.
  MHD_Daemon *start(int port) {
    return MHD_start_daemon(MHD_USE_EPOLL, (uint16_t)port, nullptr, nullptr, &answer, this,
                            MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)30, MHD_OPTION_END);
  }

private:
  static MHD_Result answer(void *self, MHD_Connection *conn, const char *url, const char *method,
                           const char *, const char *, size_t *, void **request) {
    if (strcmp(method, "GET") != 0) return MHD_NO;
    // The first call comes with the headers; a reply queued then would close
    // the connection. It is queued at the second call, with the request whole.
    static int seen;
    if (!*request) {
      *request = &seen;
      return MHD_YES;
    }
    return static_cast<AnchorHandler *>(self)->reply(conn, url);
  }

  MHD_Result reply(MHD_Connection *conn, const char *url) {
    MHD_Response *r = nullptr;
    unsigned status = MHD_HTTP_OK;
    if (!strncmp(url, "/_/", 3)) {
      r = MHD_create_response_from_buffer(reply_.size(), (void *)reply_.data(),
                                          MHD_RESPMEM_PERSISTENT);
      MHD_add_response_header(r, "Content-Type", "text/plain");
      MHD_add_response_header(r, "Cache-Control", "no-cache, must-revalidate");
      MHD_add_response_header(r, "Expires", "Sat, 26 Jul 1997 05:00:00 GMT");
    } else {
      const std::string path = root_ + (strcmp(url, "/") ? url : "/index.html");
      if (files_in_memory_ && !strstr(url, "..")) {
        auto it = file_cache_.find(path);
        if (it == file_cache_.end()) {
          std::ifstream f(path, std::ios::binary);
          if (f)
            it = file_cache_
                     .emplace(path, std::string((std::istreambuf_iterator<char>(f)),
                                                std::istreambuf_iterator<char>()))
                     .first;
        }
        if (it != file_cache_.end()) {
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

  std::string root_;
  std::string reply_;
  bool files_in_memory_ = false;
  std::map<std::string, std::string> file_cache_; // path -> content, for files "memory"
};

#endif
