// Terminal objects from several threads, against moltera7-sim on ptys: each
// terminal's card holds its own number, so a call that reached another
// terminal's line shows at once. Threads only collect what they saw;
// GoogleTest runs on the main thread alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "moltera7.h"
#include "sim_process.h"

namespace m7::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kType = 7;
constexpr int32_t kTagAt = 32;
const char kSettings[] = "9600,n,8,1";

// The text at kTagAt on terminal `n`'s card.
std::string tag_of(int n) {
    char text[17];
    std::snprintf(text, sizeof text, "TERMINAL %02d CARD", n);
    return text;
}

// A scenario file of the test's own: a powered type 7 card holding
// tag_of(n), no swipe, a PIN pad that types nothing.
std::string write_scenario(int n) {
    char path[] = "/tmp/m7-terminal-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    close(fd);
    std::ofstream out(path);
    out << R"({"description": "terminal )" << n << R"(",
  "contact": {"present": true, "powered": true, "type": 7, "code": "1234",
              "memory": {"fill": "00", "data": [{"at": 32, "text": ")"
        << tag_of(n) << R"("}]}},
  "stripe": {"swipe": false},
  "pin": {"keys": ""}})";
    return path;
}

// N simulators, each with the card of its number.
class Terminals : public ::testing::Test {
protected:
    void start(int count) {
        for (int n = 0; n < count; ++n) {
            scenarios_.push_back(write_scenario(n));
            ASSERT_FALSE(scenarios_.back().empty());
            sims_.push_back(std::make_unique<cli::SimProcess>());
            std::string error;
            ASSERT_TRUE(sims_.back()->start(M7_SIM_PATH, scenarios_.back(), error)) << error;
        }
        // The exports may only ever reach the first simulator.
        for (char c = '1'; c <= '9'; ++c)
            setenv((std::string("MOLTERA7_COM") + c).c_str(), sims_.front()->device().c_str(), 1);
    }
    void TearDown() override {
        close_com();
        sims_.clear();
        for (const std::string& s : scenarios_) std::remove(s.c_str());
    }
    const std::string& device(int n) const { return sims_.at(static_cast<std::size_t>(n))->device(); }
    moltera7_terminal* open(int n) {
        moltera7_terminal* t = nullptr;
        EXPECT_EQ(moltera7_open(device(n).c_str(), kSettings, &t), 1);
        return t;
    }

    std::vector<std::string> scenarios_;
    std::vector<std::unique_ptr<cli::SimProcess>> sims_;
};

// What the threads saw that they should not have.
class Faults {
public:
    void add(const std::string& what) {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (list_.size() < 20) list_.push_back(what);
    }
    std::string text() const {
        std::string t;
        for (const std::string& f : list_) t += "  " + f + "\n";
        return t;
    }
    bool empty() const { return list_.empty(); }

private:
    std::mutex mutex_;
    std::vector<std::string> list_;
};

// rd_ic of the tag on `t`, checked against terminal `n`'s card.
void read_tag(moltera7_terminal* t, int n, Faults& faults) {
    unsigned char buffer[16] = {};
    const int32_t r = moltera7_rd_ic(t, kType, kTagAt, 16, buffer);
    const std::string got(reinterpret_cast<const char*>(buffer), 16);
    if (r != 1 || got != tag_of(n)) faults.add("terminal " + std::to_string(n) + ": rd_ic " + std::to_string(r) + " '" + got + "'");
}

TEST_F(Terminals, EachOfNThreadsReadsItsOwnTerminalsCardAlways) {
    constexpr int kCount = 4;
    start(kCount);
    Faults faults;
    std::vector<std::thread> threads;
    for (int n = 0; n < kCount; ++n)
        threads.emplace_back([this, n, &faults] {
            moltera7_terminal* t = nullptr;
            const int32_t opened = moltera7_open(device(n).c_str(), kSettings, &t);
            if (opened != 1) return faults.add("open " + std::to_string(n) + ": " + std::to_string(opened));
            for (int i = 0; i < 40; ++i) read_tag(t, n, faults);
            moltera7_close(t);
        });
    for (std::thread& th : threads) th.join();
    EXPECT_TRUE(faults.empty()) << faults.text();
}

