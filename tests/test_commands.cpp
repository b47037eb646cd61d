// ProcessCommand against a fake host: which host calls each command makes,
// with their arguments and order, and the exact reply text.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/commands.h"
#include "plugin/main.h"
#include "tests/fakehost.h"

namespace {

// Host calls as text, in the order they were made. Comparing whole vectors checks arguments and
// order, and also that no further call was made.
typedef std::vector<std::string> Calls;

// One command with all it may cause. Empty calls mean that the host must not be called at all, not
// that its calls are ignored.
struct Case {
  std::string command;
  Calls calls;
  std::string reply;
};

// Loads the plugin against a fake host with a master and five tracks. Replies are appended to the
// one reply member, so a test that compares a whole reply clears it first, as check() does.
class CommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_config_port = 8808;
    g_wwwroot[0] = 0;
    ASSERT_EQ(1, WendalPluginEntry(host.module, &host.info));
    // Starts at 1, so the master keeps the fake's own values. Each track gets different numbers,
    // so that a mixed-up track or field shows: track 3 has flags 6, volume 0.75, pan 0.25, peak
    // -300 and peak_h -30.
    for (size_t i = 1; i < host.tracks.size(); i++) {
      FakeTrack &t = host.tracks[i];
      t.flags = (int)i * 2;
      t.volume = 0.25 * (double)i;
      t.pan = -0.5 + 0.25 * (double)i;
      t.peak = -100 * (int)i;
      t.peak_h = -10 * (int)i;
    }
    // Loading the plugin may call the host too; those calls are not part of any command.
    host.take_calls();
  }
  // The command in a heap block of exactly its length, without a NUL, as it
  // sits in a request path: reading past it is caught by the sanitizer.
  std::string run(const std::string &command, int length = -1) {
    // A length of 0 or more is passed on as given, so a test can end the command before its text
    // ends. The default of -1 takes the whole block. The result is all of the reply so far, not
    // only this command's part.
    std::vector<char> block(command.begin(), command.end());
    ProcessCommand(&reply, block.data(), length < 0 ? (int)block.size() : length);
    return reply.Get();
  }
  // Clears the reply and the recorded calls first, so that cases in a loop don't see each other's
  // output. The host's state is not reset: what a SET case writes stays for later cases of the
  // same test.
  void check(const Case &c) {
    SCOPED_TRACE("command \"" + c.command + "\"");
    reply.Set("");
    host.take_calls();
    EXPECT_EQ(c.reply, run(c.command));
    EXPECT_EQ(c.calls, host.calls);
  }
  FakeHost host{5};
  ZUB_String reply;
};

TEST_F(CommandTest, NumericCommands) {
  // The number may have blanks and a sign before it, and text behind it is ignored, so "12abc"
  // sends 12. 1013 has a host function of its own instead of a message, but -1013 does not.
  // Leading zeros don't count towards the range, so "0002147483647" is still the largest int.
  const Case cases[] = {
      {"1013", {"CSurf_OnRecord()"}, ""},
      {"1013x", {"CSurf_OnRecord()"}, ""},
      {"40044", {"SendMessage(0x4242,273,40044,0)"}, ""},
      {"-5", {"SendMessage(0x4242,273,-5,0)"}, ""}, // sign-extended to pointer width
      {"-1013", {"SendMessage(0x4242,273,-1013,0)"}, ""},
      {"12abc", {"SendMessage(0x4242,273,12,0)"}, ""},
      {"  7", {"SendMessage(0x4242,273,7,0)"}, ""},
      {"\t+8/TRACK", {"SendMessage(0x4242,273,8,0)"}, ""},
      {"2147483647", {"SendMessage(0x4242,273,2147483647,0)"}, ""},
      {"-2147483648", {"SendMessage(0x4242,273,-2147483648,0)"}, ""},
      {"0", {}, ""},
      {"00", {}, ""},
      {"-0", {}, ""},
      {"0TRACK", {}, ""}, // 0 falls through to the words and matches none
      // Past the int range nothing is sent (atoi would wrap to 1, -1, 0).
      {"4294967297", {}, ""},
      {"-4294967297", {}, ""},
      {"2147483648", {}, ""},
      {"-2147483649", {}, ""},
      {"4294967296", {}, ""},
      {"99999999999999999999999999", {}, ""},
      {"0002147483647", {"SendMessage(0x4242,273,2147483647,0)"}, ""},
  };
  for (const Case &c : cases)
    check(c);
}

