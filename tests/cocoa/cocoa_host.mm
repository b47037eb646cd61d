// wendal-cocoa-host: a test host that lends the platform functions as a Mac
// host does, through its application delegate. It creates the application
// object, sets a delegate that answers mirkoGetAPPAPIFunc with the stand-in
// host's own lookup (or, by --lookup, a broken one, or no delegate at all),
// opens the plug-in, calls its entry point and pumps its timer from the run
// loop until SIGTERM or SIGINT, then unloads it.
//
//   wendal-cocoa-host --plugin FILE --ini FILE [--lookup MODE]
//
// MODE: all (default), 255, 257, no-sendmessage, no-selector, no-delegate,
// no-application (host_side.h). What it prints on standard output, for the tests: after
// opening the module, where each platform function variable points
// ("slots: NAME=host ...", host, dummy or other); after the entry,
// "entry R timers N listening P..." (the ports of the listening sockets the
// process holds) and "ready"; after the unload, "unloaded".
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "tests/cocoa/host_side.h"

#import <AppKit/NSApplication.h>
#import <Foundation/NSAutoreleasePool.h>
#import <Foundation/NSDate.h>
#import <Foundation/NSRunLoop.h>
#import <Foundation/NSTimer.h>

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

// After the application object exists: GNUstep sets handlers of its own.
void install_signals() {
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // A peer that goes away must not end the host.
  signal(SIGPIPE, SIG_IGN);
}
} // namespace

// The delegate of a host that lends its platform functions.
@interface WendalHostDelegate : NSObject
- (void *)mirkoGetAPPAPIFunc;
@end
@implementation WendalHostDelegate
- (void *)mirkoGetAPPAPIFunc {
  return cocoahost::lookup_address();
}
@end

// A delegate that does not answer the message.
@interface WendalPlainDelegate : NSObject
@end
@implementation WendalPlainDelegate
@end

// Fires the plug-in's due timers from the run loop.
@interface WendalTimerPump : NSObject
- (void)pump:(NSTimer *)timer;
@end
@implementation WendalTimerPump
- (void)pump:(NSTimer *)timer {
  (void)timer;
  cocoahost::pump_timers();
}
@end

namespace {

int run_host(const char *plugin, const char *ini, cocoahost::LookupMode mode) {
  id delegate = nil;
  if (mode != cocoahost::kNoApplication) {
    [NSApplication sharedApplication];
    if (mode == cocoahost::kNoSelector)
      delegate = [[WendalPlainDelegate alloc] init];
    else if (mode != cocoahost::kNoDelegate)
      delegate = [[WendalHostDelegate alloc] init];
    if (delegate) [NSApp setDelegate:delegate];
  }
  install_signals();

  if (!cocoahost::load_plugin(plugin, ini)) return 1;

  // The run loop in steps, so that a signal is noticed within one of them;
  // the pump fires every 5 ms and the timer queue keeps the plug-in's period.
  WendalTimerPump *pump = [[WendalTimerPump alloc] init];
  [NSTimer scheduledTimerWithTimeInterval:0.005
                                   target:pump
                                 selector:@selector(pump:)
                                 userInfo:nil
                                  repeats:YES];
  NSRunLoop *loop = [NSRunLoop currentRunLoop];
  while (!g_stop) {
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    [loop runMode:NSDefaultRunLoopMode beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.05]];
    [pool release];
  }
  cocoahost::unload_plugin();
  [pump release];
  [delegate release];
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const char *plugin = nullptr, *ini = nullptr;
  cocoahost::LookupMode mode = cocoahost::kAll;
  bool ok = argc % 2 == 1;
  for (int i = 1; ok && i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--plugin") == 0)
      plugin = argv[i + 1];
    else if (strcmp(argv[i], "--ini") == 0)
      ini = argv[i + 1];
    else if (strcmp(argv[i], "--lookup") == 0)
      ok = cocoahost::parse_mode(argv[i + 1], &mode);
    else
      ok = false;
  }
  if (!ok || !plugin || !ini) {
    fprintf(stderr, "usage: wendal-cocoa-host --plugin FILE --ini FILE [--lookup all|255|257|"
                    "no-sendmessage|no-selector|no-delegate|no-application]\n");
    return 2;
  }
  cocoahost::set_mode(mode);
  NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
  int rc = run_host(plugin, ini, mode);
  [pool release];
  return rc;
}
