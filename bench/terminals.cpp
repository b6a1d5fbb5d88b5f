// Terminal objects side by side: rd_ic of 16 bytes on N terminals from N
// threads in one process (N = 1, 2, 4, 8, each terminal on a simulator of
// its own that answers at once), as calls a second added over all threads;
// and the exports from 1 and from 8 threads on one terminal, which take turns
// under the exports' lock by design. Linked with the shared library, as a
// host is.
//
//   moltera7_terminals --ports PATH,PATH,... [--seconds S] [--rounds R]
//
// Each terminal's card first gets 16 bytes of its own at address 32, and
// every call's 16 bytes are compared with them: a call that gave anything
// else counts as wrong, not as a call. Each figure is taken R times (default
// 3), S seconds each (default 3) after a warm-up of 0.3 s, the figures
// taking turns round by round, so that a load that comes and goes on the
// machine weighs on all of them alike; the median of the rounds is given,
// with the least and the most. One line per figure, "<section>\t<item>\t
// key=value ...", for bench/run.py; cpu_us is this process's CPU time (the
// library's and the loop's, every thread's) a call.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "moltera7.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kType = 7;
constexpr int32_t kAt = 32;
constexpr int32_t kLength = 16;
const char kSettings[] = "9600,n,8,1";

// The 16 bytes of terminal i's card at kAt.
std::string pattern_of(std::size_t i) {
    std::string text = "bench terminal" + std::to_string(10 + i % 90);
    return text;
}

// Calls and wrong answers of one thread, read by the main thread while it
// runs.
struct Counts {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> wrong{0};
};

// A call that reads 16 bytes, true when they are `want`.
using Read = std::function<bool(const std::string& want)>;

struct Figure {
    double per_s = 0;
    std::uint64_t calls = 0;
    std::uint64_t wrong = 0;
    double cpu_s = 0;  // of this process, all its threads
};

