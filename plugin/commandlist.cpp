#include "plugin/commandlist.h"

#include <cstring>

#include "plugin/commands.h"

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

// "UNTIL/<ms>": the deadline, or -1 for any other command.
long long deadline_of(const char *cmd, const char *end) {
  if (end - cmd < 6 || strncmp(cmd, "UNTIL/", 6)) return -1;
  long long v = 0;
  for (const char *p = cmd + 6; p < end && *p >= '0' && *p <= '9'; p++)
    if (v < (1LL << 53)) v = v * 10 + (*p - '0');
  return v;
}

// "NOTRUN\t<reason>\t<number of commands not run>\n".
void not_run(ZUB_String *reply, const char *reason, const char *rest) {
  int count = 0;
  for (const char *p = skip_separators(rest); *p; p = skip_separators(command_end(p)))
    count++;
  if (count) reply->AppendFormatted(64, "NOTRUN\t%s\t%d\n", reason, count);
}

} // namespace

void wendal_run_command_list(ZUB_String *reply, const char *list, int bound, CommandClock clock) {
  for (const char *p = skip_separators(list); *p;) {
    if (reply->GetLength() >= bound) {
      not_run(reply, "bound", p);
      return;
    }
    const char *end = command_end(p);
    const long long deadline = deadline_of(p, end);
    if (deadline >= 0) {
      if (clock() > deadline) {
        not_run(reply, "deadline", end);
        return;
      }
    } else if (is(p, end, "CLOCK")) {
      reply->AppendFormatted(40, "CLOCK\t%lld\n", clock());
    } else {
      ProcessCommand(reply, p, (int)(end - p));
    }
    p = skip_separators(end);
  }
}
