#include "host/timers.h"

#include <time.h>

#include <algorithm>
#include <utility>

namespace whost {

Micros monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Micros>(ts.tv_sec) * 1000000u + static_cast<Micros>(ts.tv_nsec) / 1000u;
}

TimerQueue::Timer *TimerQueue::find(HWND hwnd, UINT_PTR id) {
  for (Timer &t : timers_)
    if (t.hwnd == hwnd && t.id == id) return &t;
  return nullptr;
}

UINT_PTR TimerQueue::set(HWND hwnd, UINT_PTR id, UINT period_ms, TIMERPROC proc, Micros now) {
  if (!proc) return 0; // no window procedures here to receive WM_TIMER
  if (period_ms < kMinPeriodMs) period_ms = kMinPeriodMs;
  Micros period = static_cast<Micros>(period_ms) * 1000u;
  Timer *t = find(hwnd, id);
  if (!t && !hwnd) {
    // A fresh id for a timer of no window, never 0 and never one in use.
    while (next_id_ == 0 || find(nullptr, next_id_))
      ++next_id_;
    id = next_id_++;
  }
  if (!t) {
    timers_.push_back(Timer{hwnd, id, period, now + period, proc, 0});
    t = &timers_.back();
  }
  t->period = period;
  t->due = now + period;
  t->proc = proc;
  t->serial = next_serial_++;
  return id;
}

bool TimerQueue::kill(HWND hwnd, UINT_PTR id) {
  for (size_t i = 0; i < timers_.size(); ++i)
    if (timers_[i].hwnd == hwnd && timers_[i].id == id) {
      timers_.erase(timers_.begin() + static_cast<long>(i));
      return true;
    }
  return false;
}

bool TimerQueue::next_due(Micros *due) const {
  if (timers_.empty()) return false;
  Micros d = timers_[0].due;
  for (const Timer &t : timers_)
    d = std::min(d, t.due);
  *due = d;
  return true;
}

int TimerQueue::wait_ms(Micros now) const {
  Micros due;
  if (!next_due(&due)) return -1;
  if (due <= now) return 0;
  Micros ms = (due - now + 999) / 1000; // round up: never wake before it is due
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

int TimerQueue::run_due(Micros now) {
  if (running_) return 0;
  running_ = true;
  // Callbacks may change the list: pick the due ones first and look each up
  // again by name and serial just before calling it.
  std::vector<Due> &due = due_; // kept between calls: a tick allocates nothing
  due.clear();
  for (const Timer &t : timers_)
    if (t.due <= now) due.push_back(Due{t.hwnd, t.id, t.serial, t.due});
  // Earliest first, ties in the order they were set. An insertion sort: a
  // handful of timers, and unlike std::stable_sort it takes no buffer.
  for (size_t i = 1; i < due.size(); ++i)
    for (size_t j = i; j > 0 && due[j].due < due[j - 1].due; --j)
      std::swap(due[j], due[j - 1]);
  int fired = 0;
  for (const Due &d : due) {
    Timer *t = find(d.hwnd, d.id);
    if (!t || t->serial != d.serial) continue;
    // Next slot on the grid after now: late ticks are skipped, not bunched.
    Micros behind = now - t->due;
    t->due += (behind / t->period + 1) * t->period;
    TIMERPROC proc = t->proc;
    proc(d.hwnd, kWmTimer, d.id, static_cast<DWORD>(now / 1000u));
    ++fired;
  }
  running_ = false;
  return fired;
}

} // namespace whost
