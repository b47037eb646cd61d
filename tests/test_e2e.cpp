// End to end: the real wendal-host process with the real plug-in, talked to
// over loopback. Each test starts its own host on a free port with a
// settings file and a web root of its own.
//
// The host is the one of this build unless the environment names another:
//   WENDAL_E2E_HOST          the host program
//   WENDAL_E2E_PLUGIN        the plug-in it loads
//   WENDAL_E2E_DEFAULT_ROOT  the default web root beside that plug-in
//   WENDAL_E2E_REFUSING_PLUGIN  a plug-in whose entry refuses the load (this
//                            build's test plug-in refuses with
//                            TEST_PLUGIN_REFUSE=1 in its environment)
//   WENDAL_E2E_LAUNCHER      a program that runs the host (wine for the
//                            Windows builds), given by its full path
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/skip.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/http_client.h"
#include "tests/loopback_client.h"

namespace {

const int kWaitMs = 10000; // generous: sanitizer builds on a busy machine
// What a terminal's Ctrl-C sends: the host unloads the plug-in and exits.
const int kStopSignal = SIGINT;

std::string setting(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v && *v ? v : fallback;
}
std::string host_path() {
  return setting("WENDAL_E2E_HOST", WENDAL_HOST_PATH);
}
std::string plugin_path() {
  return setting("WENDAL_E2E_PLUGIN", WENDAL_PLUGIN_PATH);
}
std::string default_root() {
  return setting("WENDAL_E2E_DEFAULT_ROOT", WENDAL_DEFAULT_ROOT);
}
std::string refusing_plugin_path() {
  return setting("WENDAL_E2E_REFUSING_PLUGIN", WENDAL_REFUSING_PLUGIN_PATH);
}

// The host's command line, behind the launcher when there is one.
std::vector<std::string> host_command(const std::vector<std::string> &args) {
  std::vector<std::string> argv;
  const std::string launcher = setting("WENDAL_E2E_LAUNCHER", "");
  if (!launcher.empty()) argv.push_back(launcher);
  argv.push_back(host_path());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

const char kServer[] = "Server:wendal_www/0.0\r\n";
const char kNoCache[] = "Cache-Control: no-cache, must-revalidate\r\n"
                        "Expires: Sat, 26 Jul 1997 05:00:00 GMT\r\n";
const char kKeepAlive[] = "Connection: keep-alive\r\n";

std::string big_file() {
  std::string s(100000, '\0');
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// The date a reply carries for a time, in the fixed English form.
std::string http_date(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  static const char days[] = "SunMonTueWedThuFriSat",
                    mons[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char buf[64];
  snprintf(buf, sizeof buf, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT", days + 3 * tm.tm_wday,
           tm.tm_mday, mons + 3 * tm.tm_mon, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

class Host {
public:
  explicit Host(const std::string &settings = "", int tracks = 4, int port = 0,
                bool with_root = true, const std::vector<std::string> &options = {}) {
    char t[] = "/tmp/wendal-e2e-XXXXXX";
    dir_ = mkdtemp(t) ? t : "";
    root_ = dir_ + "/root";
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/sub").c_str(), 0755);
    file("index.html", "<html>index</html>");
    file("Logo.PNG", "\x89PNG-ish");
    file("photo.JpG", "jpeg-ish");
    file("anim.gif", "gif");
    file("UPPER.HTML", "upper");
    file("notes.TXT", "notes");
    file("page.htm", "htm");
    file("style.css", "css");
    file("readme", "readme");
    file("archive.tar.js", "js");
    file("a..b.html", "dots");
    file("my page.html", "space");
    file("lit%20eral.txt", "literal");
    file("sub/inner.txt", "inner");
    file("empty.txt", "");
    file("big.bin", big_file());
    ini_ = dir_ + "/wendal.ini";
    std::vector<std::string> args = {"--plugin", plugin_path(),         "--ini", ini_, "--quiet",
                                     "--tracks", std::to_string(tracks)};
    args.insert(args.end(), options.begin(), options.end());
    // A port chosen here may be taken by another suite's server between the
    // check and the host's bind: the host then says so and exits, and a
    // fresh port is tried (a few times at most).
    for (int attempt = 0; attempt < 5; attempt++) {
      port_ = port ? port : free_port();
      // -2: a port that is not a number.
      std::ofstream(ini_) << "[wendal_www]\nport=" << (port_ == -2 ? "any" : std::to_string(port_))
                          << "\n"
                          << (with_root ? "wwwroot=" + root_ + "\n" : "") << settings;
      started_ = proc_.start(host_command(args)) && proc_.wait_for_output("Press Ctrl-C", kWaitMs);
      if (started_ || port || proc_.out().find("address in use") == std::string::npos) break;
      proc_.wait_exit(kWaitMs, nullptr);
    }
  }
  ~Host() {
    if (proc_.running() && proc_.signal(kStopSignal)) proc_.wait_exit(kWaitMs, nullptr);
    // Anything still running is killed and reaped by the process object.
    if (!dir_.empty()) system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  ChildProcess &proc() { return proc_; }
  void file(const std::string &name, const std::string &content) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << content;
  }

  // One request on a fresh connection; the raw reply, or "" on time-out.
  std::string get(const std::string &target, const std::string &extra = "") {
    HttpConn c;
    std::string raw;
    if (!c.connect(port_, kWaitMs) || !c.send(get_request(target, extra)) ||
        !c.read_reply(raw, kWaitMs))
      return "";
    return raw;
  }
  std::string body(const std::string &target) { return reply_body(get(target)); }

private:
  std::string dir_, root_, ini_;
  int port_;
  bool started_ = false;
  ChildProcess proc_;
};

std::string status_line(const std::string &raw) {
  return raw.substr(0, raw.find("\r\n"));
}

std::string header(const std::string &raw, const std::string &name) {
  std::string head = reply_head(raw);
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

std::string command_reply(const std::string &body) {
  return std::string("HTTP/1.1 200 OK\r\n") + kServer + "Content-Type: text/plain\r\n" + kNoCache +
         "Content-length: " + std::to_string(body.size()) + "\r\n" + kKeepAlive + "\r\n" + body;
}

// The second of the wall clock, read from both of the system's clocks. On
// Linux time() reads a coarse clock that trails the precise one by up to a
// tick, and the host may read either (this build calls time(), the Windows C
// runtime under wine the precise clock): the earlier reading taken before a
// request is never later than the host's, the later one taken after the
// reply never earlier.
time_t wall_seconds(bool latest) {
  const time_t coarse = time(nullptr);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return latest ? std::max(coarse, ts.tv_sec) : std::min(coarse, ts.tv_sec);
}
time_t seconds_before() {
  return wall_seconds(false);
}
time_t seconds_after() {
  return wall_seconds(true);
}

// The reply for a file whose expiry date is now + offset, now being one of
// the seconds from before the request to after the reply.
bool is_file_reply_with_expiry(const std::string &raw, const char *type, const std::string &body,
                               time_t before, time_t after, int offset) {
  for (time_t t = before; t <= after; ++t) {
    std::string want = std::string("HTTP/1.1 200 OK\r\n") + kServer + "Content-Type: " + type +
                       "\r\nExpires: " + http_date(t + offset) +
                       "\r\nContent-length: " + std::to_string(body.size()) + "\r\n" + kKeepAlive +
                       "\r\n" + body;
    if (raw == want) return true;
  }
  return false;
}

} // namespace

// ---- the reply table, byte for byte -----------------------------------------

TEST(E2E, Reply401Bytes) {
  Host h("userpass=user:secret\n");
  ASSERT_TRUE(h.started()) << h.proc().err();
  EXPECT_EQ(std::string("HTTP/1.1 401 Unauthorized\r\n") + kServer +
                "WWW-Authenticate: Basic realm=\"wendal_www\"\r\n"
                "Content-length: 0\r\n" +
                kKeepAlive + "\r\n",
            h.get("/_/NTRACK"));
}

TEST(E2E, ReplyCommandBytes) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  EXPECT_EQ(command_reply("NTRACK\t4\n"), h.get("/_/NTRACK"));
  EXPECT_EQ(command_reply(""), h.get("/_/")); // nothing appended: length 0
  EXPECT_EQ(command_reply(""), h.get("/_/;;;"));
  EXPECT_EQ(command_reply(""), h.get("/_/TRACKS")); // unknown words reply nothing
}

TEST(E2E, ReplyFileWithExpiryBytes) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  const time_t before = seconds_before();
  std::string raw = h.get("/index.html");
  const time_t after = seconds_after();
  EXPECT_TRUE(
      is_file_reply_with_expiry(raw, "text/html", "<html>index</html>", before, after, 3600))
      << raw;
}

TEST(E2E, ReplyFileNoCacheBytes) {
  Host h("cacheexpire=0\n");
  ASSERT_TRUE(h.started()) << h.proc().err();
  EXPECT_EQ(std::string("HTTP/1.1 200 OK\r\n") + kServer + "Content-Type: text/html\r\n" +
                kNoCache + "Content-length: 18\r\n" + kKeepAlive + "\r\n<html>index</html>",
            h.get("/index.html"));
}

TEST(E2E, Reply404Bytes) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  EXPECT_EQ(std::string("HTTP/1.1 404 NOT FOUND\r\n") + kServer + "Content-length: 0\r\n" +
                kKeepAlive + "\r\n",
            h.get("/absent.html"));
}

TEST(E2E, ExpiryDatesFollowTheSetting) {
  for (int offset : {3600, -60}) {
    SCOPED_TRACE(offset);
    Host h("cacheexpire=" + std::to_string(offset) + "\n");
    ASSERT_TRUE(h.started()) << h.proc().err();
    const time_t before = seconds_before();
    std::string raw = h.get("/notes.TXT");
    const time_t after = seconds_after();
    EXPECT_TRUE(is_file_reply_with_expiry(raw, "text/plain", "notes", before, after, offset))
        << raw;
  }
}

// ---- connections -------------------------------------------------------------

TEST(E2E, KeepAliveCarriesRequestAfterRequest) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  HttpConn c;
  ASSERT_TRUE(c.connect(h.port(), kWaitMs));
  std::string raw;
  for (const char *target : {"/_/NTRACK", "/index.html", "/absent", "/big.bin", "/_/NTRACK"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(c.send(get_request(target)));
    ASSERT_TRUE(c.read_reply(raw, kWaitMs));
    EXPECT_EQ("keep-alive", header(raw, "Connection"));
  }
  EXPECT_EQ(command_reply("NTRACK\t4\n"), raw);
}

TEST(E2E, PipelinedRequestsAreAnsweredInOrder) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  HttpConn c;
  ASSERT_TRUE(c.connect(h.port(), kWaitMs));
  ASSERT_TRUE(c.send(get_request("/_/NTRACK") + get_request("/big.bin") + get_request("/nope") +
                     get_request("/_/GET/REPEAT")));
  std::string a, b, d, e;
  ASSERT_TRUE(c.read_reply(a, kWaitMs));
  ASSERT_TRUE(c.read_reply(b, kWaitMs));
  ASSERT_TRUE(c.read_reply(d, kWaitMs));
  ASSERT_TRUE(c.read_reply(e, kWaitMs));
  EXPECT_EQ(command_reply("NTRACK\t4\n"), a);
  EXPECT_EQ(big_file(), reply_body(b));
  EXPECT_EQ("HTTP/1.1 404 NOT FOUND", status_line(d));
  EXPECT_EQ(command_reply("GET/REPEAT\t0\n"), e);
  EXPECT_EQ("", c.received());
}

TEST(E2E, Http10AndConnectionCloseAreClosedAfterTheReply) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  {
    HttpConn c;
    ASSERT_TRUE(c.connect(h.port(), kWaitMs));
    ASSERT_TRUE(c.send("GET /_/NTRACK HTTP/1.0\r\n\r\n"));
    std::string raw;
    ASSERT_TRUE(c.read_reply(raw, kWaitMs));
    EXPECT_EQ(std::string("HTTP/1.1 200 OK\r\n") + kServer + "Content-Type: text/plain\r\n" +
                  kNoCache + "Content-length: 9\r\n\r\nNTRACK\t4\n",
              raw);
    EXPECT_TRUE(c.wait_closed(kWaitMs));
  }
  {
    HttpConn c;
    ASSERT_TRUE(c.connect(h.port(), kWaitMs));
    ASSERT_TRUE(c.send(get_request("/big.bin", "Connection: close\r\n")));
    std::string raw;
    ASSERT_TRUE(c.read_reply(raw, kWaitMs));
    EXPECT_EQ("(none)", header(raw, "Connection"));
    EXPECT_EQ(big_file(), reply_body(raw)); // the whole body before the close
    EXPECT_TRUE(c.wait_closed(kWaitMs));
  }
}

// While 100 connections are open the 101st is not admitted; it is served as
// soon as one of them closes.
// With every slot taken, a new client takes the slot of the kept-alive
// connection idle longest between requests; the others stay and are served.
TEST(E2E, HundredFirstConnectionTakesTheLongestIdleSlot) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  std::vector<std::unique_ptr<HttpConn>> open;
  std::string raw;
  // One at a time, each used once, so that all 100 are admitted and kept;
  // the first has been idle longest.
  for (int i = 0; i < 100; ++i) {
    open.emplace_back(new HttpConn);
    ASSERT_TRUE(open.back()->connect(h.port(), kWaitMs)) << i;
    ASSERT_TRUE(open.back()->send(get_request("/_/NTRACK"))) << i;
    ASSERT_TRUE(open.back()->read_reply(raw, kWaitMs)) << i << ": " << open.back()->received();
  }
  HttpConn late;
  ASSERT_TRUE(late.connect(h.port(), kWaitMs));
  ASSERT_TRUE(late.send(get_request("/_/NTRACK")));
  ASSERT_TRUE(late.read_reply(raw, kWaitMs)) << late.received();
  EXPECT_EQ(command_reply("NTRACK\t4\n"), raw);
  EXPECT_TRUE(open[0]->wait_closed(kWaitMs));
  for (int i : {1, 99}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(open[i]->send(get_request("/_/NTRACK")));
    EXPECT_TRUE(open[i]->read_reply(raw, kWaitMs));
  }
}