TEST_F(CommandTest, SetForms) {
  const Case cases[] = {
      {"SET/UNDO/", {"CSurf_FlushUndo(1)", "Undo_OnStateChangeEx(\"\",9,-1)"}, ""},
      {"SET/UNDO/Move 3 items%20+",
       {"CSurf_FlushUndo(1)", "Undo_OnStateChangeEx(\"Move 3 items%20+\",9,-1)"},
       ""},
      {"SET/UNDO/a/b", {"CSurf_FlushUndo(1)", "Undo_OnStateChangeEx(\"a/b\",9,-1)"}, ""},
      {"SET/UNDO", {}, ""},
      {"SET/REPEAT/-1", {"GetSetRepeat(2)"}, ""},
      {"SET/REPEAT/5", {"GetSetRepeat(1)"}, ""},
      {"SET/REPEAT/0", {"GetSetRepeat(0)"}, ""},
      {"SET/REPEAT/x", {"GetSetRepeat(0)"}, ""},
      {"SET/REPEAT/", {"GetSetRepeat(0)"}, ""},
      {"SET/REPEAT", {}, ""},
      {"SET/TRACK/1/VOL/0.5",
       {"CSurf_TrackFromID(1,0)", "CSurf_OnVolumeChangeEx(1,0.500000,0,1)"},
       ""},
      {"SET/TRACK/1/VOL/+0.1",
       {"CSurf_TrackFromID(1,0)", "CSurf_OnVolumeChangeEx(1,0.100000,1,1)"},
       ""},
      {"SET/TRACK/1/VOL/-0.1",
       {"CSurf_TrackFromID(1,0)", "CSurf_OnVolumeChangeEx(1,-0.100000,1,1)"},
       ""},
      {"SET/TRACK/1/VOL/0.5g",
       {"CSurf_TrackFromID(1,0)", "CSurf_OnVolumeChangeEx(1,0.500000,0,0)"},
       ""},
      {"SET/TRACK/1/VOL/+1g",
       {"CSurf_TrackFromID(1,0)", "CSurf_OnVolumeChangeEx(1,1.000000,1,0)"},
       ""},
      {"SET/TRACK/1/VOL/",
       {"CSurf_TrackFromID(1,0)", "CSurf_OnVolumeChangeEx(1,0.000000,0,1)"},
       ""},
      {"SET/TRACK/1/VOL/g",
       {"CSurf_TrackFromID(1,0)", "CSurf_OnVolumeChangeEx(1,0.000000,0,0)"},
       ""},
      {"SET/TRACK/1/VOL", {"CSurf_TrackFromID(1,0)"}, ""},
      {"SET/TRACK/3/PAN/-", {"CSurf_TrackFromID(3,0)", "CSurf_OnPanChangeEx(3,0.000000,1,1)"}, ""},
      {"SET/TRACK/2//PAN///-0.25",
       {"CSurf_TrackFromID(2,0)", "CSurf_OnPanChangeEx(2,-0.250000,1,1)"},
       ""},
      {"SET/TRACK/2/PAN/0.5/g",
       {"CSurf_TrackFromID(2,0)", "CSurf_OnPanChangeEx(2,0.500000,0,0)"},
       ""},
      {"SET/TRACK/1/MUTE/-1", {"CSurf_TrackFromID(1,0)", "CSurf_OnMuteChange(1,-1)"}, ""},
      {"SET/TRACK/1/SOLO/2", {"CSurf_TrackFromID(1,0)", "CSurf_OnSoloChange(1,2)"}, ""},
      {"SET/TRACK/1/FX/0", {"CSurf_TrackFromID(1,0)", "CSurf_OnFXChange(1,0)"}, ""},
      {"SET/TRACK/1/RECARM/1", {"CSurf_TrackFromID(1,0)", "CSurf_OnRecArmChange(1,1)"}, ""},
      {"SET/TRACK/4/SEL/abc", {"CSurf_TrackFromID(4,0)", "CSurf_OnSelectedChange(4,0)"}, ""},
      {"SET/TRACK/0/MUTE/1", {"CSurf_TrackFromID(0,0)", "CSurf_OnMuteChange(0,1)"}, ""},
      {"SET/TRACK/x/VOL/1",
       {"CSurf_TrackFromID(0,0)", "CSurf_OnVolumeChangeEx(0,1.000000,0,1)"},
       ""},
      {"SET/TRACK/4294967297/P_NAME/x", {}, ""}, // no track: atoi would give 1
      {"SET/TRACK/1/P_NAME/a/b",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,P_NAME,set:\"a/b\")"},
       ""},
      {"SET/TRACK/1/P_NAME/%41+b",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,P_NAME,set:\"%41+b\")"},
       ""},
      {"SET/TRACK/1/D_VOL/0.25",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,D_VOL,set:0.25)"},
       ""},
      {"SET/TRACK/1/I_SOLO/-2",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,I_SOLO,set:-2)"},
       ""},
      {"SET/TRACK/1/B_MUTE/7",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,B_MUTE,set:1)"},
       ""},
      {"SET/TRACK/1/C_X/300", {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,C_X,set:44)"}, ""},
      {"SET/TRACK/1/F_X/0.5",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,F_X,set:0.5)"},
       ""},
      {"SET/TRACK/1/GUID/{0}", {"CSurf_TrackFromID(1,0)"}, ""}, // a type that cannot be written
      {"SET/TRACK/1/E_X/1", {"CSurf_TrackFromID(1,0)"}, ""},
      {"SET/TRACK/1/vol/1", {"CSurf_TrackFromID(1,0)"}, ""},
      {"SET/TRACK/99/VOL/1", {"CSurf_TrackFromID(99,0)"}, ""},
      {"SET/TRACK/-1/VOL/1", {"CSurf_TrackFromID(-1,0)"}, ""},
      {"SET/TRACK/", {"CSurf_TrackFromID(0,0)"}, ""},
      {"SET/TRACK/1", {"CSurf_TrackFromID(1,0)"}, ""},
      {"SET/FOO/1", {}, ""},
      {"SET/", {}, ""},
      {"set/undo/x", {}, ""},
  };
  for (const Case &c : cases)
    check(c);
}

