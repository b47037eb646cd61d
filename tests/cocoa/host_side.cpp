/*
 * Opens a plug-in module in this process, calls its entry with a filled-in PluginInfo, runs its
 * timers on request and closes it again. load_plugin gathers everything into one Loaded and stores
 * it in g_loaded only when the entry has been called; pump_timers and unload_plugin work on that
 * pointer and do nothing while it is null. The lookup mode is separate state, read by mode_lookup
 * at each call, so a mode has to be set before the lookups it is meant to alter. Results go to
 * standard output as lines that another process can wait for.
 */
#include "tests/cocoa/host_side.h"

#include <dlfcn.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "host/hostfuncs.h"
#include "host/session.h"
#include "host/timers.h"
#include "plugin/hostapi.h"

namespace cocoahost {
namespace {

LookupMode g_mode = kAll;

// The stand-in host's lookup, altered as the mode asks.
void *mode_lookup(const char *name) {
  // Just the null name gets the odd answer here; real names still resolve, so a caller that binds
  // nothing in these modes did so because of the null-name reply alone.
  if (!name && g_mode == kAnswers255) return reinterpret_cast<void *>(static_cast<uintptr_t>(255));
  if (!name && g_mode == kAnswers257) return reinterpret_cast<void *>(static_cast<uintptr_t>(257));
  if (name && g_mode == kNoSendMessage && strcmp(name, "SendMessage") == 0) return nullptr;
  return whost::win_api_lookup(name);
}

// Copies the pointer's bytes instead of casting, which needs function and data pointers of the
// same size.
template <typename F> void *address(F f) {
  void *p;
  memcpy(&p, &f, sizeof p);
  return p;
}

typedef int (*PluginEntry)(HINSTANCE instance, PluginInfo *info);

// Members are destroyed in reverse order, so ctx goes before the session and timers it points to.
struct Loaded {
  whost::TimerQueue timers;
  whost::Session session{8, whost::monotonic_now()};
  whost::HostContext ctx;
  void *module = nullptr;
  PluginEntry entry = nullptr;
  int result = 0;
};
Loaded *g_loaded = nullptr;

// Where each platform function variable of the module points: the host's
// function, the one stand-in that every unbound variable shares (it takes
// nothing and returns 0), or something else.
std::string describe_slots(void *module) {
  std::string r = "slots:";
  void *dummy = nullptr;
  for (const char *name : kPlatformFunctions) {
    // dlsym yields the address of the variable, so the function it holds takes a second read.
    void *var = dlsym(module, name);
    void *value = nullptr;
    if (var) memcpy(&value, var, sizeof value);
    const char *what = "other";
    if (!var) {
      what = "unexported";
    } else if (value && value == whost::win_api_lookup(name)) {
      what = "host";
    } else if (value && (!dummy || value == dummy)) {
      // The first unknown value is called to see whether it returns 0. After that only the same
      // pointer counts as the dummy, and a different function is reported as "other" without being
      // called.
      intptr_t (*call)();
      memcpy(&call, &value, sizeof call);
      if (call() == 0) {
        dummy = value;
        what = "dummy";
      }
    }
    r += std::string(" ") + name + "=" + what;
  }
  return r;
}

// The ports of the listening TCP sockets this process holds.
std::string listening_ports() {
  std::string r;
  for (int fd = 0; fd < 1024; ++fd) {
    int on = 0;
    socklen_t len = sizeof on;
    // Closed descriptors and files that are no sockets fail the call and are skipped like sockets
    // that do not listen.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0 || !on) continue;
    sockaddr_in a;
    len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET)
      continue;
    r += " " + std::to_string(ntohs(a.sin_port));
  }
  return r.empty() ? " none" : r;
}

} // namespace

bool parse_mode(const char *text, LookupMode *mode) {
  static const struct {
    const char *name;
    LookupMode mode;
  } modes[] = {{"all", kAll},
               {"255", kAnswers255},
               {"257", kAnswers257},
               {"no-sendmessage", kNoSendMessage},
               {"no-selector", kNoSelector},
               {"no-delegate", kNoDelegate},
               {"no-application", kNoApplication}};
  for (const auto &m : modes)
    if (strcmp(m.name, text) == 0) {
      *mode = m.mode;
      return true;
    }
  return false;
}

void set_mode(LookupMode mode) {
  g_mode = mode;
}

void *lookup_address() {
  return address(mode_lookup);
}

bool load_plugin(const char *plugin, const char *ini) {
  Loaded *l = new Loaded;
  l->ctx.session = &l->session;
  l->ctx.timers = &l->timers;
  l->ctx.ini_path = ini;
  whost::set_host_context(&l->ctx);

  // An absolute path, so that the plug-in learns where its own file lies.
  char real[PATH_MAX];
  std::string path = realpath(plugin, real) ? real : plugin;
  // RTLD_NOW makes an unresolved function fail here, with a reason from dlerror, and not at its
  // first call.
  l->module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!l->module) {
    fprintf(stderr, "wendal-cocoa-host: cannot open %s: %s\n", path.c_str(), dlerror());
    delete l;
    return false;
  }
  l->ctx.modules.push_back(l->module);
  // Printed before the entry runs, so the line shows what opening the module alone has bound.
  printf("%s\n", describe_slots(l->module).c_str());
  void *sym = dlsym(l->module, "WendalPluginEntry");
  if (!sym) {
    fprintf(stderr, "wendal-cocoa-host: %s has no WendalPluginEntry\n", path.c_str());
    dlclose(l->module);
    delete l;
    return false;
  }
  memcpy(&l->entry, &sym, sizeof l->entry);
  PluginInfo info;
  memset(&info, 0, sizeof info);
  info.version = WENDAL_PLUGIN_VERSION;
  info.lookup = whost::host_api_lookup;
  l->result = l->entry(static_cast<HINSTANCE>(l->module), &info);
  printf("entry %d timers %d listening%s\nready\n", l->result, static_cast<int>(l->timers.count()),
         listening_ports().c_str());
  // Standard output is fully buffered on a pipe; without the flush a parent waiting for "ready"
  // would not see it.
  fflush(stdout);
  g_loaded = l;
  return true;
}

void pump_timers() {
  if (g_loaded) g_loaded->timers.run_due(whost::monotonic_now());
}

void unload_plugin() {
  Loaded *l = g_loaded;
  if (!l) return;
  // A null info asks for the unload. An entry that returned 0 at load is not called again.
  if (l->result) l->entry(static_cast<HINSTANCE>(l->module), nullptr);
  // Nothing of the module may run once it is closed.
  l->timers = whost::TimerQueue();
  dlclose(l->module);
  // Cleared after dlclose, so that code run by the closing still finds the context, and before the
  // delete, since it points into l.
  whost::set_host_context(nullptr);
  g_loaded = nullptr;
  delete l;
  printf("unloaded\n");
  fflush(stdout);
}

} // namespace cocoahost
