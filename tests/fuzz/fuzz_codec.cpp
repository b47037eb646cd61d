// The text codecs and the expiry date against small reference versions of
// their rules. Every output goes to a block of exactly the size passed, so an
// overrun is a sanitizer report; short inputs are run at every size.
#include "tests/fuzz/fuzz_targets.h"

#include <stdio.h>
#include <time.h>

#include "tovlib/webserver.h"

namespace {

// Upper case matters: the encoder's output is compared byte for byte, so "%2f" in place of "%2F"
// fails the check.
const char kHex[] = "0123456789ABCDEF";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool url_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int b64_digit(unsigned char c) {
  // strchr also finds the terminating NUL, so without the test for zero a NUL would count as digit
  // 64 and the decoder would run past its text.
  const char *p = c ? strchr(kB64, c) : nullptr;
  return p ? (int)(p - kB64) : -1;
}

// in is a C text: everything from its first NUL on is not looked at.
std::string ref_url_encode(const char *in, int size) {
  std::string out;
  int room = size;
  // The limit holds for plain characters too: with size 5, "ab" gives just "a", since room is then
  // 4. An escape started at room 5 leaves 2 bytes, enough for the NUL.
  for (; *in && room > 4; in++) {
    unsigned char c = (unsigned char)*in;
    if (url_plain(c)) {
      out += (char)c;
      room -= 1;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      room -= 3;
    }
  }
  return out;
}

// Each output character costs one byte of room, whether it came from one input character or from a
// three-character escape. A malformed escape such as "%zz" is kept as it stands, starting with its
// "%".
std::string ref_url_decode(const char *in, int size) {
  std::string out;
  int room = size;
  while (*in && room > 1) {
    if (*in == '+') {
      out += ' ';
      in++;
    } else if (*in == '%' && in[1] != '%' && in[1] != 0 && hex_digit(in[1]) >= 0 &&
               hex_digit(in[2]) >= 0) {
      out += (char)(hex_digit(in[1]) * 16 + hex_digit(in[2]));
      in += 3;
    } else {
      out += *in++;
    }
    room--;
  }
  return out.substr(0, strlen(out.c_str())); // a decoded NUL ends the text
}

std::string ref_b64_encode(const std::string &in) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
    // neighbours.
    unsigned v =
        ((unsigned char)in[i] << 16) | ((unsigned char)in[i + 1] << 8) | (unsigned char)in[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over gives two digits and two pads: "M" (0x4D) becomes 0x4D0000, whose top
  // digits are 19 and 16, so "TQ==".
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    unsigned v = ((unsigned char)in[i] << 16) | ((unsigned char)in[i + 1] << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Stops at the first character that is no digit, "=" included, and drops leftover bits. "TWE="
// holds 18 bits: two bytes, "Ma", and 2 bits unused.
std::string ref_b64_decode(const char *in, int size) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (; b64_digit((unsigned char)*in) >= 0; in++) {
    // Old bits may run off the top of acc; unsigned overflow is defined, and only the low bits
    // that are still pending are read.
    acc = (acc << 6) | (unsigned)b64_digit((unsigned char)*in);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += (char)((acc >> bits) & 255);
    }
  }
  if (size < 1) return std::string();
  // The cut for size comes before the cut at a decoded NUL, and leaves one byte for the
  // terminator.
  if (out.size() > (size_t)size - 1) out.resize((size_t)size - 1);
  return out.substr(0, strlen(out.c_str()));
}

// True for a Basic value, whose decoded text goes to out.
bool ref_parse_auth(const char *v, int size, std::string *out) {
  // Cleared before any return, so a value that is not Basic is expected to leave an empty text as
  // well as a result of 0.
  out->clear();
  if (!v || !*v) return false;
  while (*v == ' ')
    v++;
  static const char basic[] = "basic ";
  for (int i = 0; i < 6; i++)
    if (fuzz_lower((unsigned char)v[i]) != basic[i]) return false;
  v += 6;
  while (*v == ' ')
    v++;
  *out = ref_b64_decode(v, size);
  return true;
}

std::string out_text(ExactBlock &b) {
  // strnlen keeps this read inside the block even when the terminator is absent.
  return std::string(b.get(), strnlen(b.get(), b.size()));
}

void check_url_encode(const char *in, int size) {
  ExactBlock out((size_t)size);
  WebServerBaseClass::url_encode(in, out.get(), size);
  if (size == 0) return; // nothing may be written; the sanitizer watches
  FUZZ_CHECK(out.terminated());
  FUZZ_CHECK_EQ(out_text(out), ref_url_encode(in, size));
}

void check_url_decode(const char *in, int size) {
  ExactBlock out((size_t)size);
  WebServerBaseClass::url_decode(in, out.get(), size);
  if (size == 0) return;
  FUZZ_CHECK(out.terminated());
  FUZZ_CHECK_EQ(out_text(out), ref_url_decode(in, size));
}

void check_b64_decode(const char *in, int size) {
  ExactBlock out((size_t)size);
  WebServerBaseClass::base64decode(in, out.get(), size);
  if (size == 0) return;
  FUZZ_CHECK(out.terminated());
  FUZZ_CHECK_EQ(out_text(out), ref_b64_decode(in, size));
}

void check_parse_auth(const char *in, int size) {
  ExactBlock out((size_t)size);
  // The result is checked even for size 0; just the text checks need room for a NUL.
  const int r = WebServerBaseClass::parseAuth(in, out.get(), size);
  std::string want;
  const bool basic = ref_parse_auth(in, size, &want);
  FUZZ_CHECK(r == (basic ? 1 : 0));
  if (size == 0) return;
  FUZZ_CHECK(out.terminated());
  FUZZ_CHECK_EQ(out_text(out), want);
}

// Encodes into a block of exactly the documented size, then decodes back.
void check_b64_round_trip(const std::string &text) {
  // base64encode takes a C text without a length, so the expected text must end at the first NUL
  // as well.
  const std::string in = text.substr(0, strlen(text.c_str()));
  // Four digits for each started group of three, plus the NUL: 4 bytes of text need 9.
  ExactBlock enc(4 * ((in.size() + 2) / 3) + 1);
  WebServerBaseClass::base64encode(in.c_str(), enc.get());
  FUZZ_CHECK(enc.terminated());
  const std::string e = out_text(enc);
  FUZZ_CHECK_EQ(e, ref_b64_encode(in));
  // Decodes with exact room, one byte short and about half. For 5 characters the sizes 6, 5 and 3
  // must give the first 5, 4 and 2. An empty text makes the middle size 0, which is skipped.
  for (int size : {(int)in.size() + 1, (int)in.size(), (int)in.size() / 2 + 1}) {
    if (size < 1) continue;
    ExactBlock dec((size_t)size);
    WebServerBaseClass::base64decode(e.c_str(), dec.get(), size);
    FUZZ_CHECK(dec.terminated());
    FUZZ_CHECK_EQ(out_text(dec), in.substr(0, (size_t)size - 1));
  }
}

// "Thu, 01 Jan 1970 00:00:00 GMT" from the C library's own breakdown.
void check_rfc1123(long long t) {
  ExactBlock buf(69);
  TOV_Format_RFC1123(t, buf.get());
  FUZZ_CHECK(buf.terminated());
  struct tm tmv;
  time_t tt = (time_t)t;
  std::string want;
  // When the value does not fit time_t or gmtime_r fails, as for a year beyond int, want stays
  // empty and the formatter must give an empty text.
  if ((long long)tt == t && gmtime_r(&tt, &tmv)) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const mons[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char w[128];
    // The fixed name tables keep the expected text independent of the locale, and the year is
    // widened before 1900 is added so that it cannot overflow int.
    snprintf(w, sizeof(w), "%s, %02d %s %lld %02d:%02d:%02d GMT", days[tmv.tm_wday], tmv.tm_mday,
             mons[tmv.tm_mon], (long long)tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    want = w;
  }
  FUZZ_CHECK_EQ(out_text(buf), want);
}

} // namespace

void fuzz_codec(FuzzInput &in) {
  // One byte steers everything: its remainder by 6 picks the check, while bits 0x80 and 0x40
  // choose variants within the date and auth checks.
  const unsigned which = in.byte();
  const int size = (int)(in.u16() % 1200);
  // Dates take eight raw bytes, so this case must be handled before rest() takes the input as
  // text.
  if (which % 6 == 5) {
    // The reduced form spans -100000000 to 7899999999 seconds, roughly late 1966 to 2220.
    const uint64_t raw = in.u64();
    // Mostly dates a browser could meet, sometimes any 64-bit value.
    check_rfc1123((which & 0x80) ? (long long)raw : (long long)(raw % 8000000000ull) - 100000000);
    return;
  }
  const std::string text = in.rest();
  ExactBlock *block = new_text_block(text);
  const char *s = block->get();
  // Measured up to the first NUL, as the codecs see it, so a long input with an early NUL is swept
  // too.
  const bool sweep = strlen(s) <= 24; // short inputs: every output size
  switch (which % 6) {
  case 0:
    // The sweep ends at 74, the smallest size at which 24 escaped characters all fit: after 23 of
    // them 74 - 69 = 5 bytes remain, just over the limit of 4.
    check_url_encode(s, size);
    if (sweep)
      for (int n = 0; n <= 3 * 24 + 2; n++)
        check_url_encode(s, n);
    break;
  case 1:
    // 24 characters decode to at most 24 and a NUL, so sizes up to 26 cover every cut, the exact
    // fit and one spare byte.
    check_url_decode(s, size);
    if (sweep)
      for (int n = 0; n <= 26; n++)
        check_url_decode(s, n);
    break;
  case 2:
    // Picks its own buffer sizes from the text, so size is not used here.
    check_b64_round_trip(text);
    break;
  case 3:
    // 24 digits decode to 18 bytes, 19 with the NUL, so the sweep to 20 passes the exact fit.
    check_b64_decode(s, size);
    if (sweep)
      for (int n = 0; n <= 20; n++)
        check_b64_decode(s, n);
    break;
  case 4:
    // Bit 0x40 passes a null value, which must be answered with 0 and an empty text; the sweep
    // still uses the real text.
    check_parse_auth((which & 0x40) ? nullptr : s, size);
    if (sweep)
      for (int n = 0; n <= 20; n++)
        check_parse_auth(s, n);
    break;
  }
  delete block;
}
