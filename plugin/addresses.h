// The IPv4 addresses the plug-in serves on (it listens on every interface),
// ranked for a phone on the same network: private LAN ranges first, other
// addresses next, then virtual bridges, link-local and loopback addresses.
#ifndef WENDAL_ADDRESSES_H
#define WENDAL_ADDRESSES_H

// Kinds in ranking order.
enum WendalAddressKind {
  WENDAL_ADDR_LAN = 0,    // 10/8, 172.16/12, 192.168/16 on a real interface
  WENDAL_ADDR_OTHER,      // any other address (public, carrier-grade NAT, VPN)
  WENDAL_ADDR_BRIDGE,     // an interface of containers or virtual machines
  WENDAL_ADDR_LINK_LOCAL, // 169.254/16: no DHCP server answered
  WENDAL_ADDR_LOOPBACK,   // 127/8: this machine only
};

struct WendalAddress {
  unsigned long addr; // host byte order
  char name[32];      // the interface's name, empty where the platform gives none
};

// The kind of addr (host byte order) on the interface named name (may be
// null or empty).
WendalAddressKind wendal_address_kind(unsigned long addr, const char *name);
// "lan", "other", "bridge", "link-local" or "loopback".
const char *wendal_address_kind_name(WendalAddressKind kind);
// Sorts list by kind, keeping the system's order within a kind, and drops
// repeated addresses. Returns the new count.
int wendal_rank_addresses(WendalAddress *list, int count);
// The machine's IPv4 addresses now, ranked; at most max. Returns the count.
int wendal_local_addresses(WendalAddress *out, int max);
// Dotted text of addr (host byte order); buffer of at least 16.
void wendal_address_text(unsigned long addr, char *buffer, int size);

#endif
