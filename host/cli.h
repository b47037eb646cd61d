// What the stand-in host's two programs (Linux and Windows) share of their
// command line and terminal: the options, the action list and the lines
// printed once the plug-in is loaded.
#ifndef WENDAL_HOST_CLI_H
#define WENDAL_HOST_CLI_H

#include <string>
#include <vector>

namespace whost {

struct Options {
  std::string ini;    // empty when not given: the platform's default applies
  std::string plugin; // empty when not given: the plug-in beside the program
  int tracks = 8;
  bool quiet = false;
  bool qr = true; // --no-qr: the addresses without their QR codes
  bool actions = false;
};

// Reads --ini, --plugin, --tracks, --quiet, --no-qr and --actions. On a bad option it
// writes the reason and the usage to standard error and returns false.
bool parse_options(int argc, char **argv, Options &o);

// parse_options, then --actions (one "id<TAB>name" line per action): the
// program's exit code when it is done (2 for a bad option, 0 after
// --actions), -1 when it is to load the plug-in.
int read_command_line(int argc, char **argv, Options &o);

// The start-up lines: what was loaded, the addresses to open (loopback ones
// marked as such), each followed by its QR code when `qr` is set and the
// build has the encoder (`color`: black on white, for a terminal), and how
// to quit. Flushes standard output.
void print_startup(const std::string &plugin, int tracks, const std::string &ini, int port,
                   const std::vector<std::string> &ipv4_addresses, bool qr, bool color);

} // namespace whost

#endif