// The host's start-up with the real plug-in when nothing can listen: the
// plug-in's own line, the host's word on it, and exit status 1, without a
// connection to the port (which would reach the program that holds it).
TEST(E2E, PortAlreadyTakenHostSaysSoAndExits1) {
  int port = free_port();
  RawListener holder(port, true);
  ASSERT_GE(holder.fd, 0);
  struct Case {
    int port;
    std::string reason;
    std::string warning;
  };
  const Case cases[] = {
      {port, "address in use", ""},
      {70000, "out of range", "Warning: port=70000 is outside 0-65535: nothing listens"},
      {-1, "out of range", "Warning: port=-1 is outside 0-65535: nothing listens"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.port);
    Host h("", 4, c.port, true, {"--verbose"}); // --verbose must not knock either
    EXPECT_FALSE(h.started());                  // never "Press Ctrl-C"
    int st = -1;
    ASSERT_TRUE(h.proc().wait_exit(kWaitMs, &st)) << h.proc().out();
    EXPECT_EQ(1, exit_code(st)) << h.proc().out() << h.proc().err();
    const std::string n = std::to_string(c.port);
    const std::string &o = h.proc().out();
    EXPECT_NE(std::string::npos, o.find("wendal_www: cannot listen on port " + n + ": " + c.reason))
        << o;
    EXPECT_NE(std::string::npos,
              o.find("Not listening on port " + n + ": " + c.reason + " (the plug-in's own word)"))
        << o;
    if (!c.warning.empty()) {
      EXPECT_NE(std::string::npos, o.find(c.warning)) << o;
    }
  }
  // Nobody knocked at the holder's port.
  fcntl(holder.fd, F_SETFL, fcntl(holder.fd, F_GETFL) | O_NONBLOCK);
  int knocked = accept(holder.fd, nullptr, nullptr);
  EXPECT_LT(knocked, 0);
  if (knocked >= 0) close(knocked);
}

