/*
 * Gathers what the host reports at start-up and prints it. Standard output is captured while a
 * StdoutCapture is open, find_listen_report searches captured text for the plug-in's refusal to
 * listen, and own_listening_ports asks the process's own sockets which ports they hold. Settings,
 * warnings and the web root go into a StartupFacts, which print_startup turns into lines and a
 * verdict: stop or run on. The reported refusal outranks a listening socket, and a listening
 * socket outranks the port in the settings.
 */
#ifdef _WIN32
// Before windows.h (settings.h brings it), which would bring the old
// sockets header instead.
#include <winsock2.h>
#endif

#include "host/startup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "host/qrterm.h"
#include "host/settings.h"
#include "plugin/addresses.h"

#ifdef _WIN32
#include <io.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace whost {
namespace {

const char kSection[] = "wendal_www";
// Must match the plug-in's printed text to the last space, since the port's digits are read from
// the character right after it.
const char kListenLine[] = "wendal_www: cannot listen on port ";
// Quiet zone of the terminal QR codes, in modules: the four that readers
// expect around a symbol.
const int kQrQuiet = 4;

// size counts the closing NUL, so it must be at least 1 and a longer value is cut to size - 1
// characters.
std::string profile(const std::string &ini, const char *key, const char *def, size_t size) {
  std::vector<char> buf(size);
  profile_get_string(kSection, key, def, buf.data(), (DWORD)size, ini.c_str());
  return buf.data();
}

std::string url_of(const std::string &address, int port) {
  return "http://" + address + ":" + std::to_string(port) + "/";
}

} // namespace

// "wendal_www: cannot listen on port 8808: in use" gives port 8808 and reason "in use". A
// candidate that fails a test is passed over and the search resumes one character further on; with
// no match, said stays false.
ListenReport find_listen_report(const std::string &text) {
  ListenReport r;
  for (size_t at = 0; (at = text.find(kListenLine, at)) != std::string::npos; at++) {
    // The words count only at the start of a line, so a quotation of them inside another message
    // is not taken for the report.
    if (at && text[at - 1] != '\n') continue;
    const char *p = text.c_str() + at + strlen(kListenLine);
    char *end;
    const long port = strtol(p, &end, 10);
    // end == p means no digits followed; the ": " must come directly after the number, or there is
    // no reason to cut out.
    if (end == p || strncmp(end, ": ", 2) != 0) continue;
    const size_t b = (size_t)(end + 2 - text.c_str());
    const size_t e = text.find_first_of("\r\n", b);
    r.said = true;
    r.port = (int)port;
    r.reason = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
    return r;
  }
  return r;
}

// Puts standard output back if the owner leaves without calling end; the captured text is then
// discarded.
StdoutCapture::~StdoutCapture() {
  if (m_saved >= 0) end();
}

#ifdef _WIN32
// The Windows runtime has the same descriptor calls under underscored names, so begin and end are
// written once for both platforms.
#define WHOST_DUP _dup
#define WHOST_DUP2 _dup2
#define WHOST_CLOSE _close
#define WHOST_FILENO _fileno
#else
#define WHOST_DUP dup
#define WHOST_DUP2 dup2
#define WHOST_CLOSE close
#define WHOST_FILENO fileno
#endif

bool StdoutCapture::begin() {
  FILE *f = tmpfile();
  if (!f) return false;
  // Text still buffered from before the capture would otherwise be flushed into the temporary file
  // later and be returned as if written during it.
  fflush(stdout);
  const int saved = WHOST_DUP(1);
  // The members are set only after both calls succeed, so a failed begin leaves m_saved at -1 and
  // end has nothing to undo.
  if (saved < 0 || WHOST_DUP2(WHOST_FILENO(f), 1) < 0) {
    if (saved >= 0) WHOST_CLOSE(saved);
    fclose(f);
    return false;
  }
  m_saved = saved;
  m_file = f;
  return true;
}

std::string StdoutCapture::end() {
  if (m_saved < 0) return "";
  // Must come before descriptor 1 is put back: what is still in the buffer belongs to the capture.
  fflush(stdout);
  WHOST_DUP2(m_saved, 1);
  WHOST_CLOSE(m_saved);
  // Marks the capture as over, so a second end returns "" and the destructor does nothing.
  m_saved = -1;
  FILE *f = static_cast<FILE *>(m_file);
  m_file = nullptr;
  std::string text;
  // The writes through descriptor 1 moved the file position they share with f, so reading has to
  // go back to the start.
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    text.append(buf, n);
  fclose(f);
  return text;
}

#ifdef _WIN32

// Sockets are handles of this process: each handle value (multiples of 4)
// is asked whether it is a listening socket. The system's table of
// listening sockets with their processes would be the other way, but wine
// gives no process for a socket there. The host holds few handles; the
// bound keeps the walk short (a quick refusal per value that is no socket).
std::vector<int> own_listening_ports() {
  std::vector<int> ports;
  // Handle values from 4 up to, but not including, 262144: 65535 questions at most.
  for (UINT_PTR h = 4; h < (UINT_PTR(1) << 18); h += 4) {
    const SOCKET s = static_cast<SOCKET>(h);
    int listening = 0, len = sizeof listening;
    if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char *>(&listening), &len) != 0 ||
        !listening)
      continue;
    struct sockaddr_in a;
    // getsockopt used len for its own result size, so it is set again to the room in the address.
    len = sizeof a;
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&a), &len) != 0 ||
        a.sin_family != AF_INET)
      continue;
    ports.push_back(ntohs(a.sin_port));
  }
  return ports;
}

#else

