// Line pacing on virtual time: the character format a termios record gives,
// the timeline each byte leaves on, and the terminal's answers on that line.
#include "pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace m7::sim {

// gtest's messages show the format in words, not the record's bytes; found
// by argument lookup, so beside the type rather than in the unnamed
// namespace.
std::ostream& operator<<(std::ostream& o, const LineFormat& f) { return o << f.describe(); }

namespace {

struct FormatCase {
    speed_t speed;
    tcflag_t flags;
    unsigned baud;
    unsigned bits;
};
std::ostream& operator<<(std::ostream& o, const FormatCase& c) { return o << c.baud << "/" << c.bits; }

class SimFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SimFormat, CountsStartDataParityAndStopBits) {
    const FormatCase& c = GetParam();
    termios t{};
    t.c_cflag = c.flags;
    cfsetospeed(&t, c.speed);
    const LineFormat f = line_format(t);
    EXPECT_EQ(f.baud, c.baud);
    EXPECT_EQ(f.bits_per_byte(), c.bits);
}

INSTANTIATE_TEST_SUITE_P(Table, SimFormat,
                         ::testing::Values(FormatCase{B9600, CS8, 9600, 10}, FormatCase{B9600, CS8 | CSTOPB, 9600, 11},
                                           FormatCase{B2400, CS7 | PARENB, 2400, 10},
                                           FormatCase{B1200, CS7 | PARENB | CSTOPB, 1200, 11},
                                           FormatCase{B115200, CS5, 115200, 7}, FormatCase{B0, CS8, 0, 10}));

TEST(SimFormat, ByteTimeAtTheLineRate) {
    // Rounded up: 1041666.67 and 2291666.67 ns.
    EXPECT_EQ((LineFormat{9600, 8, false, 1}.byte_time()), 1041667);
    EXPECT_EQ((LineFormat{4800, 8, false, 2}.byte_time()), 2291667);
    EXPECT_EQ((LineFormat{0, 8, false, 1}.byte_time()), 0);
}

constexpr Nanos kMs = kNanosPerMs;

TEST(SimLinePacer, EachByteLeavesWhenItsStopBitHasGoneOut) {
    LinePacer p;
    p.set_format(LineFormat{9600, 8, false, 1});
    p.push({1, 2, 3}, 100 * kMs);
    EXPECT_EQ(p.next_time(), 100 * kMs + 1041667);
    Bytes out;
    EXPECT_EQ(p.take(100 * kMs + 1041666, out), 0u);  // a third of a nanosecond before the line
    EXPECT_EQ(p.take(100 * kMs + 2083334, out), 2u);
    EXPECT_EQ(p.next_time(), 100 * kMs + 3125000);
    EXPECT_EQ(p.take(200 * kMs, out), 1u);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    EXPECT_FALSE(p.next_time());
}

TEST(SimLinePacer, AnswersQueueBehindOneAnotherWhileTheLineIsBusy) {
    LinePacer p;
    p.set_format(LineFormat{1200, 8, false, 1});  // 8.333 ms a byte
    p.push({1, 2}, 0);
    p.push({3}, 5 * kMs);  // ready before the line is free
    Bytes out;
    p.take(16 * kMs, out);
    EXPECT_EQ(out, (Bytes{1}));
    EXPECT_EQ(p.next_time(), 16666667);
    p.take(24 * kMs, out);
    EXPECT_EQ(p.next_time(), 25 * kMs);
}

TEST(SimLinePacer, AnIdleLineStartsAnewAtTheNextAnswer) {
    LinePacer p;
    p.set_format(LineFormat{9600, 8, false, 1});
    p.push({1}, 0);
    Bytes out;
    p.take(10 * kMs, out);
    p.push({2}, 500 * kMs);
    EXPECT_EQ(p.next_time(), 500 * kMs + 1041667);
}

TEST(SimLinePacer, HoldsTheRateOverALongRunWithoutDrift) {
    LinePacer p;
    p.set_format(LineFormat{9600, 8, false, 1});
    Bytes out;
    const Bytes chunk(960, 0x55);
    for (int i = 0; i < 100; ++i) p.push(chunk, 0);  // 96000 bytes, queued together
    // Taken late and in uneven bites, as a busy loop would.
    Nanos now = 0;
    while (p.queued() > 1) {
        now += 7 * kMs + 123457;
        p.take(now, out);
    }
    // The last byte ends exactly 96000 * 10 bits / 9600 baud = 100 s after the start.
    EXPECT_EQ(p.next_time(), 100000 * kMs);
}

TEST(SimLinePacer, WithoutARateBytesLeaveWhenDue) {
    LinePacer p;
    p.push({1, 2, 3}, 7 * kMs);
    EXPECT_EQ(p.next_time(), 7 * kMs);
    Bytes out;
    EXPECT_EQ(p.take(7 * kMs, out), 3u);
}

TEST(SimLinePacer, ANewRateAppliesFromWhereTheOldOneEnds) {
    LinePacer p;
    p.set_format(LineFormat{9600, 8, false, 1});
    p.push({1}, 0);
    p.set_format(LineFormat{4800, 8, false, 1});
    p.push({2}, 0);
    Bytes out;
    p.take(1041667, out);
    EXPECT_EQ(p.next_time(), 1041667 + 2083334);
}

// --- the terminal's answers on the line ------------------------------------------

// The time `bytes` take on the line, rounded up to the nanosecond.
Nanos line_time(const LineFormat& f, std::int64_t bytes) {
    const std::int64_t bits = bytes * f.bits_per_byte();
    return (bits * 1000000000 + f.baud - 1) / f.baud;
}

