// A network port's socket on Windows: non-blocking Winsock sockets and
// select, and MOLTERA7_COMn read from the process environment.
//
// ws2_32.dll is no import of the library: it is loaded at the first
// connect, so that a host that uses COM ports only loads nothing more than
// before, and kept for the process's life. Nothing is undone when the
// library is unloaded (no WSACleanup, no Winsock call from DllMain): the
// process's end closes what is still open.
// TCP_INFO_v0 and SIO_TCP_INFO are declared for Windows 10 1703 on: the
// round trip is asked for at run time, and an older system refuses it.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "os/fair_lock.h"
#include "os/net_io.h"
#include "os/win32.h"

// The TCP options of newer systems, by their numbers in Windows' own
// headers (a system without one refuses it, and the connection goes on
// without).
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

namespace m7::netio {

using namespace monotonic;

namespace {

constexpr short kWaitFailed = 0x8;

// The Winsock calls made here, taken from ws2_32.dll by name.
struct Winsock {
    decltype(&::WSAStartup) startup;
    decltype(&::WSAGetLastError) last_error;
    decltype(&::getaddrinfo) getaddrinfo;
    decltype(&::freeaddrinfo) freeaddrinfo;
    decltype(&::socket) socket;
    decltype(&::ioctlsocket) ioctlsocket;
    decltype(&::WSAIoctl) ioctl;
    decltype(&::connect) connect;
    decltype(&::select) select;
    decltype(&::setsockopt) setsockopt;
    decltype(&::getsockopt) getsockopt;
    decltype(&::send) send;
    decltype(&::recv) recv;
    decltype(&::shutdown) shutdown;
    decltype(&::closesocket) closesocket;
};

Winsock g_winsock = {};
std::atomic<bool> g_loaded{false};
FairLock g_load_lock;

template <class F>
bool take(HMODULE module, const char* name, F& f, const char*& missing) {
    const FARPROC p = GetProcAddress(module, name);
    if (!p) {
        missing = name;
        return false;
    }
    f = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
    return true;
}

// From the system folder by its full path, never from the host's folder or
// the search path, where another ws2_32.dll may lie.
bool load(char* why, std::size_t why_size) {
    char path[MAX_PATH + 16];
    const UINT n = GetSystemDirectoryA(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        char words[260];
        win32::describe_error(GetLastError(), words, sizeof words);
        std::snprintf(why, why_size, "no system folder to load Winsock from: %s", words);
        return false;
    }
    std::strcat(path, "\\ws2_32.dll");
    const HMODULE module = LoadLibraryA(path);
    if (!module) {
        char words[260];
        win32::describe_error(GetLastError(), words, sizeof words);
        std::snprintf(why, why_size, "Winsock (ws2_32.dll) cannot be loaded: %s", words);
        return false;
    }
    Winsock w{};
    const char* missing = nullptr;
    const bool found = take(module, "WSAStartup", w.startup, missing) &&
                       take(module, "WSAGetLastError", w.last_error, missing) &&
                       take(module, "getaddrinfo", w.getaddrinfo, missing) &&
                       take(module, "freeaddrinfo", w.freeaddrinfo, missing) &&
                       take(module, "socket", w.socket, missing) && take(module, "ioctlsocket", w.ioctlsocket, missing) &&
                       take(module, "WSAIoctl", w.ioctl, missing) && take(module, "connect", w.connect, missing) &&
                       take(module, "select", w.select, missing) && take(module, "setsockopt", w.setsockopt, missing) &&
                       take(module, "getsockopt", w.getsockopt, missing) && take(module, "send", w.send, missing) &&
                       take(module, "recv", w.recv, missing) && take(module, "shutdown", w.shutdown, missing) &&
                       take(module, "closesocket", w.closesocket, missing);
    if (!found) {
        std::snprintf(why, why_size, "this system's ws2_32.dll has no %s", missing);
        FreeLibrary(module);
        return false;
    }
    WSADATA data;
    const int started = w.startup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        char words[260];
        win32::describe_error(static_cast<DWORD>(started), words, sizeof words);
        std::snprintf(why, why_size, "Winsock does not start: %s", words);
        FreeLibrary(module);
        return false;
    }
    g_winsock = w;
    g_loaded.store(true, std::memory_order_release);
    return true;
}

// Loaded once by whichever thread connects first; a failure is tried again
// at the next connect.
bool winsock_ready(char* why, std::size_t why_size) {
    if (g_loaded.load(std::memory_order_acquire)) return true;
    g_load_lock.lock();
    const bool ok = g_loaded.load(std::memory_order_acquire) || load(why, why_size);
    g_load_lock.unlock();
    return ok;
}

// Reached only through a socket that a connect made, so after the load.
const Winsock& ws() { return g_winsock; }

SOCKET sock(const Socket& s) { return static_cast<SOCKET>(s.s); }

bool would_block() { return ws().last_error() == WSAEWOULDBLOCK; }

// A set that holds one socket, or none.
fd_set one(SOCKET s, bool in) {
    fd_set set;
    set.fd_count = in ? 1 : 0;
    set.fd_array[0] = s;
    return set;
}

// select's time-out towards the deadline, to the microsecond, at most an
// hour at a time; nullptr for kForever.
timeval* select_time(Nanos deadline, timeval& tv) {
    if (deadline == kForever) return nullptr;
    Nanos left = deadline - now_ns();
    if (left < 0) left = 0;
    const Nanos hour = 3600LL * 1000000000;
    if (left > hour) left = hour;
    const Nanos us = (left + 999) / 1000;
    tv.tv_sec = static_cast<long>(us / 1000000);
    tv.tv_usec = static_cast<long>(us % 1000000);
    return &tv;
}

void describe_socket_error(int error, char* why, std::size_t why_size) {
    win32::describe_error(static_cast<DWORD>(error), why, why_size);
}

// The options of a line: see connect_to. Each is asked for on its own, and
// one the system refuses costs only what it gives.
void set_line_options(SOCKET s) {
    const Winsock& w = ws();
    const BOOL on = TRUE;
    w.setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // A server that vanishes without a word (power, cable) shows as a lost
    // line within seconds, not after the system's two hours: probes after
    // 5 s idle every 2 s, three unanswered (ten where the count cannot be
    // set), and unacknowledged data given up on after 10 s.
    tcp_keepalive keepalive{1, 5000, 2000};
    DWORD returned = 0;
    w.ioctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr);
    const DWORD count = 3, unacked_s = 10;
    w.setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count);
    w.setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&unacked_s), sizeof unacked_s);
    // Every segment acknowledged at once, for the whole connection: a
    // server that holds back its small segments until the last one is
    // acknowledged (Nagle's rule) would otherwise wait out the delayed
    // acknowledgement before the rest of an answer.
    TCP_ACK_FREQUENCY_PARAMETERS every{1};
    w.ioctl(s, SIO_TCP_SET_ACK_FREQUENCY, &every, sizeof every, nullptr, 0, &returned, nullptr, nullptr);
    // A program the host starts gets no handle to the connection.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

