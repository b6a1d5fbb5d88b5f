// Eight terminal objects, two threads on each, against eight moltera7-sim
// on ptys: every family of calls (contact cards, CPU cards, stripe, PIN pad,
// external port) at once. The tsan preset runs this suite under
// ThreadSanitizer (scripts/test.d/25-threads.sh), the plain build in the
// Linux stage.
//
// Each terminal's card holds data of its own (a scenario the test writes for
// each simulator), so a call that reached another terminal's line, or bytes
// that crossed from one terminal's call into another's, show in the data.
// The two threads of a terminal run one after another on it: every result is
// exact where the partner thread cannot change it, and one of the few it can
// leave otherwise. Threads only collect what they saw; GoogleTest runs on the
// main thread alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moltera7.h"
#include "sim_process.h"
#include "../thread_checks.h"

namespace m7::test {
namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr int kTerminals = 8;
constexpr int kThreadsEach = 2;
constexpr int32_t kType = 7;
const char kSettings[] = "9600,n,8,1";
// A terminal object's pad is on its own line: the port digit counts for nothing.
const char kPadSettings[] = "1,9600,n,8,1";
constexpr unsigned char kCanary = CallLog::kCanary;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string hex_of(const Bytes& b) {
    std::string s;
    char two[4];
    for (unsigned char c : b) {
        std::snprintf(two, sizeof two, s.empty() ? "%02X" : " %02X", c);
        s += two;
    }
    return s;
}

// What terminal n's card and pad hold: nothing of it is the same on two
// terminals. No 90 byte in the CPU card's answers (the library cuts an
// answer at its first 90) and no 62 02 at a read's start (a refusal).
struct Card {
    int n = 0;
    Bytes head;       // bytes 0-3
    std::string tag;  // bytes 16-31
    std::string code; // the code as presented, hex
    Bytes code_bytes;
    Bytes atr;
    Bytes fci;
    std::string public_data;  // the 30 bytes of EF 21
    std::string track[3];
    std::string keys;

    explicit Card(int number) : n(number) {
        char text[64];
        head = {0x4D, 0x37, static_cast<unsigned char>(n), 0x01};
        std::snprintf(text, sizeof text, "TERMINAL %d CARD.", n);
        tag = text;
        code_bytes = {static_cast<unsigned char>(0x40 + n), static_cast<unsigned char>(0x20 + n)};
        code = hex_of(code_bytes);
        code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
        const auto digit = static_cast<unsigned char>('0' + n);
        atr = {0x3B, 0x68, 0x00, 0x00, 0x4D, 0x37, 0x54, 0x45, 0x52, 0x4D, digit, digit};
        fci = {0x6F, 0x0E, 0x84, 0x07, 0xF0, 0x4D, 0x37, 0x54, 0x45, 0x52, digit, 0xA5, 0x03, 0x88, 0x01, 0x01};
        std::snprintf(text, sizeof text, "TERMINAL %d PUBLIC DATA 2026-%02d", n, n);
        public_data = text;
        std::snprintf(text, sizeof text, "B4711^TERMINAL %d^2512", n);
        track[0] = text;
        std::snprintf(text, sizeof text, "47110000000000%d0=2512", n);
        track[1] = text;
        std::snprintf(text, sizeof text, "01123%d", n);
        track[2] = text;
        keys = std::to_string(5000 + 111 * n);
    }
    Bytes atr_answer() const { return with_status(atr); }
    Bytes fci_answer() const { return with_status(fci); }
    Bytes public_answer() const { return with_status(bytes_of(public_data)); }

    // The scenario of this card: `waits_end` false gives a terminal whose
    // stripe card is never swiped and whose pad never types, so that only a
    // cancel or a close ends those waits.
    std::string scenario(bool waits_end) const {
        std::ostringstream s;
        s << R"({"description": "terminal )" << n << R"( of the terminal-object thread test",
  "delays": {"default": 1},
  "contact": {"present": true, "powered": true, "type": 7, "code": ")"
          << code << R"(", "retries": 3,
              "memory": {"fill": "00", "data": [{"at": 0, "hex": ")"
          << hex_of(head) << R"("}, {"at": 16, "text": ")" << tag << R"("}]}},
  "cpu": {"selected": 1, "slots": {"1": {"atr": ")"
          << hex_of(atr) << R"(", "files": [{"fid": "3F01", "fci": ")" << hex_of(fci)
          << R"(", "efs": {"21": ")" << hex_of(bytes_of(public_data)) << R"("}}]}}},
  "stripe": {"swipe": )"
          << (waits_end ? "true" : "false") << R"(, "swipe_delay_ms": 20,
             "tracks": {"1": ")"
          << track[0] << R"(", "2": ")" << track[1] << R"(", "3": ")" << track[2] << R"("}},
  "pin": {"keys": ")"
          << (waits_end ? keys + "\\r" : "") << R"(", "first_delay_ms": 20, "key_delay_ms": 5}
})";
        return s.str();
    }