// Values the host should never see set nothing, in every SET form: nan, the
// infinities and overflowing numbers where a real number goes (a float's
// range for F), integers past the int range where an integer goes. Values
// at the ends of the ranges still pass, and C keeps its low 8 bits.
TEST_F(CommandTest, ValuesTheHostShouldNeverSeeSetNothing) {
  const std::vector<std::string> real_forms = {"SET/TRACK/1/VOL/", "SET/TRACK/1/PAN/",
                                               "SET/TRACK/1/D_X/", "SET/TRACK/1/F_X/"};
  // Three ways to a bad number: words that strtod accepts, decimal overflow and overflow of a
  // hexadecimal float.
  const std::vector<std::string> bad_reals = {"nan",       "-nan",  "NAN(1)", "inf",      "-inf",
                                              "+Infinity", "1e999", "-1e309", "0x1p99999"};
  const std::vector<std::string> int_forms = {
      "SET/TRACK/1/MUTE/",   "SET/TRACK/1/SOLO/", "SET/TRACK/1/FX/",
      "SET/TRACK/1/RECARM/", "SET/TRACK/1/SEL/",  "SET/TRACK/1/I_X/",
      "SET/TRACK/1/B_X/",    "SET/TRACK/1/C_X/",  "SET/REPEAT/"};
  // The first wraps to 1 in 32 bits, the next two lie one past either end of int, and the last is
  // one below the 64-bit minimum, where a wider parse would saturate or wrap.
  const std::vector<std::string> bad_ints = {"4294967297", "2147483648", "-2147483649",
                                             "99999999999999999999", " -9223372036854775809"};
  // The track is looked up before the value is judged, so a refused value still leaves this one
  // call.
  const Calls track_only = {"CSurf_TrackFromID(1,0)"};
  for (const std::string &form : real_forms)
    for (const std::string &v : bad_reals)
      check({form + v, track_only, ""});
  // Both are ordinary doubles but lie beyond the largest float, about 3.4e38, so only the F form
  // refuses them. D_X takes 1e39 in the edge cases below.
  for (const char *v : {"1e39", "-3.5e38"})
    check({std::string("SET/TRACK/1/F_X/") + v, track_only, ""});
  // SET/REPEAT names no track, so a refused value there leaves no call at all.
  for (const std::string &form : int_forms)
    for (const std::string &v : bad_ints)
      check({form + v, form == "SET/REPEAT/" ? Calls{} : track_only, ""});

  // The C case shows the cut to 8 bits on a negative number: -2147483647 is 0x80000001, whose low
  // byte is 1. For REPEAT the lowest int gives 2, just as -1 does.
  const Case edges[] = {
      {"SET/TRACK/1/I_X/2147483647",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,I_X,set:2147483647)"},
       ""},
      {"SET/TRACK/1/I_X/-2147483648",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,I_X,set:-2147483648)"},
       ""},
      {"SET/TRACK/1/C_X/-2147483647",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,C_X,set:1)"},
       ""},
      {"SET/TRACK/1/SOLO/2147483647",
       {"CSurf_TrackFromID(1,0)", "CSurf_OnSoloChange(1,2147483647)"},
       ""},
      {"SET/TRACK/1/F_X/3.4e38",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,F_X,set:3.4e+38)"},
       ""},
      {"SET/TRACK/1/D_X/1e39",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,D_X,set:1e+39)"},
       ""},
      {"SET/TRACK/1/VOL/-1e3",
       {"CSurf_TrackFromID(1,0)", "CSurf_OnVolumeChangeEx(1,-1000.000000,1,1)"},
       ""},
      {"SET/REPEAT/-2147483648", {"GetSetRepeat(2)"}, ""},
  };
  for (const Case &c : edges)
    check(c);
}

