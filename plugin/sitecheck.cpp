#include "plugin/sitecheck.h"

#include <cstring>

#include "plugin/main.h"
#include "support/asciicase.h"
#include "tovlib/httpserv.h"
#include "tovlib/util.h"

namespace {

// A piece of a longer text.
struct Span {
  const char *p;
  size_t n;
};

// A host (brackets kept around an IPv6 literal) and its port, -1 when none
// is given.
struct Authority {
  Span host;
  long port;
};

enum { kHttpPort = 80, kHttpsPort = 443, kOwnNameSize = 256 };

bool same_text(Span a, Span b) {
  return a.n == b.n && ZUB_ascii_prefix_nocase(a.p, b.p, (int)a.n);
}

bool ends_with(Span s, const char *tail) {
  const size_t n = strlen(tail);
  return s.n >= n && same_text(Span{s.p + s.n - n, n}, Span{tail, n});
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex(char c) {
  return is_digit(c) ||
         (ZUB_ascii_lower((unsigned char)c) >= 'a' && ZUB_ascii_lower((unsigned char)c) <= 'f');
}

Span trimmed(const char *b, const char *e) {
  while (b < e && is_blank(*b))
    b++;
  while (e > b && is_blank(e[-1]))
    e--;
  return Span{b, (size_t)(e - b)};
}

Span trimmed(const char *text) {
  return text ? trimmed(text, text + strlen(text)) : Span{"", 0};
}

// A name's one dot at its end names the same host ("localhost.").
Span without_final_dot(Span name) {
  if (name.n > 1 && name.p[name.n - 1] == '.' && name.p[0] != '[') name.n--;
  return name;
}

// Splits "host[:port]" ("[v6]" or "[v6]:port" for IPv6). False when it is
// none: no host, a port that is not all digits or above 65535, or anything
// but a port behind a bracketed host. An empty port counts as none.
bool parse_authority(Span text, Authority *out) {
  const char *p = text.p, *end = text.p + text.n;
  const char *host_end = end;
  if (p < end && *p == '[') {
    const char *close = (const char *)memchr(p, ']', text.n);
    if (!close) return false;
    host_end = close + 1;
  } else {
    const char *colon = (const char *)memchr(p, ':', text.n);
    if (colon) host_end = colon;
  }
  out->host = without_final_dot(Span{p, (size_t)(host_end - p)});
  out->port = -1;
  if (!out->host.n) return false;
  if (host_end == end) return true;
  if (*host_end != ':') return false;
  long port = -1;
  for (const char *q = host_end + 1; q < end; q++) {
    if (!is_digit(*q)) return false;
    port = (port < 0 ? 0 : port * 10) + (*q - '0');
    if (port > 65535) return false;
  }
  out->port = port;
  return true;
}

// Four dotted decimal numbers of 0 to 255, as browsers write an IPv4 address.
bool is_ipv4_literal(Span h) {
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    if (part && (i >= h.n || h.p[i++] != '.')) return false;
    int value = 0, digits = 0;
    for (; i < h.n && is_digit(h.p[i]) && digits < 3; i++, digits++)
      value = value * 10 + (h.p[i] - '0');
    if (!digits || value > 255) return false;
  }
  return i == h.n;
}

bool is_ipv6_literal(Span h) {
  if (h.n < 4 || h.p[0] != '[' || h.p[h.n - 1] != ']') return false;
  bool colon = false;
  for (size_t i = 1; i + 1 < h.n; i++) {
    if (h.p[i] == ':')
      colon = true;
    else if (!is_hex(h.p[i]) && h.p[i] != '.')
      return false;
  }
  return colon;
}

bool listed(Span name, const char *names) {
  if (!names) return false;
  for (const char *p = names;;) {
    const char *comma = strchr(p, ',');
    const char *end = comma ? comma : p + strlen(p);
    const Span entry = without_final_dot(trimmed(p, end));
    if (entry.n && same_text(name, entry)) return true;
    if (!comma) return false;
    p = comma + 1;
  }
}

// The origin part of an absolute URL ("scheme://host[:port]..."), with the
// scheme's own port when it gives none. False for anything else ("null").
bool url_authority(Span url, Authority *out) {
  const char *p = url.p, *end = url.p + url.n;
  const char *scheme_end = p;
  while (scheme_end < end && *scheme_end != ':' && *scheme_end != '/')
    scheme_end++;
  if (end - scheme_end < 3 || strncmp(scheme_end, "://", 3) != 0) return false;
  const Span scheme{p, (size_t)(scheme_end - p)};
  const char *b = scheme_end + 3, *e = b;
  while (e < end && *e != '/' && *e != '?' && *e != '#')
    e++;
  // Browsers never put user names into these headers.
  if (memchr(b, '@', (size_t)(e - b))) return false;
  if (!parse_authority(Span{b, (size_t)(e - b)}, out)) return false;
  if (out->port < 0) {
    if (same_text(scheme, Span{"http", 4}))
      out->port = kHttpPort;
    else if (same_text(scheme, Span{"https", 5}))
      out->port = kHttpsPort;
  }
  return true;
}

// True when url names the origin that host (with its port, 80 by default) is.
bool same_origin(Span url, const char *host) {
  Authority ours, theirs;
  if (!parse_authority(trimmed(host), &ours) || !url_authority(url, &theirs)) return false;
  if (ours.port < 0) ours.port = kHttpPort;
  return theirs.port == ours.port && same_text(theirs.host, ours.host);
}

} // namespace

