// What the bench programs share: hex bytes, the port mapping, an export call
// timed in wall and CPU time, the process's context switches, and the
// sections of moltera7_bench that live in files of their own.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "moltera7.h"

namespace m7::bench {

// The settings the bench opens the link with, and the waiting calls it times.
constexpr const char* kSettings = "1,9600,n,8,1";
inline std::int32_t read_track2() {
    char buffer[300];
    return Rcard(buffer, 2);
}
inline std::int32_t read_key() {
    char destination[128];
    return Readkey(kSettings, destination, 1);
}
inline std::int32_t reset_cpu_card() {
    unsigned char destination[21];
    return restar_cpu_card(destination);
}

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const char* text) {
    Bytes out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Points com1 and com2 (the external port selection's) at `path`; com3 to
// com9 at a path that does not exist, so that no bench call can reach one of
// the machine's real serial ports.
inline void use_port(const std::string& path) {
    for (char n = '1'; n <= '9'; ++n) {
        const std::string name = std::string("MOLTERA7_COM") + n;
        const std::string nowhere = std::string("/nonexistent/moltera7-bench-com") + n;
        ::setenv(name.c_str(), n <= '2' ? path.c_str() : nowhere.c_str(), 1);
    }
}

// Context switches of the whole process so far: voluntary ones are the
// times it blocked and was woken (a wake-up), involuntary ones the times
// the scheduler took the core away.
struct Switches {
    long voluntary = 0;
    long involuntary = 0;
};
inline Switches switches_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {u.ru_nvcsw, u.ru_nivcsw};
}

// One export call with its wall and CPU time and its wake-ups.
struct Timed {
    Nanos start = 0;
    Nanos end = 0;
    Nanos cpu = 0;
    long wakeups = 0;
    std::int32_t result = 0;
    double wall_ms() const { return to_ms(end - start); }
    double cpu_pct() const {
        return end > start ? 100.0 * static_cast<double>(cpu) / static_cast<double>(end - start) : 0;
    }
};

inline Timed timed(const std::function<std::int32_t()>& call) {
    Timed t;
    const Switches s0 = switches_now();
    const Nanos cpu0 = process_cpu_ns();
    t.start = now_ns();
    t.result = call();
    t.end = now_ns();
    t.cpu = process_cpu_ns() - cpu0;
    t.wakeups = switches_now().voluntary - s0.voluntary;
    return t;
}

// The sections in files of their own (bench/waits.cpp, bench/exports.cpp).
struct WaitOptions {
    std::string port;
    int reps = 3;            // of the 1000 ms wait
    std::string only;        // the waits whose name holds this
    bool hook = true;        // also the waits with an Escape query installed
    bool no_hook = true;     // also the waits without one
    bool floor = true;       // the bare waits beside them
    bool marker = false;     // the query makes one getppid call, for a syscall trace to cut passes on
};
int run_waits(const WaitOptions& options);
int run_exports(const std::string& port, int reps, int slow_reps);
int run_spin(double seconds);

}  // namespace m7::bench
