// What the terminal did not send is never taken for success; a line that
// fails mid-answer, or holds its output off, fails the command at once with
// the result it gives for a missing answer; bytes a command has no room for
// never extend its wait; and every export holds the call lock.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "contact_support.h"

namespace m7::test {
namespace {

using fake::Chunk;

class LineFailure : public LinkTest {
protected:
    void SetUp() override { open_link(); }

    // Calls of `op` from index `from` on.
    std::size_t count(const std::string& op, std::size_t from) const {
        std::size_t n = 0;
        for (std::size_t i = from; i < fake().calls().size(); ++i) n += fake().calls()[i].op == op;
        return n;
    }
    const fake::Fake& fake() const { return const_cast<LineFailure*>(this)->LinkTest::fake(); }
    using LinkTest::fake;

    // Index of the first call of `op` that failed, or the end of the record.
    std::size_t first_failed(const std::string& op) const {
        for (std::size_t i = 0; i < fake().calls().size(); ++i)
            if (fake().calls()[i].op == op && !fake().calls()[i].ok) return i;
        return fake().calls().size();
    }
};

// --- success needs every byte it is judged on -----------------------------------

// A status reply whose fifth byte never comes: the 00 of 90 00 is missing.
struct CutStatusCase {
    const char* name;
    const char* trigger;  // the host bytes the cut reply follows
    std::function<std::int32_t()> call;
    std::function<void(fake::Fake&)> terminal;
};
std::ostream& operator<<(std::ostream& o, const CutStatusCase& c) { return o << c.name; }

class CutStatus : public LineFailure, public ::testing::WithParamInterface<CutStatusCase> {};

TEST_P(CutStatus, IsNoSuccess) {
    const CutStatusCase& c = GetParam();
    if (c.terminal) c.terminal(fake());
    fake().answer_probe(kSwSuccess, -1);
    fake().on(hex(c.trigger), hex("03 00 02 90"), -1);
    EXPECT_EQ(c.call(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStatusJudged, CutStatus,
    ::testing::Values(
        CutStatusCase{"chk_pwd", "1B 25 54 43 45 49 00 02 12 34", [] { return chk_pwd(7, "1234"); }, nullptr},
        CutStatusCase{"wr_pwd", "1B 25 54 43 45 4B 00 02 12 34", [] { return wr_pwd(9, "1234"); }, nullptr},
        CutStatusCase{"wr_pwd_erase", "1B 25 54 43 45 4C 00 0A 00 02", [] { return wr_pwd(7, "1234"); }, nullptr},
        CutStatusCase{"wr_ic", "1B 25 54 43 45 48 00 20 00 02 41 42", [] { return wr_ic(7, 32, 2, "AB"); }, nullptr},
        CutStatusCase{"era_cmd", "1B 25 54 43 45 4C 00 0E 00 0A", [] { return era_cmd(7, 14, 10); }, nullptr},
        CutStatusCase{"power_on", "1B 25 54 43 45 4D", [] { return power_on_off(1); },
                      [](fake::Fake& f) { f.answer_probe(kSwNotPowered, 1); }}),
    [](const ::testing::TestParamInfo<CutStatusCase>& i) { return std::string(i.param.name); });

// A probe cut short still tells the card's state by what came: 62 and a
// missing byte read as 62 00, no card. Only success needs every byte.
TEST_F(LineFailure, AProbeCutShortStillTellsNoCard) {
    fake().on(probe(), hex("00 00 00 62"), 1);
    unsigned char destination[16];
    EXPECT_EQ(rd_ic(1, 0, 16, destination), -4);
}

// A probe cut after its 90 is no powered card: power-on goes out.
TEST_F(LineFailure, AProbeCutAfterItsNinetyIsNoPoweredCard) {
    fake().on(probe(), hex("00 00 00 90"), 1);
    fake().on(head(0x4D), status(kSwSuccess), 1);
    EXPECT_EQ(power_on_off(1), 1);
    EXPECT_EQ(sent(), cat({preamble(), head(0x4D)}));
}

// A data reply that pauses past the 100 ms between bytes after its 02, or
// a terminal too slow for the 10 s total: the chunk is refused, no zeros
// are handed back as data.
TEST_F(LineFailure, ADataReplyThatStopsShortIsRefused) {
    struct Slow {
        const char* name;
        std::vector<Chunk> reply;
        std::int32_t start, length;
    };
    const Slow cases[] = {
        {"pause_after_02", {{0, hex("02"), 0}, {150, cat({hex("00 00"), counting(16)}), 0}}, 16, 16},
        {"a_byte_every_90_ms", {{0, cat({hex("02 00 00"), counting(200)}), 90}}, 0, 200},
    };
    for (const Slow& c : cases) {
        SCOPED_TRACE(c.name);
        fake().answer_probe(kSwSuccess, -1);
        fake().on(read_command(static_cast<std::uint16_t>(c.start), static_cast<std::uint16_t>(c.length)), c.reply);
        unsigned char destination[256];
        std::memset(destination, 0xEE, sizeof destination);
        EXPECT_EQ(rd_ic(6, c.start, c.length, destination), 0);
        EXPECT_EQ(destination[0], 0x00);  // the refused chunk's place, cleared
        EXPECT_EQ(destination[1], 0xEE);
    }
}

// --- a line that fails mid-answer -----------------------------------------------

// The line is gone once the first part of the answer has come: whatever came
// is no answer, and the call ends at once instead of waiting out its limits.
struct MidAnswerCase {
    const char* name;
    const char* trigger;
    const char* first_part;
    std::function<std::int32_t(char*)> call;
    std::int32_t result;
    const char* fails;      // the op that reports the line gone
    std::uint64_t most_ms;  // the call's own fixed wait, if it has one
};
std::ostream& operator<<(std::ostream& o, const MidAnswerCase& c) { return o << c.name; }

class MidAnswer : public LineFailure, public ::testing::WithParamInterface<MidAnswerCase> {};

TEST_P(MidAnswer, FailsAtOnceWithTheCodeOfAMissingAnswer) {
    const MidAnswerCase& c = GetParam();
    fake().answer_probe(kSwSuccess, -1);
    // The part comes at once, so the first wait or query after the command
    // finds it waiting; from then on the line is gone.
    fake().on(hex(c.trigger), hex(c.first_part));
    fake().fail(c.fails, 1, true);
    char buffer[400];
    std::memset(buffer, 0x55, sizeof buffer);
    const std::uint64_t t0 = fake().now();
    EXPECT_EQ(c.call(buffer), c.result);
    EXPECT_LE(fake().now() - t0, c.most_ms) << "the call waited on a line that is gone";
}

INSTANTIATE_TEST_SUITE_P(
    EveryWait, MidAnswer,
    ::testing::Values(
        // Hung up after the track text came (the wait finds the line gone).
        MidAnswerCase{"Rcard", "1B 5D 1B 6A", "1B 73 30 30 30 30", [](char* b) { return Rcard(b, 2); }, -4, "wait", 10},
        MidAnswerCase{"Wcard", "1D 1B 5C 1B 6A", "70", [](char* b) {
                          std::strcpy(b, "12");
                          return Wcard(b, 2);
                      }, -4, "wait", 10},
        MidAnswerCase{"Readkey", "82", "31 32 0D", [](char* b) { return Readkey("1,9600,n,8,1", b, 1); }, -6,
                      "wait", 10},
        MidAnswerCase{"restar_cpu_card", "1B 25 54 43 45 38", "3B 02 14 50 90 00",
                      // Its answer is read after a fixed second, which it still waits.
                      [](char* b) { return restar_cpu_card(reinterpret_cast<unsigned char*>(b)); }, 0,
                      "clear_error", 1000}),
    [](const ::testing::TestParamInfo<MidAnswerCase>& i) { return std::string(i.param.name); });

// A key read that fails ends the entry, though the keys before it closed it.
TEST_F(LineFailure, AKeyReadThatFailsEndsTheEntry) {
    fake().on(hex("82"), std::vector<Chunk>{{10, hex("31 32 0D"), 5}});
    fake().fail("read", 3);  // the 0D
    char destination[128];
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination, 1), -6);
    EXPECT_STREQ(destination, "");
}

// A read that fails inside a data chunk: what came is no data.
TEST_F(LineFailure, ADataChunkWhoseReadFailsIsRefused) {
    fake().answer_probe(kSwSuccess, -1);
    fake().on(read_command(0, 64), data_reply(counting(64)));
    fake().fail("read", 4);  // handshake, probe, handshake, probe, then the chunk
    unsigned char destination[64];
    std::memset(destination, 0xEE, sizeof destination);
    EXPECT_EQ(rd_ic(6, 0, 64, destination), 0);
    EXPECT_EQ(destination[1], 0xEE);
}

// --- a line whose output is held off --------------------------------------------

// Every write from the `nth` on fails, as a port whose bytes cannot leave:
// the command gives the result of a missing answer, sends nothing after the
// write that failed and reads nothing (no answer can come to what never left).
struct HeldOffCase {
    const char* name;
    std::function<std::int32_t(char*)> call;
    int nth;  // writes since the test's start, 1-based
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& o, const HeldOffCase& c) { return o << c.name; }

class HeldOff : public LineFailure, public ::testing::WithParamInterface<HeldOffCase> {};

TEST_P(HeldOff, GivesTheResultOfAMissingAnswerAndStops) {
    const HeldOffCase& c = GetParam();
    fake().answer_probe(kSwSuccess, -1);
    fake().fail("write", c.nth, true);
    char buffer[400];
    std::strcpy(buffer, "12a34");
    EXPECT_EQ(c.call(buffer), c.result);
    const std::size_t failed = first_failed("write");
    ASSERT_LT(failed, fake().calls().size()) << "no write failed";
    // Reopenings start afresh; on the port of the failed write nothing follows.
    const PortHandle h = fake().calls()[failed].handle;
    for (std::size_t i = failed + 1; i < fake().calls().size(); ++i) {
        const fake::Call& call = fake().calls()[i];
        if (call.handle != h) continue;
        EXPECT_NE(call.op, "write") << "written after a failed write, call " << i;
        EXPECT_NE(call.op, "read") << "read after a failed write, call " << i;
    }
    EXPECT_FALSE(fake().blocked_forever());
}

// Write 3 is the first after the command's own handshake (1B, 65).
INSTANTIATE_TEST_SUITE_P(
    EveryExport, HeldOff,
    ::testing::Values(HeldOffCase{"Init_com", [](char*) { return Init_com("1,9600,n,8,1"); }, 1, 0},
                      HeldOffCase{"handshake_of_a_command", [](char*) { return sele_card(3); }, 2, -8},
                      HeldOffCase{"sele_card", [](char*) { return sele_card(3); }, 3, 0},
                      HeldOffCase{"sele_card_type", [](char*) { return sele_card(3); }, 8, 0},
                      HeldOffCase{"power_on_off", [](char*) { return power_on_off(1); }, 3, 0},
                      HeldOffCase{"rd_ic", [](char* b) { return rd_ic(1, 0, 16, reinterpret_cast<unsigned char*>(b)); },
                                  11, 0},
                      HeldOffCase{"wr_ic", [](char*) { return wr_ic(1, 0, 4, "ABCD"); }, 12, 0},
                      HeldOffCase{"chk_pwd", [](char*) { return chk_pwd(7, "1234"); }, 12, 0},
                      HeldOffCase{"rd_pwd", [](char* b) { return rd_pwd(reinterpret_cast<unsigned char*>(b)); }, 9, 0},
                      HeldOffCase{"wr_pwd", [](char*) { return wr_pwd(9, "1234"); }, 9, 0},
                      HeldOffCase{"era_cmd", [](char*) { return era_cmd(7, 14, 10); }, 9, 0},
                      HeldOffCase{"sele_cpu_card", [](char*) { return sele_cpu_card(2); }, 3, 0},
                      HeldOffCase{"restar_cpu_card",
                                  [](char* b) { return restar_cpu_card(reinterpret_cast<unsigned char*>(b)); }, 9, 0},
                      HeldOffCase{"r_pub_data", [](char* b) { return r_pub_data(reinterpret_cast<unsigned char*>(b)); },
                                  9, 0},
                      HeldOffCase{"sele_exp_port", [](char*) { return sele_exp_port(2, 'B'); }, 1, 0},
                      HeldOffCase{"Rcard", [](char* b) { return Rcard(b, 2); }, 3, -4},
                      HeldOffCase{"Wcard", [](char* b) { return Wcard(b, 4); }, 3, -4},
                      HeldOffCase{"Wcard_reset", [](char* b) { return Wcard(b, 6); }, 3, -4},
                      HeldOffCase{"Readkey", [](char* b) { return Readkey("2,9600,n,8,1", b, 1); }, 1, -6},
                      HeldOffCase{"Readkey_mode_3", [](char* b) { return Readkey("2,9600,n,8,1", b, 3); }, 1, -6}),
    [](const ::testing::TestParamInfo<HeldOffCase>& i) { return std::string(i.param.name); });

// The next opening starts afresh: a line that came back works again.
TEST_F(LineFailure, TheNextOpeningStartsAfresh) {
    fake().fail("write", 3);  // once: the first byte after the handshake
    EXPECT_EQ(sele_card(3), 0);
    EXPECT_EQ(sele_card(3), 1);
    EXPECT_EQ(fake().written(start_), cat({handshake(), handshake(), head(0x46), {0x03}}));
}

// --- bytes the answer has no room for ------------------------------------------

// A terminal that never stops sending: once the answer is full, what follows
// restarts no limit, so the wait ends 200 ms after the last byte it kept.
struct EndlessCase {
    const char* name;
    std::function<std::int32_t(char*)> call;
    const char* trigger;
    std::uint8_t byte;
    std::size_t room;  // bytes the answer keeps
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& o, const EndlessCase& c) { return o << c.name; }

class Endless : public LineFailure, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(Endless, IsTimedOutOnceTheAnswerIsFull) {
    const EndlessCase& c = GetParam();
    // A byte every 10 ms for 100 s, far past the 15 s swipe limit.
    fake().on(hex(c.trigger), std::vector<Chunk>{{5, Bytes(10000, c.byte), 10}});
    char buffer[400];
    std::strcpy(buffer, "12");
    const std::uint64_t t0 = fake().now();
    EXPECT_EQ(c.call(buffer), c.result);
    // The last byte with room came at 5 + 10 * (room - 1) ms; 200 ms more
    // end the wait (the pass that sees it may take up to a pass longer).
    const std::uint64_t kept_until = 5 + 10 * (c.room - 1);
    EXPECT_GT(fake().now() - t0, kept_until + 200);
    EXPECT_LE(fake().now() - t0, kept_until + 200 + 20);
}

INSTANTIATE_TEST_SUITE_P(
    Stripe, Endless,
    ::testing::Values(EndlessCase{"Rcard", [](char* b) { return Rcard(b, 2); }, "1B 5D 1B 6A", 's', 300, 1},
                      EndlessCase{"Wcard", [](char* b) { return Wcard(b, 2); }, "1D 1B 5C 1B 6A", 'p', 500, 1}),
    [](const ::testing::TestParamInfo<EndlessCase>& i) { return std::string(i.param.name); });

// --- the call lock -----------------------------------------------------------------

// Every export takes the lock for its whole call and lets it go.
TEST_F(LineFailure, EveryExportHoldsTheCallLock) {
    char buffer[400];
    unsigned char bytes[400];
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"Init_com", [] { Init_com("1,9600,n,8,1"); }},
        {"close_com", [] { close_com(); }},
        {"sele_exp_port", [] { sele_exp_port(2, 'B'); }},
        {"sele_card", [] { sele_card(3); }},
        {"power_on_off", [] { power_on_off(1); }},
        {"sele_area", [] { sele_area(1); }},
        {"rd_ic", [&] { rd_ic(1, 0, 4, bytes); }},
        {"wr_ic", [] { wr_ic(1, 0, 2, "AB"); }},
        {"chk_pwd", [] { chk_pwd(7, "1234"); }},
        {"era_cmd", [] { era_cmd(7, 14, 1); }},
        {"rd_pwd", [&] { rd_pwd(bytes); }},
        {"wr_pwd", [] { wr_pwd(9, "1234"); }},
        {"sele_cpu_card", [] { sele_cpu_card(1); }},
        {"restar_cpu_card", [&] { restar_cpu_card(bytes); }},
        {"sele_pboc_app", [&] { sele_pboc_app(bytes); }},
        {"r_pub_data", [&] { r_pub_data(bytes); }},
        {"Rcard", [&] { Rcard(buffer, 9); }},
        {"Wcard", [&] { Wcard(buffer, 9); }},
        {"Readkey", [&] { Readkey("2,9600,n,8,1", buffer, 3); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const std::uint64_t before = fake().locks_taken();
        call();
        EXPECT_GE(fake().locks_taken(), before + 1);
        EXPECT_EQ(fake().lock_depth(), 0);
    }
}

}  // namespace
}  // namespace m7::test
