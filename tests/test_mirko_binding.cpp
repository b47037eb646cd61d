// The platform binding loaded into a process that lends its own lookup: each
// scenario loads the binding module in a child process (its initializer runs
// once per load), capturing what it prints and where each variable points.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mirko/winapi.h"

namespace {

enum Mode { kAnswersAll, kAnswers255, kAnswers257, kLacksSendMessage, kNoLookup };
Mode g_mode = kAnswersAll;
std::vector<std::string> g_asked; // names asked of the lookup, "(null)" for null

LPSTR fake_lstrcpyn(LPSTR d, LPCSTR, int) {
  return d;
}
DWORD fake_GetPrivateProfileString(LPCSTR, LPCSTR, LPCSTR, LPSTR, DWORD, LPCSTR) {
  return 0;
}
UINT fake_GetPrivateProfileInt(LPCSTR, LPCSTR, INT, LPCSTR) {
  return 0;
}
DWORD fake_GetModuleFileName(HINSTANCE, LPSTR, DWORD) {
  return 0;
}
UINT_PTR fake_SetTimer(HWND, UINT_PTR, UINT, TIMERPROC) {
  return 0;
}
BOOL fake_KillTimer(HWND, UINT_PTR) {
  return 0;
}
LRESULT fake_SendMessage(HWND, UINT, WPARAM, LPARAM) {
  return 77;
}

struct Fake {
  const char *name;
  void *address;
};

template <typename F> void *addr(F f) {
  void *p;
  memcpy(&p, &f, sizeof p);
  return p;
}

const std::vector<Fake> &fakes() {
  static const std::vector<Fake> table = {
      {"lstrcpyn", addr(fake_lstrcpyn)},
      {"GetPrivateProfileString", addr(fake_GetPrivateProfileString)},
      {"GetPrivateProfileInt", addr(fake_GetPrivateProfileInt)},
      {"GetModuleFileName", addr(fake_GetModuleFileName)},
      {"SetTimer", addr(fake_SetTimer)},
      {"KillTimer", addr(fake_KillTimer)},
      {"SendMessage", addr(fake_SendMessage)},
  };
  return table;
}

void *test_lookup(const char *name) {
  g_asked.push_back(name ? name : "(null)");
  if (!name) {
    uintptr_t answer = g_mode == kAnswers255 ? 255 : g_mode == kAnswers257 ? 257 : 256;
    return reinterpret_cast<void *>(answer);
  }
  if (g_mode == kLacksSendMessage && strcmp(name, "SendMessage") == 0) return nullptr;
  for (const Fake &f : fakes())
    if (strcmp(f.name, name) == 0) return f.address;
  return nullptr;
}

} // namespace

// The host side of the binding on Linux: the program lends its lookup.
extern "C" __attribute__((visibility("default"))) void *mirkoGetAPPAPIFunc() {
  return g_mode == kNoLookup ? nullptr : addr(test_lookup);
}

