// Socket-library helpers shared by the network classes and the plug-in shell.
// IPv4 addresses: low 32 bits in network byte order, all ones = no address.
// Ports: host byte order.
#ifndef TOV_UTIL_H
#define TOV_UTIL_H

// The platform's socket headers. Together with util.cpp this is the one place
// where Winsock and BSD sockets differ; the network classes use the calls
// that both share (bind, listen, connect) directly and the helpers
// below for everything else.
#ifdef _WIN32
#include <winsock.h>
#else
#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#endif

namespace TOV {
int open_socketlib(); // 0 = ready, non-zero = failed
void close_socketlib();
// Dotted text of addr, copied like a padding bounded copy: a buffer of 16
// always receives a terminated text; a shorter one gets it cut and terminated.
void addr_to_ipstr(unsigned long addr, char *buffer, int buffer_length);
// inet_addr: all ones when text is not a dotted address.
unsigned long ipstr_to_addr(const char *text);

// Socket helpers for the network classes (platform differences live here).
// A new IPv4 TCP socket, or -1. Like every socket these helpers hand out
// (socket_accept too), it is not inherited by child processes: a host that
// starts one would otherwise keep our port open in it after we are gone.
int socket_create();
// Keeps s (a socket, or on POSIX any descriptor) from being inherited by
// child processes; returns s.
int not_inherited(int s);
int socket_set_nonblocking(int s); // 0 = done
void socket_set_reuseaddr(int s);  // SO_REUSEADDR; never on Windows
void socket_no_sigpipe(int s);     // keeps sends to a reset peer from signalling
void socket_keepalive(int s);      // probes a silent peer, so a vanished one is seen
void socket_no_delay(int s);       // TCP_NODELAY: a small send goes out at once
void socket_close(int s);          // shuts nothing down, just closes
void socket_shutdown_close(int s); // both directions shut down, then closed
// send/recv without blocking: bytes moved, 0 (recv: peer closed), or -1.
int socket_send(int s, const void *data, int length);
int socket_recv(int s, void *data, int length);
int socket_would_block();         // the last failure was "try again later"
int socket_connect_in_progress(); // the last connect failure means "under way"
// Accepts one pending connection: the socket, or -1; addr may be null.
int socket_accept(int s, struct sockaddr_in *addr);
// Local address of a socket (network byte order), 0 on failure.
unsigned long socket_local_addr(int s);
// Local port of a socket (host byte order), -1 on failure.
int socket_local_port(int s);
// What the last failed socket call of this thread says, as far as a caller
// that binds cares: the address is taken, the system does not permit it, or
// anything else.
enum { SOCKERR_OTHER = 0, SOCKERR_IN_USE = 1, SOCKERR_NOT_PERMITTED = 2 };
int socket_error_kind();
// Zero-timeout check of a pending connect: 1 connected, 0 still under way,
// 2 the connect failed, -1 the check itself failed.
int socket_poll_connect(int s);
// Listens with a queue that holds a burst of clients: 128, or the system's
// largest queue when that is smaller. 0 = listening.
int socket_listen(int s);

// The system's blocking, thread-safe IPv4 lookups (used by the resolver's
// worker). 0 = found; on failure addr gets all ones / name the empty text.
int lookup_name(const char *hostname, unsigned long *addr);
int lookup_addr(unsigned long addr, char *hostname, int length);

// The machine's own host name, as the system knows it (no lookup). 0 = found;
// otherwise the buffer holds the empty text. Cut names are terminated.
int local_host_name(char *buffer, int buffer_length);
} // namespace TOV

#endif
