/*
 * Turns the argument vector into an Options record and answers the requests that need no plug-in.
 * read_command_line parses everything first, so a bad option anywhere wins over --help, --version
 * and --actions; among those three, help comes before version and version before the action list.
 * Answers go to standard output, complaints to standard error. A repeated option overwrites its
 * earlier value.
 */
#include "host/cli.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/actions.h"
#include "host/session.h"

namespace whost {
namespace {

const char kUsage[] = "usage: wendal-host [--ini FILE] [--plugin FILE] [--tracks N] [--quiet] "
                      "[--no-qr] [--verbose] [--actions] [--help] [--version]\n";

const char kHelp[] =
    "Loads a wendal_www plug-in on a simulated session of tracks and drives it as the\n"
    "host does, until Ctrl-C.\n"
    "\n"
    "  --ini FILE     the settings file (section [wendal_www]); by default\n"
    "                 $XDG_CONFIG_HOME/wendal/wendal.ini or ~/.config/wendal/wendal.ini\n"
    "                 (on Windows %APPDATA%\\wendal\\wendal.ini)\n"
    "  --plugin FILE  the plug-in; by default the one beside the program\n"
    "  --tracks N     the session's number of tracks (8)\n"
    "  --quiet        no line per command the plug-in runs\n"
    "  --no-qr        the addresses without their QR codes\n"
    "  --verbose      one line per client that connects or leaves\n"
    "  --actions      lists the action numbers the session knows, and exits\n"
    "  -h, --help     this text, and exits\n"
    "  -V, --version  the version, and exits\n"
    "\n"
    "Exit status: 0 after Ctrl-C, 1 when the plug-in cannot be loaded or says that\n"
    "nothing listens, 2 for a bad option.\n";

const char kVersion[] = "wendal-host 0.0\n";

// "--name=value" or "--name value": the value, or null when there is none.
const char *option_value(const std::string &a, const char *name, int argc, char **argv, int &i) {
  const std::string n = name;
  // Stepping the caller's i past the value keeps the loop from reading it as an option. The value
  // is taken as it stands, so "--ini --quiet" names a file "--quiet".
  if (a == n) return i + 1 < argc ? argv[++i] : nullptr;
  // For "--ini=a.ini" the name has 5 characters: 6 are compared, "=" included, and the result
  // points at offset 6, "a.ini". It points into argv, not into the local string, so it outlives
  // this call.
  if (a.compare(0, n.size() + 1, n + "=") == 0) return argv[i] + n.size() + 1;
  return nullptr;
}

} // namespace

bool parse_options(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char *v;
    if ((v = option_value(a, "--ini", argc, argv, i))) {
      o.ini = v;
    } else if ((v = option_value(a, "--plugin", argc, argv, i))) {
      o.plugin = v;
    } else if (a == "--tracks" && i + 1 < argc) {
      char *end;
      // strtol reports overflow only through errno and leaves it alone on success, so an old value
      // must be cleared first.
      errno = 0;
      long n = strtol(argv[++i], &end, 10);
      // "8x" is refused because end stops at the x, an empty argument because end never moves. The
      // range is checked while n is still a long, so the cast below loses nothing.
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
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--actions") {
      o.actions = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version" || a == "-V") {
      o.version = true;
    } else {
      // An option that needs a value but comes last, such as a final "--plugin", ends here too, as
      // does "--tracks=4", which has no "=" form.
      fprintf(stderr, "wendal-host: unknown or incomplete option %s\n%s", a.c_str(), kUsage);
      return false;
    }
  }
  return true;
}

int read_command_line(int argc, char **argv, Options &o) {
  if (!parse_options(argc, argv, o)) return 2;
  if (o.help) {
    printf("%s\n%s", kUsage, kHelp);
    fflush(stdout);
    return 0;
  }
  if (o.version) {
    printf("%s", kVersion);
    fflush(stdout);
    return 0;
  }
  if (!o.actions) return -1;
  size_t count;
  const Action *a = all_actions(&count);
  for (size_t i = 0; i < count; ++i)
    printf("%d\t%s\n", a[i].id, a[i].name);
  fflush(stdout);
  return 0;
}

} // namespace whost
