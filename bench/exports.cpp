// The time of every export against the simulator answering at once (no
// pacing), beside what the line itself makes it wait: the round trips the
// export makes, each at the time a bare round trip takes on the same pty in
// the same run, plus the time limits the export must wait out by design
// (the 200 ms quiet time after a swipe, the 100 ms after Enter, the 1000 ms
// of the CPU card answers).
//
//   moltera7_bench exports --port PATH [--reps N] [--slow-reps N]
//
// A round trip is a turn of the line: bytes written, then bytes read. The
// bare one is the handshake (1B 65 in one write, 1B 79 read back) done with
// plain system calls on the same pty while the library holds no port.
// `--reps` calls (default 200) of every export that waits out no limit,
// `--slow-reps` (default 10) of those that do.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Unit1_dll/link.h"
#include "bench/common.h"
#include "bench/stamped_os.h"
#include "moltera7.h"

namespace m7::bench {
namespace {

constexpr double kLineBaud = 9600;
constexpr double kBitsPerByte = 10;

unsigned char g_out[400];
char g_text[400];
char g_tracks[64];

struct ExportCase {
    const char* name;
    std::int32_t (*call)();
    double limit_ms;  // what the export waits out by design
    std::int32_t expect;
};

const ExportCase kCases[] = {
    {"Init_com", [] { return Init_com(kSettings); }, 0, kOk},
    {"close_com", [] { close_com(); return kOk; }, 0, kOk},
    {"sele_exp_port", [] { return sele_exp_port(2, 'B'); }, 0, kOk},
    {"sele_card", [] { return sele_card(7); }, 0, kOk},
    {"power_on_off", [] { return power_on_off(1); }, 0, kOk},
    {"sele_area", [] { return sele_area(1); }, 0, kOk},
    {"rd_ic", [] { return rd_ic(7, 0, 16, g_out); }, 0, kOk},
    {"wr_ic", [] { return wr_ic(7, 32, 16, "0123456789ABCDEF"); }, 0, kOk},
    {"chk_pwd", [] { return chk_pwd(7, "1234"); }, 0, kOk},
    {"rd_pwd", [] { return rd_pwd(g_out); }, 0, kOk},
    {"wr_pwd", [] { return wr_pwd(7, "1234"); }, 0, kOk},
    {"era_cmd", [] { return era_cmd(7, 14, 4); }, 0, kOk},
    {"sele_cpu_card", [] { return sele_cpu_card(1); }, 0, kOk},
    {"Rcard", [] { return Rcard(g_text, 2); }, 200, kOk},
    {"Wcard",
     [] {
         std::snprintf(g_tracks, sizeof g_tracks, "%s", "0000111122223333=3012");
         return Wcard(g_tracks, 2);
     },
     200, kOk},
    {"Readkey", [] { return Readkey(kSettings, g_text, 1); }, 100, kOk},
    {"restar_cpu_card", [] { return restar_cpu_card(g_out); }, 1000, kOk},
    {"sele_pboc_app", [] { return sele_pboc_app(g_out); }, 1000, kOk},
    {"r_pub_data", [] { return r_pub_data(g_out); }, 1000, kOk},
};

// Turns of the line in the order the seam saw the calls: a read that got
// bytes after a write since the last such read.
int round_trips(const WireRecord& rec) {
    std::size_t r = 0;
    std::size_t w = 0;
    bool wrote = false;
    int turns = 0;
    while (r < rec.reads.size() || w < rec.writes.size()) {
        const bool write_next = w < rec.writes.size() && (r == rec.reads.size() || rec.writes[w].start <= rec.reads[r].start);
        if (write_next) {
            wrote = wrote || rec.writes[w].moved > 0;
            ++w;
            continue;
        }
        if (rec.reads[r].moved > 0 && wrote) {
            ++turns;
            wrote = false;
        }
        ++r;
    }
    return turns;
}

// The handshake done with bare system calls: write 1B 65, poll and read
// until 1B 79 is in. Milliseconds; negative when it failed.
double bare_round_trip(int fd) {
    const unsigned char handshake[] = {0x1B, 0x65};
    unsigned char answer[2];
    std::size_t got = 0;
    const Nanos start = now_ns();
    if (::write(fd, handshake, sizeof handshake) != static_cast<ssize_t>(sizeof handshake)) return -1;
    while (got < sizeof answer) {
        pollfd p{fd, POLLIN, 0};
        timespec ts{1, 0};
        if (::ppoll(&p, 1, &ts, nullptr) <= 0) return -1;
        const ssize_t n = ::read(fd, answer + got, sizeof answer - got);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    const Nanos end = now_ns();
    return answer[0] == 0x1B && answer[1] == 0x79 ? to_ms(end - start) : -1;
}

}  // namespace

int run_exports(const std::string& port, int reps, int slow_reps) {
    use_port(port);
    if (Init_com(kSettings) != kOk) {  // stores the settings every later reopening uses
        std::fprintf(stderr, "no handshake on %s\n", port.c_str());
        return 1;
    }
    close_com();

    std::vector<double> bare;
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 1;
    for (int i = 0; i < reps; ++i) {
        const double t = bare_round_trip(fd);
        if (t >= 0) bare.push_back(t);
    }
    ::close(fd);
    const double trip = median(bare);
    report("roundtrip", "handshake on the pty, bare system calls", spread(bare));

    install_stamped_os();
    for (const ExportCase& c : kCases) {
        const int n = c.limit_ms > 0 ? slow_reps : reps;
        std::vector<double> wall;
        std::vector<double> trips;
        std::uint64_t bytes = 0;
        int wrong = 0;
        for (int i = 0; i < n; ++i) {
            wire_record().clear();
            const Timed t = timed(c.call);
            const WireRecord& rec = wire_record();
            if (t.result != c.expect) {
                ++wrong;
                continue;
            }
            wall.push_back(t.wall_ms());
            trips.push_back(round_trips(rec));
            bytes = rec.bytes_in + rec.bytes_out;
        }
        const double turns = median(trips);
        report("export", c.name,
               spread(wall) + " " + field("round_trips", turns) + " " + field("reference_ms", turns * trip + c.limit_ms) +
                   " " + field("limit_ms", c.limit_ms) + " " + field("trip_ms", trip) + " bytes=" +
                   std::to_string(bytes) + " " + field("line_ms", static_cast<double>(bytes) * kBitsPerByte / kLineBaud * 1000) +
                   " wrong=" + std::to_string(wrong));
    }
    remove_stamped_os();
    close_com();
    return 0;
}

}  // namespace m7::bench
