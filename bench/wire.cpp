// Whole-process figures of the library on a real pty: CPU per wait, how late
// each time limit fires, how soon a chunk is picked up, the time of a
// transfer against the line's own bound. (The handshake against pyserial is
// bench/against_pyserial.py, which calls the shared library.)
//
//   moltera7_bench limits  [--reps N] [--long-reps N] [--only TEXT]   own pty peer
//   moltera7_bench pickup  [--reps N]                   own pty peer
//   moltera7_bench cpu       --port PATH [--reps N] ... a terminal that stays silent (bench/waits.cpp)
//   moltera7_bench exports   --port PATH [--reps N] [--slow-reps N]   one answering at once (bench/exports.cpp)
//   moltera7_bench transfer [--port PATH] [--reps N]    a terminal pacing at 9600 baud (own peer without a port)
//   moltera7_bench spin      --seconds S                a busy loop for the loaded runs
//
// Every result is one line "<section>\t<item>\tkey=value ..." on standard
// output; scripts/bench gathers them into its table.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Unit1_dll/link.h"
#include "bench/clock.h"
#include "bench/common.h"
#include "bench/pty_peer.h"
#include "bench/stamped_os.h"
#include "moltera7.h"

namespace m7::bench {
namespace {


// The bytes of the commands the cases send and answer.
const Bytes kHandshake = hex("1B 65");
const Bytes kHandshakeAnswer = hex("1B 79");
const Bytes kProbe = hex("1B 25 54 43 45 4E");
const Bytes kPowered = hex("00 00 00 90 00");
const Bytes kReset = hex("1B 25 54 43 45 38");
const Bytes kAnswerToReset = hex("3B 02 14 50 90 00");
const Bytes kReadTrack2 = hex("1B 5D 1B 6A");
const Bytes kStripeAbort = hex("1B 30");
const Bytes kPinStart = hex("82");
const Bytes kPinEnd = hex("83");

PeerRule answer(const Bytes& pattern, const Bytes& reply, double at_ms = 0) { return {pattern, {{at_ms, reply}}}; }
PeerRule stamp(const Bytes& pattern) { return {pattern, {}}; }

std::int32_t open_link() { return Init_com(kSettings); }

// Points the library at `port` and opens the link on it.
bool open_on(const std::string& port) {
    use_port(port);
    if (open_link() == kOk) return true;
    std::fprintf(stderr, "no handshake on %s\n", port.c_str());
    return false;
}

// An export call measured `reps` times under a name of its own.
struct RepeatedCall {
    const char* name;
    std::function<std::int32_t()> call;
    int reps;
};

// Where a limit's time starts or ends: a peer event, the return of the
// call's last write (a limit that the library counts from its own command:
// the peer reads the byte a wake-up later than the write left it on the
// pty, where a real line's write returns once the byte has gone), or the
// export's return.
struct Anchor {
    enum What { Matched, Sent, Written, Return } what;
    std::uint32_t rule;
    std::uint32_t chunk;
};

struct LimitCase {
    const char* name;
    double limit_ms;
    bool is_long;  // seconds-long: repeated --long-reps times, and its CPU reported
    std::vector<PeerRule> rules;
    std::function<std::int32_t()> call;
    std::int32_t expect;
    Anchor from;
    Anchor to;
};

Nanos anchor_time(const PtyPeer& peer, std::size_t mark, const Timed& t, const Anchor& a) {
    switch (a.what) {
        case Anchor::Matched:
            return peer.first(mark, PeerEventKind::Matched, a.rule);
        case Anchor::Sent:
            return peer.first(mark, PeerEventKind::Sent, a.rule, a.chunk);
        case Anchor::Written:
            return wire_record().writes.empty() ? 0 : wire_record().writes.back().end;
        case Anchor::Return:
            break;
    }
    return t.end;
}

// Stores the settings text, as a host's first Init_com does, on a peer that
// answers; every later command reopens the port of MOLTERA7_COM1.
bool store_settings() {
    PtyPeer peer;
    if (!peer.start({answer(kHandshake, kHandshakeAnswer)})) return false;
    use_port(peer.path());
    const bool ok = open_link() == kOk;
    close_com();
    return ok;
}

int run_limits(int reps, int long_reps, const std::string& only) {
    if (!store_settings()) {
        std::fprintf(stderr, "no pty peer\n");
        return 1;
    }
    const Anchor ret{Anchor::Return, 0, 0};
    const std::vector<LimitCase> cases = {
        {"swipe time-out 15000 ms", 15000, true,
         {answer(kHandshake, kHandshakeAnswer), stamp(kReadTrack2), stamp(kStripeAbort)}, read_track2, kTimedOut,
         {Anchor::Matched, 1, 0}, {Anchor::Matched, 2, 0}},
        {"key time-out 8000 ms", 8000, true, {stamp(kPinStart), stamp(kPinEnd)}, read_key, kTimedOut,
         {Anchor::Matched, 0, 0}, {Anchor::Matched, 1, 0}},
        {"quiet time 200 ms", 200, false,
         {answer(kHandshake, kHandshakeAnswer), answer(kReadTrack2, hex("58 73 31 32 3F"))}, read_track2, kOk,
         {Anchor::Sent, 1, 0}, ret},
        {"after 0D 100 ms", 100, false,
         {{kPinStart, {{0, hex("31")}, {5, hex("32")}, {10, hex("33")}, {15, hex("34")}, {20, hex("0D")}}},
          stamp(kPinEnd)},
         read_key, kOk, {Anchor::Sent, 0, 4}, {Anchor::Matched, 1, 0}},
        {"Init_com inter-byte 100 ms", 100, false, {answer(kHandshake, hex("1B"))}, open_link, kRefused,
         {Anchor::Sent, 0, 0}, ret},
        {"Init_com total 10000 ms", 10000, true, {stamp(kHandshake)}, open_link, kRefused, {Anchor::Written, 0, 0},
         ret},
        {"PendingRead 1000 ms", 1000, false,
         {answer(kHandshake, kHandshakeAnswer), answer(kProbe, kPowered), answer(kReset, kAnswerToReset)},
         reset_cpu_card, kOk, {Anchor::Written, 0, 0}, ret},
    };
    install_stamped_os();
    for (const LimitCase& c : cases) {
        if (std::string(c.name).find(only) == std::string::npos) continue;
        PtyPeer peer;
        if (!peer.start(c.rules)) return 1;
        use_port(peer.path());
        std::vector<double> late;
        std::vector<double> cpu;
        int wrong = 0;
        const int n = c.is_long ? long_reps : reps;
        for (int i = 0; i < n; ++i) {
            wire_record().clear();
            const std::size_t mark = peer.mark();
            const Timed t = timed(c.call);
            ::usleep(5000);  // let the peer stamp what the return left on the line
            const Nanos from = anchor_time(peer, mark, t, c.from);
            const Nanos to = anchor_time(peer, mark, t, c.to);
            if (t.result != c.expect || from == 0 || to == 0) {
                ++wrong;
                continue;
            }
            late.push_back(to_ms(to - from) - c.limit_ms);
            if (std::getenv("M7_BENCH_VERBOSE")) std::fprintf(stderr, "%s: %.3f ms late\n", c.name, late.back());
            cpu.push_back(t.cpu_pct());
            close_com();
        }
        report("limit", c.name, field("limit_ms", c.limit_ms) + " " + spread(late) + " wrong=" + std::to_string(wrong));
        report("cpu", std::string(c.name) + " (pty peer)", spread(cpu));
    }
    remove_stamped_os();
    return 0;
}

// How long after the peer's write the library's read of it began.
std::vector<double> pickups(const PtyPeer& peer, std::size_t mark, std::uint32_t rule, std::size_t chunks) {
    std::vector<double> out;
    const WireRecord& rec = wire_record();
    for (std::uint32_t k = 0; k < chunks; ++k) {
        const Nanos sent = peer.first(mark, PeerEventKind::Sent, rule, k);
        if (sent == 0) continue;
        for (const StampedCall& r : rec.reads)
            if (r.start >= sent) {
                out.push_back(to_ms(r.start - sent));
                break;
            }
    }
    return out;
}

int run_pickup(int reps) {
    if (!store_settings()) return 1;
    struct PickupCase {
        const char* name;
        std::vector<PeerRule> rules;
        std::uint32_t rule;  // the one whose chunks are timed
        std::function<std::int32_t()> call;
    };
    const std::vector<PickupCase> cases = {
        {"swipe chunk",
         {answer(kHandshake, kHandshakeAnswer),
          {kReadTrack2,
           {{20, hex("58 73")}, {70, hex("31 32")}, {120, hex("33 34")}, {170, hex("35 36")}, {220, hex("3F")}}}},
         1, read_track2},
        {"PIN key",
         {{kPinStart, {{20, hex("31")}, {70, hex("32")}, {120, hex("33")}, {170, hex("34")}, {220, hex("0D")}}}},
         0, read_key},
    };
    install_stamped_os();
    for (const PickupCase& c : cases) {
        PtyPeer peer;
        if (!peer.start(c.rules)) return 1;
        use_port(peer.path());
        std::vector<double> all;
        std::vector<double> cpu;
        // Wake-ups of the whole call beside what may wake it: every byte
        // received (the handshake's answer among them) and the one limit that
        // ends it (the quiet time, the time after Enter).
        std::vector<double> wakeups;
        std::vector<double> allowed;
        for (int i = 0; i < reps; ++i) {
            wire_record().clear();
            const std::size_t mark = peer.mark();
            const Timed t = timed(c.call);
            const std::vector<double> got = pickups(peer, mark, c.rule, 5);
            all.insert(all.end(), got.begin(), got.end());
            cpu.push_back(t.cpu_pct());
            wakeups.push_back(static_cast<double>(t.wakeups));
            allowed.push_back(static_cast<double>(wire_record().bytes_in + 1));
            close_com();
        }
        report("pickup", c.name, spread(all));
        report("cpu", std::string(c.name) + " wait (pty peer)", spread(cpu));
        report("wakeups", c.name, spread(wakeups) + " " + field("allowed", percentile(allowed, 0.0001)));
    }
    remove_stamped_os();
    return 0;
}

constexpr double kLineBaud = 9600;
unsigned char g_memory[8192];
std::string g_data;  // the 600 bytes that wr_ic writes

Bytes range_head(std::uint8_t op, std::uint32_t address, std::uint32_t count) {
    Bytes b = hex("1B 25 54 43 45");
    b.insert(b.end(), {op, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                       static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
    return b;
}

// A type 6 memory card behind a line at 9600 baud both ways: the 32 read
// chunks of rd_ic(6, 0, 8192) and the three write chunks of wr_ic(6, 32, 600).
std::vector<PeerRule> memory_card_rules() {
    std::vector<PeerRule> rules = {answer(kHandshake, kHandshakeAnswer), answer(kProbe, kPowered)};
    for (std::uint32_t address = 0; address < sizeof g_memory; address += 256) {
        Bytes reply = hex("02 00 00");
        reply.resize(3 + 256, 0x5A);
        rules.push_back(answer(range_head(0x47, address, 256), reply));
    }
    for (std::uint32_t k = 0; k * 256 < g_data.size(); ++k) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(256, g_data.size() - k * 256));
        Bytes chunk = range_head(0x48, 32 + k * 256, n);
        chunk.insert(chunk.end(), g_data.begin() + k * 256, g_data.begin() + k * 256 + n);
        rules.push_back(answer(chunk, kPowered));
    }
    return rules;
}

// Transfers against a terminal that sends at the line's own rate: their
// time and the bytes that crossed the line each way, so that scripts/bench
// can hold the time against the least those bytes need. Without a port, a
// peer of our own paces both directions; the simulator paces what it sends.
int run_transfer(std::string port, int reps) {
    g_data.resize(600);
    for (std::size_t i = 0; i < g_data.size(); ++i) g_data[i] = static_cast<char>('a' + i % 26);
    PtyPeer peer;
    const bool own = port.empty();
    if (own) {
        if (!peer.start(memory_card_rules(), kLineBaud)) return 1;
        port = peer.path();
    }
    const std::string where = own ? " (pty peer, both ways paced)" : " (simulator)";
    install_stamped_os();
    if (!open_on(port)) return 1;
    const std::vector<RepeatedCall> cases = {
        {"Init_com", open_link, reps * 10},
        {"rd_ic 8192 bytes, type 6", [] { return rd_ic(6, 0, 8192, g_memory); }, reps},
        {"wr_ic 600 bytes, type 6", [] { return wr_ic(6, 32, 600, g_data.c_str()); }, reps},
    };
    for (const RepeatedCall& c : cases) {
        std::vector<double> wall;
        std::vector<double> own_ms;  // the library's alone: before its first byte out, after its last byte in
        std::vector<double> answer_ms;  // from the start of the command's last byte to the whole answer
        std::uint64_t bytes_in = 0;
        std::uint64_t bytes_out = 0;
        int wrong = 0;
        for (int i = 0; i < c.reps; ++i) {
            wire_record().clear();
            const Timed t = timed(c.call);
            const WireRecord& rec = wire_record();
            bytes_in = rec.bytes_in;
            bytes_out = rec.bytes_out;
            if (t.result != kOk || rec.writes.empty() || rec.reads.empty()) {
                ++wrong;
                continue;
            }
            wall.push_back(to_ms(t.end - t.start));
            own_ms.push_back(to_ms(rec.writes.front().start - t.start) + to_ms(t.end - rec.reads.back().end));
            answer_ms.push_back(to_ms(rec.reads.back().end - rec.writes.back().start));
        }
        report("transfer", c.name + where,
               std::string(own ? "paced=both " : "paced=terminal ") + spread(wall) + " " +
                   field("ends_ms", median(own_ms)) + " " + field("answer_min_ms", percentile(answer_ms, 0.0001)) +
                   " " + field("answer_median_ms", median(answer_ms)) + " bytes_in=" + std::to_string(bytes_in) +
                   " bytes_out=" + std::to_string(bytes_out) + " wrong=" + std::to_string(wrong));
    }
    remove_stamped_os();
    close_com();
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: moltera7_bench limits|pickup [--reps N] [--long-reps N] [--only TEXT]\n"
                 "       moltera7_bench transfer [--port PATH] [--reps N]\n"
                 "       moltera7_bench cpu --port PATH [--reps N] [--only TEXT] [--hook on|off|both] [--floor yes|no] [--marker]\n"
                 "       moltera7_bench exports --port PATH [--reps N] [--slow-reps N]\n"
                 "       moltera7_bench spin --seconds S\n");
    return 2;
}

}  // namespace
}  // namespace m7::bench

