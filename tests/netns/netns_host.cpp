// The namespace stage's host: the shared library over a real network, in a
// network namespace of the stage's own, against ser2net and moltera7-sim in
// another (tests/netns/faults.sh builds them and the faults between them).
//
//   netns_host path [--passes N] [--judge strict|lenient]
//       every export's main path against tests/netns/terminal.json, N times;
//       strict: every call gives its success with the right data; lenient
//       (loss, long delays): a call may also fail the way it fails when an
//       answer is missing or the link is lost, but never give success with
//       wrong data, nor a result that says something about the card that is
//       not so (no card, not powered)
//   netns_host rtt [--count N]
//       the network's round trip: N connections to a port of the server
//       where nothing listens (9, discard), each refused one round trip
//       after its SYN; the median, the least and the most
//   netns_host partition --case rd_ic|rcard|readkey --at MS --cut CMD --heal CMD
//       against tests/netns/late.json: the call, with CMD run MS after it
//       began; once it has returned, the heal, then the same call twice
//
// MOLTERA7_COM1 and MOLTERA7_COM2 name the server's rfc2217:// port. Each
// call prints one tab-separated line: "row", the plan, the pass, the call,
// its result, the result wanted, its data (ok, wrong or -), its wall time and
// the calling thread's CPU time in ms, when it began in seconds after the
// first call began (as the wire trace counts its time), and
// moltera7_last_error. The last line is "verdict" and "ok" or "fail" with
// what failed. Exit status 0 when every judgement held, 1 when one did not,
// 2 on bad usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "moltera7.h"

extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// ---- What the terminal of terminal.json and late.json holds ----------------------

constexpr int32_t kType = 11;
constexpr std::size_t kMemory = 256;
const char kCode[] = "123456";
const Bytes kCodeBytes = {0x12, 0x34, 0x56};
const Bytes kAtr = {0x3B, 0x02, 0x14, 0x50, 0x90, 0x00};
const Bytes kFci = {0x6F, 0x08, 0x84, 0x06, 0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x90, 0x00};
const Bytes kPublic = [] {
    Bytes b;
    for (unsigned char i = 1; i <= 30; ++i) b.push_back(i);
    b.push_back(0x90);
    b.push_back(0x00);
    return b;
}();
const char kTrack2[] = "4711000000000000=2512";
const char kTracks23[] = "4711000000000000=2512a011234";  // Rcard type 5: tracks 2 and 3
const char kKeys[] = "1234";
const char kSettings[] = "1,9600,n,8,1";

// What a call that gave wrong data handed back, for its row, and how it was
// wrong, for the verdict: "cut" (the first bytes of the answer only),
// "stale" (bytes before the whole answer, or before its first bytes), or
// "other".
std::string g_wrong;
std::string g_kind;

// The card's memory as this host knows it: for each byte the values it may
// hold. A write or erase that was not confirmed may or may not have taken
// place, so its bytes may hold either value until a read shows which.
class Memory {
public:
    Memory() : may_(kMemory, std::set<unsigned char>{0x00}) {
        const char hello[] = "HELLO CARD";
        for (std::size_t i = 0; i < sizeof hello - 1; ++i) may_[32 + i] = {static_cast<unsigned char>(hello[i])};
    }
    void changed(std::size_t at, const Bytes& to, bool confirmed) {
        for (std::size_t i = 0; i < to.size(); ++i) {
            if (confirmed) may_[at + i].clear();
            may_[at + i].insert(to[i]);
        }
    }
    // Whether bytes read at `at` are bytes the card may hold; then they are what it holds.
    bool read(std::size_t at, const unsigned char* got, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (may_[at + i].count(got[i])) continue;
            char where[48];
            std::snprintf(where, sizeof where, "%02X at address %zu", got[i], at + i);
            g_wrong = where;
            g_kind = "other";
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) may_[at + i] = {got[i]};
        return true;
    }

private:
    std::vector<std::set<unsigned char>> may_;
};

// ---- Calls ----------------------------------------------------------------------

enum class Data { None, Ok, Wrong };

struct Outcome {
    int32_t result;
    Data data;
};

