// Binds the Windows-style function-pointer variables of winapi.h to the
// functions that the host's Windows-emulation layer lends, by name, when the
// module is loaded: a static initializer runs before the host can call the
// plug-in's entry point. A name the host lacks is reported once on standard
// output and bound to dummyFunc, so that calling it does nothing harmful.
//
// The table and its filling are the same on every platform that binds; only
// the way of getting the host's lookup differs (mirko/hostlookup.h).
#include "mirko/winapi.h"

#ifndef _WIN32
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "mirko/hostlookup.h"

#define MIRKO_EXPORT __attribute__((visibility("default")))

namespace {

// What a usable lookup answers for a null name.
const uintptr_t kLookupSignature = 256;

// Stands in for every function the host does not lend: no effect, result 0.
intptr_t dummyFunc() {
  return 0;
}

struct ApiEntry {
  const char *name;
  void *slot; // address of the function-pointer variable to fill
};

// Every function of the emulation layer the plug-in binds, in binding order.
// Only these seven are ever called by the plug-in.
const ApiEntry api_tab[] = {
    {"lstrcpyn", &lstrcpyn},
    {"GetPrivateProfileString", &GetPrivateProfileString},
    {"GetPrivateProfileInt", &GetPrivateProfileInt},
    {"GetModuleFileName", &GetModuleFileName},
    {"SetTimer", &SetTimer},
    {"KillTimer", &KillTimer},
    {"SendMessage", &SendMessage},
};

// Writes a function address into one of the function-pointer variables; all
// of them have the size and representation of a plain code pointer.
void store_slot(void *slot, void *function) {
  memcpy(slot, &function, sizeof function);
}

} // namespace

mirko::MirkoAPPInitializer::MirkoAPPInitializer() {
  void *address = host_lookup_address();
  Lookup lookup;
  memcpy(&lookup, &address, sizeof lookup);
  if (lookup && reinterpret_cast<uintptr_t>(lookup(nullptr)) != kLookupSignature) lookup = nullptr;
  intptr_t (*dummy)() = dummyFunc;
  void *dummy_address;
  memcpy(&dummy_address, &dummy, sizeof dummy_address);
  for (const ApiEntry &e : api_tab) {
    void *f = lookup ? lookup(e.name) : nullptr;
    if (!f) {
      printf("MIRKO API not found: %s\n", e.name);
      f = dummy_address;
    }
    store_slot(e.slot, f);
  }
}

extern "C" {
MIRKO_EXPORT int MIRKO_dllMain(HINSTANCE, DWORD, void *) {
  return 1;
}

// The plug-in has no cursor, dialog or menu resources.
MIRKO_EXPORT void *MIRKO_curmodule_cursorresource_head = nullptr;
MIRKO_EXPORT void *MIRKO_curmodule_dialogresource_head = nullptr;
MIRKO_EXPORT void *MIRKO_curmodule_menuresource_head = nullptr;
}

#endif
