// The Windows-style system functions the plug-in's own code calls.
// On Windows they are the system's. Elsewhere each one is a function-pointer
// variable named as the function, filled at load time from the host's
// Windows-emulation layer (mirko-modstub.cpp).
#ifndef MIRKO_WINAPI_H
#define MIRKO_WINAPI_H

#ifdef _WIN32
#include <windows.h>
#else
#include <stdint.h>

typedef int BOOL;
typedef unsigned int UINT;
typedef int INT;
typedef unsigned int DWORD;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef struct HWND__ *HWND;
typedef struct HINSTANCE__ *HINSTANCE;

// The calling convention of system callbacks: the platform's default here
// (on 32-bit Windows the system's headers make it stdcall).
#define CALLBACK
typedef void(CALLBACK *TIMERPROC)(HWND hwnd, UINT msg, UINT_PTR id, DWORD time);

#ifndef WM_COMMAND
#define WM_COMMAND 0x0111
#endif

extern "C" {
extern LPSTR (*lstrcpyn)(LPSTR dst, LPCSTR src, int n);
extern DWORD (*GetPrivateProfileString)(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out,
                                        DWORD out_size, LPCSTR file);
extern UINT (*GetPrivateProfileInt)(LPCSTR section, LPCSTR key, INT def, LPCSTR file);
extern DWORD (*GetModuleFileName)(HINSTANCE module, LPSTR out, DWORD out_size);
extern UINT_PTR (*SetTimer)(HWND hwnd, UINT_PTR id, UINT period_ms, TIMERPROC proc);
extern BOOL (*KillTimer)(HWND hwnd, UINT_PTR id);
extern LRESULT (*SendMessage)(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
}
#endif

#endif