struct Step {
    std::string name;
    // The results that say an answer was missing or the link lost: what a
    // call may give on a network that loses or delays packets. Anything
    // else but success is a wrong result there.
    std::vector<int32_t> missing;
    std::function<Outcome()> call;
};

// Missing answers and lost links, by kind of export (docs/api.md).
const std::vector<int32_t> kOpening = {0, -1, -3};              // Init_com, moltera7_open
const std::vector<int32_t> kCommand = {0, -1, -3, -8};          // a card command's reopening and answers
const std::vector<int32_t> kStripe = {-4, -6, -1, -3, -8};      // Rcard, Wcard: a lost line, no swipe in time
const std::vector<int32_t> kPad = {-6, -1, -3};                 // Readkey
const std::vector<int32_t> kExpPort = {0, -1, -3};              // sele_exp_port

// What the terminal of terminal.json sends on the line, whole: an answer
// that comes late, or the rest of one cut short, is made of these.
const std::vector<Bytes>& answers_on_the_line() {
    static const std::vector<Bytes> all = [] {
        const auto text = [](const char* t) { return Bytes(t, t + std::strlen(t)); };
        std::vector<Bytes> a = {{0x1B, 0x79}, {0x03, 0x00, 0x02, 0x90, 0x00}, {0x1B, 0x70}, text("1234\r"),
                                kAtr, kFci, kPublic};
        Bytes swipe = {0x1B, 0x73};  // Rcard type 5: track 2, 'A', track 3, the end mark
        for (const Bytes& part : {text(kTrack2), text("A011234?")}) swipe.insert(swipe.end(), part.begin(), part.end());
        a.push_back(swipe);
        return a;
    }();
    return all;
}

