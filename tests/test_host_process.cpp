// wendal-host as a program, with the test plug-in: options, refusals, what
// the plug-in is lent, the timer pump and the unload on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/qrterm.h"
#include "tests/fixtures/child_process.h"

namespace {

const int kWaitMs = 10000; // generous: sanitizer builds on a busy machine

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/wendal-host-test-XXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    if (!path.empty()) system(("rm -rf '" + path + "'").c_str());
  }
  std::string write(const std::string &name, const std::string &text) const {
    std::string p = path + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
};

std::string real(const char *p) {
  char buf[4096];
  return realpath(p, buf) ? buf : p;
}

} // namespace

TEST(HostProcess, ActionsListsIdTabNameAndExits) {
  ChildProcess p;
  ASSERT_TRUE(p.start({WENDAL_HOST_PATH, "--actions"}));
  int st = 0;
  ASSERT_TRUE(p.wait_exit(kWaitMs, &st));
  EXPECT_EQ(0, exit_code(st));
  for (const char *line :
       {"1001\tPlay\n", "1002\tPause\n", "1003\tStop\n", "1013\tRecord\n", "1020\tGo to start\n",
        "1021\tGo to end\n", "1030\tToggle repeat\n", "1040\tUndo\n", "1041\tRedo\n"})
    EXPECT_NE(std::string::npos, p.out().find(line)) << line;
}

TEST(HostProcess, BadOptionsExit2WithUsage) {
  for (const char *bad : {"--bogus", "--tracks", "--tracks=3", "-q"}) {
    SCOPED_TRACE(bad);
    ChildProcess p;
    ASSERT_TRUE(p.start({WENDAL_HOST_PATH, bad}));
    int st = 0;
    ASSERT_TRUE(p.wait_exit(kWaitMs, &st));
    EXPECT_EQ(2, exit_code(st));
    EXPECT_NE(std::string::npos, p.err().find("usage: wendal-host")) << p.err();
  }
  ChildProcess p;
  ASSERT_TRUE(p.start({WENDAL_HOST_PATH, "--tracks", "x"}));
  int st = 0;
  ASSERT_TRUE(p.wait_exit(kWaitMs, &st));
  EXPECT_EQ(2, exit_code(st));
  EXPECT_NE(std::string::npos, p.err().find("--tracks takes a number")) << p.err();
}

TEST(HostProcess, PluginThatCannotBeOpenedExits1) {
  TempDir d;
  std::string junk = d.write("junk.so", "not a shared library");
  for (std::string plugin : {d.path + "/absent.so", junk}) {
    ChildProcess p;
    ASSERT_TRUE(p.start({WENDAL_HOST_PATH, "--plugin", plugin, "--ini", d.path + "/none.ini"}));
    int st = 0;
    ASSERT_TRUE(p.wait_exit(kWaitMs, &st));
    EXPECT_EQ(1, exit_code(st));
    EXPECT_NE(std::string::npos, p.err().find("cannot open the plug-in")) << p.err();
  }
}

TEST(HostProcess, PluginWhoseEntryRefusesExits1) {
  TempDir d;
  ChildProcess p;
  ASSERT_TRUE(p.start({WENDAL_HOST_PATH, "--plugin", TEST_PLUGIN_PATH, "--ini", d.path + "/x.ini"},
                      {"TEST_PLUGIN_REFUSE=1"}));
  int st = 0;
  ASSERT_TRUE(p.wait_exit(kWaitMs, &st));
  EXPECT_EQ(1, exit_code(st));
  EXPECT_NE(std::string::npos, p.err().find("refused to load")) << p.err();
}

