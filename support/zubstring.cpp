#include "support/zubstring.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The one platform difference of the string: how a bounded printf treats a
// text longer than its bound. POSIX vsnprintf cuts it to maxlen-1 characters;
// the Windows runtime's _vsnprintf stores nothing useful and reports overflow,
// so the whole text is left out (a text of exactly maxlen characters fits into
// the extra byte reserved by AppendFormatted). A build may set it explicitly
// (the tests build the string both ways).
#ifndef ZUB_FORMAT_DROPS_OVERLONG
#if defined(_WIN32)
#define ZUB_FORMAT_DROPS_OVERLONG 1
#else
#define ZUB_FORMAT_DROPS_OVERLONG 0
#endif
#endif

static char s_empty[1];

// Sizes are summed in 64 bits; a sum beyond int fails like a refused allocation.
static const long long kMaxSize = 0x7fffffffLL;

const char *ZUB_String::Get() const {
  if (m_hb.GetSize() && m_hb.Get()) return (const char *)m_hb.Get();
  s_empty[0] = 0;
  return s_empty;
}

char *ZUB_String::Get() {
  m_length = -1; // the caller may write into the text
  return const_cast<char *>(static_cast<const ZUB_String *>(this)->Get());
}

int ZUB_String::GetLength() const {
  if (m_length < 0) m_length = (int)strlen(Get());
  return m_length;
}

void ZUB_String::SetLength(int len) {
  if (len < 0) len = 0;
  if (!len && !m_hb.GetSize()) {
    m_length = 0;
    return;
  }
  const int old_size = m_hb.GetSize();
  if (len + 1 > old_size) {
    char *p = (char *)m_hb.Resize(len + 1, false);
    if (!p) return;
    memset(p + old_size, 0, (size_t)(len + 1 - old_size));
  }
  char *p = (char *)m_hb.Get();
  p[len] = 0;
  m_length = (int)strlen(p);
}

void ZUB_String::Set(const char *source, int maxlen) {
  int len = 0;
  if (maxlen) {
    while (len < maxlen && source[len])
      len++;
  } else {
    len = (int)strlen(source);
  }
  if (!len && !m_hb.GetSize()) return;
  char *p = (char *)m_hb.Resize(len + 1, false);
  if (!p) return;
  memcpy(p, source, (size_t)len);
  p[len] = 0;
  m_length = len;
}

void ZUB_String::Append(const char *source, int maxlen) {
  int count = (int)strlen(source);
  if (maxlen && count > maxlen) count = maxlen;
  if (count <= 0) return;
  const int len = GetLength();
  if ((long long)len + count + 1 > kMaxSize) return;
  char *p = (char *)m_hb.Resize(len + count + 1, false);
  if (!p) return;
  memcpy(p + len, source, (size_t)count);
  p[len + count] = 0;
  m_length = len + count;
}

void ZUB_String::AppendFormatted(int maxlen, const char *format, ...) {
  if (maxlen < 0) return;
  const int len = GetLength();
  if ((long long)len + maxlen + 1 > kMaxSize) return;
  // size stays at len + maxlen + 1 whatever the text's length: callers take
  // the length from the NUL, never from the size.
  char *p = (char *)m_hb.Resize(len + maxlen + 1, false);
  if (!p) return;
  p[len] = 0; // a fresh block is not terminated yet; maxlen 0 writes nothing
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(p + len, (size_t)maxlen, format, ap);
  va_end(ap);
  if (n < 0) {
    p[len] = 0;
  } else if (ZUB_FORMAT_DROPS_OVERLONG && n > maxlen) {
    p[len] = 0;
  } else if (ZUB_FORMAT_DROPS_OVERLONG && n == maxlen) {
    // Exactly maxlen characters: keep them whole, the NUL goes into the
    // reserved extra byte. Formatted again with room for it.
    va_start(ap, format);
    vsnprintf(p + len, (size_t)maxlen + 1, format, ap);
    va_end(ap);
  }
  // Only the appended part is measured; it is at most maxlen bytes.
  m_length = len + (int)strnlen(p + len, (size_t)maxlen + 1);
}
