#include "plugin/wwwserver.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "mirko/winapi.h"
#include "plugin/commandlist.h"
#include "plugin/commands.h"
#include "plugin/devicenames.h"
#include "plugin/main.h"
#include "plugin/sitecheck.h"
#include "plugin/status.h"
#include "support/asciicase.h"
#include "support/fileread.h"
#include "tovlib/clock.h"
#include "tovlib/connection.h"
#include "tovlib/httpserv.h"
#include "tovlib/util.h"

namespace {

const char kServerHeader[] = "Server:wendal_www/0.0";
const char kChallenge[] = "WWW-Authenticate: Basic realm=\"wendal_www\"";
const char kStatusOK[] = "HTTP/1.1 200 OK";
const char kStatusUnauthorized[] = "HTTP/1.1 401 Unauthorized";
const char kStatusForbidden[] = "HTTP/1.1 403 Forbidden";
const char kStatusNotFound[] = "HTTP/1.1 404 NOT FOUND";
const char kStatusFailed[] = "HTTP/1.1 500 Internal Server Error";
const char kStatusUnavailable[] = "HTTP/1.1 503 Service Unavailable";
#define WENDAL_NO_CACHE "Cache-Control: no-cache, must-revalidate"
#define WENDAL_EXPIRED "Expires: Sat, 26 Jul 1997 05:00:00 GMT"
const char kNoCache[] = WENDAL_NO_CACHE;
const char kExpiredLongAgo[] = WENDAL_EXPIRED;
const char kCommandPrefix[] = "/_/";

enum {
  // Decoded "user:password": room for the longest setting and one byte
  // more, so that a longer text given is cut to one that cannot match.
  kCredentialsSize = WENDAL_USERPASS_SIZE + 1,
  kPathPartSize = 1024,              // web root and request path, each cut to 1023 characters
  kRootUtf8Size = 3 * kPathPartSize, // the root in UTF-8, at most 3 bytes a character
  // A command request stops running commands once its reply has grown to
  // this many bytes: a flood of listings would otherwise hold the host's UI
  // thread for seconds and its memory for tens of megabytes. A full listing
  // of 4000 tracks is about 250 KB.
  kCommandReplyBound = 1 << 20,
  kStreamsPerAddress = 4, // a page keeps one; a few for its reloads and tabs
};

unsigned long remote_of(TOV_HTTPServ *serv) {
  TOV_IConnection *con = serv->get_con();
  return con ? con->get_remote() : 0;
}

// The refusal is remembered for the status.
void note_refusal(TOV_HTTPServ *serv, WendalRefusal why) {
  wendal_status_refusal(remote_of(serv), why, serv->getheader("Host"), time(nullptr));
}

// Why wendal_request_refused refused: the Host name, or else the origin.
WendalRefusal site_refusal(TOV_HTTPServ *serv) {
  const char *host = serv->getheader("Host");
  char own[256];
  TOV::local_host_name(own, sizeof(own));
  return wendal_host_allowed(host, g_config_hostnames, own) ? WENDAL_REFUSED_CROSS_SITE
                                                            : WENDAL_REFUSED_HOST;
}

// The status command, which the handler answers itself (status.h).
bool is_status(const char *command, size_t length) {
  return length == 6 && !strncmp(command, "STATUS", 6);
}

// True when a command of the list is STATUS. One walk over the list, asked
// of every command request: each command is looked at from its first byte.
bool asks_status(const char *commands) {
  for (const char *p = commands;;) {
    const char *end = p;
    while (*end && *end != ';')
      end++;
    if (is_status(p, (size_t)(end - p))) return true;
    if (!*end) return false;
    p = end + 1;
  }
}

// The path names the command URL.
bool is_command_path(const char *path) {
  return path && path[0] == kCommandPrefix[0] && path[1] == kCommandPrefix[1] &&
         path[2] == kCommandPrefix[2];
}

void empty_reply(TOV_HTTPServ *serv, const char *status) {
  serv->set_reply_string(status);
  serv->set_reply_size(0);
  serv->send_reply();
}

struct ContentType {
  const char *ending;
  const char *type;
};

const ContentType kContentTypes[] = {
    {".jpg", "image/jpeg"}, {".png", "image/png"},  {".gif", "image/gif"},
    {".html", "text/html"}, {".txt", "text/plain"}, {".js", "application/x-javascript"},
};

} // namespace

