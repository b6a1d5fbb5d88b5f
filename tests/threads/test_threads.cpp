// Two threads calling the shipped library at once, against moltera7-sim on
// ptys: com1 is the terminal, com2 and up a second terminal that holds the
// PIN pad and the external ports.
//
// Every export holds one process-wide lock for its whole call, so whatever
// the two threads do must come out as if their calls had run one after
// another: every result is one the export documents, and where the other
// thread cannot change the answer, the exact result and bytes. The threads
// only collect what they saw; GoogleTest runs on the main thread alone.
// scripts/test.d/25-threads.sh runs this suite under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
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

// The known answers of threads.json.
const Bytes kAtr = {0x3B, 0x68, 0x00, 0x00, 0x4D, 0x4F, 0x4C, 0x54, 0x45, 0x52, 0x41, 0x37, 0x90, 0x00};
const Bytes kFci = {0x6F, 0x0E, 0x84, 0x07, 0xF0, 0x4D, 0x37, 0x44, 0x45,
                    0x4D, 0x4F, 0xA5, 0x03, 0x88, 0x01, 0x01, 0x90, 0x00};
const Bytes kPublicData = [] {
    const std::string text = "MOLTERA7 PUBLIC DATA 2024-0001";
    Bytes b(text.begin(), text.end());
    b.push_back(0x90);
    b.push_back(0x00);
    return b;
}();
const Bytes kCardHead = {0x4D, 0x37, 0x00, 0x01};  // bytes 0-3, which nobody writes
const Bytes kCode = {0x12, 0x34};
const std::string kTrack2 = "4711000000000000=2512";

constexpr int32_t kType = 7;
const char kSettings[] = "1,9600,n,8,1";
const char kPadSettings[] = "2,9600,n,8,1";  // the pad's own port
constexpr unsigned char kCanary = CallLog::kCanary;

std::atomic<int> g_last_caller{-1};

// What one thread saw that it should not have.
class Log : public CallLog {
public:
    explicit Log(int id) : id_(id) {}
    int id() const { return id_; }
    // How often this thread's call followed one of the other thread's.
    int turns() const { return turns_; }

    // Counts and checks a call. Then a pause, as a host has between calls:
    // a thread that calls again at once would keep the lock while the
    // other one waits.
    int32_t result(const std::string& call, int32_t got, std::initializer_list<int32_t> allowed) {
        if (g_last_caller.exchange(id_) != id_) ++turns_;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return CallLog::result(call, got, allowed);
    }

private:
    int id_;
    int turns_ = 0;
};

// Runs `body` on two threads released at the same moment, then reports
// what each saw.
void run_two(const std::function<void(Log&, Barrier&)>& body) {
    std::vector<Log> logs{Log(0), Log(1)};
    Barrier barrier(2);
    std::vector<std::thread> threads;
    for (Log& log : logs)
        threads.emplace_back([&body, &barrier, &log] {
            barrier.arrive_and_wait();
            body(log, barrier);
        });
    for (std::thread& t : threads) t.join();
    for (const Log& log : logs) {
        std::string text;
        for (const std::string& f : log.faults()) text += "  " + f + "\n";
        EXPECT_TRUE(log.faults().empty()) << "thread " << log.id() << ":\n" << text;
        // The calls of the two threads did take turns.
        EXPECT_GT(log.turns(), 1);
        std::printf("thread %d: %d calls, %d of them after one of the other thread's\n", log.id(), log.calls(),
                    log.turns());
    }
}

// The Escape key, per thread: each thread presses it for its own waits
// only, so one hook serves both.
thread_local bool t_escape = false;
int escape_for_this_thread() { return t_escape ? 1 : 0; }
struct EscapeHeld {
    EscapeHeld() { t_escape = true; }
    ~EscapeHeld() { t_escape = false; }
};

// A region of the card's memory that only thread `id` writes.
int32_t region_of(int id) { return 32 + id * 64; }

