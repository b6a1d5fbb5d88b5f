// The monotonic clock as the POSIX providers keep time: nanoseconds since an
// arbitrary start, deadlines that saturate instead of wrapping, and sleeps
// that survive signals.
#ifndef MOLTERA7_OS_MONOTONIC_H
#define MOLTERA7_OS_MONOTONIC_H

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace m7::monotonic {

using Nanos = std::int64_t;
constexpr Nanos kForever = INT64_MAX;
constexpr Nanos kNanosPerMs = 1000000;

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

// `ms` milliseconds after `from`; kForever when that lies beyond the clock.
inline Nanos after(Nanos from, std::uint64_t ms) {
    if (ms > static_cast<std::uint64_t>((kForever - from) / kNanosPerMs)) return kForever;
    return from + static_cast<Nanos>(ms) * kNanosPerMs;
}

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

}  // namespace m7::monotonic

#endif
