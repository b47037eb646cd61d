// The host's lookup on Linux: the host program exports the C function
// mirkoGetAPPAPIFunc, which returns it.
#include "mirko/hostlookup.h"

#include <dlfcn.h>
#include <string.h>

namespace mirko {

void *host_lookup_address() {
  typedef void *(*LookupGetter)();
  void *getter = dlsym(RTLD_DEFAULT, "mirkoGetAPPAPIFunc");
  if (!getter) return nullptr;
  LookupGetter get;
  memcpy(&get, &getter, sizeof get);
  return get();
}

} // namespace mirko

namespace {
// Beside the lookup, as in hostlookup.mm.
mirko::MirkoAPPInitializer m_mirko_appAPIinit;
} // namespace
