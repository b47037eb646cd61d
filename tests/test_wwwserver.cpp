// wwwServer::onConnection through the real server loop and HTTP exchange on a
// scripted connection: the exact bytes of every kind of reply, the
// credentials check, the command URL and static files.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/main.h"
#include "plugin/wwwserver.h"
#include "tests/fakehost.h"
#include "tests/fixtures/skip.h"
#include "tests/scripted_connection.h"
#include "tovlib/util.h"
#include "tovlib/webserver.h"

namespace {

namespace fs = std::filesystem;

const std::string kServer = "Server:wendal_www/0.0\r\n";
const std::string kKeepAlive = "Connection: keep-alive\r\n";
const std::string kNoCache =
    "Cache-Control: no-cache, must-revalidate\r\nExpires: Sat, 26 Jul 1997 05:00:00 GMT\r\n";

std::string length_line(size_t n) {
  return "Content-length: " + std::to_string(n) + "\r\n";
}

std::string not_found(const std::string &keep = kKeepAlive) {
  return "HTTP/1.1 404 NOT FOUND\r\n" + kServer + length_line(0) + keep + "\r\n";
}
std::string unauthorized() {
  return "HTTP/1.1 401 Unauthorized\r\n" + kServer +
         "WWW-Authenticate: Basic realm=\"wendal_www\"\r\n" + length_line(0) + kKeepAlive + "\r\n";
}
std::string forbidden() {
  return "HTTP/1.1 403 Forbidden\r\n" + kServer + length_line(0) + kKeepAlive + "\r\n";
}
std::string command_reply(const std::string &body) {
  return "HTTP/1.1 200 OK\r\n" + kServer + "Content-Type: text/plain\r\n" + kNoCache +
         length_line(body.size()) + kKeepAlive + "\r\n" + body;
}

std::string b64(const std::string &s) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v =
        (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (s.size() - i == 1) {
    const unsigned v = (unsigned char)s[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

std::string get(const std::string &target, const std::string &headers = "",
                const std::string &version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\n" + headers + "\r\n";
}

// One client connection: what it got, read from the connection while the
// server still holds it and kept when the server deletes it.
struct Client {
  ScriptedConnection *con = nullptr; // owned by the server once attached
  int deleted = 0;
  std::string final_wire;
  std::string received() const { return deleted ? final_wire : con->wire; }
};

class WwwServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_config_port = 8808;
    g_config_cache_expire = 3600;
    g_wwwroot[0] = 0;
    ASSERT_EQ(1, WendalPluginEntry(host.module, &host.info));
    g_config_userpass[0] = 0;
    // Counted work only: no pass is cut by the machine's speed.
    server.setPassBudget(2048, 0);

    char pattern[] = "wendal_www_root.XXXXXX";
    const std::string base = (fs::temp_directory_path() / pattern).string();
    std::vector<char> dir(base.begin(), base.end());
    dir.push_back(0);
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    root = dir.data();
    snprintf(g_wwwroot, sizeof(g_wwwroot), "%s", root.c_str());
    write("index.html", "<html>hi</html>");
    write("Logo.PNG", "\x89PNG");
    write("photo.JPG", "jpg");
    write("a.gif", "gif");
    write("notes.TXT", "text");
    write("page.htm", "htm");
    write("style.css", "css");
    write("readme", "read me");
    write("archive.tar.js", "js");
    write("a..b.html", "dots");
    write("my page.html", "spaced");
    write("x%20y.txt", "literal");
    write("empty.txt", "");
    std::string big(100000, 0);
    for (size_t i = 0; i < big.size(); i++)
      big[i] = (char)(i * 7 + i / 251);
    write("big.bin", big);
    fs::create_directory(root + "/sub");
    write("sub/inner.html", "inner");
    host.take_calls();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string &name, const std::string &content) {
    std::ofstream(root + "/" + name, std::ios::binary) << content;
    if (name == "big.bin") big_content = content;
  }
  // One client connection carrying `request`; runs the server until it has
  // been quiet for a few passes (bounded) and returns what went out.
  // One client: its connection (not attached yet) with `request` on its way,
  // from the address remote.
  Client &client(const std::string &request, unsigned long remote = 0x0100007fUL) {
    clients.emplace_back();
    Client &c = clients.back();
    c.con = new ScriptedConnection(8192, 8192, &c.deleted, &c.final_wire);
    c.con->incoming = request;
    c.con->remote = remote;
    return c;
  }
  std::string exchange(const std::string &request, Client **out_client = nullptr,
                       unsigned long remote = 0x0100007fUL) {
    Client &c = client(request, remote);
    server.attachConnection(c.con, 8808);
    size_t seen = 0;
    for (int pass = 0, quiet = 0; pass < 200 && quiet < 3 && !c.deleted; pass++) {
      server.run();
      quiet = c.received().size() == seen ? quiet + 1 : 0;
      seen = c.received().size();
    }
    if (out_client) *out_client = &c;
    return c.received();
  }
  std::string file_reply(const std::string &type, const std::string &content) {
    const std::string head = "HTTP/1.1 200 OK\r\n" + kServer + "Content-Type: " + type + "\r\n";
    return head + "@expires" + length_line(content.size()) + kKeepAlive + "\r\n" + content;
  }
  // A file reply with its expiry line replaced by "@expires" for comparison;
  // the date must be that of `expire` seconds after a moment of the request.
  std::string without_expiry(const std::string &reply, time_t before, time_t after, int expire) {
    const size_t at = reply.find("Expires: ");
    if (at == std::string::npos) return reply;
    const size_t end = reply.find("\r\n", at);
    const std::string date = reply.substr(at + 9, end - at - 9);
    bool matches = false;
    for (time_t t = before; t <= after; t++) {
      char buf[128];
      TOV_Format_RFC1123((long long)t + expire, buf);
      matches = matches || date == buf;
    }
    EXPECT_TRUE(matches) << "date " << date;
    return reply.substr(0, at) + "@expires" + reply.substr(end + 2);
  }

  FakeHost host{3};
  std::string root, big_content;
  std::deque<Client> clients; // outlive the server, which deletes their connections
  wwwServer server;
};

TEST_F(WwwServerTest, NotFoundReplies) {
  const char *targets[] = {
      "/missing.html",      "/sub/",           "/sub", "/a..b.html",  "/../index.html",
      "/sub/../index.html", "/my%20page.html", "/_",   "/INDEX.HTML", "http://host/index.html",
      "index.html"};
  for (const char *t : targets) {
    SCOPED_TRACE(t);
    EXPECT_EQ(not_found(), exchange(get(t)));
  }
  // A request line without a target still gets its reply.
  EXPECT_EQ(not_found(), exchange("GET?x=1 HTTP/1.1\r\n\r\n"));
}

TEST_F(WwwServerTest, FilesWithTheirContentTypes) {
  const struct {
    const char *target, *type, *content;
  } cases[] = {
      {"/", "text/html", "<html>hi</html>"},
      {"/index.html", "text/html", "<html>hi</html>"},
      {"/index.html?v=2", "text/html", "<html>hi</html>"},
      {"/Logo.PNG", "image/png", "\x89PNG"},
      {"/photo.JPG", "image/jpeg", "jpg"},
      {"/a.gif", "image/gif", "gif"},
      {"/notes.TXT", "text/plain", "text"},
      {"/archive.tar.js", "application/x-javascript", "js"},
      {"/page.htm", "application/octet-stream", "htm"},
      {"/style.css", "application/octet-stream", "css"},
      {"/readme", "application/octet-stream", "read me"},
      {"/x%20y.txt", "text/plain", "literal"},
      {"/sub/inner.html", "text/html", "inner"},
      {"//index.html", "text/html", "<html>hi</html>"},
      {"/empty.txt", "text/plain", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    const time_t before = time(nullptr);
    const std::string reply = exchange(get(c.target));
    const time_t after = time(nullptr);
    EXPECT_EQ(file_reply(c.type, c.content), without_expiry(reply, before, after, 3600));
  }
}

TEST_F(WwwServerTest, LargeFileArrivesWhole) {
  const time_t before = time(nullptr);
  const std::string reply = exchange(get("/big.bin"));
  const time_t after = time(nullptr);
  EXPECT_EQ(file_reply("application/octet-stream", big_content),
            without_expiry(reply, before, after, 3600));
}

// A length that a 32-bit count cannot announce is not served; the largest
// one that can be is (sparse files, only the reply's head is looked at).
TEST_F(WwwServerTest, FilesOf2GiBAreRefused) {
  const struct {
    const char *name;
    unsigned long long size;
    std::string head;
  } cases[] = {
      {"huge.bin", 1ull << 31, not_found()},
      {"largest.bin", (1ull << 31) - 1,
       "HTTP/1.1 200 OK\r\n" + kServer + "Content-Type: application/octet-stream\r\n" + kNoCache +
           length_line((1ull << 31) - 1) + kKeepAlive + "\r\n"},
  };
  g_config_cache_expire = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    write(c.name, "");
    fs::resize_file(root + "/" + c.name, c.size, ec);
    if (ec) WENDAL_SKIP("no sparse file: " + ec.message());
    EXPECT_EQ(c.head, exchange(get(std::string("/") + c.name)).substr(0, c.head.size()));
  }
}

TEST_F(WwwServerTest, ExpiryHeaders) {
  const struct {
    int expire;
    bool dated;
  } cases[] = {{3600, true}, {-60, true}, {1, true}, {0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expire);
    g_config_cache_expire = c.expire;
    const time_t before = time(nullptr);
    const std::string reply = exchange(get("/readme"));
    const time_t after = time(nullptr);
    const std::string head =
        "HTTP/1.1 200 OK\r\n" + kServer + "Content-Type: application/octet-stream\r\n";
    const std::string tail = length_line(7) + kKeepAlive + "\r\nread me";
    if (c.dated)
      EXPECT_EQ(head + "@expires" + tail, without_expiry(reply, before, after, c.expire));
    else
      EXPECT_EQ(head + kNoCache + tail, reply);
  }
}

TEST_F(WwwServerTest, CommandReplies) {
  const struct {
    const char *target, *body;
  } cases[] = {
      {"/_/NTRACK", "NTRACK\t3\n"},
      {"/_/TRANSPORT;NTRACK", "TRANSPORT\t0\t3.250000\t0\nNTRACK\t3\n"},
      {"/_/;TRANSPORT;;NTRACK;", "TRANSPORT\t0\t3.250000\t0\nNTRACK\t3\n"},
      {"/_/NTRACK?x=1;TRANSPORT", "NTRACK\t3\n"}, // the query is not part of the path
      {"/_/GET/TRACK/1/P_NAME", "GET/TRACK/1/P_NAMETrack 1\n"},
      {"/_/SET/TRACK/2/P_NAME/a%20b;GET/TRACK/2/P_NAME", "GET/TRACK/2/P_NAMEa%20b\n"},
      {"/_/TRACK/1-2", "TRACK\t1\tTrack 1\t0\t1.000000\t0.000000\t-1400\t-1500\n"
                       "TRACK\t2\ta%20b\t0\t1.000000\t0.000000\t-1400\t-1500\n"},
      {"/_/", ""},
      {"/_/;;;", ""},
      {"/_/TRACKS;Transport", ""},
      {"/_/40044", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(command_reply(c.body), exchange(get(c.target)));
  }
  EXPECT_EQ("SendMessage(0x4242,273,40044,0)", host.calls.back());
}

// A flood of listings in one request: commands stop running once the reply
// has reached 1 MiB; the reply is what was built up to there, announced with
// its true length and made of whole lines, and its last line says which
// command was the first not run. The rename at the end never runs.
TEST_F(WwwServerTest, CommandFloodStopsAtTheReplyBound) {
  host.recording = false;
  for (int i = 4; i <= 200; i++) {
    FakeTrack t;
    t.name = std::string(200, 'n');
    host.tracks.push_back(t);
  }
  std::string target = "/_/NTRACK";
  for (int i = 0; i < 400; i++)
    target += ";TRACK";
  target += ";SET/TRACK/1/P_NAME/X";
  Client &wire = client(get(target));
  server.attachConnection(wire.con, 8808);
  const size_t bound = 1 << 20;
  std::string reply;
  size_t head_end = std::string::npos, length = 0;
  for (int pass = 0; pass < 2000 && !wire.deleted; pass++) {
    server.run();
    reply = wire.received();
    if (head_end == std::string::npos && (head_end = reply.find("\r\n\r\n")) != std::string::npos) {
      const size_t at = reply.find("Content-length: ");
      ASSERT_NE(std::string::npos, at);
      length = std::stoul(reply.substr(at + 16));
      // One listing of the 201 tracks is about 50 KB: the last command run
      // may pass the bound by that much, never by a second listing.
      ASSERT_GE(length, bound);
      ASSERT_LT(length, bound + 60000);
    }
    if (head_end != std::string::npos && reply.size() >= head_end + 4 + length) break;
  }
  ASSERT_NE(std::string::npos, head_end);
  const std::string body = reply.substr(head_end + 4);
  ASSERT_EQ(length, body.size());
  EXPECT_EQ(0u, body.find("NTRACK\t200\nTRACK\t0\tMASTER\t"));
  // Whole listings: the NTRACK line, 201 lines for each TRACK run, and the
  // line that ends the cut list.
  const size_t lines = (size_t)std::count(body.begin(), body.end(), '\n');
  ASSERT_EQ(2u, lines % 201) << lines;
  const size_t listings = (lines - 2) / 201;
  const size_t last = body.rfind('\n', body.size() - 2) + 1;
  EXPECT_EQ("NOTRUN\tSIZE\t" + std::to_string(listings + 2) + "\n", body.substr(last));
  const size_t before = body.rfind('\n', last - 2) + 1;
  EXPECT_EQ(0u, body.compare(before, 10, "TRACK\t200\t"));
  EXPECT_EQ("Track 1", host.tracks[1].name);
}

// Identical read-only lists within one pass are answered from the first
// one's reply: the host is asked once. A list that writes in between, and
// the next pass, make the host be asked again, so that every reply is what
// the host holds at its turn; a list that reads the clock is never shared.
TEST_F(WwwServerTest, ReadOnlyListsShareTheirReplyWithinAPass) {
  const std::string list = "/_/NTRACK;GET/TRACK/1/P_NAME", clock = "/_/CLOCK;NTRACK";
  const std::string before = command_reply("NTRACK\t3\nGET/TRACK/1/P_NAMETrack 1\n");
  const std::string after = command_reply("NTRACK\t3\nGET/TRACK/1/P_NAMEX\n");
  // One evaluation's host calls of each list, for comparison.
  EXPECT_EQ(before, exchange(get(list)));
  const size_t once = host.take_calls().size();
  exchange(get(clock));
  const size_t once_clock = host.take_calls().size();
  ASSERT_GT(once, 0u);
  ASSERT_GT(once_clock, 0u);

  struct Case {
    const char *what;
    std::vector<std::string> targets;
    std::vector<std::string> replies; // empty: not compared (they hold the clock)
    size_t calls;                     // the host calls of the pass
  };
  const Case cases[] = {
      {"three alike", {list, list, list}, {before, before, before}, once},
      {"a write between",
       {list, "/_/SET/TRACK/1/P_NAME/X", list},
       {before, command_reply(""), after},
       0}, // counted below
      {"clock lists alike", {clock, clock}, {}, 2 * once_clock},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host.tracks[1].name = "Track 1";
    std::string request, expect;
    for (const std::string &t : c.targets)
      request += get(t);
    for (const std::string &r : c.replies)
      expect += r;
    Client &wire = client(request);
    server.attachConnection(wire.con, 8808);
    host.take_calls();
    server.run(); // every request answered in this one pass
    const size_t calls = host.take_calls().size();
    if (!c.replies.empty()) {
      EXPECT_EQ(expect, wire.received());
    }
    if (c.calls) {
      EXPECT_EQ(c.calls, calls);
    } else {
      EXPECT_GT(calls, 2 * once); // both lists asked the host, and the write
    }
  }

  // The next pass asks the host afresh: a change made between passes shows.
  Client &first = client(get(list));
  server.attachConnection(first.con, 8808);
  server.run();
  EXPECT_EQ(before, first.received());
  host.tracks[1].name = "X";
  Client &second = client(get(list));
  server.attachConnection(second.con, 8808);
  server.run();
  EXPECT_EQ(after, second.received());
}

// Replies of one list shared within a pass are sent from one kept block.
// Clients that take their bytes slowly (a small send ring, drained a little
// at each pass) still get the reply of their pass whole while later passes,
// and a list that writes, give the cache other replies to keep.
TEST_F(WwwServerTest, SharedRepliesKeepTheirBytesWhileTheCacheMovesOn) {
  std::string list = "/_/NTRACK", lines_before, lines_after, lines_renamed;
  for (int i = 0; i < 20; i++) {
    list += ";GET/TRACK/1/P_NAME";
    lines_before += "GET/TRACK/1/P_NAMETrack 1\n";
    lines_after += "GET/TRACK/1/P_NAMEX\n";
    lines_renamed += "GET/TRACK/1/P_NAMELonger name\n";
  }
  const std::string before = command_reply("NTRACK\t3\n" + lines_before);
  const std::string after = command_reply("NTRACK\t3\n" + lines_after);
  const std::string renamed = command_reply("NTRACK\t3\n" + lines_renamed);
  std::vector<Client *> slow;
  for (int i = 0; i < 3; i++) {
    clients.emplace_back();
    Client &c = clients.back();
    c.con = new ScriptedConnection(256, 8192, &c.deleted, &c.final_wire);
    c.con->incoming = get(list);
    c.con->drain_per_run = 16;
    server.attachConnection(c.con, 8808);
    slow.push_back(&c);
  }
  server.run(); // all three answered, the first from the host, the others shared
  ASSERT_LT(slow[2]->received().size(), before.size() / 2);

  // A shorter reply and a longer one, the block of the first pass still sent.
  host.tracks[1].name = "X";
  Client &next = client(get(list));
  server.attachConnection(next.con, 8808);
  server.run();
  Client &writes = client(get("/_/SET/TRACK/1/P_NAME/Longer name") + get(list) + get(list));
  server.attachConnection(writes.con, 8808);
  server.run();
  for (int pass = 0; pass < 400 && slow[2]->received().size() < before.size(); pass++)
    server.run();
  for (Client *c : slow)
    EXPECT_EQ(before, c->received());
  EXPECT_EQ(after, next.received());
  EXPECT_EQ(command_reply("") + renamed + renamed, writes.received());
}

// A command list that costs more than a pass's budget runs over several
// passes, each command whole, and its reply goes out whole once the last
// has run.
TEST_F(WwwServerTest, CommandListLongerThanAPassRunsOverSeveralPasses) {
  // A run and the handler cost their units, a command 1.
  const size_t first = 10 - WS_PassBudget::SERVE_COST - WS_PassBudget::REQUEST_COST;
  server.setPassBudget(10, 0);
  std::string target = "/_/";
  std::string body;
  for (int i = 0; i < 40; i++) {
    target += "NTRACK;";
    body += "NTRACK\t3\n";
  }
  Client &wire = client(get(target));
  server.attachConnection(wire.con, 8808);
  host.take_calls();
  std::vector<size_t> per_pass;
  for (int pass = 0; pass < 50 && wire.received().size() < command_reply(body).size(); pass++) {
    server.run();
    per_pass.push_back(host.take_calls().size());
    if (wire.received().empty()) {
      EXPECT_LT(std::accumulate(per_pass.begin(), per_pass.end(), (size_t)0), 40u);
    }
  }
  EXPECT_EQ(command_reply(body), wire.received());
  ASSERT_GE(per_pass.size(), 5u);
  EXPECT_EQ(first, per_pass[0]);
  for (size_t p = 1; p + 1 < per_pass.size(); p++)
    EXPECT_EQ(10u - WS_PassBudget::SERVE_COST, per_pass[p]) << "pass " << p;
  EXPECT_EQ(40u, std::accumulate(per_pass.begin(), per_pass.end(), (size_t)0));
}

long long s_stream_ms = 0;
long long stream_clock() {
  return s_stream_ms;
}

// A stream: its reply header without a length, events as they come, a
// comment each second of silence that keeps a reading client past the
// request time-out, and the stalled-reader time-out for one that stops
// reading. A list that would change anything is refused and runs nothing.
TEST_F(WwwServerTest, StreamsOfReadingListsOnly) {
  s_stream_ms = 7000000;
  server.setClock(stream_clock);
  server.streams.set_clock(stream_clock);
  host.recording = false;
  const std::string head = "HTTP/1.1 200 OK\r\n" + kServer +
                           "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
  Client *reader = nullptr;
  EXPECT_EQ(head + "retry: 1000\nid: 7000000\ndata: NTRACK\t3\n\n",
            exchange(get("/_/WATCH/50;NTRACK"), &reader));
  ASSERT_FALSE(reader->deleted);

  // 40 s of passes, a tick apart: past the 30 s time-out, the reader stays.
  host.num_tracks = 2;
  Client &stalled = client(get("/_/WATCH/50;NTRACK"));
  stalled.con->wire_limit = head.size() + 60;
  server.attachConnection(stalled.con, 8808);
  for (int pass = 0; pass < 2000; pass++) {
    s_stream_ms += 20;
    server.run();
  }
  EXPECT_FALSE(reader->deleted);
  const std::string got = reader->received();
  // The change goes out at the first tick once the interval has passed.
  EXPECT_NE(std::string::npos, got.find("id: 7000060\ndata: NTRACK\t2\n\n")) << got.substr(0, 300);
  size_t comments = 0;
  for (size_t at = got.find(":\n\n"); at != std::string::npos; at = got.find(":\n\n", at + 1))
    comments++;
  EXPECT_GE(comments, 38u);
  EXPECT_LE(comments, 40u);
  // Events and comments only stop reaching a client that stopped reading,
  // and its slot is freed by the stalled-reader time-out.
  EXPECT_EQ(1, stalled.deleted);

  host.recording = true;
  host.take_calls();
  EXPECT_EQ(forbidden(), exchange(get("/_/WATCH/50;NTRACK;SET/UNDO/x")));
  EXPECT_EQ(forbidden(), exchange(get("/_/WATCH/50;40044")));
  for (const std::string &call : host.take_calls())
    EXPECT_EQ(std::string::npos, call.find("Undo")) << call;
  server.setClock(nullptr);
}

// A server that goes with streams open ends them first: their bodies use
// the server's own stream hub, which goes before the base class's part.
TEST_F(WwwServerTest, ServerWithOpenStreamsGoesCleanly) {
  wwwServer *s = new wwwServer;
  s->setPassBudget(2048, 0);
  Client &c = client(get("/_/WATCH/50;TRACK"));
  s->attachConnection(c.con, 8808);
  for (int pass = 0; pass < 5; pass++)
    s->run();
  EXPECT_NE(std::string::npos, c.received().find("data: TRACK\t1\t"));
  delete s;
  EXPECT_EQ(1, c.deleted);
}

// Streams keep to half of the slots and to four per address: a fifth from
// one address ends its oldest, and one past the half is refused.
TEST_F(WwwServerTest, StreamsKeepToTheirShareOfSlots) {
  server.setMaxConnections(12);
  const unsigned long kPhone = 0x0200000aUL, kTablet = 0x0300000aUL;
  const std::string watch = get("/_/WATCH/100;NTRACK");
  std::vector<Client *> phone;
  for (int i = 0; i < 5; i++) {
    Client *c = nullptr;
    exchange(watch, &c, kPhone);
    phone.push_back(c);
  }
  EXPECT_EQ(1, phone[0]->deleted);
  for (int i = 1; i < 5; i++)
    EXPECT_EQ(0, phone[i]->deleted) << i;
  Client *tablet = nullptr;
  EXPECT_EQ(0u, exchange(watch, &tablet, kTablet).find("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(0, tablet->deleted);
  Client *second = nullptr;
  EXPECT_EQ(0u, exchange(watch, &second, kTablet).find("HTTP/1.1 200 OK\r\n"));
  // Six streams hold half of the twelve slots: a seventh is refused, while
  // ordinary requests go on.
  const std::string unavailable =
      "HTTP/1.1 503 Service Unavailable\r\n" + kServer + length_line(0) + kKeepAlive + "\r\n";
  EXPECT_EQ(unavailable, exchange(watch, nullptr, kTablet));
  EXPECT_EQ(command_reply("NTRACK\t3\n"), exchange(get("/_/NTRACK"), nullptr, kTablet));
  for (int i = 1; i < 5; i++)
    EXPECT_EQ(0, phone[i]->deleted) << i;
  EXPECT_EQ(0, tablet->deleted + second->deleted);
}

// Streams whose connections have sockets (one end of a socket pair each, the
// bytes scripted): while their text stays the same their connections are not
// run at all, one evaluation per interval serves all of them, a change
// wakes each within its interval without a receive, the keep-alive comment
// comes a second after the last output, and a client that closes ends its
// stream in the next pass.
TEST_F(WwwServerTest, UnchangedStreamsSleepUntilChangedOrKeepAlive) {
  s_stream_ms = 9000000;
  server.setClock(stream_clock);
  server.streams.set_clock(stream_clock);
  host.recording = false;
  const int kCount = 12;
  std::vector<int> peers;
  std::vector<Client *> streams;
  for (int i = 0; i < kCount; i++) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    peers.push_back(fds[1]);
    Client &c = client(get("/_/WATCH/50;NTRACK"), 0x0a000000UL + (unsigned long)i);
    c.con->socket = fds[0];
    server.attachConnection(c.con, 8808);
    streams.push_back(&c);
  }
  server.run();
  for (Client *c : streams)
    ASSERT_NE(std::string::npos, c->received().find("data: NTRACK\t3\n\n"));
  const int evaluations = server.streams.evaluations();
  EXPECT_EQ(1, evaluations);
  auto count = [&](int ScriptedConnection::*field) {
    int n = 0;
    for (Client *c : streams)
      n += c->con->*field;
    return n;
  };
  // A turn of a connection whose reply is under way asks whether its socket
  // refused bytes: counted, that tells the turns.
  const int turns = count(&ScriptedConnection::send_checks);
  const int receives = count(&ScriptedConnection::receives);
  auto passes = [&](int n) {
    for (int i = 0; i < n; i++) {
      s_stream_ms += 20;
      server.run();
    }
  };

  passes(30); // 600 ms: evaluated every third pass, nothing changed
  EXPECT_EQ(evaluations + 10, server.streams.evaluations());
  EXPECT_EQ(turns, count(&ScriptedConnection::send_checks));
  EXPECT_EQ(receives, count(&ScriptedConnection::receives));

  host.num_tracks = 2;
  passes(3); // the next evaluation, at 660 ms
  const std::string changed = "id: 9000660\ndata: NTRACK\t2\n\n";
  for (Client *c : streams) {
    const std::string got = c->received();
    ASSERT_GE(got.size(), changed.size());
    EXPECT_EQ(changed, got.substr(got.size() - changed.size()));
  }
  EXPECT_EQ(evaluations + 11, server.streams.evaluations());
  EXPECT_EQ(receives, count(&ScriptedConnection::receives));
  const int woken_turns = count(&ScriptedConnection::send_checks);
  EXPECT_EQ(turns + kCount, woken_turns);

  passes(49); // 1640 ms: the comment is due at 1660
  EXPECT_EQ(woken_turns, count(&ScriptedConnection::send_checks));
  passes(1);
  for (Client *c : streams) {
    const std::string got = c->received();
    EXPECT_EQ(changed + ":\n\n", got.substr(got.size() - changed.size() - 3));
  }
  EXPECT_EQ(woken_turns + kCount, count(&ScriptedConnection::send_checks));
  EXPECT_EQ(receives, count(&ScriptedConnection::receives));

  // A client that closes: its socket reports it, and its connection reads.
  streams[0]->con->peer_closes = true;
  close(peers[0]);
  peers[0] = -1;
  passes(1);
  EXPECT_EQ(1, streams[0]->deleted);
  for (int i = 1; i < kCount; i++)
    EXPECT_EQ(0, streams[i]->deleted) << i;

  server.close_connections();
  for (int fd : peers)
    if (fd >= 0) close(fd);
  server.setClock(nullptr);
}

TEST_F(WwwServerTest, CommandsArePassedWithoutTheirSeparators) {
  exchange(get("/_/;TRANSPORT;;NTRACK;"));
  EXPECT_EQ((std::vector<std::string>{"GetPlayState()", "GetCursorPosition()", "GetSetRepeat(-1)",
                                      "GetNumTracks()"}),
            host.calls);
  EXPECT_EQ((std::vector<std::string>{"lstrcpyn(10)", "lstrcpyn(7)"}), host.copies);
}

// An empty command reply keeps its generator for the next command request;
// one with text hands it over with the reply.
TEST_F(WwwServerTest, CommandGeneratorIsKeptWhileEmpty) {
  EXPECT_EQ(nullptr, server.command_generator);
  exchange(get("/_/"));
  TOV_StringPageGenerator *kept = server.command_generator;
  ASSERT_NE(nullptr, kept);
  exchange(get("/_/TRACKS"));
  EXPECT_EQ(kept, server.command_generator);
  exchange(get("/_/NTRACK"));
  EXPECT_EQ(nullptr, server.command_generator);
  exchange(get("/_/;"));
  EXPECT_NE(nullptr, server.command_generator);
  // The server's destructor frees the kept one (the leak checker watches).
}

// An action that opens a modal dialog runs a message loop inside
// SendMessage, and the timer keeps firing there while the browser keeps
// polling. The nested ticks must leave the request in progress alone: here
// they would hand its half-filled command generator to another request.
TEST_F(WwwServerTest, TimerFiredInsideACommandChangesNothing) {
  Client &poll = client(get("/_/NTRACK"));
  host.on_send_message = [&] {
    server.attachConnection(poll.con, 8808);
    for (int i = 0; i < 5; i++)
      server.run();
  };
  EXPECT_EQ(command_reply("NTRACK\t3\nNTRACK\t3\n"), exchange(get("/_/NTRACK;40044;NTRACK")));
  host.on_send_message = nullptr;
  for (int i = 0; i < 5; i++)
    server.run();
  EXPECT_EQ(command_reply("NTRACK\t3\n"), poll.received()); // served once the dialog is closed
}

// A host function that throws inside a command: that request is answered
// 500, its half-built reply is dropped, and the next request on the
// connection is served as ever.
TEST_F(WwwServerTest, ThrowingHostFunctionIsAnswered500) {
  host.on_send_message = [] { throw std::runtime_error("host failure"); };
  const std::string failed =
      "HTTP/1.1 500 Internal Server Error\r\n" + kServer + length_line(0) + kKeepAlive + "\r\n";
  std::string out;
  EXPECT_NO_THROW(out = exchange(get("/_/NTRACK;40000;NTRACK") + get("/_/TRANSPORT")));
  EXPECT_EQ(failed + command_reply("TRANSPORT\t0\t3.250000\t0\n"), out);
  host.on_send_message = nullptr;
}

TEST_F(WwwServerTest, Credentials) {
  snprintf(g_config_userpass, sizeof(g_config_userpass), "%s", "me:pw");
  const std::string ok = b64("me:pw");
  const struct {
    std::string header; // empty: no Authorization header
    bool accepted;
  } cases[] = {
      {"", false},
      {"Authorization: Basic " + ok, true},
      {"Authorization: basic " + ok, true},
      {"Authorization: BASIC " + ok, true},
      {"Authorization: Basic \t \t" + ok, true},
      {"Authorization: Basic" + ok, true},
      {"authorization:    Basic " + ok, true},
      {"Authorization: Basic bWU6cHc", true}, // without its pad
      {"Authorization: Basic " + ok + " trailing", true},
      {"Authorization: Basic " + b64("me:px"), false},
      {"Authorization: Basic " + b64("me:pw2"), false},
      {"Authorization: Basic " + b64("me:p"), false},
      // A decoded zero byte ends the text, as anywhere else.
      {"Authorization: Basic " + b64(std::string("me:pw\0x", 7)), true},
      {"Authorization: Basic ", false},
      {"Authorization: Basic", false},
      {"Authorization: Digest " + ok, false},
      {"Authorization: Basi " + ok, false},
      {"Authorization:", false},
      {"X-Authorization: Basic " + ok, false},
  };
  // Each case comes from an address of its own: the pace of guesses from
  // one address is a test of its own.
  unsigned long address = 0x0100000aUL;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.header);
    const std::string headers = c.header.empty() ? "" : c.header + "\r\n";
    const std::string reply = exchange(get("/_/NTRACK", headers), nullptr, address += 0x01000000UL);
    EXPECT_EQ(c.accepted ? command_reply("NTRACK\t3\n") : unauthorized(), reply);
  }
  // Nothing of a refused request is looked at: no command ran, and a
  // request without a target is refused the same way.
  host.take_calls();
  exchange(get("/_/40044"));
  EXPECT_EQ(std::vector<std::string>{}, host.calls);
  EXPECT_EQ(unauthorized(), exchange("GET?x=1 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(unauthorized(), exchange(get("/missing")));
}

long long s_guess_clock = 0;
long long guess_clock() {
  return s_guess_clock;
}

// Wrong guesses from one address, past the first ten, wait for their answer
// over passes (nothing sleeps): their connection stays open and silent until
// the address's turn comes. Right credentials from that address, wrong ones
// from another and a request without credentials are answered at once.
TEST_F(WwwServerTest, WrongGuessesAreSlowPerAddress) {
  snprintf(g_config_userpass, sizeof(g_config_userpass), "%s", "me:pw");
  s_guess_clock = 5000000;
  server.guesses.set_clock(guess_clock);
  const unsigned long kGuesser = 0x0100007fUL, kOther = 0x0200000aUL;
  const std::string wrong = get("/_/NTRACK", "Authorization: Basic " + b64("me:px") + "\r\n");
  const std::string right = get("/_/NTRACK", "Authorization: Basic " + b64("me:pw") + "\r\n");
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(unauthorized(), exchange(wrong, nullptr, kGuesser)) << i;

  Client &held = client(wrong, kGuesser);
  server.attachConnection(held.con, 8808);
  for (int pass = 0; pass < 20; pass++)
    server.run();
  EXPECT_EQ("", held.received());
  EXPECT_FALSE(held.deleted);

  EXPECT_EQ(command_reply("NTRACK\t3\n"), exchange(right, nullptr, kGuesser));
  EXPECT_EQ(unauthorized(), exchange(get("/_/NTRACK"), nullptr, kGuesser));
  EXPECT_EQ(unauthorized(), exchange(wrong, nullptr, kOther));
  EXPECT_EQ("", held.received());

  s_guess_clock += GuessLimiter::kSpacingMs;
  server.run();
  EXPECT_EQ(unauthorized(), held.received());
  server.guesses.set_clock(nullptr);
}

TEST_F(WwwServerTest, NoCredentialsConfiguredNeverChallenges) {
  for (const char *h : {"", "Authorization: Basic !!!\r\n", "Authorization: Digest x\r\n"})
    EXPECT_EQ(command_reply("NTRACK\t3\n"), exchange(get("/_/NTRACK", h))) << h;
}

// A configured value matches at every length the setting holds (up to 1023
// characters); given credentials longer than it never do.
TEST_F(WwwServerTest, CredentialsAtTheirBound) {
  const struct {
    size_t length, given_extra;
    bool accepted;
  } cases[] = {{511, 0, true},  {512, 0, true},   {1000, 0, true},
               {1023, 0, true}, {1023, 1, false}, {1000, 5, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    const std::string userpass = "u:" + std::string(c.length - 2, 'p');
    snprintf(g_config_userpass, sizeof(g_config_userpass), "%s", userpass.c_str());
    ASSERT_EQ(c.length, strlen(g_config_userpass));
    const std::string given = userpass + std::string(c.given_extra, 'p');
    const std::string reply =
        exchange(get("/_/NTRACK", "Authorization: Basic " + b64(given) + "\r\n"));
    EXPECT_EQ(c.accepted ? command_reply("NTRACK\t3\n") : unauthorized(), reply);
  }
}

TEST_F(WwwServerTest, CredentialsCompareWholeValues) {
  const struct {
    const char *header, *userpass;
    bool match;
  } cases[] = {
      {"Basic YTpi", "a:b", true},      {"Basic YTpi", "a:bc", false},
      {"Basic YTpiYw==", "a:b", false}, {"Basic YTpi", "", false},
      {nullptr, "a:b", false},          {"basicYTpi", "a:b", true},
      {"Basic\t YTpi", "a:b", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(null)");
    EXPECT_EQ(c.match, wendal_credentials_match(c.header, c.userpass));
  }
}

// Where a request comes from, against the handler with its settings: the
// Host check on every request, the cross-site check on commands only, both
// behind the credentials check. A refused request runs no command and builds
// no file path (lstrcpyn is not called).
TEST_F(WwwServerTest, RequestsFromOtherSites) {
  snprintf(g_config_hostnames, sizeof(g_config_hostnames), "%s", "studio.lan");
  g_config_cache_expire = 0;
  char own[256];
  TOV::local_host_name(own, sizeof(own));
  enum Auth { kOpen, kGiven, kMissing }; // no password; one and its credentials; one, none given
  enum Reply { kServed, kRefused, kChallenged };
  struct Case {
    std::string target, headers;
    Auth auth;
    int allowcrosssite;
    Reply reply;
  };
  const std::string cmd = "/_/NTRACK", file = "/readme", h = "Host: 127.0.0.1:8808\r\n";
  const std::string ua = "User-Agent: Mozilla/5.0 (Linux; Android 15) Chrome/156.0 Mobile\r\n";
  std::vector<Case> cases = {
      {cmd, "", kOpen, 0, kServed},
      {cmd, h, kOpen, 0, kServed},
      {cmd, "Host: localhost\r\n", kOpen, 0, kServed},
      {cmd, "Host: [::1]:8808\r\n", kOpen, 0, kServed},
      {cmd, "Host: studio.local:8808\r\n", kOpen, 0, kServed},
      {cmd, "Host: Studio.Lan:8808\r\n", kOpen, 0, kServed},
      {cmd, "Host: attacker.test:8808\r\n", kOpen, 0, kRefused},
      {file, "Host: attacker.test:8808\r\n", kOpen, 0, kRefused},
      {file, "Host: 127.0.0.1.attacker.test\r\n", kOpen, 0, kRefused},
      {cmd, "Host: localhost:abc\r\n", kOpen, 0, kRefused},
      {cmd, h + "Sec-Fetch-Site: same-origin\r\n", kOpen, 0, kServed},
      {cmd, h + "Sec-Fetch-Site: none\r\n", kOpen, 0, kServed},
      {cmd, h + "Sec-Fetch-Site: cross-site\r\n", kOpen, 0, kRefused},
      {cmd, h + "Sec-Fetch-Site: same-site\r\n", kOpen, 0, kRefused},
      {cmd, h + "Origin: http://127.0.0.1:8808\r\n", kOpen, 0, kServed},
      {cmd, h + "Origin: http://127.0.0.1:3000\r\n", kOpen, 0, kRefused},
      {cmd, h + "Origin: null\r\n", kOpen, 0, kRefused},
      {cmd, h + "Referer: http://127.0.0.1:8808/\r\n", kOpen, 0, kServed},
      {cmd, h + "Referer: http://attacker.test:8808/evil.html\r\n", kOpen, 0, kRefused},
      {cmd, "Host: studio.lan:8808\r\nReferer: http://studio.lan:8808/\r\n", kOpen, 0, kServed},
      {cmd, "Referer: http://127.0.0.1:8808/\r\n", kOpen, 0, kRefused},
      // A browser's command must show its page's origin: a page that hides
      // its Referer (and gets no Sec-Fetch-Site over plain HTTP) shows none.
      {cmd, h + ua, kOpen, 0, kRefused},
      {cmd, ua, kOpen, 0, kRefused},
      {cmd, h + ua + "X-Wendal-Remote: 1\r\n", kOpen, 0, kServed},
      {cmd, h + ua + "X-Wendal-Remote: 0\r\n", kOpen, 0, kRefused},
      {cmd, h + ua + "Referer: http://127.0.0.1:8808/\r\n", kOpen, 0, kServed},
      {cmd, h + ua + "Origin: http://127.0.0.1:8808\r\n", kOpen, 0, kServed},
      {cmd, h + ua + "Sec-Fetch-Site: same-origin\r\n", kOpen, 0, kServed},
      {cmd, h + ua + "Sec-Fetch-Site: none\r\n", kOpen, 0, kServed},
      {cmd, h + ua + "Sec-Fetch-Site: cross-site\r\nX-Wendal-Remote: 1\r\n", kOpen, 0, kRefused},
      {cmd, h + ua + "Referer: http://attacker.test/\r\nX-Wendal-Remote: 1\r\n", kOpen, 0,
       kRefused},
      {cmd, h + ua, kGiven, 0, kRefused},
      {cmd, h + ua, kMissing, 0, kChallenged},
      {cmd, h + ua, kOpen, 1, kServed},
      {cmd, h + "User-Agent: curl/8.14.1\r\n", kOpen, 0, kServed},
      {file, h + ua, kOpen, 0, kServed},
      // Static files stay servable to any page.
      {file, h + "Sec-Fetch-Site: cross-site\r\n", kOpen, 0, kServed},
      {file, h + "Referer: http://attacker.test/\r\n", kOpen, 0, kServed},
      // The way out turns the cross-site check off, not the Host check.
      {cmd, h + "Sec-Fetch-Site: cross-site\r\n", kOpen, 1, kServed},
      {cmd, h + "Referer: http://attacker.test/\r\n", kOpen, 1, kServed},
      {cmd, "Host: attacker.test:8808\r\n", kOpen, 1, kRefused},
      // With a password: without credentials the challenge comes first.
      {cmd, h + "Sec-Fetch-Site: cross-site\r\n", kGiven, 0, kRefused},
      {cmd, h + "Sec-Fetch-Site: cross-site\r\n", kMissing, 0, kChallenged},
      {cmd, "Host: attacker.test:8808\r\n", kGiven, 0, kRefused},
      {cmd, "Host: attacker.test:8808\r\n", kMissing, 0, kChallenged},
      {file, "Host: attacker.test\r\n", kMissing, 0, kChallenged},
      {cmd, h + "Sec-Fetch-Site: same-origin\r\n", kGiven, 0, kServed},
      {file, h + "Sec-Fetch-Site: cross-site\r\n", kGiven, 0, kServed},
  };
  if (own[0]) cases.push_back({cmd, "Host: " + std::string(own) + ":8808\r\n", kOpen, 0, kServed});
  const std::string served_file = "HTTP/1.1 200 OK\r\n" + kServer +
                                  "Content-Type: application/octet-stream\r\n" + kNoCache +
                                  length_line(7) + kKeepAlive + "\r\nread me";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers + " auth " + std::to_string(c.auth) + " allow " +
                 std::to_string(c.allowcrosssite));
    snprintf(g_config_userpass, sizeof(g_config_userpass), "%s", c.auth == kOpen ? "" : "me:pw");
    g_config_allowcrosssite = c.allowcrosssite;
    const std::string auth =
        c.auth == kGiven ? "Authorization: Basic " + b64("me:pw") + "\r\n" : std::string();
    host.take_calls();
    host.copies.clear();
    const std::string reply = exchange(get(c.target, c.headers + auth));
    const std::string served = c.target == cmd ? command_reply("NTRACK\t3\n") : served_file;
    EXPECT_EQ(c.reply == kServed    ? served
              : c.reply == kRefused ? forbidden()
                                    : unauthorized(),
              reply);
    if (c.reply != kServed) {
      EXPECT_EQ(std::vector<std::string>{}, host.calls);
      EXPECT_EQ(std::vector<std::string>{}, host.copies);
    }
  }
  g_config_allowcrosssite = 0;
  g_config_hostnames[0] = 0;
}

// A refusal keeps the connection, and the next request on it is answered as
// ever; the command generator kept for empty replies is left alone.
TEST_F(WwwServerTest, RefusalLeavesTheConnectionAndGeneratorAlone) {
  exchange(get("/_/"));
  TOV_StringPageGenerator *kept = server.command_generator;
  ASSERT_NE(nullptr, kept);
  EXPECT_EQ(forbidden(), exchange(get("/_/NTRACK", "Sec-Fetch-Site: cross-site\r\n")));
  EXPECT_EQ(kept, server.command_generator);
  EXPECT_EQ(forbidden() + command_reply("NTRACK\t3\n"),
            exchange(get("/_/NTRACK", "Host: attacker.test\r\n") + get("/_/NTRACK")));
  EXPECT_EQ(nullptr, server.command_generator); // handed over with the served reply
}

TEST_F(WwwServerTest, HttpVersionDecidesKeepAlive) {
  Client *c = nullptr;
  EXPECT_EQ(not_found(""), exchange(get("/missing", "", "HTTP/1.0"), &c));
  EXPECT_TRUE(c->deleted);
  EXPECT_EQ(not_found(), exchange(get("/missing"), &c));
  EXPECT_FALSE(c->deleted);
}

TEST_F(WwwServerTest, PipelinedRequestsOnOneConnection) {
  EXPECT_EQ(command_reply("NTRACK\t3\n") + not_found() + command_reply(""),
            exchange(get("/_/NTRACK") + get("/nothing") + get("/_/")));
}

// A host that lends no bounded copy gets the binding's stand-in, which writes
// nothing: the file path must still be a text (empty), never stack bytes.
// The stand-in notes the first byte of each buffer it is handed.
std::vector<int> first_bytes_seen;
LPSTR copy_nothing(LPSTR dst, LPCSTR, int) {
  first_bytes_seen.push_back((unsigned char)dst[0]);
  return nullptr;
}

// Deep enough to reach below the server pass's own 16 KiB body buffer.
__attribute__((noinline)) void leave_bytes_on_the_stack() {
  volatile char junk[131072];
  for (size_t i = 0; i < sizeof(junk); i++)
    junk[i] = 'x';
}

TEST_F(WwwServerTest, WithoutTheBoundedCopyFilesAreNotFound) {
  const auto real_copy = lstrcpyn;
  lstrcpyn = copy_nothing;
  first_bytes_seen.clear();
  leave_bytes_on_the_stack();
  const std::string reply = exchange(get("/index.html"));
  lstrcpyn = real_copy;
  EXPECT_EQ(not_found(), reply);
  ASSERT_EQ(2u, first_bytes_seen.size());
  EXPECT_EQ(0, first_bytes_seen[0]); // the path buffer was a text before the copy
}

} // namespace