TEST_F(CommandTest, GetForms) {
  // The reply is the command as it was sent, then the value with no separator, then a newline.
  // Extra slashes before the attribute are skipped for the lookup but stay in the echo, while a
  // slash behind its first character belongs to the name, as in "P_NAME/x". An attribute the host
  // doesn't know gives the bare echo, and a track it doesn't know gives no reply at all.
  const Case cases[] = {
      {"GET/TRACK/1/I_PEAKINFO",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,I_PEAKINFO,get)"},
       "GET/TRACK/1/I_PEAKINFO-100\n"},
      {"GET/TRACK/1", {"CSurf_TrackFromID(1,0)"}, "GET/TRACK/1\n"},
      {"GET/TRACK/1/", {"CSurf_TrackFromID(1,0)"}, "GET/TRACK/1/\n"},
      {"GET/TRACK/1/XYZ",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,XYZ,get)"},
       "GET/TRACK/1/XYZ\n"},
      {"GET/TRACK/1/I_UNKNOWN",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,I_UNKNOWN,get)"},
       "GET/TRACK/1/I_UNKNOWN\n"},
      {"GET/TRACK/99/I_PEAKINFO", {"CSurf_TrackFromID(99,0)"}, ""},
      {"GET/TRACK/2/P_NAME",
       {"CSurf_TrackFromID(2,0)", "GetSetMediaTrackInfo(2,P_NAME,get)"},
       "GET/TRACK/2/P_NAMETrack 2\n"},
      {"GET/TRACK/0/P_NAME",
       {"CSurf_TrackFromID(0,0)", "GetSetMediaTrackInfo(0,P_NAME,get)"},
       "GET/TRACK/0/P_NAMEMaster Bus\n"},
      {"GET/TRACK/1//P_NAME",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,P_NAME,get)"},
       "GET/TRACK/1//P_NAMETrack 1\n"},
      {"GET/TRACK/1/P_NAME/x",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,P_NAME/x,get)"},
       "GET/TRACK/1/P_NAME/x\n"},
      {"GET/TRACK/1/GUID",
       {"CSurf_TrackFromID(1,0)", "GetSetMediaTrackInfo(1,GUID,get)", "guidToString()"},
       "GET/TRACK/1/GUID{00001001-0000-0000-0000-000000000001}\n"},
      {"GET/TRACK/3/I_PEAKINFO_H",
       {"CSurf_TrackFromID(3,0)", "GetSetMediaTrackInfo(3,I_PEAKINFO_H,get)"},
       "GET/TRACK/3/I_PEAKINFO_H-30\n"},
      // A track number past the int range names no track (atoi gives 1).
      {"GET/TRACK/4294967297/P_NAME", {}, ""},
      {"GET/TRACK/-4294967295/P_NAME", {}, ""},
      {"GET/TRACK/ 2/P_NAME",
       {"CSurf_TrackFromID(2,0)", "GetSetMediaTrackInfo(2,P_NAME,get)"},
       "GET/TRACK/ 2/P_NAMETrack 2\n"},
      {"GET/REPEAT/", {}, ""},
      {"GET/REPEATX", {}, ""},
      {"GET/repeat", {}, ""},
      {"GET/", {}, ""},
      {"GET", {}, ""},
  };
  for (const Case &c : cases)
    check(c);
}

TEST_F(CommandTest, RepeatState) {
  // Any state other than 0 is reported as 1 here, whereas TRANSPORT passes the host's number on
  // unchanged, such as the 2 in the test below.
  const struct {
    int repeat;
    std::string reply;
  } cases[] = {{0, "GET/REPEAT\t0\n"},
               {1, "GET/REPEAT\t1\n"},
               {2, "GET/REPEAT\t1\n"},
               {-7, "GET/REPEAT\t1\n"}};
  for (const auto &c : cases) {
    host.repeat = c.repeat;
    check({"GET/REPEAT", {"GetSetRepeat(-1)"}, c.reply});
  }
}

