// What the terminal shows of the remote's doings: the commands run, undo
// points, transport changes and changed tracks. Changes are gathered and
// written out at most ten times a second; output waits in a bounded queue
// that the event loop drains only when the terminal can take it, so a slow
// or stopped terminal never holds up the host.
#ifndef WENDAL_HOST_MONITOR_H
#define WENDAL_HOST_MONITOR_H

#include <set>
#include <string>

#include "host/hostfuncs.h"
#include "host/session.h"

namespace whost {

class Monitor : public SessionListener, public CommandListener {
public:
  enum { kMaxQueued = 64 * 1024, kWriteChunk = 512 };
  static constexpr Micros kInterval = 100000;

  Monitor(Session &s, bool quiet) : session_(s), quiet_(quiet) {}

  void transport_changed() override { transport_dirty_ = true; }
  void track_changed(int id) override;
  void undo_point(const char *description) override;
  void undo_moved(bool redo, const char *description) override;
  void command_run(int id, const char *name) override;
  // A line asked for by --verbose: shown even when quiet.
  void verbose(const std::string &text);

  // Formats the changes gathered since the last time, at most every 100 ms.
  void tick(Micros now);
  // Milliseconds until tick has something to do, -1 when nothing waits.
  int wait_ms(Micros now) const;

  bool has_output() const { return !queue_.empty(); }
  // Writes what the terminal takes now, at most one chunk; call when fd
  // is writable.
  void write_some(int fd);
  const std::string &queued() const { return queue_; }

  // One line of text for the terminal: control characters shown as "?".
  static std::string printable(const std::string &s);
  std::string track_line(int id) const;
  std::string transport_line(Micros now) const;

private:
  void line(const std::string &text);

  Session &session_;
  bool quiet_;
  bool transport_dirty_ = false;
  std::set<int> tracks_dirty_;
  Micros last_tick_ = 0;
  std::string queue_;
  size_t dropped_ = 0;
};

} // namespace whost

#endif
