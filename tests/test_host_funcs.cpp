// The functions wendal-host lends, called through its two lookups as a
// plug-in calls them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "host/hostfuncs.h"
#include "plugin/hostapi.h"

namespace {

using namespace whost;

// Fetches the functions the host lends by name, turns the untyped pointers into typed ones and
// calls them. The fixture joins a four-track session, a timer queue, a command log and this clock
// in one context, installed before a test and removed after it; what one lent function changes is
// read back through another or from the session itself. The clock counts microseconds and moves
// only when a test adds to it. It keeps its value between tests, so they rely on differences, not
// on the starting value.
Micros g_clock = 7000000;
Micros fake_clock() {
  return g_clock;
}

// F has to be the exact pointer type of the named function, because the void pointer carries
// nothing to check it against.
template <typename F> F host_fn(const char *name) {
  void *p = host_api_lookup(name);
  EXPECT_NE(nullptr, p) << name;
  F f;
  memcpy(&f, &p, sizeof f);
  return f;
}
template <typename F> F win_fn(const char *name) {
  void *p = win_api_lookup(name);
  EXPECT_NE(nullptr, p) << name;
  F f;
  memcpy(&f, &p, sizeof f);
  return f;
}

struct Commands : CommandListener {
  std::string log;
  // An id without an action arrives with a null name and is logged as ?, so -5 becomes "-5=?;".
  void command_run(int id, const char *name) override {
    log += std::to_string(id) + "=" + (name ? name : "?") + ";";
  }
};

class HostFuncs : public ::testing::Test {
protected:
  HostFuncs() : session_(4, g_clock) {}
  void SetUp() override {
    ctx_.session = &session_;
    ctx_.timers = &timers_;
    ctx_.ini_path = "/some/where/wendal.ini";
    ctx_.commands = &commands_;
    ctx_.clock = fake_clock;
    set_host_context(&ctx_);
  }
  // The context is a member of the fixture, which is destroyed after the test, so the host must
  // not keep its address.
  void TearDown() override { set_host_context(nullptr); }
  Session session_;
  TimerQueue timers_;
  Commands commands_;
  HostContext ctx_;
};

#define HOST_FUNCS_NAME(name, type) #name,
// Built from the macro list of lent functions, so a name added to it is looked up here without an
// edit.
const char *const kNames[] = {WENDAL_HOST_FUNCTIONS_ALL(HOST_FUNCS_NAME)};
#undef HOST_FUNCS_NAME

} // namespace

TEST_F(HostFuncs, LookupsAnswerTheirNamesOnly) {
  for (const char *n : kNames)
    EXPECT_NE(nullptr, host_api_lookup(n)) << n;
  // The lookup is case-sensitive, and Win32 names such as lstrcpyn belong to the other lookup.
  EXPECT_EQ(nullptr, host_api_lookup("getnumtracks"));
  EXPECT_EQ(nullptr, host_api_lookup("lstrcpyn"));
  EXPECT_EQ(nullptr, host_api_lookup(nullptr));
  EXPECT_EQ(reinterpret_cast<void *>(256), win_api_lookup(nullptr));
  for (const char *n : {"lstrcpyn", "GetPrivateProfileString", "GetPrivateProfileInt",
                        "GetModuleFileName", "SetTimer", "KillTimer", "SendMessage"})
    EXPECT_NE(nullptr, win_api_lookup(n)) << n;
  EXPECT_EQ(nullptr, win_api_lookup("GetNumTracks"));
}