double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The rounds of one figure.
struct Rounds {
    std::vector<double> per_s;
    std::uint64_t calls = 0;
    std::uint64_t wrong = 0;
    double cpu_s = 0;
    void add(const Figure& f) {
        per_s.push_back(f.per_s);
        calls += f.calls;
        wrong += f.wrong;
        cpu_s += f.cpu_s;
    }
    double median() const {
        std::vector<double> v = per_s;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
};

// Runs one read per thread in a loop; counts what they did in the `seconds`
// after the warm-up.
Figure measure(const std::vector<Read>& reads, const std::vector<std::string>& wants, double seconds) {
    std::vector<std::unique_ptr<Counts>> counts;
    for (std::size_t i = 0; i < reads.size(); ++i) counts.push_back(std::make_unique<Counts>());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < reads.size(); ++i)
        threads.emplace_back([&, i] {
            Counts& c = *counts[i];
            while (!stop.load(std::memory_order_relaxed)) {
                if (reads[i](wants[i]))
                    c.calls.fetch_add(1, std::memory_order_relaxed);
                else
                    c.wrong.fetch_add(1, std::memory_order_relaxed);
            }
        });
    const auto total = [&](std::uint64_t& calls, std::uint64_t& wrong) {
        calls = wrong = 0;
        for (const auto& c : counts) {
            calls += c->calls.load();
            wrong += c->wrong.load();
        }
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::uint64_t calls0 = 0;
    std::uint64_t wrong0 = 0;
    total(calls0, wrong0);
    const double cpu0 = process_cpu_s();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::uint64_t calls1 = 0;
    std::uint64_t wrong1 = 0;
    total(calls1, wrong1);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = process_cpu_s();
    stop = true;
    for (std::thread& t : threads) t.join();
    Figure f;
    f.calls = calls1 - calls0;
    f.wrong = wrong1 - wrong0;
    f.per_s = static_cast<double>(f.calls) / took;
    f.cpu_s = cpu1 - cpu0;
    return f;
}

bool same(const unsigned char* got, const std::string& want) {
    return std::memcmp(got, want.data(), static_cast<std::size_t>(kLength)) == 0;
}

void report(const char* section, const std::string& item, int threads, const Rounds& r, double seconds, int cores) {
    const double per_s = r.median();
    std::printf("%s\t%s\tthreads=%d calls=%llu wrong=%llu seconds=%.3f rounds=%zu per_s=%.1f least=%.1f most=%.1f "
                "mean_ms=%.4f cpu_us=%.1f cores=%d\n",
                section, item.c_str(), threads, static_cast<unsigned long long>(r.calls),
                static_cast<unsigned long long>(r.wrong), seconds, r.per_s.size(), per_s,
                *std::min_element(r.per_s.begin(), r.per_s.end()), *std::max_element(r.per_s.begin(), r.per_s.end()),
                per_s > 0 ? 1000.0 * threads / per_s : 0.0, r.calls ? r.cpu_s * 1e6 / static_cast<double>(r.calls) : 0.0,
                cores);
    std::fflush(stdout);
}

int usage() {
    std::fprintf(stderr, "usage: moltera7_terminals --ports PATH,PATH,... [--seconds S] [--rounds R]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> ports;
    double seconds = 3;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--ports") {
            for (std::size_t at = 0; at <= value.size();) {
                const std::size_t comma = std::min(value.find(',', at), value.size());
                if (comma > at) ports.push_back(value.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (key == "--seconds") {
            seconds = std::atof(value.c_str());
        } else if (key == "--rounds") {
            rounds = std::atoi(value.c_str());
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0 || ports.empty() || seconds <= 0 || seconds > 600 || rounds < 1 || rounds > 100) return usage();
    cpu_set_t set;
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;

    // The exports reach the first simulator only; the other names lead nowhere.
    for (char n = '1'; n <= '9'; ++n)
        setenv((std::string("MOLTERA7_COM") + n).c_str(), n == '1' ? ports[0].c_str() : "/nonexistent/m7-bench", 1);

    std::vector<std::string> patterns;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        patterns.push_back(pattern_of(i));
        moltera7_terminal* t = nullptr;
        if (moltera7_open(ports[i].c_str(), kSettings, &t) != 1 ||
            moltera7_wr_ic(t, kType, kAt, kLength, patterns.back().c_str()) != 1) {
            std::fprintf(stderr, "moltera7_terminals: no terminal on %s\n", ports[i].c_str());
            moltera7_close(t);
            return 1;
        }
        moltera7_close(t);
    }

    // The figures, in the order they are taken each round: N terminals from
    // N threads, then the exports from 1 and from 8 threads on the first.
    struct Case {
        const char* section;
        std::string item;
        std::size_t threads;
        bool exports;
        Rounds rounds;
    };
    std::vector<Case> cases;
    for (std::size_t n = 1; n <= ports.size(); n *= 2)
        cases.push_back({"terminals", std::to_string(n) + (n == 1 ? " terminal" : " terminals") + ", a thread each", n,
                         false, {}});
    for (std::size_t threads : {1, 8})
        cases.push_back({"exports",
                         "the exports, 1 terminal, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads"),
                         threads, true, {}});

    for (int round = 0; round < rounds; ++round) {
        for (Case& c : cases) {
            std::vector<moltera7_terminal*> terminals(c.exports ? 0 : c.threads, nullptr);
            std::vector<Read> reads;
            std::vector<std::string> wants;
            bool opened = !c.exports || Init_com("1,9600,n,8,1") == 1;
            for (std::size_t i = 0; i < c.threads; ++i) {
                if (c.exports) {
                    reads.push_back([](const std::string& want) {
                        unsigned char data[kLength];
                        return rd_ic(kType, kAt, kLength, data) == 1 && same(data, want);
                    });
                    wants.push_back(patterns[0]);
                    continue;
                }
                opened = opened && moltera7_open(ports[i].c_str(), kSettings, &terminals[i]) == 1;
                moltera7_terminal* t = terminals[i];
                reads.push_back([t](const std::string& want) {
                    unsigned char data[kLength];
                    return moltera7_rd_ic(t, kType, kAt, kLength, data) == 1 && same(data, want);
                });
                wants.push_back(patterns[i]);
            }
            if (!opened) {
                std::fprintf(stderr, "moltera7_terminals: cannot open the line(s) for %s\n", c.item.c_str());
                return 1;
            }
            c.rounds.add(measure(reads, wants, seconds));
            for (moltera7_terminal* t : terminals) moltera7_close(t);
            if (c.exports) close_com();
        }
    }
    for (const Case& c : cases)
        report(c.section, c.item, static_cast<int>(c.threads), c.rounds, seconds, cores);
    return 0;
}
