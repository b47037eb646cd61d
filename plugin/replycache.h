// The replies of read-only command lists within one server pass. The host's
// state stays as it is during a pass unless a command changes it, so an
// identical list asked again in the same pass has the same reply: it is
// sent from here instead of asking the host again, each body holding a count
// on the kept block (sharedreply.h) rather than a copy. A list that may
// change anything empties the cache (clear), and so does the next pass; a
// body already handed out keeps its reply. Lists that read the clock are
// never kept: their reply differs from one call to the next.
#ifndef WENDAL_REPLYCACHE_H
#define WENDAL_REPLYCACHE_H

#include "plugin/sharedreply.h"
#include "support/zubstring.h"

class CommandReplyCache {
public:
  enum { ENTRIES = 8, MAX_REPLY_BYTES = 65536 };

  CommandReplyCache() = default;
  ~CommandReplyCache();
  CommandReplyCache(const CommandReplyCache &) = delete;
  CommandReplyCache &operator=(const CommandReplyCache &) = delete;

  // Whether the reply of list may be kept: it only reads, and not the clock.
  static bool may_keep(const char *list);

  // The reply kept for list in pass (a serial that changes with every
  // pass), or null. A body that sends it takes a count of its own.
  SharedReply *find(unsigned long long pass, const char *list);
  // Keeps reply for list in pass; a reply past MAX_REPLY_BYTES is not kept.
  void store(unsigned long long pass, const char *list, const ZUB_String &reply);
  void clear() { m_count = 0; }

private:
  struct Entry {
    ZUB_String list;
    // Null when the last store found no memory. Kept across passes, so
    // that a block no body holds any more takes the next reply in place.
    SharedReply *reply = nullptr;
  };
  Entry m_entries[ENTRIES];
  int m_count = 0;
  int m_next = 0; // the entry a full cache gives up next
  unsigned long long m_pass = 0;
};

#endif