long send_now(const Socket& s, const void* data, std::size_t size) {
    const int n = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    const int r = ws().send(sock(s), static_cast<const char*>(data), n, 0);
    if (r > 0) return r;
    return r < 0 && would_block() ? 0 : -1;
}

long receive_now(const Socket& s, void* data, std::size_t size) {
    const int n = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    const int r = ws().recv(sock(s), static_cast<char*>(data), n, 0);
    if (r > 0) return r;
    return r < 0 && would_block() ? 0 : -1;  // 0: the server closed
}

short wait_for(const Socket& s, short events, Nanos deadline) {
    for (;;) {
        fd_set readable = one(sock(s), events & kReadable);
        fd_set writable = one(sock(s), events & kWritable);
        timeval tv{};
        const int r = ws().select(0, readable.fd_count ? &readable : nullptr, writable.fd_count ? &writable : nullptr,
                                  nullptr, select_time(deadline, tv));
        if (r > 0) return static_cast<short>((readable.fd_count ? kReadable : 0) | (writable.fd_count ? kWritable : 0));
        if (r < 0) return kWaitFailed;
        if (now_ns() >= deadline) return 0;
    }
}

// The acknowledgement frequency was set once for the connection.
void quick_ack(const Socket&) {}

Connect connect_to(const NetAddress& a, Nanos deadline, Socket& out, char* why, std::size_t why_size) {
    if (!winsock_ready(why, why_size)) return Connect::Failed;
    const Winsock& w = ws();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int g = w.getaddrinfo(a.host, a.port, &hints, &list);
    if (g != 0) {
        char words[260];
        describe_socket_error(g, words, sizeof words);
        std::snprintf(why, why_size, "name not found: %s", words);
        return Connect::Failed;
    }
    Connect result = Connect::Failed;
    std::snprintf(why, why_size, "no address to connect to");
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        const SOCKET s = w.socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        u_long non_blocking = 1;
        int err = 0;
        if (w.ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
            err = w.last_error();
        } else if (w.connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
            err = w.last_error();
            if (err == WSAEWOULDBLOCK) {
                // A failed connect shows in the exceptions, not as writable.
                int r = 0;
                fd_set writable, failed;
                for (;;) {
                    if (deadline - now_ns() <= 0) break;
                    writable = one(s, true);
                    failed = one(s, true);
                    timeval tv{};
                    r = w.select(0, nullptr, &writable, &failed, select_time(deadline, tv));
                    if (r != 0) break;
                }
                if (r <= 0) {
                    w.closesocket(s);
                    if (r < 0) {
                        describe_socket_error(w.last_error(), why, why_size);
                    } else {
                        std::snprintf(why, why_size, kTimedOutFormat, kNetConnectLimitMs);
                        result = Connect::TimedOut;
                    }
                    break;  // the time is spent
                }
                err = 0;
                int len = sizeof err;
                if (failed.fd_count &&
                    w.getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
                    err = w.last_error();
                if (failed.fd_count && err == 0) err = WSAECONNREFUSED;
            }
        }
        if (err == 0) {
            set_line_options(s);
            out.s = static_cast<std::uintptr_t>(s);
            result = Connect::Ok;
            break;
        }
        w.closesocket(s);
        if (err == WSAECONNREFUSED) {
            std::snprintf(why, why_size, "%s", kRefused);
            result = Connect::Refused;
        } else {
            describe_socket_error(err, why, why_size);
            result = Connect::Failed;
        }
    }
    w.freeaddrinfo(list);
    return result;
}