// A 48-character text unique to the thread and the pass.
std::string text_for(int id, int pass) {
    std::string t = "thread " + std::to_string(id) + " pass " + std::to_string(pass) + " ";
    while (t.size() < 48) t += static_cast<char>('A' + (t.size() + id * 7 + pass) % 26);
    return t;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The stripe texts each thread writes: track 2 and track 1.
std::string track2_of(int id) { return id == 0 ? "1111222233334444=0000" : "5555666677778888=1111"; }
std::string track1_of(int id) { return id == 0 ? "B1111^ZERO^0000" : "B5555^ONE^1111"; }
bool one_of(const std::string& s, std::initializer_list<std::string> allowed) {
    return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

class Threads : public ::testing::Test {
protected:
    // com1 is a terminal with `scenario`; com2 to com9 a second one, so
    // that no call can reach a real port.
    void start(const std::string& scenario) {
        std::string error;
        const std::string dir = M7_SCENARIO_DIR "/";
        ASSERT_TRUE(terminal_.start(M7_SIM_PATH, dir + scenario, error)) << error;
        ASSERT_TRUE(pad_.start(M7_SIM_PATH, dir + "threads.json", error)) << error;
        setenv("MOLTERA7_COM1", terminal_.device().c_str(), 1);
        for (char n = '2'; n <= '9'; ++n) setenv((std::string("MOLTERA7_COM") + n).c_str(), pad_.device().c_str(), 1);
        ASSERT_EQ(Init_com(kSettings), 1);
    }
    void TearDown() override {
        close_com();
        moltera7_set_escape_query(nullptr);
    }
    cli::SimProcess terminal_;
    cli::SimProcess pad_;
};

// ---- Serial link ------------------------------------------------------------------

TEST_F(Threads, LinkCallsFromTwoThreads) {
    start("threads.json");
    run_two([](Log& log, Barrier&) {
        for (int i = 0; i < 20; ++i) {
            log.result("Init_com", Init_com(kSettings), {1});
            log.result("sele_exp_port(2 or 3, B)", sele_exp_port(2 + log.id(), 'B'), {1});
            log.result("sele_exp_port(2, Z)", sele_exp_port(2, 'Z'), {1});
            log.result("sele_exp_port(5, A)", sele_exp_port(5, 'A'), {-1});
            log.result("Init_com(NULL)", Init_com(nullptr), {-6});
            // The stored settings reopen com1 after the external port closed the link.
            log.result("sele_card(7)", sele_card(kType), {1});
            moltera7_set_escape_query(i % 2 ? escape_for_this_thread : nullptr);
            close_com();
            log.result("sele_card(0) after close_com", sele_card(0), {1});
        }
    });
}

// ---- Contact cards --------------------------------------------------------------

TEST_F(Threads, ContactCardCallsFromTwoThreads) {
    start("threads.json");
    run_two([](Log& log, Barrier&) {
        const int32_t at = region_of(log.id());
        for (int pass = 0; pass < 8; ++pass) {
            log.result("sele_card(7)", sele_card(kType), {1});
            const std::string text = text_for(log.id(), pass);
            const auto n = static_cast<int32_t>(text.size());
            log.result("wr_ic", wr_ic(kType, at, n, text.c_str()), {1});
            unsigned char data[64];
            std::memset(data, kCanary, sizeof data);
            if (log.result("rd_ic", rd_ic(kType, at, n, data), {1}) == 1)
                log.bytes("rd_ic", data, bytes_of(text), sizeof data);
            std::memset(data, kCanary, sizeof data);
            if (log.result("rd_ic(0, 4)", rd_ic(kType, 0, 4, data), {1}) == 1)
                log.bytes("rd_ic(0, 4)", data, kCardHead, sizeof data);

            // At most one wrong code per thread is outstanding, so the
            // card's three attempts never run out.
            log.result("chk_pwd(wrong)", chk_pwd(kType, "0000"), {0});
            log.result("chk_pwd", chk_pwd(kType, "1234"), {1});
            unsigned char code[3 + 5];
            std::memset(code, kCanary, sizeof code);
            if (log.result("rd_pwd", rd_pwd(code), {1}) == 1) log.bytes("rd_pwd", code, kCode, sizeof code);
            log.result("wr_pwd(the same code)", wr_pwd(kType, "1234"), {1});

            log.result("era_cmd", era_cmd(kType, at + 40, 8), {1});
            std::memset(data, kCanary, sizeof data);
            if (log.result("rd_ic after era_cmd", rd_ic(kType, at + 40, 8, data), {1}) == 1)
                log.bytes("rd_ic after era_cmd", data, Bytes(8, 0xFF), sizeof data);

            log.result("sele_area", sele_area(1 + log.id()), {1});
            log.result("power_on_off(1)", power_on_off(1), {1});
            log.result("power_on_off(3)", power_on_off(3), {-6});
            std::memset(data, kCanary, sizeof data);
            log.result("rd_ic past the end", rd_ic(kType, 170, 10, data), {-6});
            log.bytes("rd_ic past the end", data, {}, sizeof data);
            log.result("wr_ic below 32", wr_ic(kType, 16, 4, "abcd"), {-6});
            log.result("chk_pwd(NULL)", chk_pwd(kType, nullptr), {-6});
        }
    });
}

TEST_F(Threads, PowerSwitchedFromTwoThreads) {
    start("threads.json");
    run_two([](Log& log, Barrier&) {
        for (int pass = 0; pass < 10; ++pass) {
            log.result("power_on_off(2)", power_on_off(2), {1});
            // The other thread may have switched it on again in between.
            log.result("sele_area", sele_area(0), {1, -2});
            unsigned char data[16];
            std::memset(data, kCanary, sizeof data);
            const int32_t r = log.result("rd_ic", rd_ic(kType, 0, 4, data), {1, -2});
            log.bytes("rd_ic", data, r == 1 ? kCardHead : Bytes{}, sizeof data);
            log.result("power_on_off(1)", power_on_off(1), {1});
            log.result("sele_card(7)", sele_card(kType), {1});
        }
    });
    EXPECT_EQ(power_on_off(1), 1);
    unsigned char data[4] = {};
    ASSERT_EQ(rd_ic(kType, 0, 4, data), 1);
    EXPECT_EQ(Bytes(data, data + 4), kCardHead);
}

// ---- CPU cards -------------------------------------------------------------------

TEST_F(Threads, CpuCardCallsFromTwoThreads) {
    start("threads.json");
    run_two([](Log& log, Barrier& barrier) {
        // A reset leaves the master file selected, so the public data are
        // read only once both resets are done.
        log.result("sele_cpu_card(1)", sele_cpu_card(1), {1});
        unsigned char atr[MOLTERA7_RESET_ANSWER_SIZE + 8];
        std::memset(atr, kCanary, sizeof atr);
        if (log.result("restar_cpu_card", restar_cpu_card(atr), {1}) == 1)
            log.bytes("restar_cpu_card", atr, kAtr, sizeof atr);
        barrier.arrive_and_wait();
        unsigned char fci[MOLTERA7_SELECT_ANSWER_SIZE + 8];
        std::memset(fci, kCanary, sizeof fci);
        if (log.result("sele_pboc_app", sele_pboc_app(fci), {1}) == 1)
            log.bytes("sele_pboc_app", fci, kFci, sizeof fci);
        unsigned char pub[MOLTERA7_PUBLIC_DATA_SIZE + 8];
        std::memset(pub, kCanary, sizeof pub);
        if (log.result("r_pub_data", r_pub_data(pub), {1}) == 1) log.bytes("r_pub_data", pub, kPublicData, sizeof pub);
        log.result("sele_cpu_card(7)", sele_cpu_card(7), {1});
        log.result("restar_cpu_card(NULL)", restar_cpu_card(nullptr), {-6});
    });
}

// ---- Magnetic stripe --------------------------------------------------------------

TEST_F(Threads, StripeCallsWithTheEscapeHookFromTwoThreads) {
    start("threads.json");
    run_two([](Log& log, Barrier&) {
        moltera7_set_escape_query(escape_for_this_thread);
        const std::string mine2 = track2_of(log.id());
        const std::string mine1 = track1_of(log.id());
        char buffer[MOLTERA7_TRACK_TEXT_SIZE + 16];
        const auto read = [&](const char* call, int32_t type, std::initializer_list<int32_t> allowed) {
            std::memset(buffer, kCanary, sizeof buffer);
            const int32_t r = log.result(call, Rcard(buffer, type), allowed);
            log.bytes(call + std::string(" past the buffer"), reinterpret_cast<unsigned char*>(buffer) + 299, {}, 16);
            return r;
        };
        for (int pass = 0; pass < 3; ++pass) {
            std::string text = mine2;
            log.result("Wcard(2)", Wcard(text.data(), 2), {1});
            log.check(text == mine2, "Wcard(2) changed a text without 'a'");
            if (read("Rcard(2)", 2, {1}) == 1)
                log.check(one_of(buffer, {track2_of(0), track2_of(1)}), std::string("Rcard(2) read ") + buffer);

            {
                EscapeHeld escape;
                if (read("Rcard(2) with Escape", 2, {-5}) == -5)
                    log.check(buffer[0] == '\0', "Rcard with Escape handed back text");
                text = mine2;
                log.result("Wcard(2) with Escape", Wcard(text.data(), 2), {-5});
            }

            std::string both = mine2 + "a" + mine1;
            log.result("Wcard(4)", Wcard(both.data(), 4), {1});
            log.check(both == mine2 + "\x02" + mine1, "Wcard(4) did not put the terminal's separator in the text");
            if (read("Rcard(4)", 4, {1}) == 1) {
                const std::string got = buffer;
                const std::size_t join = got.find('a');
                log.check(join != std::string::npos && one_of(got.substr(0, join), {track2_of(0), track2_of(1)}) &&
                              one_of(got.substr(join + 1), {track1_of(0), track1_of(1)}),
                          "Rcard(4) read " + got);
            }
            if (read("Rcard(1)", 1, {1}) == 1)
                log.check(one_of(buffer, {track1_of(0), track1_of(1)}), std::string("Rcard(1) read ") + buffer);
            char reset[] = "";
            log.result("Wcard(6)", Wcard(reset, 6), {1});
            log.result("Rcard(NULL)", Rcard(nullptr, 2), {-6});
        }
    });
}

// ---- PIN pad ------------------------------------------------------------------------

TEST_F(Threads, PinPadOnItsOwnPortFromTwoThreads) {
    start("threads.json");
    run_two([](Log& log, Barrier&) {
        moltera7_set_escape_query(escape_for_this_thread);
        char keys[MOLTERA7_KEY_ENTRY_SIZE + 8];
        const auto entry = [&](const char* call, int32_t mode, std::initializer_list<int32_t> allowed,
                               const std::string& want) {
            std::memset(keys, kCanary, sizeof keys);
            if (log.result(call, Readkey(kPadSettings, keys, mode), allowed) != *allowed.begin()) return;
            Bytes expected = bytes_of(want);
            if (mode >= 1 && mode <= 3) expected.push_back(0);
            log.bytes(call, reinterpret_cast<unsigned char*>(keys), expected, sizeof keys);
        };
        for (int pass = 0; pass < 5; ++pass) {
            entry("Readkey(mode 1)", 1, {1}, "1234");
            entry("Readkey(mode 2)", 2, {1}, "1234");
            entry("Readkey(mode 3)", 3, {1}, "");
            {
                EscapeHeld escape;
                entry("Readkey with Escape", 1, {-5}, "");
            }
            entry("Readkey(mode 4)", 4, {-6}, "");
            // A card command reopens com1 after the pad's port was left open.
            unsigned char data[4 + 8];
            std::memset(data, kCanary, sizeof data);
            if (log.result("rd_ic after Readkey", rd_ic(kType, 0, 4, data), {1}) == 1)
                log.bytes("rd_ic after Readkey", data, kCardHead, sizeof data);
        }
    });
}

// ---- Every family at once ----------------------------------------------------------

TEST_F(Threads, EveryFamilyFromTwoThreadsInShuffledOrder) {
    start("threads.json");
    run_two([](Log& log, Barrier&) {
        moltera7_set_escape_query(escape_for_this_thread);
        const int id = log.id();
        const int32_t at = region_of(id);
        int pass = 0;
        const std::vector<std::function<void()>> steps = {
            [&] { log.result("Init_com", Init_com(kSettings), {1}); },
            [&] { log.result("sele_exp_port(2, A)", sele_exp_port(2, 'A'), {1}); },
            [&] { close_com(); },
            [&] {
                const std::string text = text_for(id, pass);
                const auto n = static_cast<int32_t>(text.size());
                log.result("wr_ic", wr_ic(kType, at, n, text.c_str()), {1});
                unsigned char data[64];
                std::memset(data, kCanary, sizeof data);
                if (log.result("rd_ic", rd_ic(kType, at, n, data), {1}) == 1)
                    log.bytes("rd_ic", data, bytes_of(text), sizeof data);
            },
            [&] {
                log.result("chk_pwd(wrong)", chk_pwd(kType, "0000"), {0});
                log.result("chk_pwd", chk_pwd(kType, "1234"), {1});
            },
            [&] {
                unsigned char code[3 + 5];
                std::memset(code, kCanary, sizeof code);
                if (log.result("rd_pwd", rd_pwd(code), {1}) == 1) log.bytes("rd_pwd", code, kCode, sizeof code);
            },
            [&] { log.result("wr_pwd", wr_pwd(kType, "1234"), {1}); },
            [&] {
                log.result("era_cmd", era_cmd(kType, at + 48, 8), {1});
                unsigned char data[8 + 8];
                std::memset(data, kCanary, sizeof data);
                if (log.result("rd_ic after era_cmd", rd_ic(kType, at + 48, 8, data), {1}) == 1)
                    log.bytes("rd_ic after era_cmd", data, Bytes(8, 0xFF), sizeof data);
            },
            [&] { log.result("sele_card", sele_card(kType), {1}); },
            [&] { log.result("sele_area", sele_area(id + 3), {1}); },
            [&] { log.result("power_on_off(1)", power_on_off(1), {1}); },
            [&] { log.result("sele_cpu_card(1)", sele_cpu_card(1), {1}); },
            [&] {
                unsigned char atr[MOLTERA7_RESET_ANSWER_SIZE + 8];
                std::memset(atr, kCanary, sizeof atr);
                if (log.result("restar_cpu_card", restar_cpu_card(atr), {1}) == 1)
                    log.bytes("restar_cpu_card", atr, kAtr, sizeof atr);
            },
            [&] {
                unsigned char fci[MOLTERA7_SELECT_ANSWER_SIZE + 8];
                std::memset(fci, kCanary, sizeof fci);
                if (log.result("sele_pboc_app", sele_pboc_app(fci), {1}) == 1)
                    log.bytes("sele_pboc_app", fci, kFci, sizeof fci);
            },
            [&] {
                // The other thread's reset may have left the master file
                // selected: refused then, with the buffer untouched.
                unsigned char pub[MOLTERA7_PUBLIC_DATA_SIZE + 8];
                std::memset(pub, kCanary, sizeof pub);
                const int32_t r = log.result("r_pub_data", r_pub_data(pub), {1, 0});
                log.bytes("r_pub_data", pub, r == 1 ? kPublicData : Bytes{}, sizeof pub);
            },
            [&] {
                std::string text = track2_of(id);
                log.result("Wcard(2)", Wcard(text.data(), 2), {1});
                char buffer[MOLTERA7_TRACK_TEXT_SIZE] = {};
                if (log.result("Rcard(2)", Rcard(buffer, 2), {1}) == 1)
                    log.check(one_of(buffer, {kTrack2, track2_of(0), track2_of(1)}),
                              std::string("Rcard(2) read ") + buffer);
            },
            [&] {
                EscapeHeld escape;
                char buffer[MOLTERA7_TRACK_TEXT_SIZE] = "x";
                log.result("Rcard with Escape", Rcard(buffer, 5), {-5});
                log.check(buffer[0] == '\0', "Rcard with Escape handed back text");
            },
            [&] {
                char keys[MOLTERA7_KEY_ENTRY_SIZE] = {};
                if (log.result("Readkey", Readkey(kPadSettings, keys, 1), {1}) == 1)
                    log.check(std::string(keys) == "1234", std::string("Readkey read ") + keys);
            },
            [&] {
                EscapeHeld escape;
                char keys[MOLTERA7_KEY_ENTRY_SIZE] = "x";
                log.result("Readkey with Escape", Readkey(kPadSettings, keys, 2), {-5});
                log.check(keys[0] == '\0', "Readkey with Escape handed back keys");
            },
            [&] {
                log.check(std::string(moltera7_version()) == M7_VERSION, "moltera7_version");
                const char* words = moltera7_result_text("rd_ic", -4);
                log.check(words && std::string(words) == "no card in the reader", "moltera7_result_text(rd_ic, -4)");
            },
        };
        std::vector<std::size_t> order(steps.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::mt19937 shuffle(static_cast<unsigned>(7 + id));
        for (pass = 0; pass < 2; ++pass) {
            std::shuffle(order.begin(), order.end(), shuffle);
            for (std::size_t i : order) steps[i]();
        }
    });
}

// ---- The library's own words while a command waits -------------------------------

using Clock = std::chrono::steady_clock;
std::atomic<bool> g_asked_done{false};
std::atomic<bool> g_waiting_seen{false};
std::atomic<bool> g_gave_up{false};
Clock::rep g_first_query = 0;

// Escape once the other thread has asked all its questions; after 5 s
// without that, Escape all the same (and the test fails on g_gave_up).
int escape_when_asked() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (!g_waiting_seen.exchange(true)) g_first_query = now;
    if (g_asked_done.load()) return 1;
    if (now - g_first_query < Clock::duration(std::chrono::seconds(5)).count()) return 0;
    g_gave_up = true;
    return 1;
}

TEST_F(Threads, VersionAndResultWordsAnswerWhileAnotherThreadWaitsInRcard) {
    start("no_swipe.json");
    moltera7_set_escape_query(escape_when_asked);
    int32_t rcard = 0;
    char buffer[MOLTERA7_TRACK_TEXT_SIZE] = "x";
    std::thread reader([&] { rcard = Rcard(buffer, 2); });
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!g_waiting_seen.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(g_waiting_seen.load()) << "Rcard never asked for Escape";

    // Rcard holds the call lock until its wait ends, and the wait ends only
    // once these are answered: they must not need the lock.
    int wrong = 0;
    for (int i = 0; i < 1000; ++i) {
        if (std::string(moltera7_version()) != M7_VERSION) ++wrong;
        const char* words = moltera7_result_text("Rcard", -5);
        if (!words || !*words) ++wrong;
        if (moltera7_result_text("Rcard", 42) != nullptr) ++wrong;
        if (moltera7_result_text(nullptr, 1) != nullptr) ++wrong;
    }
    g_asked_done = true;
    reader.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(g_gave_up.load()) << "the questions waited for Rcard";
    EXPECT_EQ(rcard, -5);
}

// ---- close_com while Rcard waits ---------------------------------------------------

std::atomic<bool> g_rcard_waits{false};
std::atomic<bool> g_close_called{false};
std::atomic<Clock::rep> g_close_called_at{0};
std::atomic<int> g_sequence{0};
std::atomic<int> g_escape_seen_at{0};  // the sequence number of the Escape

// Asked from inside Rcard's wait, under the lock: says Escape 200 ms after
// the other thread has called close_com, and at the latest 5 s into the
// wait should that thread never call it.
Clock::rep g_wait_began = 0;
int escape_after_close() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (!g_rcard_waits.exchange(true)) g_wait_began = now;
    const bool closing = g_close_called.load() &&
                         now - g_close_called_at.load() > Clock::duration(std::chrono::milliseconds(200)).count();
    if (!closing && now - g_wait_began < Clock::duration(std::chrono::seconds(5)).count()) return 0;
    if (g_escape_seen_at.load() == 0) g_escape_seen_at = ++g_sequence;
    return 1;
}

TEST_F(Threads, CloseComFromASecondThreadReturnsOnlyAfterRcardHasReturned) {
    start("no_swipe.json");
    moltera7_set_escape_query(escape_after_close);
    int32_t rcard = 0;
    char buffer[MOLTERA7_TRACK_TEXT_SIZE] = "x";
    std::thread reader([&] { rcard = Rcard(buffer, 2); });

    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!g_rcard_waits.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(g_rcard_waits.load()) << "Rcard never asked for Escape";
    const auto called = Clock::now();
    g_close_called_at = called.time_since_epoch().count();
    g_close_called = true;
    close_com();
    const int close_returned_at = ++g_sequence;
    const auto blocked = Clock::now() - called;
    reader.join();

    // The Escape came from inside Rcard, 200 ms after close_com was called;
    // close_com returned after it, once Rcard had let go of the lock.
    EXPECT_EQ(rcard, -5) << "-4 would mean that the line was closed under the wait";
    EXPECT_STREQ(buffer, "");
    EXPECT_GT(g_escape_seen_at.load(), 0);
    EXPECT_LT(g_escape_seen_at.load(), close_returned_at);
    EXPECT_GE(blocked, std::chrono::milliseconds(200));
    EXPECT_LT(blocked, std::chrono::seconds(5));
    // The link stays usable.
    EXPECT_EQ(sele_card(kType), 1);
}

}  // namespace
}  // namespace m7::test
