// The settings-file reader the host lends as GetPrivateProfileString and
// GetPrivateProfileInt, with the Windows meaning the plug-in relies on:
// "[section]" lines and "key=value" lines, sections and keys matched without
// regard to ASCII case, blanks around names and values dropped, one pair of
// matching quotes around a value removed, lines beginning with ";" ignored.
// The first matching section and the first matching key in it count.
#ifndef WENDAL_HOST_SETTINGS_H
#define WENDAL_HOST_SETTINGS_H

#include "mirko/winapi.h"

namespace whost {

// Copies the key's value, or the default (null = "", trailing blanks
// dropped) when the file, section or key is absent, into out: at most
// out_size - 1 characters and a NUL. Returns the characters copied.
// A null key lists the section's keys, a null section the file's sections:
// each name followed by a NUL, the list by one more; a list cut to fit ends
// in two NULs and returns out_size - 2.
DWORD profile_get_string(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD out_size,
                         LPCSTR file);

// The key's integer: its text (at most 29 characters) read as an optional
// sign and decimal digits up to the first other character, wrapping modulo
// 2^32 ("abc" gives 0, "-1" gives 0xFFFFFFFF). The default when the value is
// absent or empty.
UINT profile_get_int(LPCSTR section, LPCSTR key, INT def, LPCSTR file);

} // namespace whost

#endif
