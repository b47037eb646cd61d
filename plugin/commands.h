// The command language of the command URL: one command per call, replies as
// tab-separated lines appended to the request's reply text. What is not
// understood is ignored: there are no error replies.
#ifndef WENDAL_COMMANDS_H
#define WENDAL_COMMANDS_H

#include "support/zubstring.h"

// Runs the length characters at command (not NUL-terminated there; at most
// 1023 are used) against the host and appends the reply lines, if any.
void ProcessCommand(ZUB_String *reply, const char *command, int length);

// Why the rest of a command list did not run: the reply reached its bound,
// the host unloaded the plug-in inside one of its commands, or a deadline
// of the list had passed.
constexpr const char kNotRunReplySize[] = "SIZE";
constexpr const char kNotRunUnload[] = "UNLOAD";
constexpr const char kNotRunDeadline[] = "DEADLINE"; // an UNTIL deadline had passed

// The line that ends a reply whose command list was cut short:
// "NOTRUN\t<reason>\t<first>\n", where first numbers (from 1, empty
// commands not counted) the first command of the list that did not run;
// none after it ran either.
void AppendNotRun(ZUB_String *reply, const char *reason, int first);

#endif
