// Track attribute values to and from text, against the type table: the first
// letter of the name decides, and only "GUID", "G_GUID" and "P_NAME" are
// compared in full. The stored value sits in a block of exactly its type's
// size and the text goes to a block of exactly the size passed.
#include "tests/fuzz/fuzz_targets.h"

#include <float.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>

#include "plugin/hostfuncs.h"
#include "plugin/main.h"
#include "plugin/trackattr.h"
#include "tests/fakehost.h"

namespace {

const char *const kNames[] = {"B_MUTE", "C_BEAT", "D_VOL", "F_GAIN", "I_SOLO", "P_NAME",
                              "GUID",   "G_GUID", "P_EXT", "GUIDX",  "E_X",    "b_mute"};

size_t stored_size(const std::string &name) {
  if (name == "GUID" || name == "G_GUID") return sizeof(WendalGUID);
  switch (name.empty() ? 0 : name[0]) {
  case 'D':
    return 8;
  case 'F':
  case 'I':
    return 4;
  case 'B':
  case 'C':
    return 1;
  default:
    return 8; // any bytes: nothing may be read from them
  }
}

void check_to_stored(const std::string &name, const std::string &value) {
  ExactBlock *text = new_text_block(value);
  ExactBlock buffer(8);
  void *r = stringToTypedRes(name.c_str(), text->get(), buffer.get());
  const char *v = text->get();
  const char letter = name.empty() ? 0 : name[0];
  // Integers outside the int range and real values that are not finite
  // once stored (a float's range for F) are not written at all.
  const long long n = strtoll(v, nullptr, 10);
  const bool int_ok = n >= INT_MIN && n <= INT_MAX;
  const double d = atof(v);
  const bool double_ok = std::isfinite(d);
  const bool float_ok = double_ok && d <= FLT_MAX && d >= -FLT_MAX;
  switch (letter) {
  case 'B':
    FUZZ_CHECK(int_ok ? r == buffer.get() && buffer.get()[0] == (n != 0 ? 1 : 0) : r == nullptr);
    break;
  case 'C':
    FUZZ_CHECK(int_ok ? r == buffer.get() && (unsigned char)buffer.get()[0] == (unsigned char)n
                      : r == nullptr);
    break;
  case 'D':
    FUZZ_CHECK(double_ok ? r == buffer.get() && !memcmp(buffer.get(), &d, 8) : r == nullptr);
    break;
  case 'F': {
    const float want = float_ok ? (float)d : 0.0f;
    FUZZ_CHECK(float_ok ? r == buffer.get() && !memcmp(buffer.get(), &want, 4) : r == nullptr);
    break;
  }
  case 'I': {
    const int want = int_ok ? (int)n : 0;
    FUZZ_CHECK(int_ok ? r == buffer.get() && !memcmp(buffer.get(), &want, 4) : r == nullptr);
    break;
  }
  case 'P':
    FUZZ_CHECK(r == (name == "P_NAME" ? (void *)text->get() : nullptr));
    break;
  default:
    FUZZ_CHECK(r == nullptr);
  }
  delete text;
}

std::string want_text(const std::string &name, const void *value, int size) {
  if (!value) return "";
  char w[2048] = "";
  const size_t n = (size_t)size;
  switch (name[0]) {
  case 'B': {
    int b = *(const unsigned char *)value;
#ifdef _WIN32
    b = b != 0; // read through a bool there
#endif
    snprintf(w, n, "%d", b);
    break;
  }
  case 'C':
    snprintf(w, n, "%d", (int)*(const signed char *)value);
    break;
  case 'D': {
    double d;
    memcpy(&d, value, 8);
    snprintf(w, n, "%f", d);
    break;
  }
  case 'F': {
    float f;
    memcpy(&f, value, 4);
    snprintf(w, n, "%f", (double)f);
    break;
  }
  case 'I': {
    int i;
    memcpy(&i, value, 4);
    snprintf(w, n, "%d", i);
    break;
  }
  case 'G':
    if (name == "GUID" || name == "G_GUID") guidToString((const WendalGUID *)value, w);
    break;
  case 'P':
    if (name == "P_NAME") snprintf(w, n, "%s", (const char *)value);
    break;
  }
  return w;
}

void check_to_text(const std::string &name, const std::string &raw, bool null_value, int size) {
  // P_NAME points at text; every other type at its stored bytes.
  std::string bytes = raw;
  if (name == "P_NAME") {
    bytes = raw.substr(0, strlen(raw.c_str())) + '\0';
  } else {
    bytes.resize(stored_size(name), '\x7f');
  }
  ExactBlock value(bytes.data(), bytes.size());
  ExactBlock out((size_t)size);
  const void *v = null_value ? nullptr : value.get();
  typedResToString(v, name.c_str(), out.get(), size);
  FUZZ_CHECK(out.terminated());
  FUZZ_CHECK_EQ(std::string(out.get()), want_text(name, v, size));
}

} // namespace

void fuzz_trackattr(FuzzInput &in) {
  const unsigned pick = in.byte();
  const unsigned size_raw = in.u16();
  const unsigned name_len = in.byte() % 24;
  std::string name;
  if (pick & 0x80) {
    name = in.take(name_len);
    name = name.substr(0, strlen(name.c_str()));
  } else {
    name = kNames[pick % (sizeof(kNames) / sizeof(kNames[0]))];
  }
  const std::string value = in.rest();

  check_to_stored(name, value);

  if (name.empty()) return; // a read always has a name (the GET form checks)
  FakeHost host(1);
  host.recording = false;
  FUZZ_CHECK(WendalPluginEntry(host.module, &host.info) == 1);
  // The GUID text needs 64 bytes; anything else at least 1.
  const bool guid = name == "GUID" || name == "G_GUID";
  const int size = guid ? 64 + (int)(size_raw % 64) : 1 + (int)(size_raw % 1100);
  check_to_text(name, value, (pick & 0x40) != 0, size);
  WendalPluginEntry(host.module, nullptr);
}
