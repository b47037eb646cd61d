// The Host check and the cross-site check on header values alone; the
// handler's use of them (with the settings) is in test_wwwserver.
#include <gtest/gtest.h>

#include "plugin/sitecheck.h"

namespace {

const char kHostnames[] = "studio.lan, Mixer.Home ,,desk.";
const char kOwnName[] = "wendal-box";

TEST(SiteCheck, HostForms) {
  const struct {
    const char *host;
    bool allowed;
  } cases[] = {
      // No Host, or an empty one: nothing is named.
      {nullptr, true},
      {"", true},
      {" \t", true},
      // Address literals.
      {"127.0.0.1", true},
      {"127.0.0.1:8808", true},
      {"192.168.1.20:8808", true},
      {"255.255.255.255:1", true},
      {"127.0.0.1.:8808", true},
      {"[::1]", true},
      {"[::1]:8808", true},
      {"[FE80::a:1]:8808", true},
      {"[::ffff:127.0.0.1]:8808", true},
      // Names that are no rebinding risk, and the configured ones.
      {"localhost", true},
      {"LocalHost:8808", true},
      {"localhost.:8808", true},
      {"localhost:", true},
      {"studio.local", true},
      {"Studio.LOCAL:8808", true},
      {"wendal-box", true},
      {"WENDAL-BOX:8808", true},
      {"studio.lan:8808", true},
      {"mixer.home", true},
      {"desk:80", true},
      {"desk.", true},
      {"127.0.0.1 ", true},
      // Names of someone else.
      {"attacker.test", false},
      {"attacker.test:8808", false},
      {"127.0.0.1.attacker.test", false},
      {"localhost.attacker.test", false},
      {"my-localhost", false},
      {"local", false},
      {".local", false},
      {"studio.local.attacker.test", false},
      {"studio.lanx", false},
      {"xstudio.lan", false},
      {"wendal-box.attacker.test", false},
      {"user@127.0.0.1", false},
      // Malformed literals and ports.
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"0127.0.0.1", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:80x", false},
      {"localhost:-1", false},
      {"localhost:8808:1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[]", false},
      {"[127.0.0.1]", false},
      {"[zz::1]", false},
      {"::1", false},
      {":8808", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(none)");
    EXPECT_EQ(c.allowed, wendal_host_allowed(c.host, kHostnames, kOwnName));
  }
}

TEST(SiteCheck, ConfiguredNamesOnlyWhenConfigured) {
  for (const char *host : {"studio.lan", "wendal-box:8808"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(wendal_host_allowed(host, nullptr, nullptr));
    EXPECT_FALSE(wendal_host_allowed(host, "", ""));
    EXPECT_FALSE(wendal_host_allowed(host, ",", "other"));
  }
  EXPECT_TRUE(wendal_host_allowed("studio.lan", "studio.lan", nullptr));
  EXPECT_TRUE(wendal_host_allowed("wendal-box:8808", nullptr, "wendal-box"));
  EXPECT_TRUE(wendal_host_allowed("a.lan", "x.lan,a.lan", nullptr)); // the last name counts too
}

TEST(SiteCheck, CrossSiteSigns) {
  const char *h = "127.0.0.1:8808";
  const struct {
    const char *host, *sec_fetch_site, *origin, *referer;
    bool cross;
  } cases[] = {
      // Curl, scripts, bridges: nothing said.
      {h, nullptr, nullptr, nullptr, false},
      {h, "", "", "", false},
      // The browser's own word decides when it gives it.
      {h, "same-origin", nullptr, nullptr, false},
      {h, "none", nullptr, nullptr, false},
      {h, "Same-Origin", nullptr, nullptr, false},
      {h, "same-site", nullptr, nullptr, true},
      {h, "cross-site", nullptr, nullptr, true},
      {h, "whatever", nullptr, nullptr, true},
      {h, "same-origin", "http://attacker.test", "http://attacker.test/", false},
      {h, "cross-site", "http://127.0.0.1:8808", "http://127.0.0.1:8808/", true},
      // Otherwise Origin and Referer, each against Host.
      {h, nullptr, "http://127.0.0.1:8808", nullptr, false},
      {h, nullptr, "http://127.0.0.1:3000", nullptr, true},
      {h, nullptr, "http://localhost:8808", nullptr, true},
      {h, nullptr, "http://127.0.0.1", nullptr, true},
      {h, nullptr, "null", nullptr, true},
      {h, nullptr, nullptr, "http://127.0.0.1:8808/index.html?x=1#y", false},
      {h, nullptr, nullptr, "http://127.0.0.1:8808", false},
      {h, nullptr, nullptr, "http://attacker.test/page.html", true},
      {h, nullptr, nullptr, "http://127.0.0.1:8808.attacker.test/", true},
      {h, nullptr, nullptr, "http://127.0.0.1:8808@attacker.test/", true},
      {h, nullptr, nullptr, "http://attacker.test/?http://127.0.0.1:8808/", true},
      {h, nullptr, nullptr, "about:blank", true},
      {h, nullptr, "http://127.0.0.1:8808", "http://attacker.test/", true},
      {h, nullptr, "http://attacker.test", "http://127.0.0.1:8808/", true},
      // A Host without a port is port 80; the URL's scheme gives its own.
      {"studio.lan", nullptr, nullptr, "http://studio.lan/", false},
      {"studio.lan", nullptr, nullptr, "http://studio.lan:80/x", false},
      {"studio.lan", nullptr, nullptr, "http://STUDIO.LAN./", false},
      {"studio.lan", nullptr, nullptr, "https://studio.lan/", true},
      {"studio.lan:8808", nullptr, "http://studio.lan", nullptr, true},
      {"[::1]:8808", nullptr, "http://[::1]:8808", nullptr, false},
      // Without a Host nothing can show the same origin.
      {nullptr, nullptr, "http://127.0.0.1:8808", nullptr, true},
      {nullptr, nullptr, nullptr, nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.host ? c.host : "(no host)") + " | " +
                 (c.sec_fetch_site ? c.sec_fetch_site : "-") + " | " + (c.origin ? c.origin : "-") +
                 " | " + (c.referer ? c.referer : "-"));
    EXPECT_EQ(c.cross, wendal_cross_site(c.host, c.sec_fetch_site, c.origin, c.referer));
  }
}

TEST(SiteCheck, BrowserAgents) {
  const struct {
    const char *agent;
    bool browser;
  } cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 "
       "Safari/537.36",
       true},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 18_0 like Mac OS X) AppleWebKit/605.1.15", true},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0", true},
      {" Mozilla/5.0", true},
      {"Mozilla/", true},
      {nullptr, false},
      {"", false},
      {"curl/8.14.1", false},
      {"python-requests/2.32", false},
      {"Wget/1.25", false},
      {"Mozilla", false},
      {"Mozilla 5.0", false},
      {"mozilla/5.0", false},
      {"NotMozilla/5.0", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.agent ? c.agent : "(none)");
    EXPECT_EQ(c.browser, wendal_browser_agent(c.agent));
  }
}

