// The plug-in bound through the Cocoa application delegate (GNUstep): each
// case starts wendal-cocoa-host with the real plug-in, a lookup mode, a
// settings file on a free port and a web root of its own, reads what the
// host and the plug-in print, and talks HTTP to the plug-in over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/cocoa/host_side.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/http_client.h"
#include "tests/loopback_client.h"

namespace {

const int kWaitMs = 15000; // generous: GNUstep starts slowly on a busy machine

using cocoahost::kPlatformFunctions;

// The host's slot line: every variable "host" but the one named dummy, or
// every one "dummy" for "*".
std::string slots(const std::string &dummy) {
  std::string s = "slots:";
  for (const char *n : kPlatformFunctions)
    s += std::string(" ") + n + (dummy == "*" || dummy == n ? "=dummy" : "=host");
  return s + "\n";
}

class CocoaHost {
public:
  explicit CocoaHost(const std::string &mode) {
    char t[] = "/tmp/wendal-cocoa-XXXXXX";
    dir_ = mkdtemp(t) ? t : "";
    std::string root = dir_ + "/root";
    mkdir(root.c_str(), 0755);
    std::ofstream(root + "/hello.txt") << "hello from the web root";
    port_ = free_port();
    std::string ini = dir_ + "/wendal.ini";
    std::ofstream(ini) << "[wendal_www]\nport=" << port_ << "\nwwwroot=" << root << "\n";
    started_ = proc_.start({WENDAL_COCOA_HOST_PATH, "--plugin", WENDAL_PLUGIN_PATH, "--ini", ini,
                            "--lookup", mode},
                           {"LSAN_OPTIONS=suppressions=" WENDAL_LSAN_SUPPRESSIONS}) &&
               proc_.wait_for_output("ready\n", kWaitMs);
  }
  ~CocoaHost() {
    if (proc_.running() && proc_.signal(SIGTERM)) proc_.wait_exit(kWaitMs, nullptr);
    if (!dir_.empty()) system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  ChildProcess &proc() { return proc_; }

  // One request on a fresh connection; the raw reply, or "" on time-out.
  std::string get(const std::string &target) {
    HttpConn c;
    std::string raw;
    if (!c.connect(port_, kWaitMs) || !c.send(get_request(target)) || !c.read_reply(raw, kWaitMs))
      return "";
    return raw;
  }
  std::string body(const std::string &target) { return reply_body(get(target)); }

  // Ends the host as a user would; true when it unloaded the plug-in and
  // exited 0.
  bool stop() {
    int status = -1;
    return proc_.signal(SIGTERM) && proc_.wait_exit(kWaitMs, &status) && exit_code(status) == 0 &&
           proc_.out().size() >= 10 &&
           proc_.out().compare(proc_.out().size() - 9, 9, "unloaded\n") == 0;
  }

private:
  std::string dir_;
  int port_ = 0;
  bool started_ = false;
  ChildProcess proc_;
};

// The host's report after the entry; ports[0] is the listening port.
std::string entry_line(int loaded, int timers, int port) {
  return "entry " + std::to_string(loaded) + " timers " + std::to_string(timers) + " listening " +
         std::to_string(port) + "\nready\n";
}

std::string status_line(const std::string &raw) {
  return raw.substr(0, raw.find("\r\n"));
}

TEST(CocoaBinding, LookupAnsweringEveryNameBindsEverySlotSilentlyAndServes) {
  CocoaHost h("all");
  ASSERT_TRUE(h.started()) << h.proc().out() << h.proc().err();
  // Nothing from the binding: only the host's own lines.
  EXPECT_EQ(slots("") + entry_line(1, 1, h.port()), h.proc().out());

  std::string file = h.get("/hello.txt");
  EXPECT_EQ("HTTP/1.1 200 OK", status_line(file));
  EXPECT_EQ("hello from the web root", reply_body(file));
  // 1001 (play) reaches the host's main window through SendMessage.
  EXPECT_EQ(0u, h.body("/_/1001;TRANSPORT").find("TRANSPORT\t1\t"));
  EXPECT_EQ("NTRACK\t8\n", h.body("/_/NTRACK"));
  EXPECT_TRUE(h.stop()) << h.proc().out() << h.proc().err();
}

// Every way of lending no usable lookup: each name reported once, in table
// order, every variable the stand-in; the plug-in loads, with the settings
// it could not read (port 0: a port of the system's choosing), arms no
// timer and so never answers.
class CocoaUnusableLookup : public testing::TestWithParam<const char *> {};

TEST_P(CocoaUnusableLookup, BindsTheStandInEverywhereAndServesNothing) {
  CocoaHost h(GetParam());
  ASSERT_TRUE(h.started()) << h.proc().out() << h.proc().err();
  std::string messages;
  for (const char *n : kPlatformFunctions)
    messages += std::string("MIRKO API not found: ") + n + "\n";
  std::string head = messages + slots("*") + "entry 1 timers 0 listening ";
  const std::string &out = h.proc().out();
  ASSERT_EQ(head, out.substr(0, head.size()));
  int port = atoi(out.c_str() + head.size());
  ASSERT_GT(port, 0) << out;
  EXPECT_NE(h.port(), port);
  EXPECT_EQ(head + std::to_string(port) + "\nready\n", out);

  HttpConn configured;
  EXPECT_FALSE(configured.connect(h.port(), 1000)); // the settings file was never read
  // The listener exists but is never polled: the request gets no answer.
  HttpConn c;
  ASSERT_TRUE(c.connect(port, kWaitMs));
  ASSERT_TRUE(c.send(get_request("/hello.txt")));
  EXPECT_FALSE(c.wait_data(1500));
  EXPECT_TRUE(h.stop()) << h.proc().out() << h.proc().err();
}

INSTANTIATE_TEST_SUITE_P(Modes, CocoaUnusableLookup,
                         testing::Values("255", "257", "no-selector", "no-delegate",
                                         "no-application"),
                         [](const testing::TestParamInfo<const char *> &p) {
                           std::string n = p.param;
                           if (n == "255" || n == "257") return "NullNameAnswers" + n;
                           if (n == "no-selector") return std::string("DelegateWithoutSelector");
                           if (n == "no-delegate") return std::string("NoDelegate");
                           return std::string("NoApplicationObject");
                         });

TEST(CocoaBinding, HostLackingSendMessageGetsOneMessageAndAllElseWorks) {
  CocoaHost h("no-sendmessage");
  ASSERT_TRUE(h.started()) << h.proc().out() << h.proc().err();
  EXPECT_EQ("MIRKO API not found: SendMessage\n" + slots("SendMessage") +
                entry_line(1, 1, h.port()),
            h.proc().out());

  EXPECT_EQ("hello from the web root", h.body("/hello.txt"));
  // Numeric commands other than 1013 go through SendMessage: they do nothing.
  EXPECT_EQ("TRANSPORT\t0\t0.000000\t0\n", h.body("/_/1001;1030;TRANSPORT"));
  // 1013 is the host's record function, bound from the host's own table.
  EXPECT_EQ(0u, h.body("/_/1013;TRANSPORT").find("TRANSPORT\t5\t"));
  EXPECT_EQ("GET/TRACK/2/B_MUTE1\n", h.body("/_/SET/TRACK/2/MUTE/1;GET/TRACK/2/B_MUTE"));
  EXPECT_TRUE(h.stop()) << h.proc().out() << h.proc().err();
}

} // namespace