private:
    static Bytes with_status(Bytes b) {
        b.push_back(0x90);
        b.push_back(0x00);
        return b;
    }
};

// What one thread saw that it should not have.
class Log : public CallLog {
public:
    Log(int terminal, int id) : terminal_(terminal), id_(id) {}
    std::string who() const { return "terminal " + std::to_string(terminal_) + " thread " + std::to_string(id_); }

private:
    int terminal_;
    int id_;
};

// One terminal and what its two threads share.
struct Shared {
    explicit Shared(int n) : card(n) {}
    Card card;
    std::string device;
    moltera7_terminal* terminal = nullptr;
    Barrier pair{kThreadsEach};
    // Set by the Escape test when a wait of this terminal asks it.
    std::atomic<bool> waiting{false};
    // Queries that were handed another terminal's user pointer.
    std::atomic<int> wrong_user{0};
};

// The Escape key, per thread: each thread presses it for its own waits
// only, so one test serves every terminal; the user pointer must be the
// terminal's own.
thread_local bool t_escape = false;
thread_local const Shared* t_shared = nullptr;
int MOLTERA7_CALL escape_test(void* user) {
    auto* shared = static_cast<Shared*>(user);
    if (shared != t_shared) ++shared->wrong_user;
    shared->waiting = true;
    return t_escape ? 1 : 0;
}
struct EscapeHeld {
    EscapeHeld() { t_escape = true; }
    ~EscapeHeld() { t_escape = false; }
};

// What a thread's body gets.
struct Context {
    Shared& shared;
    Log& log;
    int id;  // 0 or 1 on its terminal
    moltera7_terminal* t() const { return shared.terminal; }
    const Card& card() const { return shared.card; }
};

// A region of the card's memory that only thread `id` writes.
int32_t region_of(int id) { return 32 + id * 64; }

// A 48-character text unique to the terminal, the thread and the pass.
std::string text_for(const Context& c, int pass) {
    std::string s = "t" + std::to_string(c.card().n) + " thread " + std::to_string(c.id) + " pass " +
                    std::to_string(pass) + " ";
    while (s.size() < 48) s += static_cast<char>('A' + (s.size() + c.id * 7 + c.card().n * 3 + pass) % 26);
    return s;
}

