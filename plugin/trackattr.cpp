#include "plugin/trackattr.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mirko/winapi.h"
#include "plugin/hostfuncs.h"

// The one platform difference: the Windows builds read a B value through a
// bool, so any non-zero byte shows as 1; elsewhere the byte shows as it is.
#if defined(_WIN32)
#define WENDAL_BOOL_READS_AS_FLAG 1
#else
#define WENDAL_BOOL_READS_AS_FLAG 0
#endif

long long wendal_read_number(const char *s) {
  const long long beyond = (long long)INT_MAX + 2; // past both ends once signed
  while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
    s++;
  const bool negative = *s == '-';
  if (*s == '+' || *s == '-') s++;
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; s++)
    if (v < beyond) v = v * 10 + (*s - '0');
  if (v > beyond) v = beyond;
  return negative ? -v : v;
}

bool wendal_read_int(const char *text, int *out) {
  const long long v = wendal_read_number(text);
  if (v < INT_MIN || v > INT_MAX) return false;
  *out = (int)v;
  return true;
}

bool wendal_read_double(const char *text, double *out) {
  const double d = atof(text);
  if (!std::isfinite(d)) return false;
  *out = d;
  return true;
}

void *stringToTypedRes(const char *name, char *value_text, void *buffer) {
  int i = 0;
  double d = 0;
  switch (name[0]) {
  case 'B': {
    if (!wendal_read_int(value_text, &i)) return nullptr;
    const unsigned char b = i != 0;
    memcpy(buffer, &b, 1);
    return buffer;
  }
  case 'C': {
    if (!wendal_read_int(value_text, &i)) return nullptr;
    const unsigned char c = (unsigned char)i; // the low 8 bits
    memcpy(buffer, &c, 1);
    return buffer;
  }
  case 'D':
    if (!wendal_read_double(value_text, &d)) return nullptr;
    memcpy(buffer, &d, sizeof(d));
    return buffer;
  case 'F': {
    if (!wendal_read_double(value_text, &d)) return nullptr;
    // Within a double but beyond a float: narrowed, it would be infinite.
    if (d > FLT_MAX || d < -FLT_MAX) return nullptr;
    const float f = (float)d;
    memcpy(buffer, &f, sizeof(f));
    return buffer;
  }
  case 'I':
    if (!wendal_read_int(value_text, &i)) return nullptr;
    memcpy(buffer, &i, sizeof(i));
    return buffer;
  case 'P':
    // The host copies the text; it lives in the caller's command buffer.
    return strcmp(name, "P_NAME") ? nullptr : value_text;
  default:
    return nullptr; // G included: a GUID is never written from text
  }
}

void typedResToString(const void *value, const char *name, char *buffer, int buffer_size) {
  buffer[0] = 0;
  if (!value) return;
  switch (name[0]) {
  case 'B': {
    int b = *(const unsigned char *)value;
    if (WENDAL_BOOL_READS_AS_FLAG) b = b != 0;
    snprintf(buffer, (size_t)buffer_size, "%d", b);
    break;
  }
  case 'C':
    snprintf(buffer, (size_t)buffer_size, "%d", (int)*(const signed char *)value);
    break;
  case 'D': {
    double d;
    memcpy(&d, value, sizeof(d));
    snprintf(buffer, (size_t)buffer_size, "%f", d);
    break;
  }
  case 'F': {
    float f;
    memcpy(&f, value, sizeof(f));
    snprintf(buffer, (size_t)buffer_size, "%f", (double)f);
    break;
  }
  case 'I': {
    int i;
    memcpy(&i, value, sizeof(i));
    snprintf(buffer, (size_t)buffer_size, "%d", i);
    break;
  }
  case 'G':
    if (!strcmp(name, "GUID") || !strcmp(name, "G_GUID"))
      guidToString((const WendalGUID *)value, buffer);
    break;
  case 'P':
    if (!strcmp(name, "P_NAME")) lstrcpyn(buffer, (const char *)value, buffer_size);
    break;
  default:
    break;
  }
}