bool ends_with(const Bytes& whole, const Bytes& tail) {
    return tail.size() <= whole.size() &&
           std::equal(tail.begin(), tail.end(), whole.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

// How wrong bytes came to be: "cut", the answer's first bytes alone (or none);
// "stale", bytes that are the ends of answers the terminal sent before (the
// rest of a status reply cut short, a late handshake answer, keys typed
// before) alone, or before the answer or its first bytes; else "other".
std::string kind_of(const Bytes& got, const Bytes& want) {
    // The longest head of the answer that ends what came (perhaps none).
    std::size_t n = std::min(got.size(), want.size());
    while (n > 0 && !ends_with(got, Bytes(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n)))) --n;
    if (n == got.size()) return n < want.size() ? "cut" : "other";
    // What came before it, split into ends of earlier answers.
    const std::size_t before = got.size() - n;
    std::vector<bool> split(before + 1, false);
    split[0] = true;
    for (std::size_t to = 1; to <= before; ++to)
        for (std::size_t from = 0; from < to && !split[to]; ++from) {
            if (!split[from]) continue;
            const Bytes piece(got.begin() + static_cast<std::ptrdiff_t>(from), got.begin() + static_cast<std::ptrdiff_t>(to));
            for (const Bytes& answer : answers_on_the_line())
                if (ends_with(answer, piece)) split[to] = true;
        }
    return split[before] ? "stale" : "other";
}

Data judged(const Bytes& got, const Bytes& want, bool text) {
    if (got == want) return Data::Ok;
    g_wrong.clear();
    if (text) {
        g_wrong = "\"" + std::string(got.begin(), got.end()) + "\"";
    } else {
        char hex[4];
        for (unsigned char b : got) {
            std::snprintf(hex, sizeof hex, "%02X ", b);
            g_wrong += hex;
        }
        if (!g_wrong.empty()) g_wrong.pop_back();
    }
    g_kind = kind_of(got, want);
    return Data::Wrong;
}
// An answer copied into a destination the host filled with EE: it ends
// after its first 90 00 (the library keeps no more), else at the first EE.
Data same(const unsigned char* got, std::size_t room, const Bytes& want) {
    std::size_t n = 0;
    while (n < room && got[n] != 0xEE && !(n >= 1 && got[n - 1] == 0x90 && got[n] == 0x00)) ++n;
    if (n < room && got[n] != 0xEE) ++n;
    return judged(Bytes(got, got + n), want, false);
}
Data same_text(const char* got, const char* want) {
    return judged(Bytes(got, got + strnlen(got, 300)), Bytes(want, want + std::strlen(want)), true);
}

// The main path of every export (and of a terminal object), pass `pass`.
std::vector<Step> main_path(int pass, Memory& memory, moltera7_terminal*& object) {
    static unsigned char buffer[512];
    static char text[300];
    std::vector<Step> s;
    s.push_back({"Init_com", kOpening, [] { return Outcome{Init_com(kSettings), Data::None}; }});
    s.push_back({"sele_exp_port", kExpPort, [] { return Outcome{sele_exp_port(2, 'B'), Data::None}; }});
    s.push_back({"sele_card", kCommand, [] { return Outcome{sele_card(kType), Data::None}; }});
    s.push_back({"power_on_off", kCommand, [] { return Outcome{power_on_off(1), Data::None}; }});
    s.push_back({"sele_area", kCommand, [] { return Outcome{sele_area(3), Data::None}; }});
    s.push_back({"chk_pwd", kCommand, [] { return Outcome{chk_pwd(kType, kCode), Data::None}; }});
    // A text of the pass's own, so that a read cannot pass on an earlier pass's bytes.
    char line[40];
    std::snprintf(line, sizeof line, "pass %03d over the network", pass);
    const Bytes written(line, line + std::strlen(line));
    s.push_back({"wr_ic", kCommand, [&memory, written] {
                     const std::string data(written.begin(), written.end());
                     const int32_t r = wr_ic(kType, 64, static_cast<int32_t>(written.size()), data.c_str());
                     memory.changed(64, written, r == 1);
                     return Outcome{r, Data::None};
                 }});
    s.push_back({"rd_ic", kCommand, [&memory] {
                     std::memset(buffer, 0xEE, sizeof buffer);
                     const int32_t r = rd_ic(kType, 0, kMemory, buffer);
                     if (r != 1) return Outcome{r, Data::None};
                     return Outcome{r, memory.read(0, buffer, kMemory) ? Data::Ok : Data::Wrong};
                 }});
    s.push_back({"rd_pwd", kCommand, [] {
                     std::memset(buffer, 0xEE, 3);
                     const int32_t r = rd_pwd(buffer);
                     return Outcome{r, r == 1 ? judged(Bytes(buffer, buffer + 3), kCodeBytes, false) : Data::None};
                 }});
    s.push_back({"wr_pwd", kCommand, [] { return Outcome{wr_pwd(kType, kCode), Data::None}; }});
    s.push_back({"era_cmd", kCommand, [&memory, written] {
                     const int32_t r = era_cmd(kType, 64, static_cast<int32_t>(written.size()));
                     memory.changed(64, Bytes(written.size(), 0xFF), r == 1);
                     return Outcome{r, Data::None};
                 }});
    s.push_back({"sele_cpu_card", kCommand, [] { return Outcome{sele_cpu_card(1), Data::None}; }});
    s.push_back({"restar_cpu_card", kCommand, [] {
                     std::memset(buffer, 0xEE, 21);
                     const int32_t r = restar_cpu_card(buffer);
                     return Outcome{r, r == 1 ? same(buffer, 21, kAtr) : Data::None};
                 }});
    s.push_back({"sele_pboc_app", kCommand, [] {
                     std::memset(buffer, 0xEE, 301);
                     const int32_t r = sele_pboc_app(buffer);
                     return Outcome{r, r == 1 ? same(buffer, 301, kFci) : Data::None};
                 }});
    s.push_back({"r_pub_data", kCommand, [] {
                     std::memset(buffer, 0xEE, 34);
                     const int32_t r = r_pub_data(buffer);
                     return Outcome{r, r == 1 ? same(buffer, 34, kPublic) : Data::None};
                 }});
    s.push_back({"Rcard", kStripe, [] {
                     std::memset(text, 'x', sizeof text);
                     const int32_t r = Rcard(text, 5);
                     return Outcome{r, r == 1 ? same_text(text, kTracks23) : Data::None};
                 }});
    // The card's own track 2, so that what it holds never changes.
    s.push_back({"Wcard", kStripe, [] {
                     char tracks[sizeof kTrack2];
                     std::memcpy(tracks, kTrack2, sizeof kTrack2);
                     return Outcome{Wcard(tracks, 2), Data::None};
                 }});
    s.push_back({"Readkey", kPad, [] {
                     std::memset(text, 'x', sizeof text);
                     const int32_t r = Readkey(kSettings, text, 1);
                     return Outcome{r, r == 1 ? same_text(text, kKeys) : Data::None};
                 }});
    s.push_back({"close_com", {}, [] {
                     close_com();
                     return Outcome{1, Data::None};
                 }});
    // A terminal object on the same line, once the exports have let it go.
    s.push_back({"moltera7_open", kOpening, [&object] {
                     const char* url = std::getenv("MOLTERA7_COM1");
                     object = nullptr;
                     return Outcome{moltera7_open(url ? url : "", "9600,n,8,1", &object), Data::None};
                 }});
    s.push_back({"moltera7_rd_ic", kCommand, [&object, &memory] {
                     std::memset(buffer, 0xEE, 16);
                     const int32_t r = moltera7_rd_ic(object, kType, 32, 10, buffer);
                     if (r != 1) return Outcome{r, Data::None};
                     return Outcome{r, memory.read(32, buffer, 10) ? Data::Ok : Data::Wrong};
                 }});
    s.push_back({"moltera7_cpu_transmit", kCommand, [&object] {
                     const unsigned char select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01};
                     std::memset(buffer, 0xEE, 64);
                     int32_t got = 0;
                     const int32_t r = moltera7_cpu_transmit(object, 1, select, sizeof select, buffer, 64, &got);
                     if (r != 1) return Outcome{r, Data::None};
                     const std::size_t n = static_cast<std::size_t>(std::clamp<int32_t>(got, 0, 64));
                     return Outcome{r, judged(Bytes(buffer, buffer + n), kFci, false)};
                 }});
    s.push_back({"moltera7_close", {}, [&object] {
                     moltera7_close(object);
                     object = nullptr;
                     return Outcome{1, Data::None};
                 }});
    return s;
}

