// Line pacing on virtual time: the character format a termios record gives,
// and the timeline each byte leaves on.
#include "pacing.h"

#include <gtest/gtest.h>

namespace m7::sim {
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
    EXPECT_EQ((LineFormat{9600, 8, false, 1}.byte_time()), 1041666);
    EXPECT_EQ((LineFormat{4800, 8, false, 2}.byte_time()), 2291666);
    EXPECT_EQ((LineFormat{0, 8, false, 1}.byte_time()), 0);
}

constexpr Nanos kMs = 1000000;

TEST(SimLinePacer, EachByteLeavesWhenItsStopBitHasGoneOut) {
    LinePacer p;
    p.set_format(LineFormat{9600, 8, false, 1});
    p.push({1, 2, 3}, 100 * kMs);
    EXPECT_EQ(p.next_time(), 100 * kMs + 1041666);
    Bytes out;
    EXPECT_EQ(p.take(100 * kMs + 1041665, out), 0u);
    EXPECT_EQ(p.take(100 * kMs + 2083333, out), 2u);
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
    EXPECT_EQ(p.next_time(), 16666666);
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
    EXPECT_EQ(p.next_time(), 500 * kMs + 1041666);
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
    p.take(1041666, out);
    EXPECT_EQ(p.next_time(), 1041666 + 2083333);
}

}  // namespace
}  // namespace m7::sim