bool wendal_host_allowed(const char *host, const char *hostnames, const char *own_name) {
  const Span value = trimmed(host);
  if (!value.n) return true;
  Authority a;
  if (!parse_authority(value, &a)) return false;
  const Span h = a.host;
  if (is_ipv4_literal(h) || is_ipv6_literal(h)) return true;
  if (same_text(h, Span{"localhost", 9})) return true;
  if (h.n > 6 && ends_with(h, ".local")) return true;
  if (own_name && own_name[0] && same_text(h, without_final_dot(trimmed(own_name)))) return true;
  return listed(h, hostnames);
}

bool wendal_cross_site(const char *host, const char *sec_fetch_site, const char *origin,
                       const char *referer) {
  const Span site = trimmed(sec_fetch_site);
  if (site.n) return !same_text(site, Span{"same-origin", 11}) && !same_text(site, Span{"none", 4});
  const Span from[] = {trimmed(origin), trimmed(referer)};
  for (const Span &url : from)
    if (url.n && !same_origin(url, host)) return true;
  return false;
}

bool wendal_browser_agent(const char *user_agent) {
  const Span agent = trimmed(user_agent);
  return agent.n >= 8 && !strncmp(agent.p, "Mozilla/", 8);
}

bool wendal_origin_shown(const char *host, const char *sec_fetch_site, const char *origin,
                         const char *referer, const char *remote) {
  const Span site = trimmed(sec_fetch_site);
  if (same_text(site, Span{"same-origin", 11}) || same_text(site, Span{"none", 4})) return true;
  const Span from[] = {trimmed(origin), trimmed(referer)};
  for (const Span &url : from)
    if (url.n && same_origin(url, host)) return true;
  const Span mark = trimmed(remote);
  return mark.n == 1 && mark.p[0] == '1';
}

bool wendal_request_refused(TOV_IHTTPServ *serv, bool command, const char **user_agent) {
  // Every header looked at below, and the agent for the caller, found in one
  // walk.
  enum { HOST, AGENT, SITE, ORIGIN, REFERER, REMOTE, NAMES };
  static const char *const names[NAMES] = {"Host",   "User-Agent", "Sec-Fetch-Site",
                                           "Origin", "Referer",    "X-Wendal-Remote"};
  const bool cross_checked = command && !g_config_allowcrosssite;
  char *v[NAMES];
  serv->getheaders(names, cross_checked ? NAMES : user_agent ? AGENT + 1 : HOST + 1, v);
  if (user_agent) *user_agent = v[AGENT];
  const char *host = v[HOST];
  // The machine's name is asked for only when no other form matched.
  if (!wendal_host_allowed(host, g_config_hostnames, nullptr)) {
    char own[kOwnNameSize];
    TOV::local_host_name(own, sizeof(own));
    if (!wendal_host_allowed(host, g_config_hostnames, own)) return true;
  }
  if (!cross_checked) return false;
  if (wendal_cross_site(host, v[SITE], v[ORIGIN], v[REFERER])) return true;
  return wendal_browser_agent(v[AGENT]) &&
         !wendal_origin_shown(host, v[SITE], v[ORIGIN], v[REFERER], v[REMOTE]);
}
