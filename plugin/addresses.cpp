/*
 * Gathers the machine's IPv4 addresses and orders them by how likely a phone can reach them. Each
 * platform's wendal_local_addresses fills the caller's array, then passes it to
 * wendal_rank_addresses, which drops repeats and sorts in place by wendal_address_kind. Network
 * byte order is converted once, while gathering, so the ranges and the dotted text work on host
 * order. Nothing is kept between calls.
 */
#include "plugin/addresses.h"

#include <stdio.h>
#include <string.h>

#include "support/asciicase.h"

#if defined(_WIN32)
#include <winsock.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace {

// Interfaces that virtual machines and containers bring: a phone cannot
// reach the machine through them.
const char *const kBridgePrefixes[] = {"docker",  "br-",    "virbr",     "veth",    "vmnet",
                                       "vboxnet", "lxcbr",  "lxdbr",     "cni",     "flannel",
                                       "podman",  "bridge", "vEthernet", "waydroid"};

bool in_net(unsigned long addr, unsigned long net, int bits) {
  const unsigned long mask = bits ? (0xffffffffUL << (32 - bits)) & 0xffffffffUL : 0;
  return (addr & mask) == net;
}

bool bridge_name(const char *name) {
  if (!name) return false;
  for (const char *p : kBridgePrefixes)
    if (ZUB_ascii_prefix_nocase(name, p, (int)strlen(p))) return true;
  return false;
}

} // namespace

WendalAddressKind wendal_address_kind(unsigned long addr, const char *name) {
  addr &= 0xffffffffUL;
  if (in_net(addr, 0x7f000000UL, 8)) return WENDAL_ADDR_LOOPBACK;
  if (in_net(addr, 0xa9fe0000UL, 16)) return WENDAL_ADDR_LINK_LOCAL;
  if (bridge_name(name)) return WENDAL_ADDR_BRIDGE;
  if (in_net(addr, 0x0a000000UL, 8) || in_net(addr, 0xac100000UL, 12) ||
      in_net(addr, 0xc0a80000UL, 16))
    return WENDAL_ADDR_LAN;
  return WENDAL_ADDR_OTHER;
}

const char *wendal_address_kind_name(WendalAddressKind kind) {
  switch (kind) {
  case WENDAL_ADDR_LAN:
    return "lan";
  case WENDAL_ADDR_OTHER:
    return "other";
  case WENDAL_ADDR_BRIDGE:
    return "bridge";
  case WENDAL_ADDR_LINK_LOCAL:
    return "link-local";
  case WENDAL_ADDR_LOOPBACK:
    return "loopback";
  }
  return "other";
}

int wendal_rank_addresses(WendalAddress *list, int count) {
  int n = 0;
  for (int i = 0; i < count; i++) {
    bool seen = false;
    for (int j = 0; j < n && !seen; j++)
      seen = list[j].addr == list[i].addr;
    // Compacting in place works because n never passes i. The first of several equal addresses
    // stays, and its interface name decides the kind.
    if (!seen) list[n++] = list[i];
  }
  // Insertion sort: stable, and the lists are a handful of entries.
  for (int i = 1; i < n; i++) {
    const WendalAddress a = list[i];
    const WendalAddressKind k = wendal_address_kind(a.addr, a.name);
    int j = i;
    // Strictly greater: with >=, entries of one kind would swap and lose the system's order.
    for (; j > 0 && wendal_address_kind(list[j - 1].addr, list[j - 1].name) > k; j--)
      list[j] = list[j - 1];
    list[j] = a;
  }
  return n;
}

void wendal_address_text(unsigned long addr, char *buffer, int size) {
  snprintf(buffer, (size_t)size, "%lu.%lu.%lu.%lu", (addr >> 24) & 255, (addr >> 16) & 255,
           (addr >> 8) & 255, addr & 255);
}

#if defined(_WIN32)

// What Winsock 1.1 gives: the host name's addresses, without interface
// names, and the loopback address, which the list never holds.
int wendal_local_addresses(WendalAddress *out, int max) {
  int n = 0;
  char name[256];
  if (gethostname(name, sizeof(name)) == 0) {
    // A name that fills the buffer may come back without its terminator.
    name[sizeof(name) - 1] = 0;
    const struct hostent *h = gethostbyname(name);
    if (h && h->h_addrtype == AF_INET && h->h_length == 4)
      for (int i = 0; h->h_addr_list[i] && n < max; i++) {
        struct in_addr a;
        memcpy(&a, h->h_addr_list[i], 4);
        out[n].addr = ntohl(a.s_addr);
        out[n].name[0] = 0;
        n++;
      }
  }
  if (n < max) {
    out[n].addr = 0x7f000001UL;
    out[n].name[0] = 0;
    n++;
  }
  return wendal_rank_addresses(out, n);
}

#else

int wendal_local_addresses(WendalAddress *out, int max) {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int n = 0;
  for (struct ifaddrs *i = list; i && n < max; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, and one interface can appear once per
    // address family.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const struct sockaddr_in *a = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr);
    out[n].addr = ntohl(a->sin_addr.s_addr);
    // The name is copied because ifa_name belongs to the list freed below.
    snprintf(out[n].name, sizeof(out[n].name), "%s", i->ifa_name ? i->ifa_name : "");
    n++;
  }
  freeifaddrs(list);
  return wendal_rank_addresses(out, n);
}

#endif
