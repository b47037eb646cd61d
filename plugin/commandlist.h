// A command list: the ';'-separated commands of one command URL, run in
// order, possibly over several passes. Besides the commands of the language
// the list knows CLOCK (the server's monotonic clock) and UNTIL/<ms> (a
// deadline on that clock for the commands after it). A list that stops
// before its end says so in its last line (NOTRUN, see commands.h).
#ifndef WENDAL_COMMANDLIST_H
#define WENDAL_COMMANDLIST_H

#include <stddef.h>

#include "support/zubstring.h"

class WS_PassBudget;

// Milliseconds of the monotonic clock that time-outs and deadlines use.
typedef long long (*CommandClock)();

// Where a list stands: its next command, that command's number (from 1,
// empty commands not counted) and the deadline in force (-1: none). Kept
// across passes when the list runs over several.
struct CommandListPos {
  const char *p;
  int number = 1;
  long long deadline = -1;
  explicit CommandListPos(const char *list) : p(list) {}
};

struct CommandListLimits {
  int bound;                       // reply bytes after which the rest is not run
  CommandClock clock;              // for CLOCK and UNTIL
  WS_PassBudget *budget = nullptr; // null: no bound on the work of this call
  const bool *stopping = nullptr;  // set when a command made the host unload the plug-in
  // A command that the caller answers itself (the server's STATUS): true
  // when it did.
  bool (*own)(ZUB_String *reply, const char *command, int length, void *context) = nullptr;
  void *context = nullptr;
  // Called before each command that may change something in the host (an
  // action, a SET, an undo point: the host may free the plug-in's library
  // inside it): the pass takes its hold on the module. Reading commands only
  // ask the host for values, which runs none of its own handlers, and take
  // no hold (the hold costs more than a short reading list).
  void (*before_host)() = nullptr;
};

// What a command costs the pass's budget: 1, and 1 more for every this many
// bytes it adds to the reply (the host's answers and their formatting take
// about 20 us for each KiB of a listing, a unit being about 0.4 us).
enum { kCommandBytesPerUnit = 16 };

// True for a command [cmd, cmd + n) that only reads (TRANSPORT, NTRACK, the
// TRACK and GET forms, CLOCK) or is empty.
bool wendal_command_reads(const char *cmd, size_t n);

// Runs commands from pos into reply while the budget lasts, each command
// whole. A reply at its bound, an unload or a passed deadline ends the list
// with its NOTRUN line. True when nothing is left to run.
bool wendal_run_command_list(ZUB_String *reply, CommandListPos *pos,
                             const CommandListLimits &limits);

#endif