// Everything the plug-in is lent at load, then the timer, then the unload:
// once per signal that ends the host.
TEST(HostProcess, LoadsPumpsAndUnloadsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir d;
    std::string ini = d.write("host.ini", "; test settings\n[other]\nport=1\n"
                                          "[Wendal_WWW]\n  Port = 12345\nuserpass=\"u:p\"\n");
    ChildProcess p;
    ASSERT_TRUE(
        p.start({WENDAL_HOST_PATH, "--plugin", TEST_PLUGIN_PATH, "--ini", ini, "--tracks", "3"}));
    ASSERT_TRUE(p.wait_for_output("ticks 10\n", kWaitMs)) << p.out() << p.err();
    const std::string &o = p.out();
    EXPECT_EQ(std::string::npos, o.find("missing ")) << o;
    EXPECT_EQ(std::string::npos, o.find("MIRKO API not found")) << o;
    EXPECT_EQ(std::string::npos, o.find("lookup answers unknown names")) << o;
    EXPECT_NE(std::string::npos, o.find("module " + real(TEST_PLUGIN_PATH) + "\n")) << o;
    EXPECT_NE(std::string::npos, o.find("port 12345\n")) << o;
    EXPECT_NE(std::string::npos, o.find("userpass u:p\n")) << o;
    EXPECT_NE(std::string::npos, o.find("tracks 3\n")) << o;
    EXPECT_NE(std::string::npos, o.find("play state after 1001: 1\n")) << o;
    EXPECT_NE(std::string::npos, o.find("play state after 1003: 0\n")) << o;
    EXPECT_NE(std::string::npos, o.find("lstrcpyn abc\n")) << o;
    EXPECT_NE(std::string::npos, o.find("load ok timer=1\n")) << o;
    EXPECT_NE(std::string::npos, o.find("http://127.0.0.1:12345/")) << o;
    ASSERT_TRUE(p.signal(sig));
    int st = 0;
    ASSERT_TRUE(p.wait_exit(kWaitMs, &st)) << p.out();
    EXPECT_EQ(0, exit_code(st)) << p.err();
    size_t u = p.out().find("unload ticks=");
    ASSERT_NE(std::string::npos, u) << p.out();
    int ticks = 0, reentered = -1, off_thread = -1, killed = -1;
    double mean = 0;
    ASSERT_EQ(5, sscanf(p.out().c_str() + u,
                        "unload ticks=%d reentered=%d offthread=%d killed=%d mean_interval_ms=%lf",
                        &ticks, &reentered, &off_thread, &killed, &mean));
    EXPECT_GE(ticks, 10);
    EXPECT_EQ(0, reentered);
    EXPECT_EQ(0, off_thread);
    EXPECT_EQ(1, killed);
    printf("timer: %d ticks, mean interval %.2f ms\n", ticks, mean);
  }
}

TEST(HostProcess, MissingSettingsFileMeansDefaults) {
  TempDir d;
  ChildProcess p;
  ASSERT_TRUE(p.start({WENDAL_HOST_PATH, "--plugin", TEST_PLUGIN_PATH, "--ini",
                       d.path + "/absent.ini", "--quiet"}));
  ASSERT_TRUE(p.wait_for_output("Press Ctrl-C", kWaitMs)) << p.out() << p.err();
  EXPECT_NE(std::string::npos, p.out().find("port 8808\n"));
  EXPECT_NE(std::string::npos, p.out().find("userpass \n"));
  EXPECT_NE(std::string::npos, p.out().find("tracks 8\n"));
  EXPECT_NE(std::string::npos, p.out().find(":8808/"));
  ASSERT_TRUE(p.signal(SIGTERM));
  int st = 0;
  ASSERT_TRUE(p.wait_exit(kWaitMs, &st));
  EXPECT_EQ(0, exit_code(st));
}

// Each address comes with its QR code (drawn without colours, the output
// being a pipe) when the build has the encoder; --no-qr lists it alone.
TEST(HostProcess, AddressesComeWithTheirQrCodesUnlessNoQr) {
  TempDir d;
  std::string ini = d.write("host.ini", "[wendal_www]\nport=12346\n");
  const std::string url = "http://127.0.0.1:12346/";
  const std::string listed = "  " + url + " (this machine only)\n";
  for (bool qr : {true, false}) {
    SCOPED_TRACE(qr ? "with codes" : "--no-qr");
    std::vector<std::string> argv = {WENDAL_HOST_PATH, "--plugin", TEST_PLUGIN_PATH,
                                     "--ini",          ini,        "--quiet"};
    if (!qr) argv.push_back("--no-qr");
    ChildProcess p;
    ASSERT_TRUE(p.start(argv));
    ASSERT_TRUE(p.wait_for_output("Press Ctrl-C", kWaitMs)) << p.out() << p.err();
    const std::string &o = p.out();
    size_t at = o.find(listed);
    ASSERT_NE(std::string::npos, at) << o;
    std::string after = o.substr(at + listed.size());
    std::string code = whost::qr_terminal(url, 4, false);
    if (qr && whost::qr_available()) {
      ASSERT_FALSE(code.empty());
      EXPECT_EQ(code, after.substr(0, code.size())) << o;
    } else {
      EXPECT_EQ(std::string::npos, o.find("\u2580")) << o;
      EXPECT_EQ(std::string::npos, o.find("\u2584")) << o;
      EXPECT_EQ(0u, after.find("Press Ctrl-C")) << o;
    }
    ASSERT_TRUE(p.signal(SIGTERM));
    int st = 0;
    ASSERT_TRUE(p.wait_exit(kWaitMs, &st));
    EXPECT_EQ(0, exit_code(st));
  }
}
