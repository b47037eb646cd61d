/*
 * Holds the fixed table of actions, each a number, a name and a function that gets the session and
 * the current time. Callers look up one entry by number or take the whole table; nothing here runs
 * an action. The functions change only the session passed in, either directly or through the track
 * loops above the table.
 */
#include "host/actions.h"

namespace whost {
namespace {

// Ids run from 0 to num_tracks() inclusive: with 8 tracks, 9 are visited.
void unselect_all(Session &s) {
  for (int id = 0; id <= s.num_tracks(); ++id)
    s.set_switch(*s.track(id), Session::kSelected, 0);
}
void unmute_all(Session &s) {
  for (int id = 0; id <= s.num_tracks(); ++id)
    s.set_switch(*s.track(id), Session::kMute, 0);
}
// +3 dB for one tick on the selected tracks: a peak between two polls.
void transient_on_selected(Session &s, Micros now) {
  // Starts at 1, so track 0 gets no transient even when selected.
  for (int id = 1; id <= s.num_tracks(); ++id)
    if (s.track(id)->s.selected) s.transient(*s.track(id), 300, now);
}
void unsolo_all(Session &s) {
  for (int id = 0; id <= s.num_tracks(); ++id)
    s.set_switch(*s.track(id), Session::kSolo, 0);
}

// The 5-second moves are not clamped here: from 2.0, rewind asks go_to for -3.0.
const Action kActions[] = {
    {1001, "Play", [](Session &s, Micros now) { s.play(now); }},
    {1002, "Pause", [](Session &s, Micros now) { s.pause(now); }},
    {1003, "Stop", [](Session &s, Micros now) { s.stop(now); }},
    {1004, "Play/stop",
     [](Session &s, Micros now) { s.play_state() & kPlayPlaying ? s.stop(now) : s.play(now); }},
    {1013, "Record", [](Session &s, Micros now) { s.record(now); }},
    {1020, "Go to start", [](Session &s, Micros now) { s.go_to(0.0, now); }},
    {1021, "Go to end", [](Session &s, Micros now) { s.go_to(Session::kLength, now); }},
    {1022, "Rewind 5 seconds",
     [](Session &s, Micros now) { s.go_to(s.play_position(now) - 5.0, now); }},
    {1023, "Forward 5 seconds",
     [](Session &s, Micros now) { s.go_to(s.play_position(now) + 5.0, now); }},
    {1030, "Toggle repeat", [](Session &s, Micros) { s.set_repeat(2); }},
    {1040, "Undo", [](Session &s, Micros) { s.undo(); }},
    {1041, "Redo", [](Session &s, Micros) { s.redo(); }},
    {1050, "Unselect all tracks", [](Session &s, Micros) { unselect_all(s); }},
    {1051, "Unmute all tracks", [](Session &s, Micros) { unmute_all(s); }},
    {1052, "Unsolo all tracks", [](Session &s, Micros) { unsolo_all(s); }},
    {1090, "Meter transient on the selected tracks", transient_on_selected},
};

} // namespace

const Action *all_actions(size_t *count) {
  *count = sizeof kActions / sizeof kActions[0];
  // The table has no end marker, so callers need the count.
  return kActions;
}

// Gives null for an unknown id.
const Action *find_action(int id) {
  for (const Action &a : kActions)
    if (a.id == id) return &a;
  return nullptr;
}

} // namespace whost
