// What the plug-in knows about its own first contact with the network, for
// the STATUS command and the page on the DAW machine: whether it listens
// (and why not), the web root, the settings in force and their warnings, its
// addresses, the clients connected now and the last refusals. All of it is
// kept in memory only, in fixed-size tables, and written nowhere; nothing is
// printed per request.
#ifndef WENDAL_STATUS_H
#define WENDAL_STATUS_H

#include <time.h>

#include "plugin/settingsreport.h"

class wwwServer;
class ZUB_String;

// Why a request was refused.
enum WendalRefusal {
  WENDAL_REFUSED_PASSWORD = 0, // credentials given, but not the configured ones
  WENDAL_REFUSED_HOST,         // a Host name this machine is not known by
  WENDAL_REFUSED_CROSS_SITE,   // a command sent by a page of another site
  WENDAL_REFUSED_STATUS,       // the status asked from another machine
  WENDAL_REFUSED_LIMIT,        // every connection slot busy (address 0: not known)
};

enum { WENDAL_MAX_REFUSALS = 32, WENDAL_MAX_CLIENTS = 32 };

// After the server has been told to listen on port (g_config_port): notes
// whether it listens and on which port, and when it does not, writes the
// one line "wendal_www: cannot listen on port N: REASON" to standard output.
// A null server counts as a failure.
void wendal_status_listen_started(wwwServer *server, int port);
// Forgets everything but the settings' warnings (at service stop).
void wendal_status_reset();

// A request from addr (network byte order) that is answered, on the
// connection `connection` (any pointer that stands for it while it is open).
// Clients are told apart by address and browser; one is listed while a
// connection that carried one of its requests is open (another program on
// the same machine keeps no client of this one's listed).
void wendal_status_request(unsigned long addr, const char *user_agent, time_t now,
                           const void *connection);
// A refused request from addr; host: the Host header's value (for
// WENDAL_REFUSED_HOST the name to add to "hostnames" is taken from it).
void wendal_status_refusal(unsigned long addr, WendalRefusal why, const char *host, time_t now);

// True for 127.0.0.0/8 (addr in network byte order).
bool wendal_is_loopback(unsigned long addr);
// The browser's short name from its User-Agent ("Safari on iPhone",
// "Firefox", "curl"), into out (cut to fit); "-" when none is given.
void wendal_browser_name(const char *user_agent, char *out, int out_size);

// Appends the status lines to reply, one "STATUS\t..." line per item.
void wendal_status_append(ZUB_String *reply, wwwServer *server, time_t now);

#endif
