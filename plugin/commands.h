// The command language of the command URL: one command per call, replies as
// tab-separated lines appended to the request's reply text. What is not
// understood is ignored: there are no error replies.
#ifndef WENDAL_COMMANDS_H
#define WENDAL_COMMANDS_H

#include "support/zubstring.h"

// Runs the length characters at command (not NUL-terminated there; at most
// 1023 are used) against the host and appends the reply lines, if any.
void ProcessCommand(ZUB_String *reply, const char *command, int length);

#endif