TEST_F(HostFuncs, TracksFlagsAndVolPan) {
  auto from_id = host_fn<CSurf_TrackFromID_t>("CSurf_TrackFromID");
  auto info = host_fn<GetTrackInfo_t>("GetTrackInfo");
  auto volpan = host_fn<GetTrackUIVolPan_t>("GetTrackUIVolPan");
  auto mute = host_fn<CSurf_OnTrackIntChange_t>("CSurf_OnMuteChange");
  auto sel = host_fn<CSurf_OnTrackIntChange_t>("CSurf_OnSelectedChange");
  auto vol = host_fn<CSurf_OnVolumeChangeEx_t>("CSurf_OnVolumeChangeEx");
  auto pan = host_fn<CSurf_OnPanChangeEx_t>("CSurf_OnPanChangeEx");
  EXPECT_EQ(4, host_fn<GetNumTracks_t>("GetNumTracks")());
  // Ids run from 0, the master, to 4 for four tracks, while GetTrackInfo counts from -1; id 3 is
  // therefore index 2, "Guitar".
  EXPECT_NE(nullptr, from_id(0, false));
  EXPECT_NE(nullptr, from_id(4, false));
  EXPECT_EQ(nullptr, from_id(5, false));
  EXPECT_EQ(nullptr, from_id(-1, false));
  int flags = 0;
  EXPECT_STREQ("MASTER", info(-1, &flags));
  EXPECT_EQ(4, flags); // FX enabled
  EXPECT_EQ(nullptr, info(4, &flags));
  EXPECT_EQ(nullptr, info(-2, &flags));
  MediaTrack *t = from_id(3, false);
  mute(t, 1);
  sel(t, -1);
  // Cleared so that the 4 read for the master cannot pass for a value written by the next call.
  flags = 0;
  EXPECT_STREQ("Guitar", info(2, &flags));
  EXPECT_EQ(2 | 4 | 8, flags);
  EXPECT_DOUBLE_EQ(0.5, vol(t, 0.5, false, true));
  // The third argument makes the value relative: 0.5 + (-0.1) = 0.4.
  EXPECT_DOUBLE_EQ(0.4, vol(t, -0.1, true, true));
  EXPECT_DOUBLE_EQ(0.3, pan(t, 0.3, false, true));
  // The start values differ from the expected 0.4 and 0.3, so the checks show that both were
  // written.
  double v = 1.0, p = 0.0;
  EXPECT_TRUE(volpan(t, &v, &p));
  EXPECT_DOUBLE_EQ(0.4, v);
  EXPECT_DOUBLE_EQ(0.3, p);
  // A handle that is none of the host's tracks is refused, not followed.
  MediaTrack *bogus = reinterpret_cast<MediaTrack *>(&v);
  EXPECT_FALSE(volpan(bogus, &v, &p));
  EXPECT_EQ(nullptr,
            host_fn<GetSetMediaTrackInfo_t>("GetSetMediaTrackInfo")(bogus, "D_VOL", nullptr));
  EXPECT_FALSE(mute(bogus, 1));
}

TEST_F(HostFuncs, TransportThroughCommandsAndRecord) {
  auto send = win_fn<LRESULT (*)(HWND, UINT, WPARAM, LPARAM)>("SendMessage");
  auto state = host_fn<GetPlayState_t>("GetPlayState");
  auto pos = host_fn<GetPlayPosition_t>("GetPlayPosition");
  auto cursor = host_fn<GetCursorPosition_t>("GetCursorPosition");
  auto repeat = host_fn<GetSetRepeat_t>("GetSetRepeat");
  HWND main = host_fn<GetMainHwnd_t>("GetMainHwnd")();
  ASSERT_EQ(main_window(), main);
  send(main, WM_COMMAND, 1021, 0); // go to end
  EXPECT_DOUBLE_EQ(Session::kLength, cursor());
  send(main, WM_COMMAND, 1020, 0); // go to start
  send(main, WM_COMMAND, 1001, 0); // play
  EXPECT_EQ(1, state());
  // 1500000 microseconds of clock are 1.5 s of playback, as play began at position 0.
  g_clock += 1500000;
  EXPECT_DOUBLE_EQ(1.5, pos());
  send(main, WM_COMMAND, 1002, 0); // pause
  EXPECT_EQ(2, state());
  send(main, WM_COMMAND, 1003, 0); // stop
  EXPECT_EQ(0, state());
  send(main, 0x0112, 1001, 0);        // another message: ignored
  send(nullptr, WM_COMMAND, 1001, 0); // another window: ignored
  EXPECT_EQ(0, state());
  // The cast through INT_PTR keeps the sign, so the id comes out as -5 again; it is still reported
  // to the listener.
  send(main, WM_COMMAND, static_cast<WPARAM>(static_cast<INT_PTR>(-5)), 0); // unknown: ignored
  host_fn<CSurf_OnRecord_t>("CSurf_OnRecord")();
  EXPECT_EQ(5, state());
  // Record called while recording stops the transport, and both calls are logged as command 1013
  // though no message was sent.
  host_fn<CSurf_OnRecord_t>("CSurf_OnRecord")();
  EXPECT_EQ(0, state());
  EXPECT_EQ(0, repeat(-1));
  send(main, WM_COMMAND, 1030, 0);
  EXPECT_EQ(1, repeat(-1));
  // 2 toggles and -1 only asks: repeat was 1, so it becomes 0.
  repeat(2);
  EXPECT_EQ(0, repeat(-1));
  EXPECT_EQ("1021=Go to end;1020=Go to start;1001=Play;1002=Pause;1003=Stop;-5=?;1013=Record;"
            "1013=Record;1030=Toggle repeat;",
            commands_.log);
}

