// The monotonic clock as the POSIX providers and the network provider keep
// time: nanoseconds since an arbitrary start, deadlines that saturate
// instead of wrapping, and sleeps that survive signals. Windows has the
// clock, the deadlines and the sleeps; the polls are POSIX's alone.
#ifndef MOLTERA7_OS_MONOTONIC_H
#define MOLTERA7_OS_MONOTONIC_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdint>

namespace m7::monotonic {

using Nanos = std::int64_t;
constexpr Nanos kForever = INT64_MAX;
constexpr Nanos kNanosPerMs = 1000000;

#if defined(_WIN32)
// The performance counter, which counts from boot on every processor alike;
// the tick count's steps (15.6 ms) would be coarser than the limits it keeps.
inline Nanos now_ns() {
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    const Nanos f = frequency.QuadPart, c = count.QuadPart;
    return c / f * 1000000000 + c % f * 1000000000 / f;
}
#else

// The longest poll that a time-out of its own may end. The kernel lets a
// poll overrun its time-out by a thousandth of it (15 ms on a 15 s wait);
// up to 50 ms the overrun stays within the 50 us it allows any timer.
// Longer polls wait on a timer set to the deadline itself, which fires on
// time: one wake-up however long the wait.
constexpr Nanos kPollSlice = 50 * kNanosPerMs;

inline Nanos now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
#endif

// `ms` milliseconds after `from`; kForever when that lies beyond the clock.
inline Nanos after(Nanos from, std::uint64_t ms) {
    if (ms > static_cast<std::uint64_t>((kForever - from) / kNanosPerMs)) return kForever;
    return from + static_cast<Nanos>(ms) * kNanosPerMs;
}

#if defined(_WIN32)
// Sleep rounds down to the timer's steps: slept again until the deadline.
inline void sleep_until(Nanos deadline) {
    if (deadline == kForever) return;
    for (;;) {
        const Nanos left = deadline - now_ns();
        if (left <= 0) return;
        Sleep(static_cast<DWORD>((left + kNanosPerMs - 1) / kNanosPerMs));
    }
}
#else

inline timespec timespec_of(Nanos t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t / 1000000000);
    ts.tv_nsec = static_cast<long>(t % 1000000000);
    return ts;
}

inline void sleep_until(Nanos deadline) {
    if (deadline == kForever) return;
    const timespec ts = timespec_of(deadline);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The time-out of one poll towards `deadline`, to the nanosecond so that it
// neither ends early nor rounds up to the next millisecond, and at most one
// slice; nullptr (no limit) for kForever.
inline const timespec* poll_time(Nanos deadline, timespec& ts) {
    if (deadline == kForever) return nullptr;
    Nanos left = deadline - now_ns();
    if (left < 0) left = 0;
    if (left > kPollSlice) left = kPollSlice;
    ts = timespec_of(left);
    return &ts;
}

// Sets `timer` (a timerfd, -1 for none) to fire at `deadline`; false when it
// cannot. Setting it also clears an expiry left over from an earlier wait.
inline bool arm_timer(int timer, Nanos deadline) {
    if (timer < 0) return false;
    itimerspec when{};
    when.it_value = timespec_of(deadline);
    return timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
}

// Polls `fd` until one of `events` or the deadline, resuming after a signal
// on the remaining time: short waits on the poll's own time-out, long ones
// on `timer` set to the deadline (in slices when there is no timer). The
// events seen, 0 when the time ran out, POLLERR when poll itself failed.
inline short poll_fd_until(int fd, int timer, short events, Nanos deadline) {
    bool armed = false;
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {timer, POLLIN, 0}};
        const bool long_wait = deadline != kForever && deadline - now_ns() > kPollSlice;
        if (long_wait && !armed) armed = arm_timer(timer, deadline);
        timespec ts{};
        const bool on_timer = long_wait && armed;
        const int r = ::ppoll(fds, on_timer ? 2 : 1, on_timer ? nullptr : poll_time(deadline, ts), nullptr);
        if (r > 0 && fds[0].revents) return fds[0].revents;
        if (r > 0 && fds[1].revents) {
            std::uint64_t expiries = 0;
            if (::read(timer, &expiries, sizeof expiries) < 0) armed = false;
        }
        if (r < 0 && errno != EINTR) return POLLERR;
        if (now_ns() >= deadline) return 0;
    }
}

#endif

}  // namespace m7::monotonic

#endif