bool wendal_credentials_match(const char *header, const char *userpass) {
  if (!header || !ZUB_ascii_starts_nocase(header, "Basic")) return false;
  const char *p = header + 5;
  while (*p == ' ' || *p == '\t')
    p++;
  const size_t want = strlen(userpass);
  if (want >= kCredentialsSize - 1) return false; // longer than any setting
  char given[kCredentialsSize];
  WebServerBaseClass::base64decode(p, given, sizeof(given));

  // Every byte of the configured value is looked at whatever the given text,
  // so the time taken tells nothing about how much of it was right.
  const size_t have = strlen(given);
  unsigned diff = want != have;
  for (size_t i = 0; i < want; i++) {
    const unsigned char g = i < have ? (unsigned char)given[i] : 0;
    diff |= (unsigned)(g ^ (unsigned char)userpass[i]);
  }
  return diff == 0;
}

const char *wendal_content_type(const char *path) {
  const char *p = path + strlen(path);
  while (p > path && p[0] != '.' && p[0] != '/' && p[0] != '\\')
    p--;
  for (const ContentType &t : kContentTypes)
    if (ZUB_ascii_equal_nocase(p, t.ending)) return t.type;
  return "application/octet-stream";
}

wwwServer::~wwwServer() {
  // The streams' bodies use the hub, a member that goes before the base's
  // destructor would end their connections.
  close_connections();
  delete command_generator;
}

void wwwServer::request_stop() {
  m_stopping = true;
  // The ports go now, so that a load that follows at once can open them.
  while (m_listeners->GetSize() > 0)
    removeListenIdx(m_listeners->GetSize() - 1);
}

IPageGenerator *wwwServer::onConnection(TOV_HTTPServ *serv, int) {
  try {
    return answer(serv);
  } catch (...) {
    // A command list cut short leaves its half-built text in the generator.
    delete command_generator;
    command_generator = nullptr;
    serv->clear_reply();
    serv->set_reply_header(kServerHeader);
    empty_reply(serv, kStatusFailed);
    return nullptr;
  }
}

void wwwServer::onRefused(unsigned long remote, int why) {
  if (why == REFUSED_CONNECTION_LIMIT)
    wendal_status_refusal(remote, WENDAL_REFUSED_LIMIT, nullptr, time(nullptr));
}

IPageGenerator *wwwServer::answer(TOV_HTTPServ *serv) {
  // Decided before anything is set: an answer put off sets nothing.
  const char *credentials = g_config_userpass[0] ? serv->getheader("Authorization") : nullptr;
  const bool refused =
      g_config_userpass[0] && !wendal_credentials_match(credentials, g_config_userpass);
  // Wrong credentials (a request without any, a browser's first, is
  // challenged at once) are answered at the pace the address is allowed.
  if (refused && credentials && !m_stopping) {
    TOV_IConnection *con = serv->get_con();
    if (con && !guesses.may_answer(con->get_remote())) return nullptr;
  }

  serv->set_reply_header(kServerHeader);
  // The host has unloaded the plug-in inside this pass: nothing more of it
  // is called.
  if (m_stopping) {
    empty_reply(serv, kStatusUnavailable);
    return nullptr;
  }

  if (refused) {
    // Without credentials this is how every browser's first request is
    // answered: only wrong ones count as a refusal.
    if (credentials) note_refusal(serv, WENDAL_REFUSED_PASSWORD);
    serv->set_reply_header(kChallenge);
    empty_reply(serv, kStatusUnauthorized);
    return nullptr;
  }

  const char *path = serv->get_request_file();
  const bool command = is_command_path(path);
  const char *commands = command ? path + sizeof(kCommandPrefix) - 1 : nullptr;
  // A request that a page of another site made the browser send runs nothing.
  const char *agent = nullptr;
  if (wendal_request_refused(serv, command, &agent)) {
    note_refusal(serv, site_refusal(serv));
    empty_reply(serv, kStatusForbidden);
    return nullptr;
  }
  const unsigned long remote = remote_of(serv);
  // The status tells about this machine's settings and clients: it is for
  // the DAW machine itself, not for the network.
  if (command && asks_status(commands) && !wendal_is_loopback(remote)) {
    note_refusal(serv, WENDAL_REFUSED_STATUS);
    empty_reply(serv, kStatusForbidden);
    return nullptr;
  }
  wendal_status_request(remote, agent, time(nullptr), serv->get_con());
  if (command) return command_reply(serv, commands);
  if (path && path[0] == '/' && !strstr(path, "..")) {
    IPageGenerator *file = file_reply(serv, path);
    if (file) return file;
  }
  empty_reply(serv, kStatusNotFound);
  return nullptr;
}

