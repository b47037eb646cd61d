// The host's lookup on the Mac (and in the GNUstep build that stands in for
// it): the application object's delegate answers mirkoGetAPPAPIFunc with it.
// The host has created the application object and set its delegate before
// it loads a plug-in; without either, the plug-in gets no lookup.
#include "mirko/hostlookup.h"

#import <AppKit/NSApplication.h>

// What the host's delegate answers; declared here so that the message is
// sent with the right result type.
@protocol MirkoAPPAPIProvider
- (void *)mirkoGetAPPAPIFunc;
@end

namespace mirko {

void *host_lookup_address() {
  id delegate = [NSApp delegate]; // nil when there is no application object
  if (!delegate || ![delegate respondsToSelector:@selector(mirkoGetAPPAPIFunc)]) return nullptr;
  return [(id<MirkoAPPAPIProvider>)delegate mirkoGetAPPAPIFunc];
}

} // namespace mirko

namespace {
// The binding runs when the module is loaded. Its object lives in this unit:
// the Objective-C runtime registers a unit's selectors and classes in that
// unit's initialization, before its C++ objects are constructed, whereas the
// order between units is only the order of linking.
mirko::MirkoAPPInitializer m_mirko_appAPIinit;
} // namespace