// A port below the first unprivileged one: "not permitted". As root the
// host runs as nobody (setpriv), which the port refuses. Windows has no
// such ports: its run leaves this case out.
TEST(E2E, PrivilegedPortIsNotPermitted) {
  std::ifstream limit("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int first_free = 1024;
  if (limit) limit >> first_free;
  if (first_free <= 80) WENDAL_SKIP("this system lets anyone listen on port 80");
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) WENDAL_SKIP("root without setpriv");
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  char t[] = "/tmp/wendal-e2e-XXXXXX";
  const std::string dir = mkdtemp(t) ? t : "";
  ASSERT_FALSE(dir.empty());
  chmod(dir.c_str(), 0755);
  const std::string ini = dir + "/wendal.ini";
  std::ofstream(ini) << "[wendal_www]\nport=80\n";
  chmod(ini.c_str(), 0644);
  for (const std::string &a : host_command({"--plugin", plugin_path(), "--ini", ini, "--quiet"}))
    argv.push_back(a);
  ChildProcess p;
  ASSERT_TRUE(p.start(argv));
  int st = -1;
  ASSERT_TRUE(p.wait_exit(kWaitMs, &st)) << p.out();
  EXPECT_EQ(1, exit_code(st)) << p.out() << p.err();
  EXPECT_NE(std::string::npos, p.out().find("wendal_www: cannot listen on port 80: not permitted"))
      << p.out() << p.err();
  system(("rm -rf '" + dir + "'").c_str());
}

