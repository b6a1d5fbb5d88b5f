// Clocks and the figures the benchmarks report: monotonic wall time, the
// process's CPU time, and order statistics over repeated runs.
#pragma once

#include <time.h>

#include "os/monotonic.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace m7::bench {

using Nanos = std::int64_t;
constexpr Nanos kNanosPerMs = 1000000;

// The clock the POSIX provider's tick runs on; it is one timeline for every
// process on the machine, so a peer's timestamps and the library's compare
// directly.
using m7::monotonic::now_ns;

// CPU time of the whole process, every thread, user and system, to the
// nanosecond (children, such as the pty peer, are not counted).
inline Nanos process_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double to_ms(Nanos ns) { return static_cast<double>(ns) / 1e6; }

// Nearest-rank percentile of `values` (0 < p <= 100); 0 for no values.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}
inline double median(const std::vector<double>& values) { return percentile(values, 50); }

// One result line for scripts/bench: "<section>\t<item>\t<key>=<value> ...".
inline void report(const std::string& section, const std::string& item, const std::string& fields) {
    std::printf("%s\t%s\t%s\n", section.c_str(), item.c_str(), fields.c_str());
    std::fflush(stdout);
}

inline std::string field(const char* key, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s=%.4f", key, value);
    return buf;
}

// median, p99 and the count, as every repeated figure reports them.
inline std::string spread(const std::vector<double>& values) {
    return field("median", median(values)) + " " + field("p99", percentile(values, 99)) + " " +
           field("min", percentile(values, 0.0001)) + " n=" + std::to_string(values.size());
}

}  // namespace m7::bench
