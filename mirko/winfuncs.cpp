// The Windows-style function-pointer variables of the non-Windows builds.
// They start out null and are filled before the entry point runs: by the
// platform binding in the plug-in module (mirko-modstub.cpp), or directly by a
// test that plays the host.
#include "mirko/winapi.h"

#ifndef _WIN32
#define MIRKO_EXPORT __attribute__((visibility("default")))
extern "C" {
MIRKO_EXPORT LPSTR (*lstrcpyn)(LPSTR, LPCSTR, int) = nullptr;
MIRKO_EXPORT DWORD (*GetPrivateProfileString)(LPCSTR, LPCSTR, LPCSTR, LPSTR, DWORD,
                                              LPCSTR) = nullptr;
MIRKO_EXPORT UINT (*GetPrivateProfileInt)(LPCSTR, LPCSTR, INT, LPCSTR) = nullptr;
MIRKO_EXPORT DWORD (*GetModuleFileName)(HINSTANCE, LPSTR, DWORD) = nullptr;
MIRKO_EXPORT UINT_PTR (*SetTimer)(HWND, UINT_PTR, UINT, TIMERPROC) = nullptr;
MIRKO_EXPORT BOOL (*KillTimer)(HWND, UINT_PTR) = nullptr;
MIRKO_EXPORT LRESULT (*SendMessage)(HWND, UINT, WPARAM, LPARAM) = nullptr;
}
#endif
