// The C++ side of wendal-cocoa-host: the stand-in host's session, lookups and
// timers, and the plug-in's load and unload. Kept apart from the Cocoa side
// (cocoa_host.mm) because the two sides' headers each define BOOL their own way.
#ifndef WENDAL_TESTS_COCOA_HOST_SIDE_H
#define WENDAL_TESTS_COCOA_HOST_SIDE_H

namespace cocoahost {

// What the application delegate lends: all (the stand-in host's lookup),
// 255, 257 (wrong answers for the null name), no-sendmessage (lacks
// SendMessage alone), no-selector (a delegate without the message),
// no-delegate, no-application (not even the application object).
enum LookupMode {
  kAll,
  kAnswers255,
  kAnswers257,
  kNoSendMessage,
  kNoSelector,
  kNoDelegate,
  kNoApplication
};

// The platform functions the plug-in binds, in its table's order.
const char *const kPlatformFunctions[] = {"lstrcpyn",
                                          "GetPrivateProfileString",
                                          "GetPrivateProfileInt",
                                          "GetModuleFileName",
                                          "SetTimer",
                                          "KillTimer",
                                          "SendMessage"};

// False for a name that is no mode.
bool parse_mode(const char *text, LookupMode *mode);

// The lookup the delegate answers with, for the mode set last.
void *lookup_address();
void set_mode(LookupMode mode);

// Opens the plug-in and calls its entry with the stand-in host's functions;
// prints where each platform function variable points, the entry's result,
// the timers armed and the listening ports. Returns false when the plug-in
// cannot be opened (the reason is on standard error).
bool load_plugin(const char *plugin, const char *ini);
// Fires the plug-in's due timers.
void pump_timers();
// Calls the entry for the unload and closes the plug-in.
void unload_plugin();

} // namespace cocoahost

#endif
