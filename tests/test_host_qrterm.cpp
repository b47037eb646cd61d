// The terminal drawing of the host's QR codes: two module rows a line in
// half blocks, the quiet zone, and the colours set only when asked.
#include <gtest/gtest.h>

#include <string>

#include "host/qrterm.h"

TEST(QrTerminal, DrawsTwoRowsOfModulesALineWithItsQuietZone) {
  // 3x3: a dark top row, a dark centre, a dark bottom-right corner.
  const unsigned char m[9] = {1, 1, 1, 0, 1, 0, 0, 0, 1};
  // Quiet zone 1: 5 rows, the last line holds the lower quiet row alone.
  EXPECT_EQ(" \u2584\u2584\u2584 \n"
            "  \u2580\u2584 \n"
            "     \n",
            whost::qr_draw(m, 3, 1, false));
  EXPECT_EQ("\u2580\u2588\u2580\n  \u2580\n", whost::qr_draw(m, 3, 0, false));
  EXPECT_EQ("\x1b[30;107m\u2580\u2588\u2580\x1b[0m\n\x1b[30;107m  \u2580\x1b[0m\n",
            whost::qr_draw(m, 3, 0, true));
}

TEST(QrTerminal, EncodesWhenBuiltWithTheEncoderAndIsEmptyOtherwise) {
  std::string d = whost::qr_terminal("http://127.0.0.1:8808/", 4, false);
  if (!whost::qr_available()) {
    EXPECT_EQ("", d);
    return;
  }
  // 22 bytes: version 2 (25 modules), with 4 on each side 33 columns and
  // 17 lines; the first line is quiet zone only.
  size_t lines = 0;
  for (char c : d)
    lines += c == '\n';
  EXPECT_EQ(17u, lines) << d;
  EXPECT_EQ(std::string(33, ' ') + "\n", d.substr(0, d.find('\n') + 1)) << d;
  EXPECT_EQ("", whost::qr_terminal(std::string(3000, 'x'), 4, false)) << "too long for any version";
}
