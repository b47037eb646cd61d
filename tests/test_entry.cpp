// WendalPluginEntry: version check, binding order, settings, default web
// root, and the start and stop of the web service (a recording double here).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/hostfuncs.h"
#include "plugin/main.h"
#include "tests/fakehost.h"

namespace {

typedef std::vector<std::string> Calls;

class EntryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The globals keep what an earlier load wrote: start each case afresh.
    g_hInst = nullptr;
    g_config_port = 8808;
    g_config_cache_expire = 3600;
    g_config_userpass[0] = 0;
    g_wwwroot[0] = 0;
    g_config_hostnames[0] = 0;
    g_config_allowcrosssite = 0;
    g_main_hwnd = nullptr;
    g_server = nullptr;
    g_timer = 0;
  }
  int load() { return WendalPluginEntry(host.module, &host.info); }
  FakeHost host;
};

Calls lookups_up_to(size_t n) {
  Calls out;
  for (size_t i = 0; i < n; i++)
    out.push_back("lookup(" + kHostFunctionNames[i] + ")");
  return out;
}

Calls settings_reads() {
  return {
      "get_ini_file()", "GetPrivateProfileString(wendal_www,userpass,\"\",1024,ini#1)",
      "get_ini_file()", "GetPrivateProfileInt(wendal_www,port,8808,ini#2)",
      "get_ini_file()", "GetPrivateProfileInt(wendal_www,cacheexpire,3600,ini#3)",
      "get_ini_file()", "GetPrivateProfileString(wendal_www,wwwroot,\"\",2048,ini#4)",
      "get_ini_file()", "GetPrivateProfileString(wendal_www,hostnames,\"\",1024,ini#5)",
      "get_ini_file()", "GetPrivateProfileString(wendal_www,allowcrosssite,\"\",64,ini#6)",
      "get_ini_file()", "GetPrivateProfileString(wendal_www,port,\"\",64,ini#7)",
      "get_ini_file()", "GetPrivateProfileString(wendal_www,cacheexpire,\"\",64,ini#8)",
  };
}

TEST_F(EntryTest, LoadRunsEveryStepInOrder) {
  host.ini["wwwroot"] = "/srv/www";
  ASSERT_EQ(1, load());
  Calls expected = lookups_up_to(23);
  for (const std::string &c : settings_reads())
    expected.push_back(c);
  expected.push_back("GetMainHwnd()");
  expected.push_back("service_start(port=8808)");
  EXPECT_EQ(expected, host.calls);
  EXPECT_EQ(host.module, g_hInst);
  EXPECT_EQ(host.main_hwnd, g_main_hwnd);
  EXPECT_STREQ("/srv/www", g_wwwroot);
}

TEST_F(EntryTest, RecordsThatAreRefusedMakeNoCall) {
  struct Case {
    const char *label;
    int version;
    bool null_lookup;
  };
  const Case cases[] = {
      {"version 525", 525, false},
      {"version 527", 527, false},
      {"version 0", 0, false},
      {"version 526, null lookup", 526, true},
  };
  const auto lookup = host.info.lookup;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    host.restart_log();
    host.info.version = c.version;
    host.info.lookup = c.null_lookup ? nullptr : lookup;
    EXPECT_EQ(0, load());
    EXPECT_EQ(Calls{}, host.calls);
    EXPECT_EQ(host.module, g_hInst);
  }
}

// The list every table of host functions is made from (the plug-in's
// pointers and bind chain, the hosts' lookups) names the functions in the
// binding order, and only the main window's is for the load alone.
TEST(HostFunctionList, NamesTheFunctionsInBindingOrder) {
#define ENTRY_TEST_NAME(name, type) #name,
#define ENTRY_TEST_NONE(name, type)
  const std::vector<std::string> all = {WENDAL_HOST_FUNCTIONS_ALL(ENTRY_TEST_NAME)};
  const std::vector<std::string> load_only = {
      WENDAL_HOST_FUNCTIONS(ENTRY_TEST_NONE, ENTRY_TEST_NAME)};
#undef ENTRY_TEST_NAME
#undef ENTRY_TEST_NONE
  EXPECT_EQ(kHostFunctionNames, all);
  EXPECT_EQ(kHostFunctionNames.size(), size_t(WENDAL_HOST_FUNCTION_COUNT));
  EXPECT_EQ(std::vector<std::string>{"GetMainHwnd"}, load_only);
}