namespace {

struct Outcome {
  std::string printed; // what the module wrote to standard output
  std::string report;  // the child's findings, one line per item
  int status = -1;
};

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// In the child: load the module, then describe every variable: "host" when
// it holds the test's own function of that name, "dummy:<result>" otherwise.
std::string inspect_loaded_module() {
  void *h = dlopen(MIRKO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!h) return std::string("dlopen failed: ") + dlerror() + "\n";
  std::string r = "asked";
  for (const std::string &n : g_asked)
    r += " " + n;
  r += "\n";
  void *dummy = nullptr;
  for (const Fake &f : fakes()) {
    void *var = dlsym(h, f.name);
    if (!var) {
      r += std::string(f.name) + " unexported\n";
      continue;
    }
    void *value;
    memcpy(&value, var, sizeof value);
    if (value == f.address) {
      r += std::string(f.name) + " host\n";
    } else if (!dummy || value == dummy) {
      dummy = value;
      // Every stand-in is the same function taking nothing and giving 0.
      intptr_t (*call)();
      memcpy(&call, &value, sizeof call);
      r += std::string(f.name) + " dummy:" + std::to_string(call()) + "\n";
    } else {
      r += std::string(f.name) + " other\n";
    }
  }
  int (*dll_main)(HINSTANCE, DWORD, void *);
  void *dm = dlsym(h, "MIRKO_dllMain");
  if (dm) {
    memcpy(&dll_main, &dm, sizeof dll_main);
    r += "MIRKO_dllMain " + std::to_string(dll_main(nullptr, 1, nullptr)) + "\n";
  }
  for (const char *head :
       {"MIRKO_curmodule_cursorresource_head", "MIRKO_curmodule_dialogresource_head",
        "MIRKO_curmodule_menuresource_head"}) {
    void **p = static_cast<void **>(dlsym(h, head));
    r += std::string(head) + (p ? (*p ? " set" : " null") : " unexported") + "\n";
  }
  return r;
}

Outcome load_in_child(Mode mode) {
  Outcome o;
  int out[2], rep[2];
  if (pipe(out) != 0 || pipe(rep) != 0) return o;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(rep[0]);
    dup2(out[1], 1);
    g_mode = mode;
    g_asked.clear();
    std::string r = inspect_loaded_module();
    fflush(stdout);
    ssize_t w = write(rep[1], r.data(), r.size());
    _exit(w == static_cast<ssize_t>(r.size()) ? 0 : 3);
  }
  close(out[1]);
  close(rep[1]);
  // The child's output is small (well under a pipe's capacity): it never
  // waits on us, so reading after it ends cannot deadlock.
  waitpid(pid, &o.status, 0);
  o.printed = read_all(out[0]);
  o.report = read_all(rep[0]);
  close(out[0]);
  close(rep[0]);
  return o;
}

const char *kAllNames = "lstrcpyn GetPrivateProfileString GetPrivateProfileInt "
                        "GetModuleFileName SetTimer KillTimer SendMessage";

std::string all_missing_messages() {
  std::string s;
  for (const Fake &f : fakes())
    s += std::string("MIRKO API not found: ") + f.name + "\n";
  return s;
}

std::string all_dummy_report() {
  std::string s;
  for (const Fake &f : fakes())
    s += std::string(f.name) + " dummy:0\n";
  return s;
}

const char *kTail = "MIRKO_dllMain 1\n"
                    "MIRKO_curmodule_cursorresource_head null\n"
                    "MIRKO_curmodule_dialogresource_head null\n"
                    "MIRKO_curmodule_menuresource_head null\n";

} // namespace

TEST(MirkoBinding, LookupAnsweringEveryNameBindsAllInTableOrderSilently) {
  Outcome o = load_in_child(kAnswersAll);
  ASSERT_EQ(0, o.status);
  EXPECT_EQ("", o.printed);
  std::string expected = std::string("asked (null) ") + kAllNames + "\n";
  for (const Fake &f : fakes())
    expected += std::string(f.name) + " host\n";
  EXPECT_EQ(expected + kTail, o.report);
}

TEST(MirkoBinding, HostLackingSendMessageGetsOneMessageAndADummy) {
  Outcome o = load_in_child(kLacksSendMessage);
  ASSERT_EQ(0, o.status);
  EXPECT_EQ("MIRKO API not found: SendMessage\n", o.printed);
  std::string expected = std::string("asked (null) ") + kAllNames + "\n";
  for (const Fake &f : fakes())
    expected += std::string(f.name) + (strcmp(f.name, "SendMessage") ? " host\n" : " dummy:0\n");
  EXPECT_EQ(expected + kTail, o.report);
}

// A lookup that does not answer 256 for a null name is not used for any name.
TEST(MirkoBinding, WrongSignatureMeansNoLookupAtAll) {
  for (Mode m : {kAnswers255, kAnswers257}) {
    SCOPED_TRACE(m == kAnswers255 ? "255" : "257");
    Outcome o = load_in_child(m);
    ASSERT_EQ(0, o.status);
    EXPECT_EQ(all_missing_messages(), o.printed);
    EXPECT_EQ("asked (null)\n" + all_dummy_report() + kTail, o.report);
  }
}

TEST(MirkoBinding, NoLookupLentBindsEveryNameToTheDummy) {
  Outcome o = load_in_child(kNoLookup);
  ASSERT_EQ(0, o.status);
  EXPECT_EQ(all_missing_messages(), o.printed);
  EXPECT_EQ("asked\n" + all_dummy_report() + kTail, o.report);
}
