// The binding's two halves: the filling of the function-pointer variables
// (mirko-modstub.cpp, the same everywhere) and the way of obtaining the
// host's lookup, the one part that differs per platform: hostlookup.cpp asks
// the host program by symbol name, hostlookup.mm the Cocoa application
// delegate. Each of those also holds the static object that runs the filling.
#ifndef MIRKO_HOSTLOOKUP_H
#define MIRKO_HOSTLOOKUP_H

namespace mirko {

// The host's lookup: address of a function by name, or null. Asked with a
// null name, a usable lookup answers 256.
typedef void *(*Lookup)(const char *name);

// The address of the lookup the host lends, as the host hands it out, or
// null when it lends none. Called once, from the binding's static
// initializer.
void *host_lookup_address();

// Its constructor fills every variable, from host_lookup() or with the
// stand-in; its destructor does nothing.
class MirkoAPPInitializer {
public:
  MirkoAPPInitializer();
  ~MirkoAPPInitializer() {}
};

} // namespace mirko

#endif