int main(int argc, char** argv) {
    using namespace m7::bench;
    if (argc < 2) return usage();
    const std::string what = argv[1];
    std::string port;
    int reps = 0;
    int long_reps = 3;
    int slow_reps = 10;
    double seconds = 0;
    std::string only;  // limits, cpu: the cases whose name holds this
    WaitOptions waits;
    for (int i = 2; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--marker") {
            waits.marker = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (key == "--port")
            port = value;
        else if (key == "--reps")
            reps = std::atoi(value.c_str());
        else if (key == "--only")
            only = value;
        else if (key == "--long-reps")
            long_reps = std::atoi(value.c_str());
        else if (key == "--slow-reps")
            slow_reps = std::atoi(value.c_str());
        else if (key == "--seconds")
            seconds = std::atof(value.c_str());
        else if (key == "--hook" && (value == "on" || value == "off" || value == "both")) {
            waits.hook = value != "off";
            waits.no_hook = value != "on";
        } else if (key == "--floor" && (value == "yes" || value == "no"))
            waits.floor = value == "yes";
        else
            return usage();
    }
    if (what == "limits") return run_limits(reps ? reps : 20, long_reps, only);
    if (what == "pickup") return run_pickup(reps ? reps : 10);
    if (what == "transfer") return run_transfer(port, reps ? reps : 2);
    if (what == "spin") return seconds > 0 && seconds <= 3600 ? run_spin(seconds) : usage();
    if (port.empty()) return usage();
    if (what == "cpu") {
        waits.port = port;
        waits.reps = reps ? reps : 3;
        waits.only = only;
        return run_waits(waits);
    }
    if (what == "exports") return run_exports(port, reps ? reps : 200, slow_reps);
    return usage();
}
