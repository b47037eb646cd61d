// The settings checks: what each setting's text reads as, and the warning
// said for each value that does nothing or not what it seems to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/settingsreport.h"

namespace {

std::vector<std::string> lines(const WendalSettingsReport &r) {
  std::vector<std::string> out;
  for (int i = 0; i < r.count(); i++)
    out.push_back(r.get(i));
  return out;
}

typedef std::vector<std::string> Lines;

TEST(SettingsReport, Flags) {
  struct Case {
    const char *text;
    int value;
    bool warned;
  };
  const Case cases[] = {
      {"", 0, false},     {"1", 1, false},      {"true", 1, false},  {"YES", 1, false},
      {" On ", 1, false}, {"0", 0, false},      {"False", 0, false}, {"no", 0, false},
      {"OFF", 0, false},  {"2", 0, true},       {"maybe", 0, true},  {"y", 0, true},
      {"1x", 0, true},    {"enabled", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    WendalSettingsReport r;
    EXPECT_EQ(c.value, wendal_read_flag("allowcrosssite", c.text, &r));
    if (c.warned)
      EXPECT_EQ(Lines{std::string("allowcrosssite=") + c.text +
                      " is neither 1/true/yes/on nor 0/false/no/off: read as off"},
                lines(r));
    else
      EXPECT_EQ(0, r.count());
  }
}

TEST(SettingsReport, Ports) {
  struct Case {
    const char *text;
    int value; // as the settings reader gives it
    Lines warnings;
  };
  const Case cases[] = {
      {"", 8808, {}},
      {"8808", 8808, {}},
      {" 0 ", 0, {}},
      {"65535", 65535, {}},
      {"70000", 70000, {"port=70000 is outside 0-65535: nothing listens"}},
      {"-1", -1, {"port=-1 is outside 0-65535: nothing listens"}},
      {"abc", 0, {"port=abc is not a number: read as 0, which lets the system choose the port"}},
      {"88x", 88, {"port=88x is not a number: read as 88"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    WendalSettingsReport r;
    wendal_check_port(c.text, c.value, &r);
    EXPECT_EQ(c.warnings, lines(r));
  }
  WendalSettingsReport r;
  wendal_check_cacheexpire("soon", 0, &r);
  wendal_check_cacheexpire("60", 60, &r);
  wendal_check_cacheexpire("-60", -60, &r);
  EXPECT_EQ(Lines{"cacheexpire=soon is not a number: read as 0 (files are not cached)"}, lines(r));
}

TEST(SettingsReport, Userpass) {
  WendalSettingsReport r;
  wendal_check_userpass("", &r);
  wendal_check_userpass("me:secret", &r);
  wendal_check_userpass(":", &r);
  EXPECT_EQ(0, r.count());
  wendal_check_userpass("secret", &r);
  EXPECT_EQ(Lines{"userpass has no ':' between user name and password: no browser can log in"},
            lines(r));
}

TEST(SettingsReport, Hostnames) {
  struct Case {
    const char *in;
    const char *out;
    Lines warnings;
  };
  const Case cases[] = {
      {"", "", {}},
      {"studio.lan, Mixer.Home", "studio.lan, Mixer.Home", {}},
      {"studio.lan:8808",
       "studio.lan",
       {"hostnames entry \"studio.lan:8808\" reduced to \"studio.lan\": only the name is "
        "compared"}},
      {"http://studio.lan/, mixer",
       "studio.lan,mixer",
       {"hostnames entry \"http://studio.lan/\" reduced to \"studio.lan\": only the name is "
        "compared"}},
      {"me@box/remote?x",
       "box",
       {"hostnames entry \"me@box/remote?x\" reduced to \"box\": only the name is compared"}},
      {"[fe80::1]:8808, fe80::2",
       "[fe80::1],fe80::2",
       {"hostnames entry \"[fe80::1]:8808\" reduced to \"[fe80::1]\": only the name is compared"}},
      {"http://, a", "a", {"hostnames entry \"http://\" names no host: left out"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    WendalSettingsReport r;
    char out[64];
    wendal_clean_hostnames(c.in, out, sizeof(out), &r);
    EXPECT_STREQ(c.out, out);
    EXPECT_EQ(c.warnings, lines(r));
  }
}

TEST(SettingsReport, BoundedLines) {
  WendalSettingsReport r;
  for (int i = 0; i < WendalSettingsReport::kMaxWarnings + 5; i++)
    r.add("warning %d %s", i, std::string(400, 'x').c_str());
  ASSERT_EQ((int)WendalSettingsReport::kMaxWarnings, r.count());
  EXPECT_EQ((size_t)WendalSettingsReport::kWarningSize - 1, strlen(r.get(0)));
  EXPECT_STREQ("", r.get(WendalSettingsReport::kMaxWarnings));
}

TEST(SettingsReport, WebRootStates) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("wendal_root_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "full");
  fs::create_directories(dir / "empty");
  std::ofstream(dir / "full" / "index.html") << "x";
  std::ofstream(dir / "full" / "actions.txt") << "x";
  std::ofstream(dir / "file") << "x";
  fs::create_directories(dir / "dirs" / "index.html"); // a folder is no page
  struct Case {
    std::string root;
    const char *state;
    bool index_html, actions_txt;
  };
  const Case cases[] = {
      {(dir / "full").string(), "folder", true, true},
      {(dir / "full").string() + "/", "folder", true, true},
      {(dir / "empty").string(), "folder", false, false},
      {(dir / "dirs").string(), "folder", false, false},
      {(dir / "file").string(), "not a folder", false, false},
      {(dir / "none").string(), "missing", false, false},
      {"", "missing", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.root);
    const WendalWwwrootState s = wendal_check_wwwroot(c.root.c_str());
    EXPECT_STREQ(c.state, wendal_wwwroot_state_name(s));
    EXPECT_EQ(c.index_html, s.index_html);
    EXPECT_EQ(c.actions_txt, s.actions_txt);
  }
  fs::remove_all(dir);
}

} // namespace