// For every name: a host lacking only that one is refused right after its
// lookup, before any setting is read or the service starts. The functions
// bound before it keep their values; its own global is left null.
TEST_F(EntryTest, MissingFunctionStopsTheBindingAtOnce) {
  for (size_t missing = 0; missing < kHostFunctionNames.size(); missing++) {
    const std::string &name = kHostFunctionNames[missing];
    SCOPED_TRACE(name);
    SetUp();
    host.restart_log();
    host.missing = {name};
    EXPECT_EQ(0, load());
    EXPECT_EQ(lookups_up_to(missing + 1), host.calls);
  }
  // The last case: all but "CSurf_OnRecArmChange" were bound.
  EXPECT_NE(nullptr, CSurf_OnRecord);
  EXPECT_NE(nullptr, CSurf_OnFXChange);
  EXPECT_EQ(nullptr, CSurf_OnRecArmChange);
  EXPECT_EQ(nullptr, g_main_hwnd);
}

TEST_F(EntryTest, SettingsAndTheirDefaults) {
  struct Case {
    const char *label;
    std::map<std::string, std::string> ini;
    int port_before;
    int port, cache_expire;
    std::string userpass;
  };
  const std::string long_userpass(1500, 'u');
  const Case cases[] = {
      {"nothing configured", {}, 8808, 8808, 3600, ""},
      {"port 0", {{"port", "0"}}, 8808, 0, 3600, ""},
      {"port not a number", {{"port", "abc"}}, 8808, 0, 3600, ""},
      {"absent port keeps the current value", {}, 1234, 1234, 3600, ""},
      {"keys without regard to case",
       {{"PORT", "9000"}, {"CacheExpire", "-60"}},
       8808,
       9000,
       -60,
       ""},
      {"cacheexpire 0", {{"cacheexpire", "0"}}, 8808, 8808, 0, ""},
      {"userpass verbatim", {{"userpass", " me:se cret "}}, 8808, 8808, 3600, " me:se cret "},
      {"userpass longer than its buffer",
       {{"userpass", long_userpass}},
       8808,
       8808,
       3600,
       long_userpass.substr(0, 1023)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    host.restart_log();
    host.ini = c.ini;
    g_config_port = c.port_before;
    ASSERT_EQ(1, load());
    EXPECT_EQ(c.port, g_config_port);
    EXPECT_EQ(c.cache_expire, g_config_cache_expire);
    EXPECT_EQ(c.userpass, g_config_userpass);
    // The default passed for the port is the global's value before the load.
    EXPECT_EQ("GetPrivateProfileInt(wendal_www,port," + std::to_string(c.port_before) + ",ini#2)",
              host.calls[23 + 3]);
    // The service starts last, with the port just read.
    EXPECT_EQ("service_start(port=" + std::to_string(c.port) + ")", host.calls.back());
  }
}

TEST_F(EntryTest, SiteSettings) {
  struct Case {
    const char *label;
    std::map<std::string, std::string> ini;
    std::string hostnames;
    int allowcrosssite;
  };
  const std::string long_names(1500, 'n');
  const Case cases[] = {
      {"nothing configured", {}, "", 0},
      {"names kept as written",
       {{"hostnames", "studio.lan, Mixer.Home"}},
       "studio.lan, Mixer.Home",
       0},
      {"names longer than their buffer",
       {{"HostNames", long_names}},
       long_names.substr(0, 1023),
       0},
      {"cross-site allowed", {{"allowcrosssite", "1"}}, "", 1},
      {"yes reads as on", {{"allowcrosssite", "yes"}}, "", 1},
      {"anything else reads as off", {{"allowcrosssite", "maybe"}}, "", 0},
      {"a port and a scheme are dropped",
       {{"hostnames", "studio.lan:8808, http://Mixer.Home/remote"}},
       "studio.lan,Mixer.Home",
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    g_config_allowcrosssite = 1; // an absent key means 0, whatever came before
    host.restart_log();
    host.ini = c.ini;
    ASSERT_EQ(1, load());
    EXPECT_EQ(c.hostnames, g_config_hostnames);
    EXPECT_EQ(c.allowcrosssite, g_config_allowcrosssite);
  }
}

TEST_F(EntryTest, WebRoot) {
  struct Case {
    const char *label;
    std::string module_path;
    std::string wwwroot_setting; // empty: not configured
    std::string expected;
  };
  const std::string deep = "/" + std::string(1981, 'd') + "/m.so"; // separator at 1982
  const std::string flat = "/" + std::string(2100, 'f');           // cut at 1983 characters
  const Case cases[] = {
      {"windows module", "C:\\p\\wendal_www64.dll", "", "C:\\p\\wendal_www_root"},
      {"posix module", "/x/y/libwendal_www.so", "", "/x/y/wendal_www_root"},
      {"mixed separators, the last counts", "C:/a\\b/c.dll", "", "C:/a\\b/wendal_www_root"},
      {"backslash after slash", "/a/b\\c.dll", "", "/a/b\\wendal_www_root"},
      {"empty module path", "", "", "wendal_www_root"},
      {"module path without separator", "plugin.so", "", "wendal_www_root"},
      {"module at the root", "/m.so", "", "/wendal_www_root"},
      {"separator at the module path limit", deep, "", deep.substr(0, 1983) + "wendal_www_root"},
      {"module path cut to its limit", flat, "", "/wendal_www_root"},
      {"configured, trailing slash kept", "/x/y/m.so", "/srv/www/", "/srv/www/"},
      {"configured, kept verbatim", "/x/y/m.so", "rel\\dir", "rel\\dir"},
      {"configured, longer than its buffer", "/x/y/m.so", std::string(3000, 'w'),
       std::string(2047, 'w')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    host.restart_log();
    host.module_path = c.module_path;
    host.ini.clear();
    if (!c.wwwroot_setting.empty()) host.ini["wwwroot"] = c.wwwroot_setting;
    ASSERT_EQ(1, load());
    EXPECT_EQ(c.expected, g_wwwroot);
    const bool asked = std::find(host.calls.begin(), host.calls.end(),
                                 "GetModuleFileName(0x1000,1984)") != host.calls.end();
    EXPECT_EQ(c.wwwroot_setting.empty(), asked);
  }
}

// A module path cut at the limit without its NUL still ends inside the limit.
TEST_F(EntryTest, WebRootFromUnterminatedModulePath) {
  host.module_path = "/" + std::string(1990, 'a') + "/m.so";
  host.module_path_unterminated = true;
  // What lies behind the cut path in the buffer is no terminator either.
  memset(g_wwwroot, '/', sizeof(g_wwwroot) - 1);
  g_wwwroot[sizeof(g_wwwroot) - 1] = 0;
  ASSERT_EQ(1, load());
  EXPECT_EQ("/wendal_www_root", std::string(g_wwwroot));
}

TEST_F(EntryTest, UnloadStopsTheService) {
  ASSERT_EQ(1, load());
  host.restart_log();
  const HINSTANCE other = reinterpret_cast<HINSTANCE>(0x2000);
  EXPECT_EQ(0, WendalPluginEntry(other, nullptr));
  EXPECT_EQ(Calls{"service_stop()"}, host.calls);
  EXPECT_EQ(other, g_hInst);
}

TEST_F(EntryTest, UnloadAfterRefusedLoad) {
  host.info.version = 525;
  EXPECT_EQ(0, load());
  EXPECT_EQ(0, WendalPluginEntry(host.module, nullptr));
  EXPECT_EQ(Calls{"service_stop()"}, host.calls);
}

// A host function that throws stays inside the entry point: the load is
// refused (and what it started stopped), the unload still returns 0.
TEST_F(EntryTest, NothingThrownLeavesTheEntry) {
  const char *const throwers[] = {"lookup(GetPlayState)", "get_ini_file()", "GetMainHwnd()",
                                  "service_start(port=8808)"};
  for (const char *thrower : throwers) {
    SCOPED_TRACE(thrower);
    host.calls.clear();
    host.on_call = [thrower](const std::string &call) {
      if (call == thrower) throw std::runtime_error("host failure");
    };
    int result = -1;
    EXPECT_NO_THROW(result = load());
    EXPECT_EQ(0, result);
    host.on_call = nullptr;
    EXPECT_EQ("service_stop()", host.calls.back());
  }
  host.on_call = [](const std::string &call) {
    if (call == "service_stop()") throw std::bad_alloc();
  };
  int result = -1;
  EXPECT_NO_THROW(result = WendalPluginEntry(host.module, nullptr));
  EXPECT_EQ(0, result);
  host.on_call = nullptr;
}

} // namespace
