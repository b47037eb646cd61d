#include "plugin/replycache.h"

#include <cstring>

#include "plugin/stream.h"

bool CommandReplyCache::may_keep(const char *list) {
  if (!wendal_commands_read_only(list)) return false;
  for (const char *p = list; (p = strstr(p, "CLOCK")); p += 5) {
    const bool starts = p == list || p[-1] == ';';
    const bool ends = p[5] == 0 || p[5] == ';';
    if (starts && ends) return false;
  }
  return true;
}

const ZUB_String *CommandReplyCache::find(unsigned long long pass, const char *list) const {
  if (pass != m_pass) return nullptr;
  for (int i = 0; i < m_count; i++)
    if (!strcmp(m_entries[i].list.Get(), list)) return &m_entries[i].reply;
  return nullptr;
}

void CommandReplyCache::store(unsigned long long pass, const char *list, const ZUB_String &reply) {
  if (pass != m_pass) {
    m_pass = pass;
    m_count = 0;
  }
  if (reply.GetLength() > MAX_REPLY_BYTES) return;
  Entry *e;
  if (m_count < ENTRIES) {
    e = &m_entries[m_count++];
  } else {
    e = &m_entries[m_next];
    m_next = (m_next + 1) % ENTRIES;
  }
  e->list.Set(list);
  e->reply.Set(reply.Get());
  // A copy that ran out of memory is no reply to hand out.
  if (e->list.GetLength() != (int)strlen(list) || e->reply.GetLength() != reply.GetLength())
    e->list.Set("\n"); // matches no list: a list never holds a line feed
}