// A port that is not a number reads as 0: the system chooses the port, and
// the host shows the one really listened on (from its own sockets).
TEST(E2E, PortNotANumberIsWarnedAndTheChosenPortShown) {
  Host h("", 4, -2);
  const std::string &o = h.proc().out();
  ASSERT_TRUE(h.started()) << o << h.proc().err();
  EXPECT_NE(std::string::npos,
            o.find("Warning: port=any is not a number: read as 0, which lets the system choose "
                   "the port"))
      << o;
  const size_t at = o.find("Listening on port ");
  ASSERT_NE(std::string::npos, at) << o;
  const int port = atoi(o.c_str() + at + 18);
  ASSERT_GT(port, 0) << o;
  HttpConn c;
  ASSERT_TRUE(c.connect(port, kWaitMs));
  ASSERT_TRUE(c.send(get_request("/_/NTRACK")));
  std::string raw;
  ASSERT_TRUE(c.read_reply(raw, kWaitMs));
  EXPECT_NE(std::string::npos, raw.find("NTRACK\t4\n")) << raw;
}

// --verbose: the host asks its plug-in's status over loopback, with the
// credentials of the settings it read, and prints each client that comes or
// goes and each refusal once; the password is never shown.
TEST(E2E, VerboseTellsClientsAndRefusalsOnce) {
  Host h("userpass=me:secret\nhostnames=studio.lan\n", 4, 0, true, {"--verbose"});
  ASSERT_TRUE(h.started()) << h.proc().out() << h.proc().err();
  const std::string auth = "Authorization: Basic bWU6c2VjcmV0\r\n"; // me:secret
  HttpConn kept;
  std::string raw;
  ASSERT_TRUE(kept.connect(h.port(), kWaitMs));
  ASSERT_TRUE(kept.send(get_request("/_/NTRACK", auth + "User-Agent: curl/8.5.0\r\n")));
  ASSERT_TRUE(kept.read_reply(raw, kWaitMs));
  ASSERT_EQ("keep-alive", header(raw, "Connection"));
  const std::string connected = "client 127.0.0.1 (curl) connected";
  EXPECT_TRUE(h.proc().wait_for_output(connected, kWaitMs)) << h.proc().out();

  EXPECT_EQ("HTTP/1.1 401 Unauthorized",
            status_line(h.get("/_/NTRACK", "Authorization: Basic bWU6d3Jvbmc=\r\n"))); // me:wrong
  HttpConn named;
  ASSERT_TRUE(named.connect(h.port(), kWaitMs));
  ASSERT_TRUE(named.send("GET / HTTP/1.1\r\nHost: evil.example:8808\r\n" + auth + "\r\n"));
  ASSERT_TRUE(named.read_reply(raw, kWaitMs));
  EXPECT_EQ("HTTP/1.1 403 Forbidden", status_line(raw));
  const std::string password = "refused 127.0.0.1: wrong user name or password";
  const std::string host_name =
      "refused 127.0.0.1: Host name not allowed (add evil.example to hostnames)";
  EXPECT_TRUE(h.proc().wait_for_output(host_name, kWaitMs)) << h.proc().out();
  kept.close();
  const std::string left = "client 127.0.0.1 (curl) left";
  EXPECT_TRUE(h.proc().wait_for_output(left, kWaitMs)) << h.proc().out();
  // A few more of the host's looks at the status add nothing. (Lines are
  // matched without their ends: CR LF under Windows.)
  HttpConn marker; // a client of its own, seen after those looks
  ASSERT_TRUE(marker.connect(h.port(), kWaitMs));
  usleep(1500 * 1000);
  ASSERT_TRUE(marker.send(get_request("/_/NTRACK", auth + "User-Agent: marker/1\r\n")));
  ASSERT_TRUE(marker.read_reply(raw, kWaitMs));
  EXPECT_TRUE(h.proc().wait_for_output("client 127.0.0.1 (marker) connected", kWaitMs))
      << h.proc().out();
  const std::string &o = h.proc().out();
  for (const std::string &line : {connected, password, host_name, left}) {
    const size_t at = o.find(line);
    EXPECT_NE(std::string::npos, at) << line << o;
    EXPECT_EQ(std::string::npos, o.find(line, at + 1)) << line << o;
  }
  EXPECT_LT(o.find(password), o.find(host_name)) << o;       // in the order they came
  EXPECT_EQ(std::string::npos, o.find("wendal-host)")) << o; // its own requests are not shown
  EXPECT_EQ(std::string::npos, o.find("secret")) << o;
  EXPECT_EQ(std::string::npos, o.find("bWU6c2VjcmV0")) << o;
}