namespace {

// STATUS, which the server answers itself (status.h).
bool status_command(ZUB_String *reply, const char *command, int length, void *server) {
  if (!is_status(command, (size_t)length)) return false;
  wendal_status_append(reply, (wwwServer *)server, time(nullptr));
  return true;
}

CommandListLimits command_limits(WS_PassBudget *budget, wwwServer *server) {
  CommandListLimits limits;
  limits.bound = kCommandReplyBound;
  limits.clock = TOV::monotonic_ms;
  limits.budget = budget;
  limits.stopping = server->stopping_flag();
  limits.own = status_command;
  limits.context = server;
  limits.before_host = server->before_host;
  return limits;
}

// The header lines every command reply has, set as one piece.
const char kCommandReplyHeaders[] =
    "Content-Type: text/plain\r\n" WENDAL_NO_CACHE "\r\n" WENDAL_EXPIRED;

void release_command_reply(TOV_HTTPServ *serv, int length) {
  serv->set_reply_header(kCommandReplyHeaders);
  serv->set_reply_string(kStatusOK);
  serv->set_reply_size(length);
  serv->send_reply();
}

// A command list that did not fit in one pass: the rest of it runs in the
// next passes (Build), and the reply goes out once the last command has run.
class CommandListReply : public IPageGenerator {
public:
  // Takes text (the reply so far) and rest (the commands left, from new[]).
  CommandListReply(TOV_StringPageGenerator *text, char *rest, const CommandListPos &at,
                   wwwServer *server)
      : m_text(text), m_rest(rest), m_pos(at), m_server(server),
        m_writes(!wendal_commands_read_only(rest)) {
    m_pos.p = rest;
  }
  ~CommandListReply() override {
    delete m_text;
    delete[] m_rest;
  }
  CommandListReply(const CommandListReply &) = delete;
  CommandListReply &operator=(const CommandListReply &) = delete;

  void Build(TOV_HTTPServ *serv, WS_PassBudget *budget) override {
    if (m_writes) m_server->host_may_change();
    if (wendal_run_command_list(&m_text->text, &m_pos, command_limits(budget, m_server)))
      release_command_reply(serv, m_text->text.GetLength());
  }
  int GetData(char *buf, int size) override { return m_text->GetData(buf, size); }
  int PeekData(const char **data, int size) override { return m_text->PeekData(data, size); }
  void SkipData(int n) override { m_text->SkipData(n); }
  int HeldBytes() override { return m_text->HeldBytes(); }

private:
  TOV_StringPageGenerator *m_text;
  char *m_rest;
  CommandListPos m_pos;
  wwwServer *m_server;
  bool m_writes; // the commands left may change the host's state
};

} // namespace

// Runs the commands as far as the pass's budget allows; a list that does not
// fit goes on in the next passes, before the reply's header goes out.
IPageGenerator *wwwServer::command_reply(TOV_HTTPServ *serv, const char *commands) {
  int interval_ms = 0;
  const char *list = nullptr;
  if (wendal_stream_request(commands, &interval_ms, &list))
    return stream_reply(serv, list, interval_ms);
  // Within a pass, a read-only list asked again has the reply it had, sent
  // from the block the cache keeps (no copy, no text allocated). Only lists
  // that may be kept are stored, so a list found needs no more looks.
  const unsigned long long pass = m_budget.pass_serial();
  SharedReply *kept = in_pass() ? m_replies.find(pass, commands) : nullptr;
  if (kept) {
    // No bytes are copied here: the pump counts them as it sends them.
    const int kept_length = kept->GetLength();
    IPageGenerator *body = kept_length ? new (std::nothrow) SharedReplyPage(kept) : nullptr;
    release_command_reply(serv, body ? kept_length : 0);
    return body;
  }
  if (!command_generator) command_generator = new (std::nothrow) TOV_StringPageGenerator;
  IPageGenerator *result = nullptr;
  int length = 0;
  const bool keep = in_pass() && CommandReplyCache::may_keep(commands);
  if (!keep && !wendal_commands_read_only(commands)) host_may_change();
  if (command_generator) {
    CommandListPos pos(commands);
    const bool whole =
        wendal_run_command_list(&command_generator->text, &pos, command_limits(&m_budget, this));
    if (whole && keep) m_replies.store(pass, commands, command_generator->text);
    if (!whole) {
      const size_t n = strlen(pos.p) + 1;
      char *copy = new (std::nothrow) char[n];
      if (copy) memcpy(copy, pos.p, n);
      CommandListReply *rest =
          copy ? new (std::nothrow) CommandListReply(command_generator, copy, pos, this) : nullptr;
      if (rest) {
        command_generator = nullptr;
        return rest; // released by its Build
      }
      delete[] copy;
      // No memory to defer it: the rest runs now.
      wendal_run_command_list(&command_generator->text, &pos, command_limits(nullptr, this));
    }
  }
  if (command_generator) {
    // An empty generator stays here for the next command request.
    length = command_generator->text.GetLength();
    if (length) {
      result = command_generator;
      command_generator = nullptr;
    }
  }
  release_command_reply(serv, length);
  return result;
}

