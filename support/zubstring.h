// ZUB_String: NUL-terminated text kept in one ZUB_HeapBuf.
// The length of the text is always the count of bytes before the first NUL,
// never the buffer's logical size (AppendFormatted reserves more). The
// string keeps that length, so that an append costs only what it appends;
// code that writes into the buffer itself (through the non-const Get or the
// heap buffer) makes the string measure it again at its next use, or tells
// it with SetLength.
#ifndef ZUB_ZUBSTRING_H
#define ZUB_ZUBSTRING_H

#include "support/heapbuf.h"

#if defined(__GNUC__)
#define ZUB_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZUB_PRINTF_LIKE(fmt, args)
#endif

class ZUB_String {
public:
  explicit ZUB_String(int granularity = 128) : m_hb(granularity) {}

  // The text; never null (the empty text when nothing was written).
  const char *Get() const;
  char *Get();
  // Length of the text (bytes before the first NUL).
  int GetLength() const;
  // Ends the text after its first len bytes (the buffer grows to hold them
  // and the NUL when needed; bytes it gains are zero). A NUL written among
  // them still ends the text there.
  void SetLength(int len);

  // Replaces the text with source, at most maxlen characters (0: no limit).
  void Set(const char *source, int maxlen = 0);
  // Appends source, at most maxlen characters (0: no limit).
  void Append(const char *source, int maxlen = 0);
  // Appends printf-style text bounded by maxlen (see ZUB_vsnprintf_bounded).
  void AppendFormatted(int maxlen, const char *format, ...) ZUB_PRINTF_LIKE(3, 4);

  ZUB_HeapBuf &GetHeapBuf() {
    m_length = -1;
    return m_hb;
  }
  const ZUB_HeapBuf &GetHeapBuf() const { return m_hb; }

private:
  ZUB_HeapBuf m_hb;
  // Bytes before the first NUL; -1 when the buffer may have been written
  // from outside and the length must be measured again.
  mutable int m_length = 0;
};

#endif
