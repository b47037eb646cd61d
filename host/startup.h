// What the stand-in host says once the plug-in is loaded, and how it knows
// it: the settings file it read, the warnings about its values, the web
// root and its state, the port the plug-in really listens on (its own
// listening sockets) or the reason the plug-in gave for not listening (its
// "wendal_www:" line on standard output), and the addresses to open. The
// port is never probed by connecting to it: with the port taken, that would
// reach another program.
#ifndef WENDAL_HOST_STARTUP_H
#define WENDAL_HOST_STARTUP_H

#include <string>
#include <vector>

#include "plugin/settingsreport.h"

namespace whost {

// The plug-in's own word that nothing listens, found in what it printed.
struct ListenReport {
  bool said = false;
  int port = 0;
  std::string reason;
};
// The first "wendal_www: cannot listen on port N: REASON" line of text.
ListenReport find_listen_report(const std::string &text);

// Standard output (the descriptor, so that whatever the plug-in's runtime
// writes is caught) sent to a temporary file between begin and end; end puts
// it back and returns what was written meanwhile. When begin fails, end
// returns "" and output went where it always goes.
class StdoutCapture {
public:
  StdoutCapture() = default;
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;
  bool begin();
  std::string end();

private:
  int m_saved = -1;
  void *m_file = nullptr; // FILE*
};

// Ports of this process's listening TCP sockets (the plug-in's; the host
// itself listens on none): on Linux its descriptors, on Windows its handles.
std::vector<int> own_listening_ports();

struct StartupFacts {
  std::string plugin;
  int tracks = 0;
  std::string ini;
  bool ini_found = false;
  std::string userpass; // for the host's own status requests; never printed
  std::vector<std::string> warnings;
  std::string wwwroot;
  WendalWwwrootState root;
  int settings_port = 8808;           // the port as the settings give it
  ListenReport report;                // the plug-in's word
  std::vector<int> listening;         // own listening sockets' ports
  std::vector<std::string> addresses; // ranked, loopback last
};

// The settings as the plug-in reads them from ini (file, checks, port) and
// the web root it serves: the "wwwroot" setting, or "wendal_www_root" beside
// the plug-in's file.
void read_startup_settings(const std::string &ini, const std::string &plugin_path,
                           StartupFacts *facts);

// The machine's IPv4 addresses as dotted text, ranked as the plug-in ranks
// them (network ones first, loopback last).
std::vector<std::string> ranked_addresses();

// Prints the start-up lines. Network addresses come last, the best one last
// of all with its QR code (when `qr` and the build has the encoder), so that
// the code left on a small screen is one a phone can use; loopback ones are
// a line without a code. Flushes standard output. Returns the exit code when
// the host is to stop (1: the plug-in says nothing listens), -1 to run on.
int print_startup(const StartupFacts &facts, bool qr, bool color);

} // namespace whost

#endif