TEST(E2E, UnloadWithAKeptAliveConnectionClosesItAndExitsCleanly) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  HttpConn c;
  ASSERT_TRUE(c.connect(h.port(), kWaitMs));
  ASSERT_TRUE(c.send(get_request("/_/NTRACK")));
  std::string raw;
  ASSERT_TRUE(c.read_reply(raw, kWaitMs));
  ASSERT_EQ("keep-alive", header(raw, "Connection"));
  ASSERT_TRUE(h.proc().signal(kStopSignal));
  int st = -1;
  ASSERT_TRUE(h.proc().wait_exit(kWaitMs, &st));
  EXPECT_EQ(0, exit_code(st)) << h.proc().err(); // leak checks included in sanitizer builds
  EXPECT_TRUE(c.wait_closed(kWaitMs));
  EXPECT_EQ("", c.received());
}

// ---- authentication ------------------------------------------------------------

TEST(E2E, BasicAuthentication) {
  Host h("userpass=user:secret\n");
  ASSERT_TRUE(h.started()) << h.proc().err();
  // "user:secret" is dXNlcjpzZWNyZXQ=, "wrong:pass" d3Jvbmc6cGFzcw==,
  // "user:secre" dXNlcjpzZWNyZQ==, "user:secretX" dXNlcjpzZWNyZXRY.
  struct Case {
    const char *header;
    const char *status;
  } cases[] = {
      {"", "HTTP/1.1 401 Unauthorized"},
      {"Authorization: Bearer dXNlcjpzZWNyZXQ=\r\n", "HTTP/1.1 401 Unauthorized"},
      {"Authorization: Basic d3Jvbmc6cGFzcw==\r\n", "HTTP/1.1 401 Unauthorized"},
      {"Authorization: Basic dXNlcjpzZWNyZQ==\r\n", "HTTP/1.1 401 Unauthorized"},
      {"Authorization: Basic dXNlcjpzZWNyZXRY\r\n", "HTTP/1.1 401 Unauthorized"},
      {"Authorization: Basic\r\n", "HTTP/1.1 401 Unauthorized"},
      {"Authorization: Basic dXNlcjpzZWNyZXQ=\r\n", "HTTP/1.1 200 OK"},
      {"Authorization: basic dXNlcjpzZWNyZXQ=\r\n", "HTTP/1.1 200 OK"},
      {"Authorization: BASIC dXNlcjpzZWNyZXQ=\r\n", "HTTP/1.1 200 OK"},
      {"Authorization: Basic \t \tdXNlcjpzZWNyZXQ=\r\n", "HTTP/1.1 200 OK"},
      {"Authorization: BasicdXNlcjpzZWNyZXQ=\r\n", "HTTP/1.1 200 OK"},
      {"authorization: Basic dXNlcjpzZWNyZXQ=\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    std::string raw = h.get("/_/NTRACK", c.header);
    EXPECT_EQ(c.status, status_line(raw));
    bool ok = strcmp(c.status, "HTTP/1.1 200 OK") == 0;
    EXPECT_EQ(ok ? "NTRACK\t4\n" : "", reply_body(raw));
    EXPECT_EQ(ok ? "(none)" : "Basic realm=\"wendal_www\"", header(raw, "WWW-Authenticate"));
  }
  // Files and unknown paths are challenged alike.
  EXPECT_EQ("HTTP/1.1 401 Unauthorized", status_line(h.get("/")));
  EXPECT_EQ("HTTP/1.1 401 Unauthorized", status_line(h.get("/absent")));
  EXPECT_EQ("HTTP/1.1 404 NOT FOUND",
            status_line(h.get("/absent", "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n")));
}

TEST(E2E, NoPasswordMeansNoChallenge) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  for (const char *extra :
       {"", "Authorization: Basic d3Jvbmc6cGFzcw==\r\n", "Authorization: Bearer junk\r\n"})
    EXPECT_EQ(command_reply("NTRACK\t4\n"), h.get("/_/NTRACK", extra)) << extra;
}