TEST_F(CommandTest, Transport) {
  // The lowest bit of the play state picks the position: 1 and 5 have it and ask for the play
  // position, while 0, 2 and 6 ask for the edit cursor. The fake answers 12.5 for one and 3.25 for
  // the other, so the reply shows which was used.
  const struct {
    int play_state, repeat;
    Case c;
  } cases[] = {
      {1,
       0,
       {"TRANSPORT",
        {"GetPlayState()", "GetPlayPosition()", "GetSetRepeat(-1)"},
        "TRANSPORT\t1\t12.500000\t0\n"}},
      {5,
       2,
       {"TRANSPORT",
        {"GetPlayState()", "GetPlayPosition()", "GetSetRepeat(-1)"},
        "TRANSPORT\t5\t12.500000\t2\n"}},
      {0,
       1,
       {"TRANSPORT",
        {"GetPlayState()", "GetCursorPosition()", "GetSetRepeat(-1)"},
        "TRANSPORT\t0\t3.250000\t1\n"}},
      {2,
       0,
       {"TRANSPORT",
        {"GetPlayState()", "GetCursorPosition()", "GetSetRepeat(-1)"},
        "TRANSPORT\t2\t3.250000\t0\n"}},
      {6,
       0,
       {"TRANSPORT",
        {"GetPlayState()", "GetCursorPosition()", "GetSetRepeat(-1)"},
        "TRANSPORT\t6\t3.250000\t0\n"}},
  };
  for (const auto &c : cases) {
    host.play_state = c.play_state;
    host.repeat = c.repeat;
    check(c.c);
  }
  host.num_tracks = 0;
  check({"NTRACK", {"GetNumTracks()"}, "NTRACK\t0\n"});
  // With -1 the fake goes back to counting its own tracks, which gives 5 without the master.
  host.num_tracks = -1;
  check({"NTRACK", {"GetNumTracks()"}, "NTRACK\t5\n"});
}

TEST_F(CommandTest, WordsAreExactAndCaseSensitive) {
  // Words are not trimmed, unlike numbers, where "  7" is accepted. The lone ";" shows that
  // ProcessCommand doesn't split lists; it gets one command at a time.
  for (const char *cmd : {"TRACKS", "track", "Track", "Transport", "TRANSPORT ", " TRANSPORT",
                          "NTRACK/1", "NTRACKS", " TRACK", "TRACK ", "TRACK-1", "", "/", ";"})
    check({cmd, {}, ""});
}

// The line the fake host's session gives for one id (see SetUp).
std::string line_of(int id) {
  // Written out by hand rather than computed, so that the format itself is tested. Track 2, for
  // one, has volume 0.25 * 2 = 0.5 and pan -0.5 + 0.25 * 2 = 0, and its peak_h of -20 stands
  // before its peak of -200. The id must be 0 to 5, as nothing checks it.
  static const char *const lines[] = {
      "TRACK\t0\tMASTER\t0\t1.000000\t0.000000\t-1400\t-1500\n",
      "TRACK\t1\tTrack 1\t2\t0.250000\t-0.250000\t-10\t-100\n",
      "TRACK\t2\tTrack 2\t4\t0.500000\t0.000000\t-20\t-200\n",
      "TRACK\t3\tTrack 3\t6\t0.750000\t0.250000\t-30\t-300\n",
      "TRACK\t4\tTrack 4\t8\t1.000000\t0.500000\t-40\t-400\n",
      "TRACK\t5\tTrack 5\t10\t1.250000\t0.750000\t-50\t-500\n",
  };
  return lines[id];
}

