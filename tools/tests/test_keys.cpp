// Escape against the keys whose sequences begin with the same byte, on a
// clock the test moves, and when the countdown is drawn in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys.h"

namespace m7::cli {
namespace {

// Bytes as the terminal delivers them, each burst at its time; then the
// clock is left to run to `until`, asked every 10 ms as the library's waits
// ask. Returns the times at which Escape was seen.
struct Burst {
    std::int64_t at_ms;
    std::string bytes;
};
std::vector<std::int64_t> escapes(const std::vector<Burst>& bursts, std::int64_t until) {
    EscapeDecoder d;
    std::vector<std::int64_t> seen;
    std::size_t next = 0;
    for (std::int64_t now = 0; now <= until; now += 10) {
        bool escape = false;
        while (next < bursts.size() && bursts[next].at_ms <= now) {
            const std::string& b = bursts[next++].bytes;
            escape = d.feed(reinterpret_cast<const unsigned char*>(b.data()), b.size(), now) || escape;
        }
        if (escape || d.settle(now)) seen.push_back(now);
    }
    return seen;
}

struct Case {
    const char* what;
    std::vector<Burst> bursts;
    std::vector<std::int64_t> escapes_at;
};

class Keys : public ::testing::TestWithParam<Case> {};

TEST_P(Keys, OnlyALoneEscapeIsEscape) {
    EXPECT_EQ(escapes(GetParam().bursts, 1000), GetParam().escapes_at) << GetParam().what;
}

constexpr std::int64_t kGap = EscapeDecoder::kGapMs;

INSTANTIATE_TEST_SUITE_P(
    Table, Keys,
    ::testing::Values(
        Case{"a lone Escape, once the gap has passed", {{100, "\x1b"}}, {100 + kGap}},
        Case{"Up arrow", {{100, "\x1b[A"}}, {}},
        Case{"Up arrow split over two reads within the gap", {{100, "\x1b"}, {120, "[A"}}, {}},
        Case{"F1 (SS3)", {{100, "\x1bOP"}}, {}},
        Case{"F5, with parameters", {{100, "\x1b[15~"}}, {}},
        Case{"Shift+Up, parameters and a semicolon", {{100, "\x1b[1;2A"}}, {}},
        Case{"Alt+x", {{100, "\x1bx"}}, {}},
        Case{"letters and digits", {{100, "abc123\r"}}, {}},
        Case{"an arrow, then a lone Escape", {{100, "\x1b[B"}, {300, "\x1b"}}, {300 + kGap}},
        Case{"an arrow and a lone Escape in one read", {{100, "\x1b[B\x1b"}}, {100 + kGap}},
        Case{"Escape pressed twice", {{100, "\x1b\x1b"}}, {100, 100 + kGap}},
        Case{"Escape, then an arrow in the same read", {{100, "\x1b\x1b[A"}}, {100}},
        Case{"Escape, then a key after the gap", {{100, "\x1b"}, {100 + kGap + 40, "a"}}, {100 + kGap}},
        Case{"a byte that is not Escape ends no sequence", {{100, "[A"}}, {}}));

TEST(Countdown, DrawnInPlaceOnlyOnATerminalThatUnderstandsIt) {
    EXPECT_TRUE(countdown_in_place(true, "xterm-256color"));
    EXPECT_TRUE(countdown_in_place(true, "linux"));
    EXPECT_FALSE(countdown_in_place(true, "dumb"));
    EXPECT_FALSE(countdown_in_place(true, nullptr));
    EXPECT_FALSE(countdown_in_place(true, ""));
    EXPECT_FALSE(countdown_in_place(false, "xterm"));
}

TEST(Countdown, PlainLinesAtTheStartAndEveryFiveSeconds) {
    std::vector<unsigned> due;
    for (unsigned left = 15;; --left) {
        if (plain_countdown_line_due(left, 15)) due.push_back(left);
        if (left == 0) break;
    }
    EXPECT_EQ(due, (std::vector<unsigned>{15, 10, 5}));
    EXPECT_TRUE(plain_countdown_line_due(8, 8));
}

}  // namespace
}  // namespace m7::cli
