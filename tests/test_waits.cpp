// Where Escape need not be asked (a Linux host without an Escape query), the
// swipe and PIN waits block until a byte comes or their next limit is due:
// the same results, bytes and ticks as the waits that pass every 10 ms, in a
// handful of waits instead of hundreds.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace m7::test {
namespace {

using fake::Chunk;

struct WaitCase {
    const char* name;
    const char* trigger;          // the host bytes the terminal answers
    std::vector<Chunk> answer;    // and how
    std::function<std::int32_t(char*)> call;
};
std::ostream& operator<<(std::ostream& o, const WaitCase& c) { return o << c.name; }

struct Outcome {
    std::int32_t result = 0;
    std::string text;
    Bytes written;
    std::vector<std::uint64_t> write_times;
    std::size_t waits = 0;
};

// One call on a fresh fake, with Escape asked every pass or not at all.
Outcome run(const WaitCase& c, bool escape_polled) {
    fake::Fake f;
    link_state() = LinkState{};
    f.set_escape_polled(escape_polled);
    f.answer_handshake();
    EXPECT_EQ(Init_com("1,9600,n,8,1"), 1);
    if (*c.trigger) f.on(hex(c.trigger), c.answer);
    const std::size_t from = f.mark();
    char buffer[400];
    std::strcpy(buffer, "12");
    Outcome o;
    o.result = c.call(buffer);
    o.text = buffer;
    o.written = f.written(from);
    for (std::size_t i = from; i < f.calls().size(); ++i) {
        if (f.calls()[i].op == "write") o.write_times.push_back(f.calls()[i].time);
        o.waits += f.calls()[i].op == "wait";
    }
    link_state() = LinkState{};
    return o;
}

class BlockingWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(BlockingWait, GivesWhatThePassesGiveInFewerWaits) {
    const WaitCase& c = GetParam();
    const Outcome passes = run(c, true);
    const Outcome blocking = run(c, false);
    EXPECT_EQ(blocking.result, passes.result);
    EXPECT_EQ(blocking.text, passes.text);
    EXPECT_EQ(blocking.written, passes.written);
    EXPECT_EQ(blocking.write_times, passes.write_times);  // every limit fires on the same tick
    // At most a wait for every byte that came and every limit that fell due.
    std::size_t bytes = 0;
    for (const Chunk& chunk : c.answer) bytes += chunk.bytes.size();
    EXPECT_LE(blocking.waits, bytes + 2);
    EXPECT_LT(blocking.waits, passes.waits);
}

INSTANTIATE_TEST_SUITE_P(
    SwipeAndPin, BlockingWait,
    ::testing::Values(
        WaitCase{"Rcard_silent", "", {}, [](char* b) { return Rcard(b, 2); }},
        WaitCase{"Rcard_swiped_late", "1B 5D 1B 6A", {{9000, hex("58 73 31 32 33 3F"), 0}},
                 [](char* b) { return Rcard(b, 2); }},
        WaitCase{"Rcard_in_two_chunks", "1B 5D 1B 6A",
                 {{300, hex("58 73 31"), 0}, {450, hex("32 33 3F"), 0}}, [](char* b) { return Rcard(b, 2); }},
        WaitCase{"Wcard_confirmed", "1D 1B 5C 1B 6A", {{2000, hex("70"), 0}}, [](char* b) { return Wcard(b, 2); }},
        WaitCase{"Readkey_silent", "", {}, [](char* b) { return Readkey("1,9600,n,8,1", b, 1); }},
        WaitCase{"Readkey_keys_seven_seconds_apart", "82",
                 {{7000, hex("31"), 0}, {14000, hex("32"), 0}, {14050, hex("0D"), 0}},
                 [](char* b) { return Readkey("1,9600,n,8,1", b, 1); }}),
    [](const ::testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace m7::test
