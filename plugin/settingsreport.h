// Settings that do nothing, or not what they seem to, are said: each check
// here reads one setting's text as the settings file holds it and adds a
// warning line to a report. The plug-in keeps one report for its status
// command; the stand-in host runs the same checks for its start-up lines.
#ifndef WENDAL_SETTINGSREPORT_H
#define WENDAL_SETTINGSREPORT_H

#include <stddef.h>

#include "support/zubstring.h"

// A bounded list of warning lines; lines beyond the bound are dropped.
class WendalSettingsReport {
public:
  enum { kMaxWarnings = 16, kWarningSize = 256 };
  void clear() { m_count = 0; }
  // printf-style; the line is cut to kWarningSize - 1 characters.
  void add(const char *format, ...) ZUB_PRINTF_LIKE(2, 3);
  int count() const { return m_count; }
  const char *get(int i) const { return i >= 0 && i < m_count ? m_lines[i] : ""; }

private:
  char m_lines[kMaxWarnings][kWarningSize];
  int m_count = 0;
};

// The plug-in's report of the settings in force, filled at load (main.cpp).
extern WendalSettingsReport g_settings_report;

// True for 0 to 65535, the ports a listener can have.
bool wendal_port_in_range(int port);

// "port": text as the file holds it (empty when absent), value as the
// settings reader gives it. Warns of a value outside 0-65535 (nothing
// listens) and of one that is not a whole number (it reads as what its
// leading digits say; 0 lets the system choose the port).
void wendal_check_port(const char *text, int value, WendalSettingsReport *report);
// "cacheexpire": warns of a value that is not a whole number.
void wendal_check_cacheexpire(const char *text, int value, WendalSettingsReport *report);
// "userpass": warns when it is set without the ':' between user name and
// password that every browser sends, so that nobody can log in.
void wendal_check_userpass(const char *userpass, WendalSettingsReport *report);
// An on/off setting: 1, true, yes, on (1) and 0, false, no, off (0) in any
// case, blanks around them dropped; empty (absent) is off. Anything else is
// warned about and read as off.
int wendal_read_flag(const char *key, const char *text, WendalSettingsReport *report);
// "hostnames": writes the comma-separated list into out (at most
// out_size - 1 characters and a NUL) with each entry reduced to its name: a
// scheme ("http://"), a user ("me@"), a port (":8808") or a path ("/x")
// would never match a Host header's name, so each is dropped with a
// warning. Empty entries are left out.
void wendal_clean_hostnames(const char *in, char *out, size_t out_size,
                            WendalSettingsReport *report);

// What the web root folder holds, as the page needs it.
struct WendalWwwrootState {
  bool exists = false;      // something is there
  bool folder = false;      // and it is a folder
  bool index_html = false;  // it holds index.html (the page at "/")
  bool actions_txt = false; // and actions.txt (the transport buttons' actions)
};
// Looks at root as the request handler joins it with "/index.html" and
// "/actions.txt".
WendalWwwrootState wendal_check_wwwroot(const char *root);
// "folder", "missing" or "not a folder".
const char *wendal_wwwroot_state_name(const WendalWwwrootState &state);

#endif
