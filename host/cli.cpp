#include "host/cli.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/actions.h"
#include "host/qrterm.h"
#include "host/session.h"

namespace whost {
namespace {

const char kUsage[] = "usage: wendal-host [--ini FILE] [--plugin FILE] [--tracks N] [--quiet] "
                      "[--no-qr] [--actions]\n";

// Quiet zone of the terminal QR codes, in modules: the four that readers
// expect around a symbol.
const int kQrQuiet = 4;

void print_address(const std::string &url, const char *note, bool qr, bool color) {
  printf("  %s%s\n", url.c_str(), note);
  if (!qr) return;
  std::string drawing = qr_terminal(url, kQrQuiet, color);
  fputs(drawing.c_str(), stdout);
}

} // namespace

bool parse_options(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--ini" && has_value) {
      o.ini = argv[++i];
    } else if (a == "--plugin" && has_value) {
      o.plugin = argv[++i];
    } else if (a == "--tracks" && has_value) {
      char *end;
      errno = 0;
      long n = strtol(argv[++i], &end, 10);
      if (errno || *end || end == argv[i] || n < 0 || n > Session::kMaxTracks) {
        fprintf(stderr, "wendal-host: --tracks takes a number from 0 to %d\n",
                static_cast<int>(Session::kMaxTracks));
        return false;
      }
      o.tracks = static_cast<int>(n);
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--no-qr") {
      o.qr = false;
    } else if (a == "--actions") {
      o.actions = true;
    } else {
      fprintf(stderr, "wendal-host: unknown or incomplete option %s\n%s", a.c_str(), kUsage);
      return false;
    }
  }
  return true;
}

int read_command_line(int argc, char **argv, Options &o) {
  if (!parse_options(argc, argv, o)) return 2;
  if (!o.actions) return -1;
  size_t count;
  const Action *a = all_actions(&count);
  for (size_t i = 0; i < count; ++i)
    printf("%d\t%s\n", a[i].id, a[i].name);
  fflush(stdout);
  return 0;
}

void print_startup(const std::string &plugin, int tracks, const std::string &ini, int port,
                   const std::vector<std::string> &ipv4_addresses, bool qr, bool color) {
  std::vector<std::string> lan, loopback;
  for (const std::string &a : ipv4_addresses) {
    std::string url = "http://" + a + ":" + std::to_string(port) + "/";
    (a.compare(0, 4, "127.") == 0 ? loopback : lan).push_back(url);
  }
  printf("wendal-host: loaded %s on a session of %d tracks (settings: %s)\n", plugin.c_str(),
         tracks, ini.c_str());
  printf("Open one of these in a browser on the same network:\n");
  for (const std::string &u : lan)
    print_address(u, "", qr, color);
  for (const std::string &u : loopback)
    print_address(u, " (this machine only)", qr, color);
  printf("Press Ctrl-C to unload the plug-in and quit.\n");
  fflush(stdout);
}

} // namespace whost