TEST_F(CommandTest, TrackRanges) {
  // Without a last id only one track is listed, so "2-" is just track 2, and several dashes count
  // as one. The listing stops before last + 1, so "4-2" is empty, and a last id of 2147483647 must
  // still reach the end although adding 1 to it doesn't fit an int. Ids past the last track are
  // dropped without a word.
  const struct {
    const char *command;
    std::vector<int> ids;
  } cases[] = {
      {"TRACK", {0, 1, 2, 3, 4, 5}},
      {"TRACK/", {0}},
      {"TRACK/2", {2}},
      {"TRACK/2-", {2}},
      {"TRACK/2-4", {2, 3, 4}},
      {"TRACK/2--4", {2, 3, 4}},
      {"TRACK/2-4x", {2, 3, 4}},
      {"TRACK/-3", {0, 1, 2, 3}},
      {"TRACK/--3", {0, 1, 2, 3}}, // atoi of "--3" is 0; the dashes lead to the 3
      {"TRACK/4-2", {}},
      {"TRACK/0-999", {0, 1, 2, 3, 4, 5}},
      {"TRACK/5-9", {5}},
      {"TRACK/6", {}},
      {"TRACK/x", {0}},
      {"TRACK/3-x", {}}, // end from atoi("x") + 1 = 1
      {"TRACK/0-2147483647", {0, 1, 2, 3, 4, 5}},
      {"TRACK/2147483647", {}},
      // Past the int range: a first id lists nothing, a last id lists to the end.
      {"TRACK/4294967297", {}},
      {"TRACK/4294967296-4294967297", {}},
      {"TRACK/3-4294967297", {3, 4, 5}},
      {"TRACK/-4294967297-1", {0, 1, 2, 3, 4, 5}}, // the sign is the dash: end past the range
  };
  for (const auto &c : cases) {
    std::string expected;
    for (int id : c.ids)
      expected += line_of(id);
    SCOPED_TRACE(c.command);
    reply.Set("");
    EXPECT_EQ(expected, run(c.command));
  }
}

// Volumes and pans are written exactly as "%f" writes them, whether their
// text is formatted afresh or remembered from an earlier line: thousands of
// distinct values, each listed more than once, and values that print alike.
TEST_F(CommandTest, TrackValuesAlwaysAsPrintfWritesThem) {
  // Thousands of lines would otherwise pile up call records that no one reads here.
  host.recording = false;
  std::vector<double> values;
  // The values run from -3 to about 5.2 in steps of 0.00137, wide enough apart that each has its
  // own text at six decimals.
  for (int i = 0; i < 6000; i++)
    values.push_back(-3.0 + i * 0.00137);
  // These sit where remembered text could go wrong: 0.0 and -0.0 compare equal but print as
  // "0.000000" and "-0.000000", the tiny values print like zero, and 0.0000005 and 0.0000015 lie
  // at a rounding edge of the sixth decimal.
  values.insert(values.end(), {0.0, -0.0, 1e-7, -1e-7, 0.0000005, 0.0000015, 2.5e-7, 1e300, -1e300,
                               123456789.123456789});
  // The second round meets values already formatted in the first, so both fresh and remembered
  // text are compared.
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < values.size(); i++) {
      FakeTrack &t = host.tracks[1];
      t.volume = values[i];
      // Pan walks the list backwards, so volume and pan differ within a line and every value is
      // tried in both fields.
      t.pan = values[values.size() - 1 - i];
      char want[1024];
      snprintf(want, sizeof want, "TRACK\t1\tTrack 1\t2\t%f\t%f\t-10\t-100\n", t.volume, t.pan);
      reply.Set("");
      if (strlen(want) > 255) continue; // a line past its bound is shortened: not this test
      // ASSERT rather than EXPECT, so that one wrong format doesn't print thousands of failures.
      ASSERT_EQ(want, run("TRACK/1")) << "value " << values[i];
    }
  }
}

TEST_F(CommandTest, TrackLineCallsInOrder) {
  // GetTrackInfo counts tracks from -1 for the master, hence id - 1. The 1.0 and 0.0 in the
  // GetTrackUIVolPan entry are the values handed in before the host fills them; the line itself
  // shows the track's 0.25 and -0.25. I_PEAKINFO_H is read first, as it is also printed first.
  check({"TRACK/1",
         {"GetNumTracks()", "CSurf_TrackFromID(1,0)", "GetTrackInfo(0,0)",
          "GetTrackUIVolPan(1,1.000000,0.000000)", "GetSetMediaTrackInfo(1,I_PEAKINFO_H,get)",
          "GetSetMediaTrackInfo(1,I_PEAKINFO,get)"},
         line_of(1)});
  check({"TRACK/0",
         {"GetNumTracks()", "CSurf_TrackFromID(0,0)", "GetTrackInfo(-1,0)",
          "GetTrackUIVolPan(0,1.000000,0.000000)", "GetSetMediaTrackInfo(0,I_PEAKINFO_H,get)",
          "GetSetMediaTrackInfo(0,I_PEAKINFO,get)"},
         line_of(0)});
  // A negative first id starts at the master: no track below 0 is asked for.
  host.take_calls();
  run("TRACK/-1-0");
  // Guards the index below. Entry 0 is the track count, so entry 1 is the first track asked for.
  ASSERT_LE(2u, host.calls.size());
  EXPECT_EQ("CSurf_TrackFromID(0,0)", host.calls[1]);
}