Nanos round_trip(const Socket& s) {
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD returned = 0;
    if (ws().ioctl(sock(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr,
                   nullptr) != 0)
        return 0;
    return static_cast<Nanos>(info.RttUs) * 1000;
}

void end_sending(const Socket& s) { ws().shutdown(sock(s), SD_SEND); }

void abort_on_close(const Socket& s) {
    const linger now{1, 0};
    ws().setsockopt(sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
}

void close(Socket& s) {
    if (sock(s) != INVALID_SOCKET) ws().closesocket(sock(s));
    s = Socket{};
}

// The performance counter is cheap enough to be asked once a byte.
Nanos coarse_now() { return now_ns(); }

// The variable is read from the process's own environment, where a host's
// SetEnvironmentVariable puts it, not from the C run-time's copy. A value
// that is no network URL leaves COMn the COM port of that number, as the
// DLL always opened it.
bool port_mapping(const char* name, char* mapping, std::size_t size) {
    if (!name || std::strncmp(name, "com", 3) != 0 || name[3] < '1' || name[3] > '9' || name[4] != '\0' ||
        size == 0)
        return false;
    const char variable[] = {'M', 'O', 'L', 'T', 'E', 'R', 'A', '7', '_', 'C', 'O', 'M', name[3], '\0'};
    const DWORD limit = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
    DWORD n = GetEnvironmentVariableA(variable, mapping, limit);
    if (n == 0) return false;  // not set, or empty
    if (n < limit) return true;
    // Longer than any URL can be: its beginning still tells whether it is
    // one (and so a port that is no port), or no mapping at all.
    char* whole = new (std::nothrow) char[n];
    if (!whole) return false;
    const DWORD again = GetEnvironmentVariableA(variable, whole, n);
    const bool read = again > 0 && again < n;
    if (read) {
        std::memcpy(mapping, whole, size - 1);
        mapping[size - 1] = '\0';
    }
    delete[] whole;
    return read;
}

}  // namespace m7::netio