// ---- files -------------------------------------------------------------------

TEST(E2E, FilesTypesAndRefusals) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  struct Case {
    const char *target;
    const char *status;
    const char *type;
    const char *body;
  } cases[] = {
      {"/", "HTTP/1.1 200 OK", "text/html", "<html>index</html>"},
      {"/index.html", "HTTP/1.1 200 OK", "text/html", "<html>index</html>"},
      {"/index.html?x=1", "HTTP/1.1 200 OK", "text/html", "<html>index</html>"},
      {"/Logo.PNG", "HTTP/1.1 200 OK", "image/png", "\x89PNG-ish"},
      {"/photo.JpG", "HTTP/1.1 200 OK", "image/jpeg", "jpeg-ish"},
      {"/anim.gif", "HTTP/1.1 200 OK", "image/gif", "gif"},
      {"/UPPER.HTML", "HTTP/1.1 200 OK", "text/html", "upper"},
      {"/notes.TXT", "HTTP/1.1 200 OK", "text/plain", "notes"},
      {"/archive.tar.js", "HTTP/1.1 200 OK", "application/x-javascript", "js"},
      {"/page.htm", "HTTP/1.1 200 OK", "application/octet-stream", "htm"},
      {"/style.css", "HTTP/1.1 200 OK", "application/octet-stream", "css"},
      {"/readme", "HTTP/1.1 200 OK", "application/octet-stream", "readme"},
      {"/sub/inner.txt", "HTTP/1.1 200 OK", "text/plain", "inner"},
      {"/lit%20eral.txt", "HTTP/1.1 200 OK", "text/plain", "literal"}, // never decoded
      {"/empty.txt", "HTTP/1.1 200 OK", "text/plain", ""},
      {"/my%20page.html", "HTTP/1.1 404 NOT FOUND", "(none)", ""},
      {"/a..b.html", "HTTP/1.1 404 NOT FOUND", "(none)", ""},
      {"/sub/../index.html", "HTTP/1.1 404 NOT FOUND", "(none)", ""},
      {"/..", "HTTP/1.1 404 NOT FOUND", "(none)", ""},
      {"/sub/", "HTTP/1.1 404 NOT FOUND", "(none)", ""},
      {"/sub", "HTTP/1.1 404 NOT FOUND", "(none)", ""},
      {"/_", "HTTP/1.1 404 NOT FOUND", "(none)", ""},
      {"/absent.html", "HTTP/1.1 404 NOT FOUND", "(none)", ""},
      {"http://127.0.0.1/index.html", "HTTP/1.1 404 NOT FOUND", "(none)", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    std::string raw = h.get(c.target);
    EXPECT_EQ(c.status, status_line(raw));
    EXPECT_EQ(c.type, header(raw, "Content-Type"));
    EXPECT_EQ(std::to_string(strlen(c.body)), header(raw, "Content-length"));
    EXPECT_EQ(c.body, reply_body(raw));
  }
  std::string raw = h.get("/big.bin");
  EXPECT_EQ("100000", header(raw, "Content-length"));
  EXPECT_EQ(big_file(), reply_body(raw));
}