TEST_F(Terminals, TwoThreadsOnOneTerminalTakeTurnsWithoutMixingTheirCalls) {
    start(1);
    moltera7_terminal* t = open(0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(moltera7_chk_pwd(t, kType, "1234"), 1);  // the card takes writes once the code was shown
    Faults faults;
    std::vector<std::thread> threads;
    for (int id = 0; id < 2; ++id)
        threads.emplace_back([t, id, &faults] {
            // Each thread writes a region of its own, then reads it back and
            // the tag: the other thread's calls come between, never inside.
            const int32_t at = 64 + id * 32;
            for (int pass = 0; pass < 15; ++pass) {
                char text[17];
                std::snprintf(text, sizeof text, "thread%d  pass%02d.", id, pass);  // 16 characters
                if (moltera7_wr_ic(t, kType, at, 16, text) != 1) faults.add("wr_ic " + std::string(text));
                unsigned char back[16] = {};
                const int32_t r = moltera7_rd_ic(t, kType, at, 16, back);
                if (r != 1 || std::memcmp(back, text, 16) != 0) faults.add("rd_ic back " + std::string(text));
                read_tag(t, 0, faults);
            }
        });
    for (std::thread& th : threads) th.join();
    moltera7_close(t);
    EXPECT_TRUE(faults.empty()) << faults.text();
}

// Runs `wait` (a call that waits for a swipe or keys) on one thread and
// cancels it from this one once it waits; its result and how long it took.
template <class Wait>
std::pair<int32_t, double> cancelled(moltera7_terminal* t, Wait wait) {
    std::atomic<int32_t> result{99};
    std::thread waiting([&] { result = wait(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside its wait
    const auto at = Clock::now();
    moltera7_cancel(t);
    waiting.join();
    return {result.load(), std::chrono::duration<double>(Clock::now() - at).count()};
}

TEST_F(Terminals, ACancelFromAnotherThreadEndsTheSwipeAndThePinEntryAsEscape) {
    start(1);
    moltera7_terminal* t = open(0);
    ASSERT_NE(t, nullptr);
    char track[MOLTERA7_TRACK_TEXT_SIZE] = {};
    const auto swipe = cancelled(t, [&] { return moltera7_rcard(t, track, 2); });
    EXPECT_EQ(swipe.first, -5);
    EXPECT_LT(swipe.second, 5.0);  // not the 15 s of the wait
    char keys[MOLTERA7_KEY_ENTRY_SIZE] = {};
    const auto entry = cancelled(t, [&] { return moltera7_readkey(t, "1,9600,n,8,1", keys, 1); });
    EXPECT_EQ(entry.first, -5);
    EXPECT_LT(entry.second, 5.0);  // not the 8 s without a key
    // The terminal goes on as before.
    Faults faults;
    read_tag(t, 0, faults);
    EXPECT_TRUE(faults.empty()) << faults.text();
    moltera7_close(t);
}

TEST_F(Terminals, ACancelWhileNoWaitRunsIsDropped) {
    start(1);
    moltera7_terminal* t = open(0);
    ASSERT_NE(t, nullptr);
    moltera7_cancel(t);
    Faults faults;
    read_tag(t, 0, faults);
    EXPECT_TRUE(faults.empty()) << faults.text();
    // The cancel came before this wait began: the wait runs to its cancel.
    char track[MOLTERA7_TRACK_TEXT_SIZE] = {};
    const auto swipe = cancelled(t, [&] { return moltera7_rcard(t, track, 2); });
    EXPECT_EQ(swipe.first, -5);
    moltera7_close(t);
}

TEST_F(Terminals, ClosingATerminalWhileAnotherThreadWaitsOnItEndsThatCallFirst) {
    start(1);
    moltera7_terminal* t = open(0);
    ASSERT_NE(t, nullptr);
    std::atomic<int32_t> result{99};
    char track[MOLTERA7_TRACK_TEXT_SIZE] = {};
    std::thread waiting([&] { result = moltera7_rcard(t, track, 2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto at = Clock::now();
    moltera7_close(t);  // returns only once the wait has returned
    const double took = std::chrono::duration<double>(Clock::now() - at).count();
    EXPECT_EQ(result.load(), -5);
    waiting.join();
    EXPECT_LT(took, 5.0);
    // The line is free again for a new opening.
    moltera7_terminal* again = open(0);
    ASSERT_NE(again, nullptr);
    moltera7_close(again);
}

TEST_F(Terminals, TheExportsAndTerminalObjectsRunSideBySideInOneProcess) {
    start(2);
    Faults faults;
    std::thread exports([&] {
        if (Init_com("1,9600,n,8,1") != 1) return faults.add("Init_com");
        for (int i = 0; i < 30; ++i) {
            unsigned char buffer[16] = {};
            const int32_t r = rd_ic(kType, kTagAt, 16, buffer);
            if (r != 1 || std::string(reinterpret_cast<char*>(buffer), 16) != tag_of(0))
                faults.add("rd_ic export " + std::to_string(r) + " '" + std::string(reinterpret_cast<char*>(buffer), 16) + "'");
        }
    });
    std::thread object([&] {
        moltera7_terminal* t = nullptr;
        if (moltera7_open(device(1).c_str(), kSettings, &t) != 1) return faults.add("moltera7_open");
        for (int i = 0; i < 30; ++i) read_tag(t, 1, faults);
        moltera7_close(t);
    });
    exports.join();
    object.join();
    EXPECT_TRUE(faults.empty()) << faults.text();
}

// Three threads calling the exports back to back, with no pause of their
// own: served in the order they come, none falls far behind.
TEST_F(Terminals, TheExportsLockServesEveryThreadInTurn) {
    start(1);
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    std::atomic<bool> stop{false};
    std::vector<int> done(3, 0);
    std::vector<std::thread> threads;
    for (int id = 0; id < 3; ++id)
        threads.emplace_back([&, id] {
            while (!stop.load()) {
                sele_card(kType);
                ++done[static_cast<std::size_t>(id)];
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (std::thread& th : threads) th.join();
    const int least = *std::min_element(done.begin(), done.end());
    const int most = *std::max_element(done.begin(), done.end());
    EXPECT_GT(least, 0);
    EXPECT_LE(most, 2 * least) << done[0] << " " << done[1] << " " << done[2];
}

std::atomic<bool> g_end_swipe{false};
int end_swipe() { return g_end_swipe.load() ? 1 : 0; }

TEST_F(Terminals, TheLastErrorIsEachThreadsOwnAndNeverWaitsForAnotherThreadsCall) {
    start(1);
    g_end_swipe = false;
    moltera7_set_escape_query(end_swipe);
    setenv("MOLTERA7_COM7", "/nonexistent/m7-port", 1);
    // One thread fails an opening and keeps its reason while the other
    // succeeds, and then sits in a 15 s swipe wait.
    ASSERT_EQ(Init_com("7,9600,n,8,1"), -1);
    char before[256] = {};
    ASSERT_GT(moltera7_last_error(before, sizeof before), 0u);
    std::atomic<int32_t> swipe{99};
    std::thread other([&] {
        if (Init_com("1,9600,n,8,1") == 1) {
            char track[MOLTERA7_TRACK_TEXT_SIZE] = {};
            swipe = Rcard(track, 2);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto at = Clock::now();
    char after[256] = {};
    moltera7_last_error(after, sizeof after);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - at).count(), 1.0);
    EXPECT_STREQ(after, before);
    EXPECT_NE(std::string(after).find("/nonexistent/m7-port"), std::string::npos) << after;
    // A terminal object's failure stays with the object.
    moltera7_terminal* t = nullptr;
    EXPECT_EQ(moltera7_open("/nonexistent/m7-other", kSettings, &t), -1);
    EXPECT_EQ(t, nullptr);
    moltera7_last_error(after, sizeof after);
    EXPECT_NE(std::string(after).find("/nonexistent/m7-other"), std::string::npos) << after;
    g_end_swipe = true;
    other.join();
    moltera7_set_escape_query(nullptr);
    EXPECT_EQ(swipe.load(), -5);
}

// A terminal whose line went away says why in its own record; the thread's
// record stays as the exports left it.
TEST_F(Terminals, ATerminalsFailureReasonIsItsOwn) {
    start(2);
    moltera7_terminal* t = open(1);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    char text[256] = {};
    EXPECT_EQ(moltera7_terminal_error(t, text, sizeof text), 0u);
    const std::string gone = device(1);
    sims_.at(1).reset();  // the simulator and its pty go
    unsigned char buffer[16] = {};
    EXPECT_EQ(moltera7_rd_ic(t, kType, kTagAt, 16, buffer), -1);
    EXPECT_GT(moltera7_terminal_error(t, text, sizeof text), 0u);
    EXPECT_NE(std::string(text).find(gone), std::string::npos) << text;
    EXPECT_EQ(moltera7_last_error(text, sizeof text), 0u) << text;
    moltera7_close(t);
}

}  // namespace
}  // namespace m7::test