TEST_F(HostFuncs, UndoPointsAndUndoAction) {
  auto undo_point = host_fn<Undo_OnStateChangeEx_t>("Undo_OnStateChangeEx");
  auto flush = host_fn<CSurf_FlushUndo_t>("CSurf_FlushUndo");
  auto mute = host_fn<CSurf_OnTrackIntChange_t>("CSurf_OnMuteChange");
  MediaTrack *t = host_fn<CSurf_TrackFromID_t>("CSurf_TrackFromID")(1, false);
  mute(t, 1);
  flush(true);
  undo_point("Mute from the remote", 9, -1);
  EXPECT_EQ(2u, session_.undo_points());
  EXPECT_EQ("Mute from the remote", session_.undo_description(1));
  // 1040 is Undo and 1041 Redo, so the mute goes back to false and then to true.
  run_command(1040);
  EXPECT_FALSE(session_.track(1)->s.mute);
  run_command(1041);
  EXPECT_TRUE(session_.track(1)->s.mute);
}

TEST_F(HostFuncs, GuidTextAndTimeText) {
  char buf[64];
  memset(buf, 'x', sizeof buf);
  // The last eight bytes are split two and six: 01 02 form the fourth group, the others the fifth.
  WendalGUID g = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 0xFF}};
  host_fn<guidToString_t>("guidToString")(&g, buf);
  EXPECT_STREQ("{01234567-89AB-CDEF-0102-0304050607FF}", buf);
  auto fmt = host_fn<format_timestr_t>("format_timestr");
  fmt(75.25, buf, sizeof buf);
  EXPECT_STREQ("1:15.250", buf);
  fmt(75.25, buf, 4);
  EXPECT_STREQ("1:1", buf);
  EXPECT_STREQ("/some/where/wendal.ini", host_fn<get_ini_file_t>("get_ini_file")());
}

TEST_F(HostFuncs, BoundedCopy) {
  auto cpy = win_fn<LPSTR (*)(LPSTR, LPCSTR, int)>("lstrcpyn");
  char buf[8];
  struct Case {
    const char *src;
    int n;
    const char *want;
  } cases[] = {{"abcdef", 4, "abc"},
               {"abc", 8, "abc"},
               {"abcdefghij", 8, "abcdefg"},
               {"ab", 1, ""},
               {"", 8, ""}};
  for (const Case &c : cases) {
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(buf, cpy(buf, c.src, c.n));
    EXPECT_STREQ(c.want, buf) << c.src << " " << c.n;
  }
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(buf, cpy(buf, "abc", 0)); // nothing written at all
  EXPECT_EQ('#', buf[0]);
  EXPECT_EQ(nullptr, cpy(nullptr, "abc", 4));
}

TEST_F(HostFuncs, ModuleFileNameByHandle) {
  auto name = win_fn<DWORD (*)(HINSTANCE, LPSTR, DWORD)>("GetModuleFileName");
  void *h = dlopen(nullptr, RTLD_NOW); // some handle the host did not lend
  char buf[4096];
  EXPECT_EQ(0u, name(static_cast<HINSTANCE>(h), buf, sizeof buf));
  DWORD n = name(nullptr, buf, sizeof buf); // no handle: the program
  ASSERT_GT(n, 0u);
  EXPECT_EQ(strlen(buf), n);
  EXPECT_EQ('/', buf[0]);
  std::string program = buf;
  char small[5];
  EXPECT_EQ(5u, name(nullptr, small, sizeof small)); // cut: the full size, still terminated
  EXPECT_EQ(program.substr(0, 4), small);
  dlclose(h);
}

TEST_F(HostFuncs, TimersThroughSetAndKill) {
  auto set = win_fn<UINT_PTR (*)(HWND, UINT_PTR, UINT, TIMERPROC)>("SetTimer");
  auto kill = win_fn<BOOL (*)(HWND, UINT_PTR)>("KillTimer");
  // Static because a lambda passed as TIMERPROC cannot capture a local; it is set to 0 below as it
  // outlives the test.
  static int ticks;
  ticks = 0;
  UINT_PTR id = set(nullptr, 0, 20, [](HWND, UINT, UINT_PTR, DWORD) { ++ticks; });
  ASSERT_NE(0u, id);
  // 20 ms are 20000 microseconds; run_due gets the later time directly, and g_clock stays as it
  // was.
  EXPECT_EQ(1, timers_.run_due(g_clock + 20000));
  EXPECT_EQ(1, ticks);
  EXPECT_TRUE(kill(nullptr, id));
  EXPECT_FALSE(kill(nullptr, id));
  EXPECT_EQ(0u, timers_.count());
}
