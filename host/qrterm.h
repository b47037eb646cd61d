#pragma once
// QR codes of the addresses wendal-host prints at start-up, drawn with text
// characters in the terminal.
#include <string>

namespace whost {

// True when the program was built with libqrencode.
bool qr_available();

// `text` as a QR code (byte mode, error correction M) drawn with half
// blocks, two rows of modules per line, dark modules as ink, with a quiet
// zone of `quiet` modules. With `color` the lines set a black-on-white
// background so that the code reads on a dark terminal as well. Empty when
// the build has no QR encoder or the text does not fit.
std::string qr_terminal(const std::string &text, int quiet, bool color);

// Draws a module matrix (row-major, `width` x `width`, non-zero = dark) the
// same way; the part that needs no encoder.
std::string qr_draw(const unsigned char *dark, int width, int quiet, bool color);

} // namespace whost
