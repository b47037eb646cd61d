// Names that Windows gives to devices in every folder: a file path ending in
// one of them opens the device (a console, a serial or printer port, the
// null device), which can wait for ever or touch hardware.
#ifndef WENDAL_PLUGIN_DEVICENAMES_H
#define WENDAL_PLUGIN_DEVICENAMES_H

// True when the last component of path (after its last '/' or '\') is a
// reserved device name: CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, CONIN$ or
// CONOUT$, in any case, with or without an extension (everything from the
// first '.' or ':'), blanks before that ignored. COM and LPT with a
// superscript 1, 2 or 3 count too, in UTF-8 or as the single byte of code
// page 1252 (0xB9, 0xB2, 0xB3).
bool wendal_names_device(const char *path);

#endif