TEST_F(CommandTest, TrackListingOfAnOddSession) {
  host.tracks[0].name = ""; // the master is "MASTER" whatever the host calls it
  // The tab and the newline would break the line into wrong fields, so each becomes a blank. "\r"
  // and "\x01" don't separate anything and stay as they are.
  host.tracks[1].name = "a\tb\nc\rd\x01";
  host.tracks[2].info_null = true; // skipped, no line
  // A track without a handle is left out like the one above, and the listing goes on with track 4
  // instead of stopping.
  host.tracks[3].handle_null = true;
  // Without peak data both peak fields read -120000, so the line keeps its eight fields.
  host.tracks[4].has_peaks = false;
  host.tracks[5].flags = INT_MIN;
  // Too small for six decimals, so it prints as 0.000000.
  host.tracks[5].volume = 1e-7;
  host.tracks[5].pan = -1.0;
  host.tracks[5].peak_h = INT_MAX;
  host.tracks[5].peak = 0;
  EXPECT_EQ("TRACK\t0\tMASTER\t0\t1.000000\t0.000000\t-1400\t-1500\n"
            "TRACK\t1\ta b c\rd\x01\t2\t0.250000\t-0.250000\t-10\t-100\n"
            "TRACK\t4\tTrack 4\t8\t1.000000\t0.500000\t-120000\t-120000\n"
            "TRACK\t5\tTrack 5\t-2147483648\t0.000000\t-1.000000\t2147483647\t0\n",
            run("TRACK"));
}

// A name too long for the line's bound of 256 is shortened so that the line
// keeps all eight fields and its newline; the following line is untouched.
TEST_F(CommandTest, LongTrackNamesAreShortenedToFit) {
  // Fixed values give the other fields a known length, so the room left for the name can be worked
  // out: 256 - 1 for the NUL - 41 = 214 characters.
  host.tracks[1].flags = 0;
  host.tracks[1].volume = 1.0;
  host.tracks[1].pan = 0.0;
  host.tracks[1].peak_h = -1400;
  host.tracks[1].peak = -1500;
  const std::string head = "TRACK\t1\t";
  const std::string tail = "\t0\t1.000000\t0.000000\t-1400\t-1500\n"; // 41 characters with head
  const struct {
    // 214 and 215 lie on either side of the room in the line. 511 and 512 lie on either side of
    // what the name's own copy of 512 bytes can hold, and 1500 is far past both.
    size_t name_length, kept;
  } cases[] = {{0, 0},     {100, 100}, {213, 213}, {214, 214}, {215, 214},
               {300, 214}, {511, 214}, {512, 214}, {1500, 214}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name_length);
    std::string name;
    for (size_t i = 0; i < c.name_length; i++)
      name += (char)('a' + i % 26);
    host.tracks[1].name = name;
    reply.Set("");
    host.take_calls();
    EXPECT_EQ(head + name.substr(0, c.kept) + tail + line_of(2), run("TRACK/1-2"));
    // The first copy is the command itself, so it is skipped. The other two are one name copy for
    // each listed track, with a bound of 512 however long the name is.
    EXPECT_EQ((std::vector<std::string>{"lstrcpyn(512)", "lstrcpyn(512)"}),
              std::vector<std::string>(host.copies.begin() + 1, host.copies.end()));
  }
}

// Fields alone too long for the bound (an absurd volume): the line is kept
// whole with an empty name rather than cut.
TEST_F(CommandTest, OverlongFieldsKeepTheLineWhole) {
  host.tracks[1].name = "Vox";
  host.tracks[1].volume = 1e300;
  // 1e300 prints as 301 digits, a point and six decimals, 308 characters in all, which alone is
  // more than the line's bound of 256.
  char volume[400];
  snprintf(volume, sizeof(volume), "%f", 1e300);
  // "Vox" is gone, but the number keeps every digit and track 2 follows on a line of its own. A
  // client that splits at tabs still finds each field in its place.
  EXPECT_EQ(std::string("TRACK\t1\t\t2\t") + volume + "\t-0.250000\t-10\t-100\n" + line_of(2),
            run("TRACK/1-2"));
}

