// wendal-host as a program, with the test plug-in: options, refusals, what
// the plug-in is lent, the timer pump and the unload on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/qrterm.h"
#include "tests/fixtures/child_process.h"

namespace {

// Starts the wendal-host program as a child process and judges it by its output, its error text
// and its exit code: 0 after a normal end, 1 when the plug-in cannot be used, 2 for bad options. A
// run that loads the test plug-in goes on until stopped, so those tests wait for a text that shows
// start-up has got far enough, read the output, send a signal and wait for the exit. Settings
// files and web roots are made in a temporary folder that goes away with the test.
const int kWaitMs = 10000; // generous: sanitizer builds on a busy machine

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array; on failure
    // path stays empty.
    char t[] = "/tmp/wendal-host-test-XXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    if (!path.empty()) system(("rm -rf '" + path + "'").c_str());
  }
  std::string write(const std::string &name, const std::string &text) const {
    std::string p = path + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // a child process is started.
    std::ofstream(p) << text;
    return p;
  }
};

// Resolves symbolic links so that the path can be compared with the one the plug-in prints; a path
// that cannot be resolved is returned as given.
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
  // --tracks takes its value as a separate argument: alone it lacks one, and --tracks=3 is refused
  // although the form --ini= is accepted.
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
    // The settings file is missing too, but that alone means defaults, so the exit code 1 comes
    // from the plug-in.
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
  // The variable makes the test plug-in's entry refuse, so the library opens but loading still
  // fails.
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
    // The port must come from the section Wendal_WWW, matched without regard to case, not from
    // [other]; blanks around the key and the quotes around u:p are dropped.
    std::string ini = d.write("host.ini", "; test settings\n[other]\nport=1\n"
                                          "[Wendal_WWW]\n  Port = 12345\nuserpass=\"u:p\"\n");
    ChildProcess p;
    ASSERT_TRUE(
        p.start({WENDAL_HOST_PATH, "--plugin", TEST_PLUGIN_PATH, "--ini", ini, "--tracks", "3"}));
    // Ten ticks show that the timer runs, and by then the lines written during load are in the
    // output.
    ASSERT_TRUE(p.wait_for_output("ticks 10\n", kWaitMs)) << p.out() << p.err();
    const std::string &o = p.out();
    // The plug-in prints these three phrases when a lent function or a lookup is wrong, so none
    // may appear.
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
    // The summary is parsed from its own position, since sscanf matches from the start of the text
    // it gets.
    size_t u = p.out().find("unload ticks=");
    ASSERT_NE(std::string::npos, u) << p.out();
    int ticks = 0, reentered = -1, off_thread = -1, killed = -1;
    double mean = 0;
    ASSERT_EQ(5, sscanf(p.out().c_str() + u,
                        "unload ticks=%d reentered=%d offthread=%d killed=%d mean_interval_ms=%lf",
                        &ticks, &reentered, &off_thread, &killed, &mean));
    EXPECT_GE(ticks, 10);
    // No tick may start inside another one or run on another thread.
    EXPECT_EQ(0, reentered);
    EXPECT_EQ(0, off_thread);
    EXPECT_EQ(1, killed);
    // The mean interval is printed but not checked, as it depends on how busy the machine is.
    printf("timer: %d ticks, mean interval %.2f ms\n", ticks, mean);
  }
}

