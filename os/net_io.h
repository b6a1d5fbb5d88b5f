// The system's part of a network port: the socket and the waits on it, the
// connect, and what a port name is mapped to. One file a system carries it
// (os/net_posix.cpp: BSD sockets and poll; os/net_win32.cpp: Winsock,
// loaded at the first connect); the network provider in os/net.cpp, its
// keeping, purges, barrier and hold, is the same on both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/monotonic.h"
#include "os/net.h"

namespace m7::netio {

using monotonic::Nanos;

// One connection's system resources.
struct Socket {
#if defined(_WIN32)
    std::uintptr_t s = ~std::uintptr_t{0};  // a SOCKET; INVALID_SOCKET when there is none
#else
    int fd = -1;
    int timer = -1;  // ends the long polls on their deadline; -1 when there is none
#endif
};

// What a wait waits for and what it saw (POLLIN and POLLOUT where those
// exist).
constexpr short kReadable = 0x1;
constexpr short kWritable = 0x4;

// Moves bytes without waiting: how many (> 0), 0 when the connection takes
// or has none just now, -1 when it failed. A receive that finds the end of
// the connection is -1 too.
long send_now(const Socket& s, const void* data, std::size_t size);
long receive_now(const Socket& s, void* data, std::size_t size);

// Waits until one of `events` is possible or the deadline passes: the events
// seen, 0 when the time ran out, a nonzero other bit when the wait itself
// failed.
short wait_for(const Socket& s, short events, Nanos deadline);

// Lets what came be acknowledged at once, where the system can.
void quick_ack(const Socket& s);

enum class Connect { Ok, Refused, TimedOut, Failed };

// One connection to the first address that takes it, within the deadline,
// with the socket options of a serial line: no delay for small writes, and
// a server that vanishes without a word seen within seconds. The failure is
// put into `why`.
Connect connect_to(const NetAddress& a, Nanos deadline, Socket& s, char* why, std::size_t why_size);
constexpr const char* kRefused = "refused: nothing takes connections there";
constexpr const char* kTimedOutFormat = "timed out: no connection within %u ms";

// The connection's smoothed round trip; 0 where the system does not say.
Nanos round_trip(const Socket& s);

// The end of sending, and the socket's release.
void end_sending(const Socket& s);
void close(Socket& s);
// Makes the next close a reset: nothing of the connection is wanted any
// more, and the server lets its line go at once instead of when its own
// resends give up.
void abort_on_close(const Socket& s);

// A clock for the queue count under a flood: as cheap as the system has,
// its steps the system's tick.
Nanos coarse_now();

// The longest mapping of a port name that is looked at.
constexpr std::size_t kMappingMax = 4096;

// What `name` ("com1" to "com9") is mapped to (MOLTERA7_COMn, and on POSIX
// the device it stands for without one) into `mapping`, `size` bytes with
// its zero. False when it names no mapping that fits.
bool port_mapping(const char* name, char* mapping, std::size_t size);

}  // namespace m7::netio