// Windows opens a device for these names in any folder: they are refused
// before any open, even where a file of that name exists (as it can here);
// the names near them are ordinary files.
TEST(E2E, DeviceNamesAre404) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  for (const char *name : {"con", "NUL.txt", "aux.html", "COM1.txt", "lpt1", "sub/con.txt",
                           "console.txt", "com10.txt"})
    h.file(name, "file");
  const std::string not_found = std::string("HTTP/1.1 404 NOT FOUND\r\n") + kServer +
                                "Content-length: 0\r\n" + kKeepAlive + "\r\n";
  for (const char *target : {"/con", "/NUL.txt", "/aux.html", "/COM1.txt", "/lpt1", "/sub/con.txt",
                             "/CON", "/Nul", "/prn.txt", "/conin$", "/CONOUT$"}) {
    EXPECT_EQ(not_found, h.get(target)) << target;
  }
  for (const char *target : {"/console.txt", "/com10.txt"}) {
    EXPECT_EQ("file", h.body(target)) << target;
  }
}

TEST(E2E, RequestLineWithoutTargetIs404) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  HttpConn c;
  ASSERT_TRUE(c.connect(h.port(), kWaitMs));
  ASSERT_TRUE(c.send("GET?x=1 HTTP/1.1\r\n\r\n"));
  std::string raw;
  ASSERT_TRUE(c.read_reply(raw, kWaitMs));
  EXPECT_EQ("HTTP/1.1 404 NOT FOUND", status_line(raw));
}

// ---- commands on the simulated session -------------------------------------------

TEST(E2E, CommandsChangeTheSessionAndReadItBack) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  EXPECT_EQ("TRACK\t1\tDrums\t4\t0.500000\t0.000000\t-120000\t-120000\n",
            h.body("/_/SET/TRACK/1/VOL/0.5;TRACK/1"));
  EXPECT_EQ("TRACK\t1\tDrums\t4\t0.400000\t-0.250000\t-120000\t-120000\n",
            h.body("/_/SET/TRACK/1/VOL/-0.1;SET/TRACK/1/PAN/-0.25;TRACK/1"));
  EXPECT_EQ("GET/TRACK/2/B_MUTE1\nTRACK\t2\tBass\t14\t1.000000\t0.000000\t-120000\t-120000\n",
            h.body("/_/SET/TRACK/2/MUTE/1;SET/TRACK/2/SEL/-1;GET/TRACK/2/B_MUTE;TRACK/2"));
  EXPECT_EQ("GET/TRACK/3/P_NAMELead%20Vox/2\n",
            h.body("/_/SET/TRACK/3/P_NAME/Lead%20Vox/2;GET/TRACK/3/P_NAME"));
  EXPECT_EQ("GET/TRACK/4/I_SOLO1\nGET/TRACK/4/I_RECARM1\nGET/TRACK/4/I_FXEN0\n",
            h.body("/_/SET/TRACK/4/SOLO/1;SET/TRACK/4/RECARM/1;SET/TRACK/4/FX/0;"
                   "GET/TRACK/4/I_SOLO;GET/TRACK/4/I_RECARM;GET/TRACK/4/I_FXEN"));
  EXPECT_EQ("GET/TRACK/1/D_VOL0.750000\n", h.body("/_/SET/TRACK/1/D_VOL/0.75;GET/TRACK/1/D_VOL"));
  EXPECT_EQ("GET/TRACK/1/XYZ\n", h.body("/_/GET/TRACK/1/XYZ"));
  EXPECT_EQ("", h.body("/_/GET/TRACK/99/I_PEAKINFO"));
  std::string guid = h.body("/_/GET/TRACK/1/GUID");
  EXPECT_EQ(std::string("GET/TRACK/1/GUID").size() + 39, guid.size()) << guid;
  EXPECT_EQ("NTRACK\t4\n", h.body("/_/NTRACK"));
  EXPECT_EQ("GET/REPEAT\t1\n", h.body("/_/SET/REPEAT/1;GET/REPEAT"));
  EXPECT_EQ("GET/REPEAT\t0\n", h.body("/_/SET/REPEAT/-1;GET/REPEAT")); // toggles
  EXPECT_EQ("TRANSPORT\t0\t0.000000\t0\n", h.body("/_/TRANSPORT"));
}

TEST(E2E, TransportAndMetersRunInRealTime) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  std::string t = h.body("/_/1001;TRANSPORT");
  ASSERT_EQ(0u, t.find("TRANSPORT\t1\t")) << t;
  double first = atof(t.c_str() + 12);
  usleep(300000);
  std::string later = h.body("/_/TRANSPORT;TRACK/1");
  ASSERT_EQ(0u, later.find("TRANSPORT\t1\t")) << later;
  EXPECT_GT(atof(later.c_str() + 12), first + 0.2);
  size_t line = later.find("TRACK\t1\t");
  ASSERT_NE(std::string::npos, line) << later;
  EXPECT_EQ(std::string::npos, later.find("-120000", line)) << later; // meters move
  EXPECT_EQ(0u, h.body("/_/1002;TRANSPORT").find("TRANSPORT\t2\t"));
  EXPECT_EQ(0u, h.body("/_/1003;1013;TRANSPORT").find("TRANSPORT\t5\t"));  // record
  EXPECT_EQ(0u, h.body("/_/1013;TRANSPORT").find("TRANSPORT\t0\t"));       // toggled off
  EXPECT_EQ("TRANSPORT\t0\t240.000000\t0\n", h.body("/_/1021;TRANSPORT")); // go to end
  EXPECT_EQ("TRANSPORT\t0\t0.000000\t1\n", h.body("/_/1020;1030;TRANSPORT"));
}

