#include "plugin/moduleref.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {
// An address inside this module, by which the module is found.
const char s_anchor = 0;
} // namespace

#if defined(_WIN32)

void *wendal_module_hold() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&s_anchor), &module))
    return nullptr;
  return module;
}

void wendal_module_release(void *ref) {
  if (ref) FreeLibrary(static_cast<HMODULE>(ref));
}

#else

// The module's own path, opened again without loading anything: the loader
// only counts one more reference to what is there.
// The path is looked up once: it is the loader's, and stays while the module
// is mapped, which it is whenever this code runs.
void *wendal_module_hold() {
  static const char *path = nullptr;
  if (!path) {
    Dl_info info;
    if (!dladdr(&s_anchor, &info) || !info.dli_fname || !info.dli_fname[0]) return nullptr;
    path = info.dli_fname;
  }
  return dlopen(path, RTLD_NOW | RTLD_NOLOAD);
}

void wendal_module_release(void *ref) {
  if (ref) dlclose(ref);
}

#endif
