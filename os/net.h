// Ports on the network: a MOLTERA7_COMn that holds rfc2217://HOST:PORT
// (telnet with the COM-PORT-OPTION: the server applies the settings) or
// socket://HOST:PORT (raw TCP: the server's settings are fixed) stands for
// a line on a serial device server. Everything else is a local device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/ops.h"

namespace m7 {

enum class NetScheme { None, Rfc2217, Socket };

struct NetAddress {
    NetScheme scheme = NetScheme::None;
    char host[256] = {};  // a name, an IPv4 address, or an IPv6 address without its brackets
    char port[8] = {};    // 1 to 65535, as written
};

// Parses "rfc2217://HOST:PORT" or "socket://HOST:PORT" (HOST a name, an IPv4
// address or [IPv6]). False for anything else: no such scheme, no port, a
// port outside 1-65535, a host too long, trailing text.
bool parse_net_address(const char* text, NetAddress& out);
// Whether `text` begins with one of the two schemes (and so is no device,
// even when the rest of it is wrong).
bool is_net_url(const char* text);

// The table in force for both builds: ports whose mapping is a network URL
// go to the network provider, every other call to `local`. Built on the
// first call; `local` must live for ever.
const OsOps& network_over(const OsOps& local);

// The limits of the network provider, in milliseconds. A connection is
// made and negotiated within kNetConnectLimitMs, however long a server that
// took it waits before it turns to it (one that serves one connection at a
// time, and lets its device go seconds after the last one closed). A server
// that closes connections before the line is ready is busy, and is tried
// again only within kNetBusyRetryMs of the opening's start: a server still
// letting go of this host's own last connection takes milliseconds. Each
// settings change is confirmed within kNetAnswerLimitMs; a purge's
// confirmation is awaited by the reads after it, and given up on after as
// long, once a connection.
constexpr std::uint32_t kNetConnectLimitMs = 10000;
constexpr std::uint32_t kNetBusyRetryMs = 3000;
constexpr std::uint32_t kNetAnswerLimitMs = 2000;
// A kept connection on which the server has been silent for a second is
// asked for a sign of life before an opening takes it, answered within
// kNetSignOfLifeMs and four round trips. Without one, a fresh connection is
// tried for kNetSecondChanceMs and taken in its place when the server
// serves it; else the kept one goes on.
constexpr std::uint32_t kNetSignOfLifeMs = 50;
constexpr std::uint32_t kNetSecondChanceMs = 1000;

}  // namespace m7