const char* data_word(Data d) { return d == Data::Ok ? "ok" : d == Data::Wrong ? "wrong" : "-"; }

std::string last_error() {
    char why[400] = "";
    moltera7_last_error(why, sizeof why);
    for (char& c : why)
        if (c == '\t' || c == '\n') c = ' ';
    return why;
}

struct Row {
    int32_t result;
    Data data;
    double ms;
    double cpu_ms;
};

Row run(const std::string& plan, int pass, const std::string& name, int32_t want, const std::function<Outcome()>& call) {
    g_wrong.clear();
    g_kind.clear();
    static const Clock::time_point first = Clock::now();  // the first call's start, the wire trace's 0
    const double cpu = thread_cpu_ms();
    const Clock::time_point begun = Clock::now();
    const Outcome o = call();
    const Row row{o.result, o.data, ms_since(begun), thread_cpu_ms() - cpu};
    std::string why = last_error();
    if (row.data == Data::Wrong) why = "handed back " + g_wrong + (why.empty() ? "" : "; " + why);
    std::printf("row\t%s\t%d\t%s\t%d\t%d\t%s\t%.1f\t%.2f\t%.3f\t%s\n", plan.c_str(), pass, name.c_str(), row.result, want,
                data_word(row.data), row.ms, row.cpu_ms, std::chrono::duration<double>(begun - first).count(),
                why.c_str());
    std::fflush(stdout);
    return row;
}

int verdict(const std::vector<std::string>& failed) {
    if (failed.empty()) {
        std::printf("verdict\tok\n");
        return 0;
    }
    std::string all;
    for (const std::string& f : failed) all += (all.empty() ? "" : "; ") + f;
    std::printf("verdict\tfail\t%s\n", all.c_str());
    return 1;
}

