// Socket-library helpers shared by the network classes and the plug-in shell.
// IPv4 addresses: low 32 bits in network byte order, all ones = no address.
#ifndef TOV_UTIL_H
#define TOV_UTIL_H

namespace TOV {
int open_socketlib();  // 0 = ready, non-zero = failed
void close_socketlib();
void addr_to_ipstr(unsigned long addr, char *buffer, int buffer_length);
unsigned long ipstr_to_addr(const char *text);
} // namespace TOV

#endif