// The tracks each thread of a terminal writes.
std::string track2_by(const Context& c, int id) { return "9" + std::to_string(c.card().n) + std::to_string(id) + "1234=0000"; }
std::string track1_by(const Context& c, int id) {
    return "BT" + std::to_string(c.card().n) + "^THREAD " + std::to_string(id) + "^0000";
}
bool one_of(const std::string& s, std::initializer_list<std::string> allowed) {
    return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

// ---- the calls, each checked, as every test uses them ----------------------------

// Bytes 0-3 and 16-31, which nobody writes (a code written erases 10-11).
void read_head_and_tag(Context& c) {
    unsigned char data[16 + 8];
    std::memset(data, kCanary, sizeof data);
    if (c.log.result("rd_ic(0, 4)", moltera7_rd_ic(c.t(), kType, 0, 4, data), {1}) == 1)
        c.log.bytes("rd_ic(0, 4)", data, c.card().head, sizeof data);
    std::memset(data, kCanary, sizeof data);
    if (c.log.result("rd_ic(16, 16)", moltera7_rd_ic(c.t(), kType, 16, 16, data), {1}) == 1)
        c.log.bytes("rd_ic(16, 16)", data, bytes_of(c.card().tag), sizeof data);
}

void write_and_read_back(Context& c, int pass) {
    const int32_t at = region_of(c.id);
    const std::string text = text_for(c, pass);
    const auto n = static_cast<int32_t>(text.size());
    c.log.result("wr_ic", moltera7_wr_ic(c.t(), kType, at, n, text.c_str()), {1});
    unsigned char data[64];
    std::memset(data, kCanary, sizeof data);
    if (c.log.result("rd_ic", moltera7_rd_ic(c.t(), kType, at, n, data), {1}) == 1)
        c.log.bytes("rd_ic", data, bytes_of(text), sizeof data);
}

void codes(Context& c) {
    // At most one wrong code per thread is outstanding, so the card's three
    // attempts never run out.
    c.log.result("chk_pwd(wrong)", moltera7_chk_pwd(c.t(), kType, "0000"), {0});
    c.log.result("chk_pwd", moltera7_chk_pwd(c.t(), kType, c.card().code.c_str()), {1});
    unsigned char code[MOLTERA7_CODE_SIZE + 5];
    std::memset(code, kCanary, sizeof code);
    if (c.log.result("rd_pwd", moltera7_rd_pwd(c.t(), code), {1}) == 1)
        c.log.bytes("rd_pwd", code, c.card().code_bytes, sizeof code);
    c.log.result("wr_pwd(the same code)", moltera7_wr_pwd(c.t(), kType, c.card().code.c_str()), {1});
}

void erase_and_read(Context& c) {
    const int32_t at = region_of(c.id) + 48;
    c.log.result("era_cmd", moltera7_era_cmd(c.t(), kType, at, 8), {1});
    unsigned char data[8 + 8];
    std::memset(data, kCanary, sizeof data);
    if (c.log.result("rd_ic after era_cmd", moltera7_rd_ic(c.t(), kType, at, 8, data), {1}) == 1)
        c.log.bytes("rd_ic after era_cmd", data, Bytes(8, 0xFF), sizeof data);
}

void selections_and_refusals(Context& c) {
    c.log.result("sele_card(7)", moltera7_sele_card(c.t(), kType), {1});
    c.log.result("sele_area", moltera7_sele_area(c.t(), 1 + c.id), {1});
    c.log.result("power_on_off(1)", moltera7_power_on_off(c.t(), 1), {1});
    c.log.result("power_on_off(3)", moltera7_power_on_off(c.t(), 3), {-6});
    unsigned char data[16];
    std::memset(data, kCanary, sizeof data);
    c.log.result("rd_ic past the end", moltera7_rd_ic(c.t(), kType, 170, 10, data), {-6});
    c.log.bytes("rd_ic past the end", data, {}, sizeof data);
    c.log.result("wr_ic below 32", moltera7_wr_ic(c.t(), kType, 16, 4, "abcd"), {-6});
    c.log.result("chk_pwd(NULL)", moltera7_chk_pwd(c.t(), kType, nullptr), {-6});
    // Neither the terminal's record nor the thread's holds a reason: no
    // call above failed in the system.
    char why[256] = "x";
    c.log.check(moltera7_terminal_error(c.t(), why, sizeof why) == 0 && why[0] == '\0',
                std::string("moltera7_terminal_error: ") + why);
    c.log.check(moltera7_last_error(why, sizeof why) == 0, std::string("moltera7_last_error: ") + why);
}

void cpu_reset(Context& c) {
    c.log.result("sele_cpu_card(1)", moltera7_sele_cpu_card(c.t(), 1), {1});
    unsigned char atr[MOLTERA7_RESET_ANSWER_SIZE + 8];
    std::memset(atr, kCanary, sizeof atr);
    if (c.log.result("restar_cpu_card", moltera7_restar_cpu_card(c.t(), atr), {1}) == 1) {
        Bytes want = c.card().atr_answer();
        c.log.bytes("restar_cpu_card", atr, want, sizeof atr);
    }
}

void cpu_select(Context& c) {
    unsigned char fci[MOLTERA7_SELECT_ANSWER_SIZE + 8];
    std::memset(fci, kCanary, sizeof fci);
    if (c.log.result("sele_pboc_app", moltera7_sele_pboc_app(c.t(), fci), {1}) == 1)
        c.log.bytes("sele_pboc_app", fci, c.card().fci_answer(), sizeof fci);
}

// `either`: the partner's reset may have left the master file selected
// since this thread's selection: refused then, with the buffer untouched.
void cpu_public_data(Context& c, bool either) {
    unsigned char pub[MOLTERA7_PUBLIC_DATA_SIZE + 8];
    std::memset(pub, kCanary, sizeof pub);
    const int32_t r = either ? c.log.result("r_pub_data", moltera7_r_pub_data(c.t(), pub), {1, 0})
                             : c.log.result("r_pub_data", moltera7_r_pub_data(c.t(), pub), {1});
    c.log.bytes("r_pub_data", pub, r == 1 ? c.card().public_answer() : Bytes{}, sizeof pub);
}

char* clear(char* buffer, std::size_t size) {
    std::memset(buffer, kCanary, size);
    return buffer;
}

// Rcard of `type` into a buffer with a canary behind its 299 bytes.
std::string read_tracks(Context& c, int32_t type, std::initializer_list<int32_t> allowed, int32_t& result) {
    char buffer[MOLTERA7_TRACK_TEXT_SIZE + 16];
    const std::string call = "Rcard(" + std::to_string(type) + ")";
    result = c.log.result(call, moltera7_rcard(c.t(), clear(buffer, sizeof buffer), type), allowed);
    c.log.bytes(call + " past the buffer", buffer + MOLTERA7_TRACK_TEXT_SIZE, {}, 16);
    return std::string(buffer, strnlen(buffer, MOLTERA7_TRACK_TEXT_SIZE));
}

void stripe(Context& c) {
    const Card& card = c.card();
    const std::string mine2 = track2_by(c, c.id);
    const std::string mine1 = track1_by(c, c.id);
    const auto track2_seen = {card.track[1], track2_by(c, 0), track2_by(c, 1)};
    const auto track1_seen = {card.track[0], track1_by(c, 0), track1_by(c, 1)};
    int32_t r = 0;

    std::string text = mine2;
    c.log.result("Wcard(2)", moltera7_wcard(c.t(), text.data(), 2), {1});
    c.log.check(text == mine2, "Wcard(2) changed a text without 'a'");
    std::string got = read_tracks(c, 2, {1}, r);
    if (r == 1) c.log.check(one_of(got, {track2_by(c, 0), track2_by(c, 1)}), "Rcard(2) read " + got);

    std::string both = mine2 + "a" + mine1;
    c.log.result("Wcard(4)", moltera7_wcard(c.t(), both.data(), 4), {1});
    c.log.check(both == mine2 + "\x02" + mine1, "Wcard(4) did not put the terminal's separator in the text");
    got = read_tracks(c, 4, {1}, r);
    if (r == 1) {
        const std::size_t join = got.find('a');
        c.log.check(join != std::string::npos && one_of(got.substr(0, join), track2_seen) &&
                        one_of(got.substr(join + 1), track1_seen),
                    "Rcard(4) read " + got);
    }
    got = read_tracks(c, 1, {1}, r);
    if (r == 1) c.log.check(one_of(got, track1_seen), "Rcard(1) read " + got);
    // Track 3 is the scenario's: nobody writes it.
    got = read_tracks(c, 3, {1}, r);
    if (r == 1) c.log.check(got == card.track[2], "Rcard(3) read " + got);

    char reset[] = "";
    c.log.result("Wcard(6)", moltera7_wcard(c.t(), reset, 6), {1});
    c.log.result("Rcard(NULL)", moltera7_rcard(c.t(), nullptr, 2), {-6});
}

void stripe_escape(Context& c) {
    EscapeHeld escape;
    int32_t r = 0;
    const std::string got = read_tracks(c, 2, {-5}, r);
    if (r == -5) c.log.check(got.empty(), "Rcard with Escape handed back " + got);
    std::string text = track2_by(c, c.id);
    c.log.result("Wcard(2) with Escape", moltera7_wcard(c.t(), text.data(), 2), {-5});
}

void pin_entry(Context& c, const char* call, int32_t mode, std::initializer_list<int32_t> allowed,
               const std::string& want) {
    char keys[MOLTERA7_KEY_ENTRY_SIZE + 8];
    if (c.log.result(call, moltera7_readkey(c.t(), kPadSettings, clear(keys, sizeof keys), mode), allowed) !=
        *allowed.begin())
        return;
    Bytes expected = bytes_of(want);
    if (mode >= 1 && mode <= 3) expected.push_back(0);
    c.log.bytes(call, keys, expected, sizeof keys);
}

void pin_pad(Context& c) {
    pin_entry(c, "Readkey(mode 1)", 1, {1}, c.card().keys);
    pin_entry(c, "Readkey(mode 2)", 2, {1}, c.card().keys);
    pin_entry(c, "Readkey(mode 3)", 3, {1}, "");
    {
        EscapeHeld escape;
        pin_entry(c, "Readkey with Escape", 1, {-5}, "");
    }
    pin_entry(c, "Readkey(mode 4)", 4, {-6}, "");
    // A card command goes back from the pad to the card on the same line.
    read_head_and_tag(c);
}

void exp_port(Context& c) {
    c.log.result("sele_exp_port(2 or 3, B)", moltera7_sele_exp_port(c.t(), 2 + c.id, 'B'), {1});
    c.log.result("sele_exp_port(1, K)", moltera7_sele_exp_port(c.t(), 1, 'K'), {1});
    c.log.result("sele_exp_port(5, A)", moltera7_sele_exp_port(c.t(), 5, 'A'), {-1});
    c.log.result("sele_exp_port(0, A)", moltera7_sele_exp_port(c.t(), 0, 'A'), {-1});
    // The terminal's own settings reopen its line after the port selection.
    read_head_and_tag(c);
}

// ---- the fixture ------------------------------------------------------------------

class TerminalThreads : public ::testing::Test {
protected:
    // Eight simulators, each with its terminal's scenario, and a terminal
    // object open on each. No export of the process's own terminal is
    // called; should one be, every port it can name leads nowhere.
    void start(bool waits_end = true) {
        for (char n = '1'; n <= '9'; ++n)
            setenv((std::string("MOLTERA7_COM") + n).c_str(), "/nonexistent/m7-terminal-threads", 1);
        for (int n = 0; n < kTerminals; ++n) {
            shared_.push_back(std::make_unique<Shared>(n));
            char path[] = "/tmp/m7-terminal-threads-XXXXXX";
            const int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            ::close(fd);
            scenarios_.push_back(path);
            std::ofstream(path) << shared_.back()->card.scenario(waits_end);
            sims_.push_back(std::make_unique<cli::SimProcess>());
            std::string error;
            ASSERT_TRUE(sims_.back()->start(M7_SIM_PATH, path, error)) << error;
        }
        for (int n = 0; n < kTerminals; ++n) {
            Shared& s = *shared_[static_cast<std::size_t>(n)];
            s.device = sims_[static_cast<std::size_t>(n)]->device();
            ASSERT_EQ(moltera7_open(s.device.c_str(), kSettings, &s.terminal), 1) << "terminal " << n;
            moltera7_set_escape(s.terminal, escape_test, &s);
        }
    }
    void TearDown() override {
        for (const auto& s : shared_) {
            moltera7_close(s->terminal);
            EXPECT_EQ(s->wrong_user.load(), 0) << "terminal " << s->card.n << ": an Escape test got another's user";
        }
        sims_.clear();
        for (const std::string& s : scenarios_) std::remove(s.c_str());
    }
    // Runs `body` on two threads of each terminal, all sixteen released at
    // once, then reports what each saw.
    void run_pairs(const std::function<void(Context&)>& body) {
        std::vector<std::unique_ptr<Log>> logs;
        std::vector<std::thread> threads;
        Barrier all(kTerminals * kThreadsEach);
        for (int n = 0; n < kTerminals; ++n)
            for (int id = 0; id < kThreadsEach; ++id) {
                logs.push_back(std::make_unique<Log>(n, id));
                Shared& s = *shared_[static_cast<std::size_t>(n)];
                threads.emplace_back([&body, &all, &s, &log = *logs.back(), id] {
                    t_shared = &s;
                    Context c{s, log, id};
                    all.arrive_and_wait();
                    body(c);
                });
            }
        for (std::thread& t : threads) t.join();
        for (const auto& log : logs) {
            std::string text;
            for (const std::string& f : log->faults()) text += "  " + f + "\n";
            EXPECT_TRUE(log->faults().empty()) << log->who() << ":\n" << text;
            EXPECT_GT(log->calls(), 0) << log->who();
        }
    }

    std::vector<std::unique_ptr<Shared>> shared_;
    std::vector<std::string> scenarios_;
    std::vector<std::unique_ptr<cli::SimProcess>> sims_;
};

// ---- one family at a time ---------------------------------------------------------

struct Family {
    const char* name;
    std::function<void(Context&)> body;
};
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

const Family kFamilies[] = {
    {"ContactCards",
     [](Context& c) {
         for (int pass = 0; pass < 6; ++pass) {
             read_head_and_tag(c);
             write_and_read_back(c, pass);
             codes(c);
             erase_and_read(c);
             selections_and_refusals(c);
         }
     }},
    {"CpuCards",
     [](Context& c) {
         // A reset leaves the master file selected, so the public data are
         // read only once both resets of the terminal are done.
         cpu_reset(c);
         c.shared.pair.arrive_and_wait();
         cpu_select(c);
         cpu_public_data(c, false);
         c.log.result("sele_cpu_card(7)", moltera7_sele_cpu_card(c.t(), 7), {1});
         c.log.result("restar_cpu_card(NULL)", moltera7_restar_cpu_card(c.t(), nullptr), {-6});
     }},
    {"Stripe",
     [](Context& c) {
         for (int pass = 0; pass < 2; ++pass) {
             stripe(c);
             stripe_escape(c);
         }
     }},
    {"PinPad",
     [](Context& c) {
         for (int pass = 0; pass < 3; ++pass) pin_pad(c);
     }},
    {"ExternalPort",
     [](Context& c) {
         for (int pass = 0; pass < 10; ++pass) exp_port(c);
     }},
};

class OneFamily : public TerminalThreads, public ::testing::WithParamInterface<Family> {};

TEST_P(OneFamily, OnEightTerminalsFromTwoThreadsEach) {
    start();
    run_pairs(GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(TerminalThreads, OneFamily, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return info.param.name; });

// ---- every family at once -------------------------------------------------------

TEST_F(TerminalThreads, EveryFamilyOnEightTerminalsFromTwoThreadsEachInShuffledOrder) {
    start();
    run_pairs([](Context& c) {
        int pass = 0;
        const std::vector<std::function<void()>> steps = {
            [&] { read_head_and_tag(c); },
            [&] { write_and_read_back(c, pass); },
            [&] { codes(c); },
            [&] { erase_and_read(c); },
            [&] { selections_and_refusals(c); },
            [&] { cpu_reset(c); },
            [&] { cpu_select(c); },
            [&] { cpu_public_data(c, true); },
            [&] { stripe(c); },
            [&] { stripe_escape(c); },
            [&] { pin_pad(c); },
            [&] { exp_port(c); },
            // The partner's waits may ask the test while it changes.
            [&] { moltera7_set_escape(c.t(), escape_test, &c.shared); },
        };
        std::vector<std::size_t> order(steps.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::mt19937 shuffle(static_cast<unsigned>(11 + c.card().n * 2 + c.id));
        for (pass = 0; pass < 2; ++pass) {
            std::shuffle(order.begin(), order.end(), shuffle);
            for (std::size_t i : order) steps[i]();
        }
    });
}

// ---- a cancel and a close from the partner thread --------------------------------

// Blocks until a wait of the terminal has asked its Escape test; false
// after 5 s without one.
bool wait_for_the_wait(Shared& s) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!s.waiting.load()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(TerminalThreads, ThePartnerThreadCancelsAndClosesEachTerminalsWaits) {
    start(false);  // no swipe, no keys: only a cancel or a close ends a wait
    run_pairs([](Context& c) {
        Shared& s = c.shared;
        // Round 0 cancels a swipe wait, round 1 a key entry, round 2 closes
        // the terminal under a swipe wait: each ends as Escape ends it.
        constexpr int kRounds = 3;
        for (int round = 0; round < kRounds; ++round) {
            if (c.id == 1) s.waiting = false;
            s.pair.arrive_and_wait();
            if (c.id == 0) {
                if (round == 1) {
                    pin_entry(c, "Readkey, cancelled", 1, {-5}, "");
                } else {
                    int32_t r = 0;
                    const std::string got = read_tracks(c, 2, {-5}, r);
                    c.log.check(got.empty(), "an Rcard ended by the partner handed back " + got);
                }
            } else {
                const std::string what = "round " + std::to_string(round);
                c.log.check(wait_for_the_wait(s), what + ": no wait began");
                const auto at = Clock::now();
                if (round < kRounds - 1) {
                    moltera7_cancel(c.t());
                } else {
                    moltera7_close(c.t());  // returns once the wait has returned
                    s.terminal = nullptr;
                }
                c.log.check(Clock::now() - at < std::chrono::seconds(3), what + ": the partner's wait went on");
            }
            s.pair.arrive_and_wait();
        }
        if (c.id == 0) return;
        // The line is free again, for a terminal opened anew.
        c.log.result("moltera7_open again", moltera7_open(s.device.c_str(), kSettings, &s.terminal), {1});
        if (s.terminal) read_head_and_tag(c);
    });
}

}  // namespace
}  // namespace m7::test