int path_plan(int passes, bool strict) {
    Memory memory;
    moltera7_terminal* object = nullptr;
    std::vector<std::string> failed;
    for (int pass = 1; pass <= passes; ++pass) {
        for (const Step& step : main_path(pass, memory, object)) {
            const bool needs_object = step.name.rfind("moltera7_", 0) == 0 && step.name != "moltera7_open";
            if (needs_object && object == nullptr) {
                std::printf("row\tpath\t%d\t%s\t\t1\t-\t\t\t\tskipped: no terminal object\n", pass, step.name.c_str());
                continue;
            }
            const Row row = run("path", pass, step.name, 1, step.call);
            const std::string where = step.name + " (pass " + std::to_string(pass) + ")";
            if (row.data == Data::Wrong) {
                failed.push_back(where + ": success with wrong data (" + g_kind + ")");
            } else if (row.result != 1 && strict) {
                failed.push_back(where + ": " + std::to_string(row.result));
            } else if (row.result != 1 &&
                       std::find(step.missing.begin(), step.missing.end(), row.result) == step.missing.end()) {
                failed.push_back(where + ": " + std::to_string(row.result) + ", no result of a missing answer");
            }
        }
    }
    if (object) moltera7_close(object);
    close_com();
    return verdict(failed);
}

// Runs `command` through /bin/sh and waits for it; false when it failed.
bool shell(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Case {
    const char* name;
    int32_t expected;  // its result for a missing answer
    int limit_ms;      // its limit on a local port, counted from the cut at the latest
    const char* limit;
    std::function<Outcome()> call;
};

int partition_plan(const std::string& which, int at_ms, const std::string& cut, const std::string& heal) {
    static unsigned char buffer[512];
    static char text[300];
    Memory memory;
    const Case cases[] = {
        // One chunk, its answer due 2 s after the command: unanswered within 10 s.
        {"rd_ic", 0, 10000 + 100, "10000 ms for the chunk's answer, + 100 ms",
         [&memory] {
             std::memset(buffer, 0xEE, sizeof buffer);
             const int32_t r = rd_ic(kType, 0, kMemory, buffer);
             return Outcome{r, r == 1 ? (memory.read(0, buffer, kMemory) ? Data::Ok : Data::Wrong) : Data::None};
         }},
        // The swipe due 2 s after the command: the line lost (-4) or no swipe within 15 s (-6).
        {"Rcard", -4, 15000 + 100, "15000 ms for the swipe, + 100 ms",
         [] {
             std::memset(text, 'x', sizeof text);
             const int32_t r = Rcard(text, 5);
             return Outcome{r, r == 1 ? same_text(text, kTracks23) : Data::None};
         }},
        // The first key at 200 ms, the next one 1 s later: 8 s after the first.
        {"Readkey", -6, 8000 + 100, "8000 ms after the last key, + 100 ms",
         [] {
             std::memset(text, 'x', sizeof text);
             const int32_t r = Readkey(kSettings, text, 1);
             return Outcome{r, r == 1 ? same_text(text, kKeys) : Data::None};
         }},
    };
    const Case* c = nullptr;
    for (const Case& k : cases)
        if (which == k.name || (which == "rcard" && k.name == std::string("Rcard")) ||
            (which == "readkey" && k.name == std::string("Readkey")))
            c = &k;
    if (!c) {
        std::fprintf(stderr, "netns_host: no partition case '%s' (rd_ic, rcard, readkey)\n", which.c_str());
        return 2;
    }
    std::vector<std::string> failed;
    if (run("partition", 0, "Init_com", 1, [] { return Outcome{Init_com(kSettings), Data::None}; }).result != 1) {
        failed.push_back("Init_com before the partition");
        return verdict(failed);
    }
    // The cut from a thread of its own, so that its process costs the call's thread nothing.
    double cut_ms = -1;
    bool cut_ok = false;
    const Clock::time_point begun = Clock::now();
    std::thread cutter([&] {
        std::this_thread::sleep_until(begun + std::chrono::milliseconds(at_ms));
        cut_ok = shell(cut);
        cut_ms = ms_since(begun);
    });
    const Row row = run("partition", 1, c->name, c->expected, c->call);
    cutter.join();
    const bool healed = shell(heal);
    std::printf("cut\t%s\t%.1f\t%s\n", c->name, cut_ms, cut_ok ? "ok" : "failed");
    if (!cut_ok || !healed) failed.push_back(cut_ok ? "the heal failed" : "the cut failed");
    const std::string name = c->name;
    if (cut_ms > row.ms) failed.push_back(name + ": returned before the cut");
    if (row.result != c->expected) failed.push_back(name + ": " + std::to_string(row.result) +
                                                    ", not " + std::to_string(c->expected));
    if (row.ms > cut_ms + c->limit_ms)
        failed.push_back(name + ": " + std::to_string(static_cast<int>(row.ms)) + " ms, past " + c->limit +
                         " after the cut");
    if (row.cpu_ms > 50) failed.push_back(name + ": " + std::to_string(row.cpu_ms) + " ms of CPU");
    // The first call after the heal, and the one after it.
    for (int n = 1; n <= 2; ++n) {
        const Row after = run("healed", n, c->name, 1, c->call);
        if (after.result != 1 || after.data != Data::Ok)
            failed.push_back(name + (n == 1 ? " after the heal: " : " second after the heal: ") +
                             std::to_string(after.result) +
                             (after.data == Data::Wrong ? " with wrong data (" + g_kind + ")" : ""));
    }
    close_com();
    return verdict(failed);
}

// The server's address, from the rfc2217://ADDRESS:PORT of MOLTERA7_COM1.
std::string server_address() {
    std::string url = std::getenv("MOLTERA7_COM1");
    const std::string scheme = "rfc2217://";
    if (url.rfind(scheme, 0) == 0) url.erase(0, scheme.size());
    return url.substr(0, url.rfind(':'));
}

int rtt_plan(int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    if (inet_pton(AF_INET, server_address().c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "netns_host: MOLTERA7_COM1 names no IPv4 address\n");
        return 2;
    }
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) break;
        const Clock::time_point begun = Clock::now();
        const int r = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{s, POLLOUT, 0};
        int error = r == 0 ? 0 : errno;
        if (r != 0 && errno == EINPROGRESS && ::poll(&p, 1, 3000) == 1) {
            socklen_t len = sizeof error;
            getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
        }
        const double took = ms_since(begun);
        ::close(s);
        if (error == ECONNREFUSED) ms.push_back(took);  // anything else is no round trip
    }
    if (ms.empty()) return verdict({"no connection was refused"});
    std::sort(ms.begin(), ms.end());
    std::printf("rtt\t%zu\t%.2f\t%.2f\t%.2f\n", ms.size(), ms[ms.size() / 2], ms.front(), ms.back());
    return verdict({});
}

