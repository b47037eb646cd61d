// The host's lookup on Linux: the host program exports the C function
// mirkoGetAPPAPIFunc, which returns it.
#include "mirko/hostlookup.h"

#include <dlfcn.h>
#include <string.h>

namespace mirko {

Lookup host_lookup() {
  typedef void *(*LookupGetter)();
  void *getter = dlsym(RTLD_DEFAULT, "mirkoGetAPPAPIFunc");
  if (!getter) return nullptr;
  LookupGetter get;
  memcpy(&get, &getter, sizeof get);
  void *lookup = get();
  Lookup result;
  memcpy(&result, &lookup, sizeof result);
  return result;
}

} // namespace mirko

namespace {
// Beside the lookup, as in hostlookup.mm.
mirko::MirkoAPPInitializer m_mirko_appAPIinit;
} // namespace
