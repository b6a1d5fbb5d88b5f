// The long waits beside their floor: what a silent swipe wait (Rcard, 15 s)
// and a silent key wait (Readkey, 8 s) cost in CPU time and wake-ups,
// without an Escape query and with one, against the least any program
// spends waiting the same time on the same pty in the same run:
//
//   floor         one ppoll of the whole limit on the pty (what a wait with
//                 nothing to ask can cost at the least)
//   floor passes  ppoll in passes of 10 ms to the same deadline (the least a
//                 wait that must ask Escape every 10 ms can cost)
//
// The library's figures are those of its wait alone, from the moment the
// command's write has returned to the moment the abort (1B 30) or the end of
// the entry (83) is handed to the write; the whole call's are reported too.
// A wake-up is a voluntary context switch of the process (getrusage).
//
//   moltera7_bench cpu --port PATH [--reps N] [--only TEXT] [--hook on|off|both]
//                      [--floor yes|no] [--marker]
//
// With --marker the Escape query makes one getppid call each time it is
// asked, so that a system call trace of the run (scripts/bench runs it under
// strace) can be cut into the wait's passes.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

#include "Unit1_dll/link.h"
#include "bench/common.h"
#include "moltera7.h"
#include "os/ops.h"

namespace m7::bench {
namespace {

constexpr double kPassMs = 10;

std::atomic<long> g_queries{0};
bool g_marker = false;

int counting_query() {
    g_queries.fetch_add(1, std::memory_order_relaxed);
    if (g_marker) (void)::getppid();
    return 0;
}

// The figures of one stretch of time.
struct Stretch {
    Nanos wall = 0;
    Nanos cpu = 0;
    Switches switches;
    long passes = 0;
};

struct Stamp {
    Nanos wall;
    Nanos cpu;
    Switches switches;
};
Stamp stamp_now() {
    Stamp s{};
    s.switches = switches_now();
    s.cpu = process_cpu_ns();
    s.wall = now_ns();
    return s;
}
Stretch between(const Stamp& a, const Stamp& b) {
    Stretch s;
    s.wall = b.wall - a.wall;
    s.cpu = b.cpu - a.cpu;
    s.switches.voluntary = b.switches.voluntary - a.switches.voluntary;
    s.switches.involuntary = b.switches.involuntary - a.switches.involuntary;
    return s;
}

// The seam with the write wrapped: the wait's stretch runs from the return
// of the write of `command` to the call of the write of `end`.
struct Window {
    Bytes command;
    Bytes end;
    bool started = false;
    bool ended = false;
    Stamp from{};
    Stamp to{};
    long queries_from = 0;
    long queries_to = 0;
};
Window g_window;
OsOps g_table;

bool same(const void* data, std::uint32_t count, const Bytes& bytes) {
    return count == bytes.size() && std::equal(bytes.begin(), bytes.end(), static_cast<const std::uint8_t*>(data));
}

// Either kind of write: the card frame's bytes go out queued.
template <bool kQueued>
bool window_write(PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written) {
    Window& w = g_window;
    if (w.started && !w.ended && same(data, count, w.end)) {
        w.to = stamp_now();
        w.queries_to = g_queries.load();
        w.ended = true;
    }
    const bool ok = (kQueued ? default_os().write_queued : default_os().write)(h, data, count, written);
    if (!w.started && same(data, count, w.command)) {
        w.queries_from = g_queries.load();
        w.started = true;
        w.from = stamp_now();
    }
    return ok;
}

// A bare wait on the pty: one ppoll to the deadline (pass_ms 0) or passes
// of pass_ms. Nothing is sent on a silent terminal; whatever comes is read
// and dropped so that a stray byte cannot turn the floor into a spin.
bool bare_wait(const std::string& path, double ms, double pass_ms, Stretch& out) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const Stamp a = stamp_now();
    const Nanos deadline = a.wall + static_cast<Nanos>(ms * kNanosPerMs);
    long passes = 0;
    for (Nanos now = a.wall; now < deadline; now = now_ns()) {
        Nanos left = deadline - now;
        if (pass_ms > 0) left = std::min<Nanos>(left, static_cast<Nanos>(pass_ms * kNanosPerMs));
        timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        pollfd p{fd, POLLIN, 0};
        if (::ppoll(&p, 1, &ts, nullptr) > 0 && (p.revents & POLLIN)) {
            unsigned char drop[256];
            (void)::read(fd, drop, sizeof drop);
        }
        ++passes;
    }
    out = between(a, stamp_now());
    out.passes = passes;
    ::close(fd);
    return true;
}

struct WaitCase {
    const char* name;
    double limit_ms;
    Bytes command;
    Bytes end;
    std::int32_t (*call)();
    std::int32_t expect;
};


std::string figures(const char* kind, const Stretch& s) {
    return std::string("kind=") + kind + " " + field("cpu_us", static_cast<double>(s.cpu) / 1e3) + " " +
           field("wall_ms", to_ms(s.wall)) + " wakeups=" + std::to_string(s.switches.voluntary) +
           " involuntary=" + std::to_string(s.switches.involuntary) + " passes=" + std::to_string(s.passes);
}

// One call of the wait through the wrapped seam; false when it did not end
// as a silent terminal makes it end.
bool library_wait(const WaitCase& c, bool hook, Stretch& wait, Stretch& call, std::int32_t& result) {
    moltera7_set_escape_query(hook ? counting_query : nullptr);
    g_window = Window{};
    g_window.command = c.command;
    g_window.end = c.end;
    set_os(&g_table);
    const Stamp a = stamp_now();
    result = c.call();
    const Stamp b = stamp_now();
    set_os(nullptr);
    moltera7_set_escape_query(nullptr);
    close_com();
    call = between(a, b);
    if (!g_window.started || !g_window.ended) return false;
    wait = between(g_window.from, g_window.to);
    // Every pass asks once; the first question, before the wait, is no pass.
    wait.passes = hook ? std::max(0L, g_window.queries_to - g_window.queries_from - 1) : 0;
    return result == c.expect;
}

}  // namespace

