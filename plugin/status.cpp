#include "plugin/status.h"

#include <stdio.h>
#include <string.h>

#include "plugin/addresses.h"
#include "plugin/main.h"
#include "plugin/wwwserver.h"
#include "support/asciicase.h"
#include "support/zubstring.h"
#include "tovlib/connection.h"
#include "tovlib/listen.h"
#include "tovlib/util.h"

namespace {

enum {
  kBrowserSize = 40,
  kNameSize = 64,
  kMaxAddresses = 16,
  kFieldSize = 2100,
  kAddressesFor = 10,
  kConnectionsPerClient = 8 // a browser keeps a few to one server
};

struct ListenState {
  bool known = false;
  int port = 0;   // as configured
  int actual = 0; // as listened on (the system's choice for 0)
  bool listening = false;
  const char *reason = "";
};

struct Client {
  bool used;
  unsigned long addr; // network byte order
  time_t since, last;
  unsigned requests;
  char browser[kBrowserSize];
  const void *connections[kConnectionsPerClient]; // that carried its requests, newest last
};

struct Refusal {
  time_t when;
  unsigned long addr;
  WendalRefusal why;
  char name[kNameSize];
};

ListenState s_listen;
Client s_clients[WENDAL_MAX_CLIENTS];
Refusal s_refusals[WENDAL_MAX_REFUSALS];
int s_refusal_next = 0, s_refusal_count = 0;
// Refusals since the service started, those beyond the table included: a
// reader that polls the status tells new ones from old by it.
unsigned long s_refusal_total = 0;
bool s_remote_seen = false;
WendalAddress s_own[kMaxAddresses];
int s_own_count = 0;

const char *listen_reason(int failure) {
  switch (failure) {
  case TOV_IListen::LISTEN_IN_USE:
    return "address in use";
  case TOV_IListen::LISTEN_NOT_PERMITTED:
    return "not permitted";
  default:
    return "the system refused a listening socket";
  }
}

time_t s_own_time = 0;

// At most every kAddressesFor seconds: on Windows the list comes from a
// lookup of the machine's own name, which should not run at every status.
void refresh_own_addresses(time_t now) {
  if (s_own_count && now >= s_own_time && now - s_own_time < kAddressesFor) return;
  s_own_count = wendal_local_addresses(s_own, kMaxAddresses);
  s_own_time = now;
}

// A request from another machine: neither loopback nor one of our own
// addresses (a browser on this machine opened by its LAN address).
void note_remote(unsigned long addr) {
  if (s_remote_seen || !addr || wendal_is_loopback(addr)) return;
  const unsigned long host_order = ntohl((unsigned int)addr);
  for (int i = 0; i < s_own_count; i++)
    if (s_own[i].addr == host_order) return;
  s_remote_seen = true;
}

// A field of a status line: tabs, line ends and other control characters
// become blanks, so that a value never breaks the line apart.
void field(char *out, size_t size, const char *text) {
  size_t n = 0;
  for (const char *p = text ? text : ""; *p && n + 1 < size; p++)
    out[n++] = (unsigned char)*p < 0x20 || *p == 0x7f ? ' ' : *p;
  out[n] = 0;
  if (!n && size > 1) {
    out[0] = '-';
    out[1] = 0;
  }
}

// The name a Host header gives, without its port: what "hostnames" takes.
void host_name(const char *host, char *out, size_t size) {
  const char *p = host ? host : "";
  while (*p == ' ' || *p == '\t')
    p++;
  size_t n = strcspn(p, " \t");
  if (p[0] == '[') {
    const char *close = (const char *)memchr(p, ']', n);
    if (close) n = (size_t)(close - p) + 1;
  } else {
    const char *colon = (const char *)memchr(p, ':', n);
    if (colon) n = (size_t)(colon - p);
  }
  char name[kNameSize];
  if (n >= sizeof(name)) n = sizeof(name) - 1;
  memcpy(name, p, n);
  name[n] = 0;
  field(out, size, name);
}

const char *refusal_text(WendalRefusal why) {
  switch (why) {
  case WENDAL_REFUSED_PASSWORD:
    return "wrong user name or password";
  case WENDAL_REFUSED_HOST:
    return "Host name not allowed";
  case WENDAL_REFUSED_CROSS_SITE:
    return "sent by a page of another site";
  case WENDAL_REFUSED_STATUS:
    return "status asked from another machine";
  case WENDAL_REFUSED_LIMIT:
    return "connection limit";
  }
  return "refused";
}

struct Browser {
  const char *token;
  const char *name;
};

} // namespace