// What a browser's command request must show of its page: the forms that
// pages of other sites can suppress (no Referer, no Sec-Fetch-Site over
// plain HTTP to a LAN address) prove nothing.
TEST(SiteCheck, OriginShown) {
  const char *h = "192.168.1.20:8808";
  const struct {
    const char *host, *sec_fetch_site, *origin, *referer, *remote;
    bool shown;
  } cases[] = {
      // An <img referrerpolicy=no-referrer>, a no-cors fetch, a noreferrer
      // link, form or window: nothing at all.
      {h, nullptr, nullptr, nullptr, nullptr, false},
      {h, "", "", "", "", false},
      // The remote page's own mark.
      {h, nullptr, nullptr, nullptr, "1", true},
      {h, nullptr, nullptr, nullptr, " 1 ", true},
      {h, nullptr, nullptr, nullptr, "0", false},
      {h, nullptr, nullptr, nullptr, "11", false},
      {h, nullptr, nullptr, nullptr, "true", false},
      // The browser's word, on the addresses it counts as secure.
      {h, "same-origin", nullptr, nullptr, nullptr, true},
      {h, "none", nullptr, nullptr, nullptr, true},
      {h, "cross-site", nullptr, nullptr, nullptr, false},
      {h, "same-site", nullptr, nullptr, nullptr, false},
      // Origin or Referer of this origin, as a future stream that cannot add
      // headers shows it.
      {h, nullptr, "http://192.168.1.20:8808", nullptr, nullptr, true},
      {h, nullptr, nullptr, "http://192.168.1.20:8808/index.html", nullptr, true},
      {h, nullptr, "http://192.168.1.20:3000", nullptr, nullptr, false},
      {h, nullptr, "null", nullptr, nullptr, false},
      {h, nullptr, nullptr, "http://attacker.test/", nullptr, false},
      {"studio.lan", nullptr, nullptr, "http://studio.lan/", nullptr, true},
      {nullptr, nullptr, nullptr, "http://studio.lan/", nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.host ? c.host : "(no host)") + " | " +
                 (c.sec_fetch_site ? c.sec_fetch_site : "-") + " | " + (c.origin ? c.origin : "-") +
                 " | " + (c.referer ? c.referer : "-") + " | " + (c.remote ? c.remote : "-"));
    EXPECT_EQ(c.shown,
              wendal_origin_shown(c.host, c.sec_fetch_site, c.origin, c.referer, c.remote));
  }
}

} // namespace
