// Ranking of the machine's addresses for a phone on the same network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/addresses.h"

namespace {

unsigned long ip(int a, int b, int c, int d) {
  return ((unsigned long)a << 24) | ((unsigned long)b << 16) | ((unsigned long)c << 8) |
         (unsigned long)d;
}

WendalAddress entry(unsigned long addr, const char *name) {
  WendalAddress a;
  a.addr = addr;
  snprintf(a.name, sizeof(a.name), "%s", name);
  return a;
}

TEST(Addresses, Kinds) {
  struct Case {
    unsigned long addr;
    const char *name;
    const char *kind;
  };
  const Case cases[] = {
      {ip(192, 168, 1, 20), "wlan0", "lan"},       {ip(10, 0, 0, 5), "eth0", "lan"},
      {ip(172, 16, 0, 1), "en0", "lan"},           {ip(172, 31, 255, 1), "", "lan"},
      {ip(172, 32, 0, 1), "eth0", "other"},        {ip(172, 15, 0, 1), "eth0", "other"},
      {ip(100, 64, 0, 7), "tailscale0", "other"},  {ip(8, 8, 8, 8), "eth0", "other"},
      {ip(172, 17, 0, 1), "docker0", "bridge"},    {ip(192, 168, 122, 1), "virbr0", "bridge"},
      {ip(172, 18, 0, 1), "br-3f2a", "bridge"},    {ip(192, 168, 56, 1), "vboxnet0", "bridge"},
      {ip(192, 168, 2, 1), "bridge100", "bridge"}, {ip(169, 254, 3, 4), "eth1", "link-local"},
      {ip(127, 0, 0, 1), "lo", "loopback"},        {ip(127, 0, 1, 1), "", "loopback"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.addr));
    EXPECT_STREQ(c.kind, wendal_address_kind_name(wendal_address_kind(c.addr, c.name)));
  }
}

TEST(Addresses, RankingKeepsTheSystemsOrderWithinAKindAndDropsRepeats) {
  WendalAddress list[] = {
      entry(ip(127, 0, 0, 1), "lo"),       entry(ip(172, 17, 0, 1), "docker0"),
      entry(ip(169, 254, 1, 1), "eth1"),   entry(ip(192, 168, 1, 20), "wlan0"),
      entry(ip(8, 8, 4, 4), "ppp0"),       entry(ip(10, 0, 0, 5), "eth0"),
      entry(ip(192, 168, 1, 20), "wlan0"), entry(ip(192, 168, 122, 1), "virbr0"),
  };
  // Ranks in place and returns how many entries are left; those past n are not looked at.
  const int n = wendal_rank_addresses(list, 8);
  std::vector<std::string> got;
  for (int i = 0; i < n; i++) {
    char text[16];
    wendal_address_text(list[i].addr, text, sizeof(text));
    got.push_back(std::string(text) + " " + list[i].name);
  }
  // The kinds come out as lan, other, bridge, link-local, loopback. In the lan group wlan0
  // precedes eth0 only because it did so in the input.
  const std::vector<std::string> want = {
      "192.168.1.20 wlan0",   "10.0.0.5 eth0",    "8.8.4.4 ppp0", "172.17.0.1 docker0",
      "192.168.122.1 virbr0", "169.254.1.1 eth1", "127.0.0.1 lo",
  };
  EXPECT_EQ(want, got);
}

TEST(Addresses, TheMachineHasItsLoopbackAddressLast) {
  // The addresses are those of the machine running the test, so only their order can be checked,
  // not their values.
  WendalAddress list[16];
  const int n = wendal_local_addresses(list, 16);
  ASSERT_GT(n, 0);
  EXPECT_EQ(WENDAL_ADDR_LOOPBACK, wendal_address_kind(list[n - 1].addr, list[n - 1].name));
  // Neighbours may share a kind, so only a step down fails. This compares the kind values
  // themselves, which must therefore be numbered in ranking order.
  for (int i = 1; i < n; i++)
    EXPECT_LE(wendal_address_kind(list[i - 1].addr, list[i - 1].name),
              wendal_address_kind(list[i].addr, list[i].name));
}

} // namespace