bool wendal_is_loopback(unsigned long addr) {
  return (ntohl((unsigned int)addr) >> 24) == 127;
}

void wendal_browser_name(const char *ua, char *out, int out_size) {
  if (!out || out_size <= 0) return;
  out[0] = 0;
  if (!ua || !ua[0]) {
    if (out_size > 1) memcpy(out, "-", 2);
    return;
  }
  // Most specific first: every engine names the ones it descends from.
  static const Browser kBrowsers[] = {
      {"Edg", "Edge"},           {"OPR/", "Opera"},     {"SamsungBrowser", "Samsung Internet"},
      {"Firefox/", "Firefox"},   {"FxiOS", "Firefox"},  {"CriOS", "Chrome"},
      {"Chromium/", "Chromium"}, {"Chrome/", "Chrome"}, {"Safari/", "Safari"},
  };
  static const Browser kSystems[] = {
      {"iPhone", "iPhone"},   {"iPad", "iPad"},     {"Android", "Android"},
      {"Windows", "Windows"}, {"Macintosh", "Mac"}, {"Linux", "Linux"},
  };
  const char *name = nullptr;
  for (const Browser &b : kBrowsers)
    if (strstr(ua, b.token)) {
      name = b.name;
      break;
    }
  if (!name) {
    // A program: the first word of its product token ("curl/8.5.0").
    char word[24];
    size_t n = strcspn(ua, "/ \t");
    if (n >= sizeof(word)) n = sizeof(word) - 1;
    memcpy(word, ua, n);
    word[n] = 0;
    field(out, (size_t)out_size, word);
    return;
  }
  const char *system = nullptr;
  for (const Browser &s : kSystems)
    if (strstr(ua, s.token)) {
      system = s.name;
      break;
    }
  if (system)
    snprintf(out, (size_t)out_size, "%s on %s", name, system);
  else
    snprintf(out, (size_t)out_size, "%s", name);
}

void wendal_status_listen_started(wwwServer *server, int port) {
  s_listen = ListenState();
  s_listen.known = true;
  s_listen.port = port;
  s_own_count = 0;
  refresh_own_addresses(time(nullptr));
  TOV_IListen *l = server && wendal_port_in_range(port) ? server->listener(0) : nullptr;
  if (!wendal_port_in_range(port))
    s_listen.reason = "out of range";
  else if (!l)
    s_listen.reason = "the server could not be set up";
  else if (l->failure() != TOV_IListen::LISTEN_OK)
    s_listen.reason = listen_reason(l->failure());
  else {
    s_listen.listening = true;
    const int s = l->get_socket();
    const int actual = s >= 0 ? TOV::socket_local_port(s) : -1;
    s_listen.actual = actual >= 0 ? actual : port;
  }
  if (!s_listen.listening) {
    // The one line the plug-in writes: its host may have no other way to
    // show that nothing answers on the port.
    printf("wendal_www: cannot listen on port %d: %s\n", port, s_listen.reason);
    fflush(stdout);
  }
}

void wendal_status_reset() {
  s_listen = ListenState();
  memset(s_clients, 0, sizeof(s_clients));
  s_refusal_next = s_refusal_count = 0;
  s_refusal_total = 0;
  s_remote_seen = false;
  s_own_count = 0;
}

