// Who may drive the host through a browser. Any web page the musician opens
// can make the browser send requests to the LAN, and a stranger's DNS can
// point a name of theirs at this machine. Two checks keep such pages out
// while every client that is not a browser is served as before:
// - the Host a request names must be one by which this machine is opened;
// - a command request that the browser marks as sent by a page of another
//   origin is refused, and so is one from a browser that does not show it
//   was sent by a page of this origin (a page can hide where it is from).
#ifndef WENDAL_SITECHECK_H
#define WENDAL_SITECHECK_H

class TOV_IHTTPServ;

// True when host (a Host header's value; null or empty: the request names
// none) is an IPv4 or bracketed IPv6 literal, "localhost", a name ending in
// ".local", own_name (may be null), or one of the names in hostnames
// (comma-separated, blanks around each dropped; may be null): each with or
// without a port. Names are compared without regard to ASCII case; one dot
// at the end of a name is ignored.
bool wendal_host_allowed(const char *host, const char *hostnames, const char *own_name);

// True when the browser says the request comes from a page of another origin
// than the one host names: a Sec-Fetch-Site other than "same-origin" or
// "none"; without that header, an Origin or Referer whose host or port
// differs from host's (port 80 when host gives none). Null or empty values
// count as absent, so a client that sends none of the three is never cross-site.
bool wendal_cross_site(const char *host, const char *sec_fetch_site, const char *origin,
                       const char *referer);

// True when user_agent (null: none given) is a browser's: every browser's
// begins with "Mozilla/". Scripts, curl and bridges send other names or none.
bool wendal_browser_agent(const char *user_agent);

// True when a browser's request shows that a page of the origin host names
// sent it: a Sec-Fetch-Site of "same-origin" or "none" (an address typed in),
// an Origin or Referer of that origin, or remote (the X-Wendal-Remote header)
// "1". The remote page sends that header with every command; a page of
// another site cannot add it without a preflight, which this server never
// grants. Null or empty values count as absent.
bool wendal_origin_shown(const char *host, const char *sec_fetch_site, const char *origin,
                         const char *referer, const char *remote);

// Both checks on a request, with the settings "hostnames" and
// "allowcrosssite" (which turns the second off); command: the request is for
// the command URL (static files are not subject to the second check). A
// command from a browser is refused unless wendal_origin_shown.
// True when the request must be refused. With user_agent, its User-Agent
// header (null: none) is handed out, found in the same walk.
bool wendal_request_refused(TOV_IHTTPServ *serv, bool command, const char **user_agent = nullptr);

#endif