struct Arrival {
    Nanos at;  // when the byte has come through the line whole
    std::uint8_t byte;
};

// The line from the terminal to the host, as the simulator's loop drives it
// on a virtual clock: woken at each moment something falls due, it sends
// what is due then. Runs up to `until`.
std::vector<Arrival> run_line(Terminal& t, LinePacer& p, Nanos now, Nanos until) {
    std::vector<Arrival> got;
    for (int wake = 0; wake < 100000; ++wake) {
        Bytes out;
        take_answers(t, p, now, out);
        for (std::uint8_t b : out) got.push_back(Arrival{now, b});
        const std::optional<Nanos> next = next_answer_event(t, p);
        if (!next || *next > until) break;
        now = std::max(now, *next);
    }
    return got;
}

void receive(Terminal& t, const Bytes& bytes, Nanos at) {
    for (std::uint8_t b : bytes) t.receive(&b, 1, at);
}

const LineFormat kFormats[] = {{1200, 8, false, 1}, {2400, 8, false, 2}, {9600, 8, false, 1},
                               {9600, 8, false, 2}, {19200, 8, false, 1}, {115200, 8, false, 1}};

class SimPacedAnswer : public ::testing::TestWithParam<LineFormat> {};

TEST_P(SimPacedAnswer, ATwoByteAnswerTakesTwoByteTimesFromTheCommandsLastByte) {
    const LineFormat f = GetParam();
    // The command's last byte read anywhere within a millisecond: the answer
    // counts from that moment, not from the millisecond it falls in.
    for (Nanos within : {Nanos{0}, Nanos{1}, Nanos{770001}, kMs - 1}) {
        Terminal t{Scenario{}};
        LinePacer p;
        p.set_format(f);
        const Nanos read = 1000 * kMs + within;
        receive(t, {0x1B}, read - 400000);
        receive(t, {0x65}, read);
        const std::vector<Arrival> got = run_line(t, p, read, read + 1000 * kMs);
        ASSERT_EQ(got.size(), 2u) << within;
        EXPECT_EQ(got[0].byte, 0x1B);
        EXPECT_EQ(got[1].byte, 0x79);
        for (std::int64_t k = 1; k <= 2; ++k) {
            const Nanos after = got[static_cast<std::size_t>(k - 1)].at - read;
            // k bytes take k * bits / baud seconds: never sooner, and no later
            // than the nanosecond that follows.
            EXPECT_GE(after * f.baud, k * f.bits_per_byte() * 1000000000) << "byte " << k << " at +" << within;
            EXPECT_EQ(after, line_time(f, k)) << "byte " << k << " at +" << within;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SimPacedAnswer, ::testing::ValuesIn(kFormats),
                         [](const auto& info) {
                             return std::to_string(info.param.baud) + "_" + std::to_string(info.param.stop_bits) +
                                    "stop";
                         });

// An answer the model times itself, on the same timeline: each byte is
// there a byte time after the later of the moment its part falls due and the
// end of the byte before it.
struct TimedCase {
    const char* name;
    std::function<void(Scenario&)> setup;
    Bytes command;
    // For each byte of the answer: the ms after the command at which its run
    // begins, and its place in that run (1: the run's first byte).
    std::vector<std::pair<Millis, int>> arrivals;
};
std::ostream& operator<<(std::ostream& o, const TimedCase& c) { return o << c.name; }

class SimPacedTimedAnswer : public ::testing::TestWithParam<TimedCase> {};

TEST_P(SimPacedTimedAnswer, KeepsTheModelsDelayOnTheLinesTimeline) {
    const TimedCase& c = GetParam();
    for (const LineFormat& f : {LineFormat{9600, 8, false, 1}, LineFormat{2400, 8, false, 2}}) {
        Scenario s;
        c.setup(s);
        Terminal t(std::move(s));
        LinePacer p;
        p.set_format(f);
        const Nanos read = 1000 * kMs + 770001;
        receive(t, c.command, read);
        const std::vector<Arrival> got = run_line(t, p, read, read + 10000 * kMs);
        ASSERT_EQ(got.size(), c.arrivals.size()) << f.describe();
        for (std::size_t i = 0; i < got.size(); ++i) {
            const auto& [ms, place] = c.arrivals[i];
            EXPECT_EQ(got[i].at - read, nanos(ms) + line_time(f, place)) << "byte " << i << ", " << f.describe();
        }
    }
}

Fault pause_before(std::size_t at, Millis ms) {
    Fault f;
    f.on[static_cast<std::size_t>(Cmd::Handshake)] = true;
    f.kind = FaultKind::Pause;
    f.at = at;
    f.ms = ms;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimPacedTimedAnswer,
    ::testing::Values(
        TimedCase{"DelayedHandshake", [](Scenario& s) { s.delay_ms[static_cast<std::size_t>(Cmd::Handshake)] = 5; },
                  {0x1B, 0x65}, {{5, 1}, {5, 2}}},
        TimedCase{"PauseInsideTheAnswer", [](Scenario& s) { s.faults.push_back(pause_before(1, 7)); }, {0x1B, 0x65},
                  {{0, 1}, {7, 1}}},
        TimedCase{"PinKeysEachAfterItsDelay",
                  [](Scenario& s) { s.pin_keys = {{'1', 300}, {'2', 150}}; }, {0x82}, {{300, 1}, {450, 1}}},
        TimedCase{"AKeyDueWhileTheOneBeforeIsOnTheLine",
                  [](Scenario& s) { s.pin_keys = {{'1', 300}, {'2', 0}}; }, {0x82}, {{300, 1}, {300, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace m7::sim