int run_waits(const WaitOptions& o) {
    use_port(o.port);
    g_marker = o.marker;
    g_table = default_os();
    g_table.write = window_write<false>;
    g_table.write_queued = g_table.write_queued ? window_write<true> : nullptr;
    if (Init_com(kSettings) != kOk) {
        std::fprintf(stderr, "no handshake on %s\n", o.port.c_str());
        return 1;
    }
    close_com();

    // The 1000 ms wait of the CPU card commands, which sleeps: whole calls.
    if (std::string("restar_cpu_card").find(o.only) != std::string::npos && o.no_hook) {
        std::vector<double> cpu;
        for (int i = 0; i < o.reps; ++i) cpu.push_back(timed(reset_cpu_card).cpu_pct());
        close_com();
        report("cpu", "restar_cpu_card (1000 ms) (simulator)", spread(cpu));
    }

    const WaitCase cases[] = {
        {"Rcard, no swipe (15000 ms)", 15000, hex("1B 5D 1B 6A"), hex("1B 30"), read_track2, kTimedOut},
        {"Readkey, no key (8000 ms)", 8000, hex("82"), hex("83"), read_key, kTimedOut},
    };
    int failures = 0;
    for (const WaitCase& c : cases) {
        if (std::string(c.name).find(o.only) == std::string::npos) continue;
        Stretch s;
        if (o.floor && o.no_hook) {
            if (bare_wait(o.port, c.limit_ms, 0, s)) report("wait", c.name, figures("floor", s));
        }
        for (const bool hook : {false, true}) {
            if ((hook && !o.hook) || (!hook && !o.no_hook)) continue;
            if (hook && o.floor && bare_wait(o.port, c.limit_ms, kPassMs, s))
                report("wait", c.name, figures("floor_passes", s));
            Stretch wait;
            Stretch call;
            std::int32_t result = 0;
            const bool ok = library_wait(c, hook, wait, call, result);
            failures += ok ? 0 : 1;
            const char* kind = hook ? "hook" : "nohook";
            report("wait", c.name,
                   figures(kind, wait) + " " + field("call_cpu_us", static_cast<double>(call.cpu) / 1e3) + " " +
                       field("call_wall_ms", to_ms(call.wall)) + " call_wakeups=" +
                       std::to_string(call.switches.voluntary) + " result=" + std::to_string(result) +
                       " wrong=" + std::to_string(ok ? 0 : 1));
            if (!hook) {
                const double pct = call.wall > 0 ? 100.0 * static_cast<double>(call.cpu) / static_cast<double>(call.wall) : 0;
                report("cpu", std::string(c.name) + " (simulator)", spread({pct}));
            }
        }
    }
    return failures ? 1 : 0;
}

// A busy loop for the loaded runs, bounded by its own deadline and gone with
// the process that started it.
int run_spin(double seconds) {
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL);
    prctl(PR_SET_NAME, "m7-bench-spin", 0UL, 0UL, 0UL);  // told apart from the bench in a scheduler trace
    const Nanos end = now_ns() + static_cast<Nanos>(seconds * 1e9);
    volatile std::uint64_t n = 0;
    while (now_ns() < end)
        for (int i = 0; i < 100000; ++i) n = n + 1;
    return 0;
}

}  // namespace m7::bench