namespace {

// The last User-Agent named and its name: a client sends the same one with
// every request, and naming it takes a dozen searches through it. Longer
// ones than this are named every time.
enum { kAgentMemoSize = 512 };
char s_agent_memo[kAgentMemoSize];
size_t s_agent_memo_length = 0; // 0: nothing kept
char s_agent_memo_browser[kBrowserSize];

void browser_of(const char *user_agent, char *out) {
  const size_t n = user_agent ? strlen(user_agent) : 0;
  if (n && n == s_agent_memo_length && !memcmp(user_agent, s_agent_memo, n)) {
    memcpy(out, s_agent_memo_browser, kBrowserSize);
    return;
  }
  wendal_browser_name(user_agent, out, kBrowserSize);
  if (n && n < kAgentMemoSize) {
    memcpy(s_agent_memo, user_agent, n);
    s_agent_memo_length = n;
    memcpy(s_agent_memo_browser, out, kBrowserSize);
  }
}

// The client of the last request: the one the next request is most likely
// from, looked at before the others.
int s_last_client = 0;

bool is_client(const Client &c, unsigned long addr, const char *browser) {
  return c.used && c.addr == addr && !strcmp(c.browser, browser);
}

} // namespace

// A client is a browser at an address: two browsers on one machine are two.
// There is one entry at most for each (a new one is made only when none is
// found), so the first found is the one.
void wendal_status_request(unsigned long addr, const char *user_agent, time_t now,
                           const void *connection) {
  note_remote(addr);
  char browser[kBrowserSize];
  browser_of(user_agent, browser);
  Client *slot = nullptr;
  if (is_client(s_clients[s_last_client], addr, browser)) {
    slot = &s_clients[s_last_client];
  } else {
    for (Client &c : s_clients)
      if (is_client(c, addr, browser)) {
        slot = &c;
        break;
      }
  }
  if (!slot) {
    // A free entry, or else the one unheard of for longest.
    for (Client &c : s_clients)
      if (!slot || !c.used || (slot->used && c.last < slot->last)) {
        slot = &c;
        if (!c.used) break;
      }
    memset(slot, 0, sizeof(*slot));
    slot->used = true;
    slot->addr = addr;
    slot->since = now;
    memcpy(slot->browser, browser, sizeof(browser));
  }
  s_last_client = (int)(slot - s_clients);
  slot->requests++;
  slot->last = now;
  // The connection is this client's now, and no other's (an address is
  // reused once a connection has gone). When it is the newest of the
  // client's already, nothing changes: a connection is in one list at most,
  // so one found in the client's own list is in no other. The lists of
  // entries not in use are never read (an entry is cleared when taken).
  const void **list = slot->connections;
  int n = kConnectionsPerClient;
  while (n > 0 && !list[n - 1])
    n--;
  if (n && list[n - 1] == connection) return;
  bool own = false;
  for (int i = 0; i < n && !own; i++)
    if (list[i] == connection) {
      list[i] = nullptr;
      own = true;
    }
  if (!own)
    for (Client &c : s_clients)
      if (c.used && &c != slot)
        for (const void *&k : c.connections)
          if (k == connection) k = nullptr;
  n = 0;
  for (int i = 0; i < kConnectionsPerClient; i++)
    if (list[i]) list[n++] = list[i];
  if (n == kConnectionsPerClient) {
    memmove(list, list + 1, sizeof(list[0]) * (kConnectionsPerClient - 1));
    n--;
  }
  list[n++] = connection;
  for (int i = n; i < kConnectionsPerClient; i++)
    list[i] = nullptr;
}

void wendal_status_refusal(unsigned long addr, WendalRefusal why, const char *host, time_t now) {
  note_remote(addr);
  Refusal &r = s_refusals[s_refusal_next];
  r.when = now;
  r.addr = addr;
  r.why = why;
  r.name[0] = 0;
  if (why == WENDAL_REFUSED_HOST) host_name(host, r.name, sizeof(r.name));
  s_refusal_next = (s_refusal_next + 1) % WENDAL_MAX_REFUSALS;
  if (s_refusal_count < WENDAL_MAX_REFUSALS) s_refusal_count++;
  s_refusal_total++;
}

