// The plug-in's shared library as a host sees it: its dynamic symbols, and a
// load, one request over loopback and an unload through its entry point.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "mirko/winapi.h"
#include "plugin/hostapi.h"
#include "tests/fakehost.h"
#include "tests/loopback_client.h"

namespace {

std::vector<std::string> allowed_exports() {
  std::vector<std::string> out;
  std::ifstream in(WENDAL_PLUGIN_EXPORTS);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

std::set<std::string> defined_dynamic_symbols() {
  std::set<std::string> out;
  FILE *p = popen("nm -D --defined-only '" WENDAL_PLUGIN_PATH "'", "r");
  if (!p) return out;
  char line[1024];
  while (fgets(line, sizeof(line), p)) {
    char address[64], type[8], name[900];
    if (sscanf(line, "%63s %7s %899s", address, type, name) == 3) out.insert(name);
  }
  pclose(p);
  return out;
}

// Symbols that the linker or the sanitizer runtime's instrumentation put
// into every module; not of the plug-in's own making.
bool made_by_toolchain(const std::string &name) {
  static const char *const patterns[] = {"_init",        "_fini",   "_edata",      "_end",
                                         "__bss_start",  "__asan*", "__odr_asan*", "__ubsan*",
                                         "__sanitizer*", "__lsan*"};
  for (const char *p : patterns)
    if (!fnmatch(p, name.c_str(), 0)) return true;
  return false;
}

TEST(PluginModule, ExportsOnlyItsEntryAndTheFunctionTable) {
  const std::vector<std::string> allowed = allowed_exports();
  ASSERT_FALSE(allowed.empty());
  const std::set<std::string> symbols = defined_dynamic_symbols();
  ASSERT_FALSE(symbols.empty()) << "nm gave nothing for " WENDAL_PLUGIN_PATH;
  for (const std::string &s : symbols) {
    if (made_by_toolchain(s)) continue;
    bool ok = false;
    for (const std::string &a : allowed)
      ok = ok || !fnmatch(a.c_str(), s.c_str(), 0);
    EXPECT_TRUE(ok) << "exported but not allowed: " << s;
  }
  for (const char *required :
       {"WendalPluginEntry", "lstrcpyn", "GetPrivateProfileString", "GetPrivateProfileInt",
        "GetModuleFileName", "SetTimer", "KillTimer", "SendMessage", "MIRKO_dllMain"})
    EXPECT_EQ(1u, symbols.count(required)) << required;
}

typedef int (*Entry)(HINSTANCE, PluginInfo *);

// Opens the module and plays the platform binding: the module's
// Windows-style functions are the fake host's. Null entry when something
// is missing.
Entry open_plugin(void **module) {
  *module = dlopen(WENDAL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!*module) return nullptr;
  const struct {
    const char *name;
    void *value;
  } table[] = {
      {"lstrcpyn", (void *)lstrcpyn},
      {"GetPrivateProfileString", (void *)GetPrivateProfileString},
      {"GetPrivateProfileInt", (void *)GetPrivateProfileInt},
      {"GetModuleFileName", (void *)GetModuleFileName},
      {"SetTimer", (void *)SetTimer},
      {"KillTimer", (void *)KillTimer},
      {"SendMessage", (void *)SendMessage},
  };
  for (const auto &t : table) {
    void *slot = dlsym(*module, t.name);
    if (!slot) return nullptr;
    memcpy(slot, &t.value, sizeof(void *));
  }
  void *entry_address = dlsym(*module, "WendalPluginEntry");
  Entry entry = nullptr;
  if (entry_address) memcpy(&entry, &entry_address, sizeof(entry));
  return entry;
}

TEST(PluginModule, LoadsServesAndUnloads) {
  FakeHost host(2);
  const int port = free_port();
  ASSERT_GT(port, 0);
  host.ini["port"] = std::to_string(port);

  void *module = nullptr;
  Entry entry = open_plugin(&module);
  ASSERT_NE(nullptr, module) << dlerror();
  ASSERT_NE(nullptr, entry);
  // The host functions' globals are the module's own business.
  EXPECT_EQ(nullptr, dlsym(module, "GetPlayState"));
  EXPECT_EQ(nullptr, dlsym(module, "g_config_port"));

  ASSERT_EQ(1, entry(host.module, &host.info));
  EXPECT_EQ("SetTimer(0,0,20,proc)", host.calls.back());
  ASSERT_NE(nullptr, host.timer_proc);

  const int client = raw_client((unsigned short)port);
  ASSERT_GE(client, 0);
  const char request[] = "GET /_/NTRACK HTTP/1.0\r\n\r\n";
  ASSERT_EQ((ssize_t)strlen(request), send(client, request, strlen(request), 0));

  // The host's timer ticks; the reply ends with the connection's close.
  const std::string reply = tick_and_read(host, client);
  close(client);
  EXPECT_EQ("HTTP/1.1 200 OK\r\nServer:wendal_www/0.0\r\nContent-Type: text/plain\r\n"
            "Cache-Control: no-cache, must-revalidate\r\nExpires: Sat, 26 Jul 1997 05:00:00 GMT\r\n"
            "Content-length: 9\r\n\r\nNTRACK\t2\n",
            reply);

  host.calls.clear();
  EXPECT_EQ(0, entry(host.module, nullptr));
  EXPECT_EQ(std::vector<std::string>{"KillTimer(0,77)"}, host.calls);
  dlclose(module);
}

bool plugin_loaded() {
  void *m = dlopen(WENDAL_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (m) dlclose(m);
  return m != nullptr;
}

// The host unloads the plug-in and frees the library inside the message
// that a command sends (a nested message loop): the pass that runs the
// command still has its code, and the module's last reference goes at the
// next call of the entry point.
TEST(PluginModule, HostFreesTheLibraryInsideACommand) {
  FakeHost host(2);
  const int port = free_port();
  ASSERT_GT(port, 0);
  host.ini["port"] = std::to_string(port);
  ASSERT_FALSE(plugin_loaded());
  void *module = nullptr;
  Entry entry = open_plugin(&module);
  ASSERT_NE(nullptr, entry) << dlerror();
  ASSERT_EQ(1, entry(host.module, &host.info));
  TIMERPROC tick = host.timer_proc;
  ASSERT_NE(nullptr, tick);

  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(client, (sockaddr *)&a, sizeof(a)));
  const char request[] = "GET /_/40000;NTRACK HTTP/1.1\r\n\r\n";
  ASSERT_EQ((ssize_t)strlen(request), send(client, request, strlen(request), 0));
  bool freed = false;
  host.on_send_message = [&] {
    EXPECT_EQ(0, entry(host.module, nullptr));
    dlclose(module);
    freed = true;
  };
  for (int i = 0; i < 500 && !freed; i++) {
    tick(nullptr, 0x113, host.timer_id, 0);
    pollfd p{client, POLLIN, 0};
    poll(&p, 1, 2);
  }
  host.on_send_message = nullptr;
  ASSERT_TRUE(freed);
  close(client);
  // Kept by the plug-in past its pass; a later load gives that back.
  EXPECT_TRUE(plugin_loaded());
  entry = open_plugin(&module);
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(1, entry(host.module, &host.info));
  EXPECT_EQ(0, entry(host.module, nullptr));
  dlclose(module);
  EXPECT_FALSE(plugin_loaded());
}

} // namespace
