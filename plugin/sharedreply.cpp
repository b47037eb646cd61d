/*
 * Reply text sits right behind its counts in one block, and each page walks it with its own
 * m_read, moved by GetData or, after a PeekData, by SkipData.
 */
#include "plugin/sharedreply.h"

#include <cstdlib>
#include <cstring>
#include <new>

SharedReply *SharedReply::make(const char *text, int length, int room) {
  if (length < 0) return nullptr;
  if (room < length) room = length;
  // The counts and the text in one block: one allocation per kept reply.
  void *block = malloc(sizeof(SharedReply) + (size_t)room + 1);
  if (!block) return nullptr;
  SharedReply *reply = new (block) SharedReply(length, room);
  memcpy(reply->bytes(), text, (size_t)length);
  reply->bytes()[length] = 0;
  return reply;
}

void SharedReply::release() {
  if (--m_holders > 0) return;
  // The object was built by placement new in a malloc block, so delete would not match it.
  this->~SharedReply();
  free(this);
}

bool SharedReply::replace(const char *text, int length) {
  // Another holder may be a page partway through the old text.
  if (m_holders != 1 || length < 0 || length > m_room) return false;
  memcpy(bytes(), text, (size_t)length);
  bytes()[length] = 0;
  m_length = length;
  return true;
}

int SharedReplyPage::GetData(char *buf, int size) {
  int n = m_reply->GetLength() - m_read;
  if (size < n) n = size;
  if (n > 0) {
    memcpy(buf, m_reply->Get() + m_read, (size_t)n);
    m_read += n;
  }
  return n;
}

int SharedReplyPage::PeekData(const char **data, int size) {
  int n = m_reply->GetLength() - m_read;
  if (size < n) n = size;
  *data = m_reply->Get() + m_read;
  return n > 0 ? n : 0;
}

void SharedReplyPage::SkipData(int n) {
  const int left = m_reply->GetLength() - m_read;
  // With 10 bytes left, a skip of 15 moves m_read by 10, to the end.
  if (n > left) n = left;
  if (n > 0) m_read += n;
}