TEST(HostProcess, MissingSettingsFileMeansDefaults) {
  TempDir d;
  ChildProcess p;
  ASSERT_TRUE(p.start({WENDAL_HOST_PATH, "--plugin", TEST_PLUGIN_PATH, "--ini",
                       d.path + "/absent.ini", "--quiet"}));
  // This text ends the start-up output, so the port, login and track lines are complete once it
  // appears.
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

// The loopback address is a line without a code; the best network address
// comes last, with its QR code (drawn without colours, the output being a
// pipe) when the build has the encoder; --no-qr lists it alone. The test
// plug-in says nothing and listens on nothing: the port is the settings'.
TEST(HostProcess, NetworkAddressComesLastWithItsQrCodeUnlessNoQr) {
  TempDir d;
  std::string ini = d.write("host.ini", "[wendal_www]\nport=12346\n");
  for (bool qr : {true, false}) {
    SCOPED_TRACE(qr ? "with codes" : "--no-qr");
    std::vector<std::string> argv = {WENDAL_HOST_PATH, "--plugin", TEST_PLUGIN_PATH, "--ini=" + ini,
                                     "--quiet"};
    if (!qr) argv.push_back("--no-qr");
    ChildProcess p;
    ASSERT_TRUE(p.start(argv));
    ASSERT_TRUE(p.wait_for_output("Press Ctrl-C", kWaitMs)) << p.out() << p.err();
    const std::string &o = p.out();
    EXPECT_NE(std::string::npos,
              o.find("Port 12346 from the settings (the plug-in says nothing, and this process "
                     "has no listening socket to show)\n"))
        << o;
    const std::string loopback = "This machine only: http://127.0.0.1:12346/\n";
    const size_t at = o.find(loopback);
    ASSERT_NE(std::string::npos, at) << o;
    const std::string after = o.substr(at + loopback.size());
    const size_t open_at = after.find("Open this in a browser on the same network:\n");
    if (open_at == std::string::npos) {
      // 0 means directly after the loopback line: a machine without a network address gets this
      // notice instead of a list.
      EXPECT_EQ(0u, after.find("No network address")) << o;
    } else {
      EXPECT_EQ(0u, open_at) << o; // no code after the loopback line
      const size_t last_url = after.rfind("  http://");
      const size_t end = after.find('\n', last_url);
      const std::string url = after.substr(last_url + 2, end - last_url - 2);
      const std::string rest = after.substr(end + 1);
      // Drawn here again from the printed URL, with the quiet zone of 4 and no colours that the
      // host is expected to use.
      const std::string code = whost::qr_terminal(url, 4, false);
      if (qr && whost::qr_available()) {
        ASSERT_FALSE(code.empty());
        // 12 is the length of "Press Ctrl-C", so the code must be followed directly by that text.
        EXPECT_EQ(code + "Press Ctrl-C", rest.substr(0, code.size() + 12)) << o;
      } else {
        EXPECT_EQ(0u, rest.find("Press Ctrl-C")) << o;
      }
    }
    // The upper half block is one of the characters codes are drawn with, so its absence shows
    // that none was printed.
    if (!qr || !whost::qr_available()) {
      EXPECT_EQ(std::string::npos, o.find("\u2580")) << o;
    }
    ASSERT_TRUE(p.signal(SIGTERM));
    int st = 0;
    ASSERT_TRUE(p.wait_exit(kWaitMs, &st));
    EXPECT_EQ(0, exit_code(st));
  }
}

TEST(HostProcess, HelpAndVersion) {
  struct Case {
    const char *option;
    const char *text;
  };
  const Case cases[] = {{"--help", "usage: wendal-host"},
                        {"-h", "-V, --version  the version, and exits"},
                        {"--version", "wendal-host 0.0\n"},
                        {"-V", "wendal-host 0.0\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    ChildProcess p;
    // Nothing is loaded: the plug-in named does not exist.
    ASSERT_TRUE(p.start({WENDAL_HOST_PATH, c.option, "--plugin", "/nonexistent.so"}));
    int st = 0;
    ASSERT_TRUE(p.wait_exit(kWaitMs, &st));
    EXPECT_EQ(0, exit_code(st));
    EXPECT_NE(std::string::npos, p.out().find(c.text)) << p.out();
    // Help and version go to standard output, with nothing on standard error.
    EXPECT_EQ("", p.err());
  }
}

// The settings file read, or that defaults are used; the warnings about its
// values; the web root and what it lacks.
TEST(HostProcess, StartupLinesTellSettingsAndWebRoot) {
  TempDir d;
  // Apart from the port, each value here is one the host has something to say about, giving one
  // expected line each.
  const std::string ini =
      d.write("host.ini", "[wendal_www]\nport=12347\nuserpass=nocolon\nallowcrosssite=sure\n"
                          "hostnames=http://studio.lan:8808/\nwwwroot=" +
                              d.path + "/nowhere\n");
  // Serves as a web root that is a plain file; the folder made next exists but lacks index.html
  // and actions.txt.
  d.write("file", "x");
  mkdir((d.path + "/bare").c_str(), 0755);
  struct Case {
    std::string option;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"--ini=" + ini,
       {"Settings: " + ini + "\n",
        "Warning: userpass has no ':' between user name and password: no browser can log in\n",
        "Warning: hostnames entry \"http://studio.lan:8808/\" reduced to \"studio.lan\": only the "
        "name is compared\n",
        "Warning: allowcrosssite=sure is neither 1/true/yes/on nor 0/false/no/off: read as off\n",
        "Web root: " + d.path + "/nowhere is missing: every page is answered 404\n"}},
      {"--ini=" + d.write("file.ini", "[wendal_www]\nport=12347\nwwwroot=" + d.path + "/file\n"),
       {"Web root: " + d.path + "/file is not a folder: every page is answered 404\n"}},
      {"--ini=" + d.write("bare.ini", "[wendal_www]\nport=12347\nwwwroot=" + d.path + "/bare\n"),
       {"Web root: " + d.path +
        "/bare (no index.html: \"/\" is answered 404, no actions.txt: the "
        "transport buttons do nothing)\n"}},
      {"--ini=" + d.path + "/absent.ini",
       {"Settings: " + d.path + "/absent.ini not found: defaults used\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    ChildProcess p;
    ASSERT_TRUE(p.start({WENDAL_HOST_PATH, "--plugin", TEST_PLUGIN_PATH, c.option, "--quiet"}));
    ASSERT_TRUE(p.wait_for_output("Press Ctrl-C", kWaitMs)) << p.out() << p.err();
    // The lines are searched for one by one, so their order is not checked; the newline at their
    // end rules out a longer line.
    for (const std::string &line : c.lines)
      EXPECT_NE(std::string::npos, p.out().find(line)) << line << "\n" << p.out();
    ASSERT_TRUE(p.signal(SIGTERM));
    int st = 0;
    ASSERT_TRUE(p.wait_exit(kWaitMs, &st));
    EXPECT_EQ(0, exit_code(st));
  }
}
