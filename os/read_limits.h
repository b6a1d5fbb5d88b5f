// When a read of a COM port ends, from its time-outs: the rules every POSIX
// provider (local device, network port) keeps, in deadlines on the
// monotonic clock.
#ifndef MOLTERA7_OS_READ_LIMITS_H
#define MOLTERA7_OS_READ_LIMITS_H

#include <cstdint>

#include "os/monotonic.h"
#include "os/ops.h"

namespace m7 {

struct ReadLimits {
    monotonic::Nanos deadline = monotonic::kForever;  // the total limit
    monotonic::Nanos interval = monotonic::kForever;  // the longest gap allowed after a byte
    bool first_byte_ends = false;
};

inline ReadLimits read_limits(const Timeouts& t, std::uint32_t count, monotonic::Nanos start) {
    constexpr std::uint32_t kMaxDword = 0xFFFFFFFF;
    ReadLimits l;
    if (t.read_interval == kMaxDword && t.read_total_multiplier == 0 && t.read_total_constant == 0) {
        l.deadline = start;  // return at once with whatever waits
    } else if (t.read_interval == kMaxDword && t.read_total_multiplier == kMaxDword && t.read_total_constant != 0 &&
               t.read_total_constant != kMaxDword) {
        l.first_byte_ends = true;  // the first bytes to come end it, or the constant does
        l.deadline = monotonic::after(start, t.read_total_constant);
    } else {
        if (t.read_total_multiplier != 0 || t.read_total_constant != 0)
            l.deadline = monotonic::after(start, std::uint64_t{t.read_total_multiplier} * count + t.read_total_constant);
        if (t.read_interval != 0) l.interval = monotonic::after(0, t.read_interval);
    }
    return l;
}

}  // namespace m7

#endif