namespace {

// The list is complete before any descriptor is questioned. It includes the directory's own
// descriptor, closed again by then, which simply fails the socket test. The digit test leaves out
// "." and "..".
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  if (DIR *d = opendir("/dev/fd")) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(atoi(e->d_name));
    closedir(d);
  }
  return fds;
}

} // namespace

// A descriptor that is no socket fails getsockopt and is skipped, as is a listening socket that is
// not IPv4.
std::vector<int> own_listening_ports() {
  std::vector<int> ports;
  for (int fd : open_descriptors()) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    struct sockaddr_in a;
    len = sizeof a;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0 ||
        a.sin_family != AF_INET)
      continue;
    ports.push_back(ntohs(a.sin_port));
  }
  return ports;
}

#endif

// All checks add to one report, whose messages become the warnings in the order of the calls
// below.
void read_startup_settings(const std::string &ini, const std::string &plugin_path,
                           StartupFacts *f) {
  f->ini = ini;
  FILE *file = fopen(ini.c_str(), "r");
  f->ini_found = file != nullptr;
  if (file) fclose(file);

  WendalSettingsReport report;
  f->userpass = profile(ini, "userpass", "", 1024);
  wendal_check_userpass(f->userpass.c_str(), &report);
  // The number and the raw text are both handed to the check, because the number alone hides what
  // was written: "abc" reads as 0, and a missing port as 8808.
  f->settings_port = (int)profile_get_int(kSection, "port", 8808, ini.c_str());
  wendal_check_port(profile(ini, "port", "", 64).c_str(), f->settings_port, &report);
  const int expire = (int)profile_get_int(kSection, "cacheexpire", 3600, ini.c_str());
  wendal_check_cacheexpire(profile(ini, "cacheexpire", "", 64).c_str(), expire, &report);
  char names[1024];
  wendal_clean_hostnames(profile(ini, "hostnames", "", sizeof names).c_str(), names, sizeof names,
                         &report);
  wendal_read_flag("allowcrosssite", profile(ini, "allowcrosssite", "", 64).c_str(), &report);
  f->warnings.clear();
  for (int i = 0; i < report.count(); i++)
    f->warnings.push_back(report.get(i));

  f->wwwroot = profile(ini, "wwwroot", "", 2048);
  if (f->wwwroot.empty()) {
    // For a plug-in at "/opt/p/x.so" the root is "/opt/p/wendal_www_root". A path without a
    // separator gives the bare name, relative to the current directory.
    const size_t sep = plugin_path.find_last_of("/\\");
    f->wwwroot =
        (sep == std::string::npos ? "" : plugin_path.substr(0, sep + 1)) + "wendal_www_root";
  }
  f->root = wendal_check_wwwroot(f->wwwroot.c_str());
}

std::vector<std::string> ranked_addresses() {
  WendalAddress list[32];
  const int n = wendal_local_addresses(list, 32);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    // Fifteen characters for the longest dotted IPv4 address, and the NUL.
    char text[16];
    wendal_address_text(list[i].addr, text, sizeof text);
    out.push_back(text);
  }
  // The list is never empty, so there is at least the loopback address to print.
  if (out.empty()) out.push_back("127.0.0.1");
  return out;
}

int print_startup(const StartupFacts &f, bool qr, bool color) {
  printf("wendal-host: loaded %s on a session of %d tracks\n", f.plugin.c_str(), f.tracks);
  if (f.ini_found)
    printf("Settings: %s\n", f.ini.c_str());
  else
    printf("Settings: %s not found: defaults used\n", f.ini.c_str());
  for (const std::string &w : f.warnings)
    printf("Warning: %s\n", w.c_str());
  if (!f.root.exists)
    printf("Web root: %s is missing: every page is answered 404\n", f.wwwroot.c_str());
  else if (!f.root.folder)
    printf("Web root: %s is not a folder: every page is answered 404\n", f.wwwroot.c_str());
  else
    printf("Web root: %s (%s, %s)\n", f.wwwroot.c_str(),
           f.root.index_html ? "index.html" : "no index.html: \"/\" is answered 404",
           f.root.actions_txt ? "actions.txt" : "no actions.txt: the transport buttons do nothing");

  // Comes before any address is printed, so no link is offered that nothing answers.
  if (f.report.said) {
    printf("Not listening on port %d: %s (the plug-in's own word). Nothing answers; quitting.\n",
           f.report.port, f.report.reason.c_str());
    fflush(stdout);
    return 1;
  }
  int port = f.settings_port;
  if (!f.listening.empty()) {
    port = f.listening[0];
    printf("Listening on port %d (this process's listening socket)\n", port);
  } else {
    printf("Port %d from the settings (the plug-in says nothing, and this process has no "
           "listening socket to show)\n",
           port);
  }

  // Both lists keep the ranking of f.addresses, so network[0] is the best network address.
  std::vector<std::string> network, loopback;
  for (const std::string &a : f.addresses)
    (a.compare(0, 4, "127.") == 0 ? loopback : network).push_back(url_of(a, port));
  for (const std::string &u : loopback)
    printf("This machine only: %s\n", u.c_str());
  if (network.empty()) {
    printf("No network address: connect this machine to the phone's network.\n");
  } else {
    // With three network addresses the order printed is 2, 1, then 0.
    printf("Open this in a browser on the same network:\n");
    // The best address last, with its code: what a small screen keeps.
    for (size_t i = network.size(); i-- > 1;)
      printf("  %s\n", network[i].c_str());
    printf("  %s\n", network[0].c_str());
    if (qr) fputs(qr_terminal(network[0], kQrQuiet, color).c_str(), stdout);
  }
  printf("Press Ctrl-C to unload the plug-in and quit.\n");
  fflush(stdout);
  return -1;
}

} // namespace whost
