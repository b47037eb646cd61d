// A command list: the ';'-separated commands of one command URL, run in
// order. Besides the commands of the language, the list knows CLOCK (the
// server's monotonic clock) and UNTIL/<ms> (a deadline on that clock for the
// commands after it), and it stops at the reply's bound. Commands that are
// not run are told in one line of their own.
#ifndef WENDAL_COMMANDLIST_H
#define WENDAL_COMMANDLIST_H

#include "support/zubstring.h"

// Milliseconds of the monotonic clock that time-outs and deadlines use.
typedef long long (*CommandClock)();

// Runs the list into reply; once the reply has grown to bound bytes, or a
// deadline has passed, the rest of the list is not run and one line says so.
void wendal_run_command_list(ZUB_String *reply, const char *list, int bound, CommandClock clock);

#endif
