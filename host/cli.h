// What the stand-in host's two programs (Linux and Windows) share of their
// command line: the options, help, version and the action list (the lines
// printed once the plug-in is loaded are startup.h's).
#ifndef WENDAL_HOST_CLI_H
#define WENDAL_HOST_CLI_H

#include <string>

namespace whost {

struct Options {
  std::string ini;    // empty when not given: the platform's default applies
  std::string plugin; // empty when not given: the plug-in beside the program
  int tracks = 8;
  bool quiet = false;
  bool qr = true; // --no-qr: the addresses without their QR codes
  bool actions = false;
  bool help = false;
  bool version = false;
  bool verbose = false; // one line per client that connects or leaves
};

// Reads --ini FILE (or --ini=FILE), --plugin FILE (or --plugin=FILE),
// --tracks N, --quiet, --no-qr, --verbose and --actions; --help (-h) and
// --version (-V) set `done` to what they print. On a bad option it writes
// the reason and the usage to standard error and returns false.
bool parse_options(int argc, char **argv, Options &o);

// parse_options, then --help, --version or --actions (one "id<TAB>name"
// line per action): the program's exit code when it is done (2 for a bad
// option, 0 after the others), -1 when it is to load the plug-in.
int read_command_line(int argc, char **argv, Options &o);

} // namespace whost

#endif
