// Marks the functions that every pass of the server runs, idle or not. The
// compiler places such functions together (GCC and Clang give them a text
// section of their own), so that a pass that comes after a sleep, in which
// other programs had the processor, touches few pages and lines of code.
#ifndef ZUB_HOTPATH_H
#define ZUB_HOTPATH_H

#if defined(__GNUC__) || defined(__clang__)
#define ZUB_HOT_PATH __attribute__((hot))
#else
#define ZUB_HOT_PATH
#endif

#endif
