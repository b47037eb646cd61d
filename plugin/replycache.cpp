#include "plugin/replycache.h"

#include <cstring>

#include "plugin/stream.h"

CommandReplyCache::~CommandReplyCache() {
  for (Entry &e : m_entries)
    if (e.reply) e.reply->release();
}

bool CommandReplyCache::may_keep(const char *list) {
  if (!wendal_commands_read_only(list)) return false;
  for (const char *p = list; (p = strstr(p, "CLOCK")); p += 5) {
    const bool starts = p == list || p[-1] == ';';
    const bool ends = p[5] == 0 || p[5] == ';';
    if (starts && ends) return false;
  }
  return true;
}

SharedReply *CommandReplyCache::find(unsigned long long pass, const char *list) {
  if (pass != m_pass) return nullptr;
  for (int i = 0; i < m_count; i++)
    if (m_entries[i].reply && !strcmp(m_entries[i].list.Get(), list)) return m_entries[i].reply;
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
  // The entry's block is written over when no body sends it any more;
  // otherwise those bodies keep it, and the entry takes a new one.
  if (!e->reply || !e->reply->replace(reply.Get(), reply.GetLength())) {
    if (e->reply) e->reply->release();
    // Some room to spare: the next pass's reply is often a few bytes longer
    // (a position, a count).
    const int length = reply.GetLength();
    e->reply = SharedReply::make(reply.Get(), length, length + length / 8 + 32);
  }
  e->list.Set(list);
  // A copy that ran out of memory is no reply to hand out.
  if (e->reply && e->list.GetLength() != (int)strlen(list)) {
    e->reply->release();
    e->reply = nullptr;
  }
}