TEST_F(CommandTest, CommandIsCopiedWithinItsLengthAndBound) {
  // Nine characters of prefix and 1491 of text make 1500, well past the command's bound.
  const std::string undo_1500 = "SET/UNDO/" + std::string(1491, 'a');
  const std::string get_1500 = "GET/TRACK/1/P_NAME" + std::string(1482, 'x');
  // The copy's count is the length plus 1 for the NUL, but at most 1024, so a command keeps up to
  // 1023 characters. Of the undo text that leaves 1023 - 9 = 1014, and at length 1022 one less.
  // For the GET it leaves 1023 - 18 = 1005 of the x's, and the echo is cut in the same place.
  // Length 1023 is the last one that loses nothing.
  const struct {
    std::string text;
    int length;
    const char *copy;
    std::string reply;
    Calls calls;
  } cases[] = {
      {"TRANSPORT;NTRACK",
       9,
       "lstrcpyn(10)",
       "TRANSPORT\t0\t3.250000\t0\n",
       {"GetPlayState()", "GetCursorPosition()", "GetSetRepeat(-1)"}},
      {"NTRACKXYZ", 6, "lstrcpyn(7)", "NTRACK\t5\n", {"GetNumTracks()"}},
      {"NTRACK", 0, "lstrcpyn(1)", "", {}},
      {undo_1500,
       1500,
       "lstrcpyn(1024)",
       "",
       {"CSurf_FlushUndo(1)", "Undo_OnStateChangeEx(\"" + std::string(1014, 'a') + "\",9,-1)"}},
      {undo_1500,
       1023,
       "lstrcpyn(1024)",
       "",
       {"CSurf_FlushUndo(1)", "Undo_OnStateChangeEx(\"" + std::string(1014, 'a') + "\",9,-1)"}},
      {undo_1500,
       1022,
       "lstrcpyn(1023)",
       "",
       {"CSurf_FlushUndo(1)", "Undo_OnStateChangeEx(\"" + std::string(1013, 'a') + "\",9,-1)"}},
      {get_1500,
       1500,
       "lstrcpyn(1024)",
       get_1500.substr(0, 1023) + "\n",
       {"CSurf_TrackFromID(1,0)",
        "GetSetMediaTrackInfo(1,P_NAME" + std::string(1005, 'x') + ",get)"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " length " + std::to_string(c.length));
    reply.Set("");
    host.take_calls();
    EXPECT_EQ(c.reply, run(c.text, c.length));
    EXPECT_EQ(c.calls, host.calls);
    // Stops here if no copy was recorded, since the next line reads the first entry.
    ASSERT_FALSE(host.copies.empty());
    EXPECT_EQ(c.copy, host.copies[0]);
  }
}

// The platform binding puts a stand-in that does nothing and returns 0 in the
// place of a function the host does not lend. Without the bounded copy no
// command can be read: nothing may run, whatever the stack held before.
LPSTR copy_nothing(LPSTR, LPCSTR, int) {
  return nullptr;
}

// Fills a stretch of stack with digits and gives it back, so that a command buffer left unset
// would probably start like a numeric command. noinline gives it a frame of its own, and volatile
// keeps the compiler from dropping writes that nothing reads.
__attribute__((noinline)) void leave_digits_on_the_stack() {
  volatile char junk[16384];
  for (size_t i = 0; i < sizeof(junk); i++)
    junk[i] = '7';
}

TEST_F(CommandTest, WithoutTheBoundedCopyNothingRuns) {
  // lstrcpyn is a function pointer shared by the whole program, so it must be put back at the end
  // or later tests would run without a copy. The loop uses EXPECT, which carries on after a
  // failure and so still reaches that line.
  const auto real_copy = lstrcpyn;
  lstrcpyn = copy_nothing;
  for (const char *cmd : {"40044", "NTRACK", "TRACK", "SET/UNDO/x", "GET/REPEAT"}) {
    SCOPED_TRACE(cmd);
    reply.Set("");
    host.take_calls();
    // Comes last before the run, as other calls in between could overwrite the digits.
    leave_digits_on_the_stack();
    EXPECT_EQ("", run(cmd));
    EXPECT_EQ(Calls{}, host.calls);
  }
  lstrcpyn = real_copy;
}

TEST_F(CommandTest, RepliesFollowEachOtherInCommandOrder) {
  host.play_state = 1;
  // Text already in the reply must survive, since commands append to it and never start it afresh.
  reply.Set("kept\n");
  run("TRANSPORT");
  // Adds nothing to the reply. Its effect shows in the next command, which reads the 0.25 back
  // from the host and prints it with six decimals.
  run("SET/TRACK/1/D_X/0.25");
  run("GET/TRACK/1/D_X");
  run("NTRACK");
  run("TRACK/5");
  EXPECT_EQ("kept\nTRANSPORT\t1\t12.500000\t0\nGET/TRACK/1/D_X0.250000\nNTRACK\t5\n" + line_of(5),
            std::string(reply.Get()));
}

} // namespace