TEST(E2E, UndoPointsAndUndoRedo) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  h.body("/_/SET/TRACK/1/VOL/0.25;SET/UNDO/Volume from the remote");
  h.body("/_/SET/TRACK/1/VOL/0.75");
  EXPECT_EQ("GET/TRACK/1/D_VOL1.000000\n", h.body("/_/1040;GET/TRACK/1/D_VOL"));
  EXPECT_EQ("GET/TRACK/1/D_VOL0.250000\n", h.body("/_/1041;GET/TRACK/1/D_VOL"));
}

// ---- the host is never held up ---------------------------------------------------

// A client that asks for much and reads nothing fills its own rings only:
// another client is served all the while.
TEST(E2E, ClientThatDoesNotReadHoldsUpNoOne) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  HttpConn greedy;
  ASSERT_TRUE(greedy.connect(h.port(), kWaitMs));
  std::string many;
  for (int i = 0; i < 40; ++i)
    many += get_request("/big.bin"); // 4 MB of replies
  ASSERT_TRUE(greedy.send(many));
  HttpConn other;
  ASSERT_TRUE(other.connect(h.port(), kWaitMs));
  std::string raw;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(other.send(get_request("/_/NTRACK"))) << i;
    ASSERT_TRUE(other.read_reply(raw, kWaitMs)) << i;
    EXPECT_EQ(command_reply("NTRACK\t4\n"), raw);
  }
  EXPECT_TRUE(h.proc().running());
}

// A request line that is not a GET is dropped without a reply.
TEST(E2E, MalformedRequestIsClosedWithoutReply) {
  Host h;
  ASSERT_TRUE(h.started()) << h.proc().err();
  for (const char *bad :
       {"POST / HTTP/1.1\r\n\r\n", "get / HTTP/1.1\r\n\r\n", "GET / FTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    HttpConn c;
    ASSERT_TRUE(c.connect(h.port(), kWaitMs));
    ASSERT_TRUE(c.send(bad));
    EXPECT_TRUE(c.wait_closed(kWaitMs));
    EXPECT_EQ("", c.received());
  }
  EXPECT_EQ(command_reply("NTRACK\t4\n"), h.get("/_/NTRACK"));
}

// Without a "wwwroot" setting the plug-in serves the folder beside its own
// file, which it finds through the host's module file name.
TEST(E2E, DefaultWebRootIsBesideThePlugin) {
  Host h("", 4, 0, /*with_root=*/false);
  ASSERT_TRUE(h.started()) << h.proc().err();
  std::ifstream f(default_root() + "/index.html", std::ios::binary);
  std::string index((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(index.empty());
  std::string raw = h.get("/");
  EXPECT_EQ("HTTP/1.1 200 OK", status_line(raw));
  EXPECT_EQ("text/html", header(raw, "Content-Type"));
  EXPECT_EQ(index, reply_body(raw));
}

// ---- the host's own failures ---------------------------------------------------

// A plug-in that cannot be opened or that refuses to load: the host says so
// on standard error and exits 1, serving nothing.
TEST(E2E, HostExits1WhenThePluginCannotBeOpenedOrRefuses) {
  char t[] = "/tmp/wendal-e2e-XXXXXX";
  ASSERT_TRUE(mkdtemp(t));
  const std::string dir = t;
  std::ofstream(dir + "/junk.dll", std::ios::binary) << "not a library";
  struct Case {
    std::string plugin;
    const char *message;
  } cases[] = {
      {dir + "/absent.dll", "cannot open the plug-in"},
      {dir + "/junk.dll", "cannot open the plug-in"},
      {refusing_plugin_path(), "refused to load"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plugin);
    ChildProcess p;
    ASSERT_TRUE(p.start(host_command({"--plugin", c.plugin, "--ini", dir + "/none.ini"}),
                        {"TEST_PLUGIN_REFUSE=1"}));
    int st = -1;
    ASSERT_TRUE(p.wait_exit(kWaitMs, &st));
    EXPECT_EQ(1, exit_code(st)) << p.out() << p.err();
    EXPECT_NE(std::string::npos, p.err().find(c.message)) << p.err();
    EXPECT_EQ(std::string::npos, p.out().find("Press Ctrl-C")) << p.out();
  }
  system(("rm -rf '" + dir + "'").c_str());
}
