// Private to the readiness set: which form this build uses (the one place
// where that is chosen), and the helpers the forms share.
// TOV_READY_POLL picks the table form with poll where another would be.
#ifndef TOV_READINESS_FORM_H
#define TOV_READINESS_FORM_H

#include <stddef.h>

#if defined(_WIN32)
#define TOV_READY_SELECT 1
#elif defined(__linux__) && !defined(TOV_READY_POLL)
#define TOV_READY_EPOLL 1
#elif defined(__APPLE__) && !defined(TOV_READY_POLL)
#define TOV_READY_KQUEUE 1
#elif !defined(TOV_READY_POLL)
#define TOV_READY_POLL 1
#endif

namespace TOV {
// Grows *p, an array of *cap items of size bytes, to hold n; false when it
// cannot (the array is then unchanged).
bool ready_grow(void **p, int *cap, int n, size_t size);
} // namespace TOV

#endif
