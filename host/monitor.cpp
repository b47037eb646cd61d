/*
 * Turns session and command events into time-stamped lines in a bounded queue, and hands that
 * queue to a file descriptor chunk by chunk. Undo and command events are queued at once, while
 * transport and track changes only mark something as dirty. A later tick then formats the current
 * state, so many changes of one fader between two ticks give one line. The caller sleeps for
 * wait_ms, calls tick, and calls write_some when the descriptor is writable.
 */
#include "host/monitor.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace whost {

std::string Monitor::printable(const std::string &s) {
  std::string r = s.substr(0, 200);
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, and all
  // UTF-8 text would turn into "?".
  for (char &c : r)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return r;
}

// Lifts quiet_ for one call and puts it back; the queue limit in line still applies.
void Monitor::verbose(const std::string &text) {
  const bool quiet = quiet_;
  quiet_ = false;
  line(printable(text));
  quiet_ = quiet;
}

void Monitor::line(const std::string &text) {
  if (quiet_) return;
  // A line that does not fit is dropped whole and counted; the count is shown just before the next
  // line that fits.
  if (queue_.size() + text.size() > kMaxQueued) {
    ++dropped_;
    return;
  }
  char stamp[16];
  time_t t = time(nullptr);
  struct tm tm;
#if defined(_WIN32)
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  strftime(stamp, sizeof stamp, "%H:%M:%S ", &tm);
  if (dropped_) {
    queue_ += stamp;
    queue_ += "(" + std::to_string(dropped_) + " lines not shown)\n";
    dropped_ = 0;
  }
  queue_ += stamp;
  queue_ += text;
  queue_ += '\n';
}

void Monitor::track_changed(int id) {
  // The set merges repeated changes of a track and keeps the output in id order; -1 is what the
  // session gives for a track it does not know.
  if (!quiet_ && id >= 0) tracks_dirty_.insert(id);
}

void Monitor::undo_point(const char *description) {
  line("undo point \"" + printable(description ? description : "") + "\"");
}

void Monitor::undo_moved(bool redo, const char *description) {
  line(std::string(redo ? "redo" : "undo") + " \"" + printable(description ? description : "") +
       "\"");
}

void Monitor::command_run(int id, const char *name) {
  line("command " + std::to_string(id) + (name ? std::string(" ") + name : " (no such action)"));
}

std::string Monitor::transport_line(Micros now) const {
  int st = session_.play_state();
  // Recording is tested first because the playing bit can be set along with it.
  const char *what = (st & kPlayRecording)
                         ? ((st & kPlayPaused) ? "recording, paused" : "recording")
                     : (st & kPlayPlaying) ? "playing"
                     : (st & kPlayPaused)  ? "paused"
                                           : "stopped";
  char buf[128];
  snprintf(buf, sizeof buf, "transport %s at %.3f s, repeat %s", what, session_.play_position(now),
           session_.repeat() ? "on" : "off");
  return buf;
}

std::string Monitor::track_line(int id) const {
  Track *t = const_cast<Session &>(session_).track(id);
  if (!t) return std::string();
  char vol[32], pan[32];
  // Zero gain has no logarithm, hence the separate branch; a gain of 0.5 shows as -6.0 dB.
  if (t->s.volume > 0)
    snprintf(vol, sizeof vol, "%+.1f dB", 20.0 * log10(t->s.volume));
  else
    snprintf(vol, sizeof vol, "-inf dB");
  // Anything smaller would round to "0% left" or "0% right".
  if (fabs(t->s.pan) < 0.005)
    snprintf(pan, sizeof pan, "center");
  else
    snprintf(pan, sizeof pan, "%.0f%% %s", fabs(t->s.pan) * 100.0, t->s.pan < 0 ? "left" : "right");
  std::string s =
      "track " + std::to_string(id) + " \"" + printable(t->s.name) + "\": " + vol + ", pan " + pan;
  if (t->s.mute) s += ", muted";
  if (t->s.solo) s += ", solo";
  if (t->s.rec_armed) s += ", armed";
  if (t->s.selected) s += ", selected";
  if (!t->s.fx_enabled) s += ", fx off";
  return s;
}

int Monitor::wait_ms(Micros now) const {
  if (!transport_dirty_ && tracks_dirty_.empty()) return -1;
  Micros due = last_tick_ + kInterval;
  // Rounds up: with 250 us left the result is 1, as 0 would wake the loop before tick is ready to
  // do anything.
  return due <= now ? 0 : static_cast<int>((due - now + 999) / 1000);
}

void Monitor::tick(Micros now) {
  if (!transport_dirty_ && tracks_dirty_.empty()) return;
  if (now < last_tick_ + kInterval) return;
  last_tick_ = now;
  if (transport_dirty_) line(transport_line(now));
  for (int id : tracks_dirty_)
    line(track_line(id));
  transport_dirty_ = false;
  tracks_dirty_.clear();
}

void Monitor::write_some(int fd) {
  if (queue_.empty()) return;
  size_t n = std::min<size_t>(queue_.size(), kWriteChunk);
  ssize_t w = write(fd, queue_.data(), n);
  // A partial write keeps the rest for the next call, and so do EAGAIN and EINTR.
  if (w > 0)
    queue_.erase(0, static_cast<size_t>(w));
  else if (w < 0 && errno != EAGAIN && errno != EINTR)
    queue_.clear(); // the terminal is gone: stop showing
}

} // namespace whost
