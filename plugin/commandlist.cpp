/*
 * Steps through a command list, answering UNTIL and CLOCK here, offering other commands to
 * limits.own and passing what it declines to ProcessCommand. All progress lives in the caller's
 * CommandListPos, so after a false return the same position resumes the list. That position points
 * into the list's text, which must therefore outlive every pass.
 */
#include "plugin/commandlist.h"

#include <cstring>

#include "plugin/commands.h"
#include "tovlib/webserver.h"

namespace {

const char *skip_separators(const char *p) {
  while (*p == ';')
    p++;
  return p;
}

const char *command_end(const char *p) {
  while (*p && *p != ';')
    p++;
  return p;
}

bool is(const char *cmd, const char *end, const char *word) {
  const size_t n = strlen(word);
  return (size_t)(end - cmd) == n && !strncmp(cmd, word, n);
}

// "UNTIL/<ms>": the deadline (digits past the 53-bit range saturate), or
// -1 for any other command.
long long deadline_of(const char *cmd, const char *end) {
  // Stopping at 2^53 keeps v below about 9.1e16, far from overflow. Parsing ends at the first
  // non-digit: "UNTIL/12x" gives 12, and "UNTIL/" gives 0.
  if (end - cmd < 6 || strncmp(cmd, "UNTIL/", 6)) return -1;
  long long v = 0;
  for (const char *p = cmd + 6; p < end && *p >= '0' && *p <= '9'; p++)
    if (v < (1LL << 53)) v = v * 10 + (*p - '0');
  return v;
}

} // namespace

bool wendal_command_reads(const char *cmd, size_t n) {
  auto is = [&](const char *word) { return n == strlen(word) && !strncmp(cmd, word, n); };
  auto begins = [&](const char *prefix) {
    return n >= strlen(prefix) && !strncmp(cmd, prefix, strlen(prefix));
  };
  return n == 0 || is("TRANSPORT") || is("NTRACK") || is("TRACK") || is("CLOCK") ||
         begins("TRACK/") || begins("GET/");
}

bool wendal_run_command_list(ZUB_String *reply, CommandListPos *pos,
                             const CommandListLimits &limits) {
  pos->p = skip_separators(pos->p);
  while (*pos->p) {
    const char *end = command_end(pos->p);
    const long long deadline = deadline_of(pos->p, end);
    const bool stopping = limits.stopping && *limits.stopping;
    // An UNTIL is itself never late, so it can replace a deadline that has already passed. A clock
    // equal to the deadline is still in time.
    const bool late = deadline < 0 && pos->deadline >= 0 && limits.clock() > pos->deadline;
    const char *cut = stopping                             ? kNotRunUnload
                      : reply->GetLength() >= limits.bound ? kNotRunReplySize
                      : late                               ? kNotRunDeadline
                                                           : nullptr;
    if (cut) {
      AppendNotRun(reply, cut, pos->number);
      // Moving to the terminating NUL keeps a further call from adding a second NOTRUN line.
      pos->p += strlen(pos->p);
      return true;
    }
    // Checked before the command starts, so pos still names it for the next pass.
    if (limits.budget && !limits.budget->left()) return false;
    const int before = reply->GetLength();
    if (deadline >= 0)
      pos->deadline = deadline;
    else if (is(pos->p, end, "CLOCK"))
      reply->AppendFormatted(40, "CLOCK\t%lld\n", limits.clock());
    else if (!limits.own || !limits.own(reply, pos->p, (int)(end - pos->p), limits.context)) {
      if (limits.before_host && !wendal_command_reads(pos->p, (size_t)(end - pos->p)))
        limits.before_host();
      ProcessCommand(reply, pos->p, (int)(end - pos->p));
    }
    if (limits.budget) {
      // A command adding 320 bytes costs 1 + 320 / 16 = 21 units.
      limits.budget->spend(1 + (reply->GetLength() - before) / kCommandBytesPerUnit);
    }
    pos->number++;
    pos->p = skip_separators(end);
  }
  return true;
}
