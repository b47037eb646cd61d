// ProcessCommand on a fresh fake host per input: any bytes, any length (the
// copy is cut at 1023), alone or as a ";" list run in order against the same
// session. Each command sits in a block of exactly its length without a NUL,
// as in a request path. The reply may only grow, only by whole lines, and
// each command word may only answer in its own form.
#include "tests/fuzz/fuzz_targets.h"

#include <math.h>
#include <stdio.h>

#include <vector>

#include "plugin/commands.h"
#include "plugin/main.h"
#include "tests/fakehost.h"

namespace {

// Sets up the session's odd corners from the bits of quirks.
void shape_session(FakeHost &host, unsigned quirks, unsigned more) {
  std::vector<FakeTrack> &t = host.tracks;
  if ((quirks & 1) && t.size() > 1) {
    std::string name(300 + more * 3, 'N');
    name[5] = '\t';
    name[7] = '\n';
    name[9] = '\r';
    t[1].name = name;
  }
  if ((quirks & 2) && t.size() > 2) t[2].info_null = true;
  if ((quirks & 4) && t.size() > 3) t[3].handle_null = true;
  if ((quirks & 8) && t.size() > 1) t[1].has_peaks = false;
  if (quirks & 16) {
    const double odd[] = {NAN, INFINITY, -1e300, 1e300, -0.0, 1e15, -1e16};
    for (size_t i = 0; i < t.size(); i++) {
      t[i].volume = odd[(i + more) % 7];
      t[i].pan = odd[(i + more + 3) % 7];
    }
  }
  if (quirks & 32) host.num_tracks = (int)t.size() + 2; // more than the host can hand out
  if (quirks & 64) host.play_state = (int)(more % 8);
  if (quirks & 128) host.repeat = -7;
  host.tracks[0].name = (more & 1) ? "" : "Master Bus";
}

// The command as ProcessCommand sees it: cut at 1023 characters and a NUL.
std::string as_copied(const std::string &cmd) {
  std::string c = cmd.substr(0, 1023);
  return c.substr(0, strlen(c.c_str()));
}

bool starts(const std::string &s, const char *prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

void check_track_listing(const std::string &added, int count) {
  long long last_id = -1;
  for (const std::string &line : split_lines(added)) {
    size_t tabs = 0;
    for (char c : line)
      tabs += c == '\t';
    if (!starts(line, "TRACK\t") || tabs != 7) FUZZ_CHECK_EQ(line, "a TRACK line of 8 fields");
    const long long id = atoll(line.c_str() + 6);
    FUZZ_CHECK(id > last_id && id < count);
    if (id == 0) {
      // "MASTER", or a part of it when huge numbers leave the name no room
      // within the line's bound.
      const size_t end = line.find('\t', 8);
      const std::string name = line.substr(8, end - 8);
      FUZZ_CHECK(starts(line, "TRACK\t0\t") &&
                 std::string("MASTER").compare(0, name.size(), name) == 0);
    }
    last_id = id;
  }
}

// What the reply may have gained from one command.
void check_reply(const std::string &cmd, const std::string &added, const FakeHost &host) {
  FUZZ_CHECK(added.empty() || added.back() == '\n');
  const std::string c = as_copied(cmd);
  if (atoi(c.c_str()) != 0 || starts(c, "SET/")) {
    FUZZ_CHECK_EQ(added, "");
  } else if (starts(c, "GET/TRACK/")) {
    FUZZ_CHECK(added.empty() || starts(added, c.c_str()));
  } else if (c == "GET/REPEAT") {
    FUZZ_CHECK_EQ(added, host.repeat ? "GET/REPEAT\t1\n" : "GET/REPEAT\t0\n");
  } else if (starts(c, "GET/")) {
    FUZZ_CHECK_EQ(added, "");
  } else if (c == "NTRACK") {
    char want[64];
    snprintf(want, sizeof(want), "NTRACK\t%d\n",
             host.num_tracks >= 0 ? host.num_tracks : (int)host.tracks.size() - 1);
    FUZZ_CHECK_EQ(added, want);
  } else if (c == "TRANSPORT") {
    FUZZ_CHECK(starts(added, "TRANSPORT\t") && split_lines(added).size() == 1);
  } else if (c == "TRACK" || starts(c, "TRACK/")) {
    check_track_listing(added, (int)host.tracks.size());
  } else {
    FUZZ_CHECK_EQ(added, "");
  }
}

} // namespace

void fuzz_command(FuzzInput &in) {
  const unsigned ntracks = in.byte() % 9;
  const unsigned quirks = in.byte();
  const unsigned mode = in.byte();
  FakeHost host((int)ntracks);
  host.recording = false;
  shape_session(host, quirks, mode >> 2);
  g_config_port = 8808;
  g_wwwroot[0] = 0;
  FUZZ_CHECK(WendalPluginEntry(host.module, &host.info) == 1);

  const std::string text = in.rest();
  std::vector<std::string> commands;
  if (mode & 1) {
    // As the request handler splits the path: ";" separated, empty ones skipped.
    size_t at = 0;
    for (;;) {
      size_t semi = text.find(';', at);
      std::string c = text.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
      if (!c.empty()) commands.push_back(c);
      if (semi == std::string::npos) break;
      at = semi + 1;
    }
  } else {
    commands.push_back(text);
  }

  ZUB_String reply;
  reply.Set((mode & 2) ? "" : "earlier\n");
  for (const std::string &cmd : commands) {
    const std::string before = reply.Get();
    ExactBlock block(cmd.data(), cmd.size());
    ProcessCommand(&reply, block.get(), (int)cmd.size());
    const std::string after = reply.Get();
    FUZZ_CHECK(after.size() == (size_t)reply.GetLength());
    FUZZ_CHECK(after.compare(0, before.size(), before) == 0);
    check_reply(cmd, after.substr(before.size()), host);
  }
  WendalPluginEntry(host.module, nullptr);
}
