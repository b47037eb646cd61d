/*
 * Draws a square module matrix as lines of half-block characters, with an optional encoder in
 * front. With qrencode built in, qr_terminal encodes the text, reduces each module to dark or
 * light and passes the result to qr_draw; otherwise it returns an empty string.
 */
#include "host/qrterm.h"

#ifdef WENDAL_HAVE_QRENCODE
#include <qrencode.h>
#endif

#include <vector>

namespace whost {

std::string qr_draw(const unsigned char *dark, int width, int quiet, bool color) {
  const int n = width + 2 * quiet;
  // Takes coordinates that include the quiet zone; whatever falls outside the matrix counts as
  // light, so dark is not read out of bounds.
  auto at = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    return x >= 0 && y >= 0 && x < width && y < width && dark[y * width + x] != 0;
  };
  std::string out;
  for (int y = 0; y < n; y += 2) {
    if (color) out += "\x1b[30;107m";
    for (int x = 0; x < n; ++x) {
      bool top = at(x, y);
      // With an odd n the last line has no lower row: width 21 and quiet 2 give n = 25 and 13
      // lines.
      bool bottom = y + 1 < n && at(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    if (color) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

#ifdef WENDAL_HAVE_QRENCODE

bool qr_available() {
  return true;
}

std::string qr_terminal(const std::string &text, int quiet, bool color) {
  QRcode *code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!code) return std::string();
  // Bit 0 of each module byte is its colour.
  std::vector<unsigned char> dark(static_cast<size_t>(code->width) * code->width);
  for (size_t i = 0; i < dark.size(); ++i)
    dark[i] = code->data[i] & 1;
  std::string out = qr_draw(dark.data(), code->width, quiet, color);
  QRcode_free(code);
  return out;
}

#else

bool qr_available() {
  return false;
}

std::string qr_terminal(const std::string &, int, bool) {
  return std::string();
}

#endif

} // namespace whost