// A stream only reads: a list that would change anything runs nothing. Its
// body has no length, so the connection closes when the stream ends.
// Streams keep to half of the connection slots, and to a few per address:
// a further one from an address ends its oldest (a page that reloads, or a
// phone that left without closing). A stream's socket is probed while
// silent, so that a phone that vanished gives its slot back.
IPageGenerator *wwwServer::stream_reply(TOV_HTTPServ *serv, const char *list, int interval_ms) {
  if (!wendal_commands_read_only(list)) {
    empty_reply(serv, kStatusForbidden);
    return nullptr;
  }
  TOV_IConnection *con = serv->get_con();
  const unsigned long remote = con ? con->get_remote() : 0;
  int total = 0, from_remote = 0;
  WS_conInst *oldest = nullptr;
  count_streams(remote, &total, &from_remote, &oldest);
  if (from_remote >= kStreamsPerAddress && oldest) {
    end_connection(oldest);
    total--;
  }
  IPageGenerator *body = nullptr;
  if (total < maxConnections() / 2)
    body = new (std::nothrow) StreamPageGenerator(&streams, list, interval_ms, wake_serving());
  if (!body) {
    empty_reply(serv, kStatusUnavailable);
    return nullptr;
  }
  if (con && con->get_socket() >= 0) TOV::socket_keepalive(con->get_socket());
  serv->set_reply_header("Content-Type: text/event-stream");
  serv->set_reply_header("Cache-Control: no-cache");
  serv->set_reply_string(kStatusOK);
  serv->send_reply();
  return body;
}

// Null when there is no readable regular file at path (the caller answers
// 404); otherwise the reply is sent and its body generator returned.
IPageGenerator *wwwServer::file_reply(TOV_HTTPServ *serv, const char *path) {
  if (!strcmp(path, "/")) path = "/index.html";
  // Web root and path are joined as they are: no separator is added. The
  // root comes from the system's ANSI functions, the path from the client
  // (UTF-8): the root is taken to UTF-8, so that a name with non-ASCII
  // characters in both opens as one UTF-8 name.
  char root[kPathPartSize];
  root[0] = 0; // stays a text even when the host lends no bounded copy
  lstrcpyn(root, g_wwwroot, kPathPartSize);
  char file[kRootUtf8Size + kPathPartSize];
  ZUB_AnsiPathToUtf8(root, file, kRootUtf8Size);
  const size_t root_length = strlen(file);
  lstrcpyn(file + root_length, path, kPathPartSize);
  // Checked on the name as it would be opened: a device is never opened.
  if (wendal_names_device(file)) return nullptr;

  ZUB_FileRead *reader = new (std::nothrow) ZUB_FileRead(file, 0, 32768, 2, 0, 0);
  if (!reader) return nullptr;
  const long long size = reader->IsOpen() ? reader->GetSize() : -1;
  // A length that a 32-bit count cannot announce is not served at all.
  if (size < 0 || size > 0x7fffffffLL) {
    delete reader;
    return nullptr;
  }
  IPageGenerator *body = new (std::nothrow) TOV_FilePageGenerator(reader);
  if (!body) {
    delete reader;
    return nullptr;
  }

  char line[300];
  snprintf(line, sizeof(line), "Content-Type: %.255s", wendal_content_type(file));
  serv->set_reply_header(line);
  if (g_config_cache_expire) {
    char date[128];
    TOV_Format_RFC1123((long long)time(nullptr) + g_config_cache_expire, date);
    if (date[0]) {
      snprintf(line, sizeof(line), "Expires: %s", date);
      serv->set_reply_header(line);
    }
  } else {
    serv->set_reply_header(kNoCache);
    serv->set_reply_header(kExpiredLongAgo);
  }
  serv->set_reply_string(kStatusOK);
  serv->set_reply_size((int)size);
  serv->send_reply();
  return body;
}