int usage() {
    std::fprintf(stderr,
                 "usage: netns_host path [--passes N] [--judge strict|lenient]\n"
                 "       netns_host rtt [--count N]\n"
                 "       netns_host partition --case rd_ic|rcard|readkey --at MS --cut CMD --heal CMD\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string plan = argv[1];
    int passes = 1;
    int count = 50;
    bool strict = true;
    std::string which, cut, heal;
    int at = -1;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--passes") passes = std::atoi(v.c_str());
        else if (a == "--count") count = std::atoi(v.c_str());
        else if (a == "--judge" && (v == "strict" || v == "lenient")) strict = v == "strict";
        else if (a == "--case") which = v;
        else if (a == "--at") at = std::atoi(v.c_str());
        else if (a == "--cut") cut = v;
        else if (a == "--heal") heal = v;
        else return usage();
    }
    if (!std::getenv("MOLTERA7_COM1")) {
        std::fprintf(stderr, "netns_host: MOLTERA7_COM1 names no port\n");
        return 2;
    }
    if (plan == "path" && passes >= 1 && passes <= 100) return path_plan(passes, strict);
    if (plan == "rtt" && count >= 1 && count <= 1000) return rtt_plan(count);
    if (plan == "partition" && at >= 0 && !cut.empty() && !heal.empty()) return partition_plan(which, at, cut, heal);
    return usage();
}