void wendal_status_append(ZUB_String *reply, wwwServer *server, time_t now) {
  char a[kFieldSize], b[kFieldSize], ip[16];
  if (s_listen.known && s_listen.listening)
    reply->AppendFormatted(128, "STATUS\tLISTEN\t%d\t%d\tlistening\t-\n", s_listen.port,
                           s_listen.actual);
  else
    reply->AppendFormatted(160, "STATUS\tLISTEN\t%d\t-\tnot listening\t%s\n",
                           s_listen.known ? s_listen.port : g_config_port,
                           s_listen.known ? s_listen.reason : "not started");

  const WendalWwwrootState root = wendal_check_wwwroot(g_wwwroot);
  field(a, sizeof(a), g_wwwroot);
  reply->AppendFormatted(kFieldSize + 96, "STATUS\tWWWROOT\t%s\t%s\t%s\t%s\n", a,
                         wendal_wwwroot_state_name(root), root.index_html ? "index.html" : "-",
                         root.actions_txt ? "actions.txt" : "-");

  reply->AppendFormatted(64, "STATUS\tSETTING\tport\t%d\n", g_config_port);
  reply->AppendFormatted(64, "STATUS\tSETTING\tuserpass\t%s\n",
                         g_config_userpass[0] ? "set" : "not set");
  reply->AppendFormatted(64, "STATUS\tSETTING\tcacheexpire\t%d\n", g_config_cache_expire);
  field(a, sizeof(a), g_config_hostnames);
  reply->AppendFormatted(kFieldSize + 32, "STATUS\tSETTING\thostnames\t%s\n", a);
  reply->AppendFormatted(64, "STATUS\tSETTING\tallowcrosssite\t%d\n",
                         g_config_allowcrosssite ? 1 : 0);
  for (int i = 0; i < g_settings_report.count(); i++) {
    field(a, sizeof(a), g_settings_report.get(i));
    reply->AppendFormatted(kFieldSize + 32, "STATUS\tWARNING\t%s\n", a);
  }

  refresh_own_addresses(now);
  for (int i = 0; i < s_own_count; i++) {
    wendal_address_text(s_own[i].addr, ip, sizeof(ip));
    field(a, sizeof(a), s_own[i].name);
    reply->AppendFormatted(
        128, "STATUS\tADDRESS\t%s\t%s\t%s\n", ip, a,
        wendal_address_kind_name(wendal_address_kind(s_own[i].addr, s_own[i].name)));
  }

  reply->AppendFormatted(64, "STATUS\tNOW\t%lld\n", (long long)now);
  reply->AppendFormatted(64, "STATUS\tREMOTE\t%s\n", s_remote_seen ? "seen" : "none yet");

  // Clients connected now: known ones with an open connection. The others
  // have left and are forgotten.
  for (Client &c : s_clients) {
    if (!c.used) continue;
    bool open = false;
    for (int i = 0; server && i < server->connection_count() && !open; i++) {
      const void *con = server->connection_at(i);
      for (const void *k : c.connections)
        open = open || (con && k == con);
    }
    if (!open) {
      c.used = false;
      continue;
    }
    wendal_address_text(ntohl((unsigned int)c.addr), ip, sizeof(ip));
    reply->AppendFormatted(160, "STATUS\tCLIENT\t%s\t%lld\t%u\t%lld\t%s\n", ip, (long long)c.since,
                           c.requests, (long long)c.last, c.browser);
  }

  // Oldest first.
  reply->AppendFormatted(64, "STATUS\tREFUSALS\t%lu\n", s_refusal_total);
  for (int k = 0; k < s_refusal_count; k++) {
    const int i =
        (s_refusal_next - s_refusal_count + k + WENDAL_MAX_REFUSALS) % WENDAL_MAX_REFUSALS;
    const Refusal &r = s_refusals[i];
    if (r.addr)
      wendal_address_text(ntohl((unsigned int)r.addr), ip, sizeof(ip));
    else
      snprintf(ip, sizeof(ip), "-"); // a client the system still holds, unaccepted
    field(b, sizeof(b), r.name);
    reply->AppendFormatted(192, "STATUS\tREFUSED\t%lld\t%s\t%s\t%s\n", (long long)r.when, ip,
                           refusal_text(r.why), r.why == WENDAL_REFUSED_HOST ? b : "-");
  }
}

int wwwServer::connection_count() const {
  return m_connections ? m_connections->GetSize() : 0;
}

const void *wwwServer::connection_at(int i) const {
  WS_conInst *c = static_cast<WS_conInst *>(m_connections->Get(i));
  return c ? c->m_serv.get_con() : nullptr;
}
