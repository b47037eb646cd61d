#include "plugin/trackattr.h"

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

void *stringToTypedRes(const char *name, char *value_text, void *buffer) {
  switch (name[0]) {
  case 'B': {
    const unsigned char b = atoi(value_text) != 0;
    memcpy(buffer, &b, 1);
    return buffer;
  }
  case 'C': {
    const unsigned char c = (unsigned char)atoi(value_text); // the low 8 bits
    memcpy(buffer, &c, 1);
    return buffer;
  }
  case 'D': {
    const double d = atof(value_text);
    memcpy(buffer, &d, sizeof(d));
    return buffer;
  }
  case 'F': {
    const float f = (float)atof(value_text);
    memcpy(buffer, &f, sizeof(f));
    return buffer;
  }
  case 'I': {
    const int i = atoi(value_text);
    memcpy(buffer, &i, sizeof(i));
    return buffer;
  }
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
