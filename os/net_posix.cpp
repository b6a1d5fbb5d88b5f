// A network port's socket on POSIX: non-blocking BSD sockets, polls that
// end on time (os/monotonic.h), and MOLTERA7_COMn read as the local ports
// read it.
#include "os/net_io.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/posix.h"

namespace m7::netio {

using namespace monotonic;

static_assert(kReadable == POLLIN && kWritable == POLLOUT, "the wait's events are poll's");

long send_now(const Socket& s, const void* data, std::size_t size) {
    for (;;) {
        const ssize_t r = ::send(s.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) return static_cast<long>(r);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

long receive_now(const Socket& s, void* data, std::size_t size) {
    for (;;) {
        const ssize_t r = ::recv(s.fd, data, size, MSG_DONTWAIT);
        if (r > 0) return static_cast<long>(r);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;  // 0: the server closed
    }
}

short wait_for(const Socket& s, short events, Nanos deadline) { return poll_fd_until(s.fd, s.timer, events, deadline); }

// A server that holds back its small segments until the last one is
// acknowledged (Nagle's rule, on by default) would otherwise wait out the
// delayed acknowledgement here, 40 ms, before the rest of an answer; the
// kernel forgets the setting, so it is renewed after each look that found
// bytes.
void quick_ack(const Socket& s) {
    const int on = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

Connect connect_to(const NetAddress& a, Nanos deadline, Socket& out, char* why, std::size_t why_size) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int g = getaddrinfo(a.host, a.port, &hints, &list);
    if (g != 0) {
        std::snprintf(why, why_size, "name not found: %s", gai_strerror(g));
        return Connect::Failed;
    }
    Connect result = Connect::Failed;
    std::snprintf(why, why_size, "no address to connect to");
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) continue;
        int err = 0;
        if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS || err == EINTR) {
                pollfd pf{s, POLLOUT, 0};
                int r = 0;
                for (;;) {
                    const Nanos left = deadline - now_ns();
                    if (left <= 0) break;
                    const timespec ts = timespec_of(left);
                    r = ::ppoll(&pf, 1, &ts, nullptr);
                    if (r >= 0 || errno != EINTR) break;
                }
                if (r <= 0) {
                    ::close(s);
                    std::snprintf(why, why_size, kTimedOutFormat, kNetConnectLimitMs);
                    result = Connect::TimedOut;
                    break;  // the time is spent
                }
                socklen_t len = sizeof err;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        if (err == 0) {
            const int on = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // one command, one segment, no wait
            // A server that vanishes without a word (power, cable) shows as a
            // lost line within seconds, not after the system's two hours.
            setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
            const int idle = 5, interval = 2, count = 3;
            setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
            setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
            const unsigned unacked_ms = 10000;
            setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked_ms, sizeof unacked_ms);
            out.fd = s;
            // Without a timer the long polls go in slices: slower, never wrong.
            out.timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
            result = Connect::Ok;
            break;
        }
        ::close(s);
        if (err == ECONNREFUSED) {
            std::snprintf(why, why_size, "%s", kRefused);
            result = Connect::Refused;
        } else {
            std::snprintf(why, why_size, "%s", std::strerror(err));
            result = Connect::Failed;
        }
    }
    freeaddrinfo(list);
    return result;
}

Nanos round_trip(const Socket& s) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(s.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return static_cast<Nanos>(info.tcpi_rtt) * 1000;
}

void end_sending(const Socket& s) { ::shutdown(s.fd, SHUT_WR); }

void abort_on_close(const Socket& s) {
    const linger now{1, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void close(Socket& s) {
    if (s.fd >= 0) ::close(s.fd);
    if (s.timer >= 0) ::close(s.timer);
    s = Socket{};
}

// The coarse clock costs a few nanoseconds, where a byte read under a flood
// costs tens: it may be asked once a byte.
Nanos coarse_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool port_mapping(const char* name, char* mapping, std::size_t size) { return port_device_path(name, mapping, size); }

}  // namespace m7::netio
