// A command reply that several reply bodies send at once. The replies of a
// read-only list asked again within a pass are the same bytes (replycache.h):
// each body holds a count on one block instead of a copy of its own, so a
// repeated request costs no copy and no block of the reply's size. The
// counts are plain integers: the server, its cache and its bodies live on
// one thread.
#ifndef WENDAL_SHAREDREPLY_H
#define WENDAL_SHAREDREPLY_H

#include "tovlib/webserver.h"

class SharedReply {
public:
  // A block that holds text (length bytes and a NUL), with room for texts
  // of up to room bytes (at least length), counted once (for the caller);
  // null when there is no memory for it.
  static SharedReply *make(const char *text, int length, int room = 0);
  SharedReply(const SharedReply &) = delete;
  SharedReply &operator=(const SharedReply &) = delete;

  void hold() { m_holders++; }
  // The last holder's release frees the block.
  void release();
  // Replaces the text in place when the caller holds the only count and it
  // fits the block (a cache entry reused in a later pass); false otherwise,
  // and nothing changes.
  bool replace(const char *text, int length);

  const char *Get() const { return reinterpret_cast<const char *>(this + 1); }
  int GetLength() const { return m_length; }

private:
  SharedReply(int length, int room) : m_holders(1), m_length(length), m_room(room) {}
  char *bytes() { return reinterpret_cast<char *>(this + 1); }

  int m_holders;
  int m_length;
  int m_room; // bytes of text the block has room for, its NUL aside
};

// The body of one reply that sends a shared reply from its block: it holds a
// count for as long as the server keeps the body, whatever happens to the
// cache meanwhile. It serves the bytes as TOV_StringPageGenerator would
// serve a copy of them, and tells the same bytes held, so that the server's
// bound on reply memory counts as before.
class SharedReplyPage : public IPageGenerator {
public:
  explicit SharedReplyPage(SharedReply *reply) : m_reply(reply) { m_reply->hold(); }
  ~SharedReplyPage() override { m_reply->release(); }
  SharedReplyPage(const SharedReplyPage &) = delete;
  SharedReplyPage &operator=(const SharedReplyPage &) = delete;

  int GetData(char *buf, int size) override;
  int PeekData(const char **data, int size) override;
  void SkipData(int n) override;
  int HeldBytes() override { return m_reply->GetLength(); }

private:
  SharedReply *m_reply;
  int m_read = 0;
};

#endif
