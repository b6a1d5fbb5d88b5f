// Reading and writing magnetic stripe tracks: commands, the swipe wait on
// the virtual clock, the answer rules and the port state afterwards.
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace m7::test {
namespace {

using fake::Chunk;
using ::testing::ElementsAre;

// Sent as one more write when a wait ends on a time-out or on escape. After an answer it must not
// appear, so tests that get one list the command as the sole write.
const Bytes kAbort = hex("1B 30");
// Closes each frame that carries text. Several tests register their answer on these five bytes
// alone, so one rule serves whatever prefix and text stand before them.
const Bytes kTrailer = hex("1D 1B 5C 1B 6A");

// Read commands by type.
Bytes read_command(int type) {
    switch (type) {
        case 1: return hex("1B 72 1B 6A");
        case 2: return hex("1B 5D 1B 6A");
        case 3: return hex("1B 54 5D 1B 6A");
        case 4: return hex("1B 44 5D 1B 6A");
        case 5: return hex("1B 42 5D 1B 6A");
        default: return {};
    }
}

// The stored settings name com1 and the terminal answers every handshake.
class Stripe : public LinkTest {
protected:
    // The 0x55 fill makes an empty result provable: the call itself must have stored the zero. The
    // zero in the last byte stops strlen inside the array even when a call stores nothing.
    void SetUp() override {
        open_link();
        std::memset(buffer_, 0x55, sizeof buffer_);
        buffer_[sizeof buffer_ - 1] = '\0';
    }

    // The writes after the handshake of the command's own Init_com.
    std::vector<Bytes> command_writes() {
        // Writes 0 and 1 together must form the handshake, and the rest is returned. The size
        // checks in the expressions are needed because EXPECT_GE does not stop the test, so a
        // missing write must not be indexed. This fits one command per start_; after a second call
        // the later handshake would show up among the results.
        std::vector<Bytes> w = fake().writes(start_);
        EXPECT_GE(w.size(), 2u);
        EXPECT_EQ(cat({w.size() > 0 ? w[0] : Bytes{}, w.size() > 1 ? w[1] : Bytes{}}), handshake());
        return w.size() > 2 ? std::vector<Bytes>(w.begin() + 2, w.end()) : std::vector<Bytes>{};
    }
    // Virtual time of the `n`th write (0-based) since the start.
    std::uint64_t write_time(std::size_t n) { return test::write_time(fake(), n, start_); }
    // Two separate records must agree: the link's own handle is zero, and the fake counts no
    // handle still open. Checking one alone would miss a handle that was forgotten without being
    // closed.
    void expect_closed() {
        EXPECT_EQ(link_state().port_handle, 0u);
        EXPECT_EQ(fake().open_handles(), 0u);
    }
    // Stops at the first zero, so bytes behind an embedded zero are not compared. It relies on the
    // zero SetUp puts in the last byte.
    Bytes buffer_bytes() const { return Bytes(buffer_, buffer_ + std::strlen(buffer_)); }

    // Must hold the longest text Rcard hands back, which the flood test puts at 298 characters and
    // a zero.
    char buffer_[400];
};

// --- Rcard: the answer table --------------------------------------------------

struct ReadCase {
    int type;
    const char* answer;  // hex; 58 stands for any byte
    const char* text;    // hex of what the buffer holds
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& o, const ReadCase& c) {
    return o << "type " << c.type << " [" << c.answer << "]";
}

class RcardAnswer : public Stripe, public ::testing::WithParamInterface<ReadCase> {};

// The answer is registered for the exact command of the type, so a wrong command would end in a
// time-out instead of the expected result. The text is compared for the negative results too,
// because several of them still fill the buffer.
TEST_P(RcardAnswer, CutsTheTrackTextAndJudgesIt) {
    const ReadCase& c = GetParam();
    fake().on(read_command(c.type), hex(c.answer));
    EXPECT_EQ(Rcard(buffer_, c.type), c.result);
    EXPECT_EQ(fake::to_hex(buffer_bytes()), fake::to_hex(hex(c.text)));
    EXPECT_THAT(command_writes(), ElementsAre(read_command(c.type)));  // no abort
    // The wait ended at the first tick more than 200 ms after the answer.
    EXPECT_EQ(fake().now() - write_time(2), 201u);
    expect_closed();
}

// Text starts at offset 3 for types 1 and 3, at offset 2 for the others, and runs to the '?'.
// Types 4 and 5 turn the separator, 02 or 41, into 61. Type 4 with 58 73 31 32 02 35 36 3F thus
// gives 31 32 61 35 36. A 7F stands where a track has no data: -42 reports the first track, -41 or
// -43 the second for type 4 or 5, and -4 both. Byte 1 other than 73 also gives -4 but does not
// hold back the text.
INSTANTIATE_TEST_SUITE_P(
    Table, RcardAnswer,
    ::testing::Values(ReadCase{2, "58 73 31 32 3F 58", "31 32", 1},
                      ReadCase{1, "58 73 58 35 36 3F", "35 36", 1},
                      ReadCase{3, "58 73 58 35 36 3F", "35 36", 1},
                      ReadCase{1, "58 73 58 7F 3F", "", -4},             // track without data
                      ReadCase{2, "58 73 7F 3F", "", -4},
                      ReadCase{4, "58 73 31 32 02 35 36 3F", "31 32 61 35 36", 1},
                      ReadCase{4, "58 73 31 32 02 7F 3F", "31 32 61 7F", -41},
                      ReadCase{4, "58 73 7F 02 35 36 3F", "7F 61 35 36", -42},
                      ReadCase{4, "58 73 7F 02 7F 3F", "", -4},          // both tracks empty
                      ReadCase{5, "58 73 31 32 41 35 36 3F", "31 32 61 35 36", 1},
                      ReadCase{5, "58 73 31 32 41 7F 3F", "31 32 61 7F", -43},
                      ReadCase{5, "58 73 7F 41 35 36 3F", "7F 61 35 36", -42},
                      ReadCase{5, "58 73 7F 41 7F 3F", "", -4},
                      ReadCase{2, "58 45 31 32 3F", "31 32", -4},        // byte 1 not 's': text still given
                      ReadCase{2, "58 73 31 32", "31 32", 1},            // no '?': to the end
                      ReadCase{2, "58 73 3F 31", "", 1},                 // '?' at the start offset
                      ReadCase{1, "58 73 58 3F 31", "", 1},
                      ReadCase{1, "58 3F 58 35 36", "35 36", -4},        // '?' before the start offset
                      ReadCase{2, "73", "", -4},                         // a single byte
                      ReadCase{1, "58 73 58", "", 1},                    // shorter than the start offset
                      ReadCase{4, "58 73 31 32 35 36 3F", "31 32 35 36", 1},  // no separator
                      ReadCase{4, "58 73 31 32 02 3F", "31 32 61", 1},   // 'a' last: the zero follows
                      ReadCase{4, "58 73 7F 3F", "7F", 1},               // too short for the both-empty test
                      ReadCase{2, "58 73 31 00 32 3F", "31", 1}));       // a zero ends the chunk's text

// --- Rcard: the swipe wait ----------------------------------------------------

struct GapCase {
    // Counted from the first chunk to the second, not from the command.
    std::uint32_t gap_ms;
    const char* text;
};
std::ostream& operator<<(std::ostream& o, const GapCase& c) { return o << c.gap_ms << " ms"; }

class RcardChunks : public Stripe, public ::testing::WithParamInterface<GapCase> {};

// The quiet time starts again with each chunk. The first comes at 30 ms; with a gap of 200 the
// second comes at 230 and is still joined, with 201 the wait has already ended and the text stays
// at 31. The result is 1 either way, since a missing '?' is no error.
TEST_P(RcardChunks, AreOneAnswerWithinTheQuietTime) {
    const GapCase& c = GetParam();
    fake().on(read_command(2), std::vector<Chunk>{{30, hex("58 73 31"), 0}, {30 + c.gap_ms, hex("32 3F"), 0}});
    EXPECT_EQ(Rcard(buffer_, 2), 1);
    EXPECT_EQ(fake::to_hex(buffer_bytes()), c.text);
    expect_closed();
}

INSTANTIATE_TEST_SUITE_P(Table, RcardChunks,
                         ::testing::Values(GapCase{150, "31 32"}, GapCase{200, "31 32"},
                                           GapCase{201, "31"}));  // the second is discarded

// The last read must fall on the very tick of arrival, 1234 ms after the command. A loop that
// slept through a fixed interval would read late and also push back the end of the quiet time,
// which is due at 1435.
TEST_F(Stripe, RcardTakesAChunkTheMomentItArrives) {
    fake().on(read_command(2), std::vector<Chunk>{{1234, hex("58 73 31 3F"), 0}});
    EXPECT_EQ(Rcard(buffer_, 2), 1);
    auto reads = fake().calls("read");
    EXPECT_EQ(reads.back().time - write_time(2), 1234u);
    EXPECT_EQ(fake().now() - write_time(2), 1234u + 201u);
}

// The limit is passed, not just reached: at 15000 ms the wait still runs, and at 15001 the abort
// goes out as write 3. The buffer must be emptied even though nothing came.
TEST_F(Stripe, RcardSilenceTimesOutJustAfterFifteenSeconds) {
    EXPECT_EQ(Rcard(buffer_, 2), -6);
    EXPECT_THAT(command_writes(), ElementsAre(read_command(2), kAbort));
    EXPECT_EQ(write_time(3) - write_time(2), 15001u);
    EXPECT_STREQ(buffer_, "");
    expect_closed();
    // Blocked in short waits rather than spinning, none longer than 10 ms.
    auto waits = fake().calls("wait");
    // Waits of 10 ms need about 1501 passes to cover 15001 ms, so 1600 leaves a little slack while
    // a loop that polls without blocking would go far beyond it.
    EXPECT_LE(fake().calls("clear_error").size(), 1600u);
    for (const auto& w : waits) ASSERT_LE(w.arg, 10u);
    EXPECT_FALSE(waits.empty());
}

// The tick counter starts 7000 below its 32-bit maximum and so wraps to zero about halfway through
// the wait. Elapsed time has to be an unsigned difference of ticks; comparing against a
// precomputed end tick would stop too early or far too late. The write times come from the virtual
// clock, so their difference stays 15001.
TEST_F(Stripe, RcardTimeOutHoldsAcrossTheTickWrap) {
    fake().set_tick_base(0xFFFFFFFFu - 7000);
    EXPECT_EQ(Rcard(buffer_, 1), -6);
    EXPECT_EQ(write_time(3) - write_time(2), 15001u);
}

// An answer is ready at once, yet escape wins, so the key has to be looked at before an answer is
// accepted. Equal times for writes 2 and 3 show that not even one short wait comes before the
// abort.
TEST_F(Stripe, RcardEscapeHeldAtTheStartEndsAtTheFirstPass) {
    fake().press_escape(0, 60000);
    fake().on(read_command(2), hex("58 73 31 3F"));
    EXPECT_EQ(Rcard(buffer_, 2), -5);
    EXPECT_THAT(command_writes(), ElementsAre(read_command(2), kAbort));
    EXPECT_EQ(write_time(3), write_time(2));
    EXPECT_STREQ(buffer_, "");
    expect_closed();
}

// The answer arrives at 50 ms and would be accepted at 251. The press at 200 falls between the
// two, so the key must still be polled after data has come, and the text already received must not
// reach the buffer.
TEST_F(Stripe, RcardEscapeWithinTheQuietTimeDropsTheAnswer) {
    fake().on(read_command(2), std::vector<Chunk>{{50, hex("58 73 31 3F"), 0}});
    fake().press_escape(50 + 150);
    EXPECT_EQ(Rcard(buffer_, 2), -5);
    EXPECT_THAT(command_writes(), ElementsAre(read_command(2), kAbort));
    EXPECT_STREQ(buffer_, "");
    // Seen within one pass of the press.
    EXPECT_LE(write_time(3) - write_time(2), 200u + 10u);
    expect_closed();
}

// The key is released after 5 ms and the call starts at 20 ms. A check that remembers earlier
// presses, rather than asking whether the key is down now, would return -5 here.
TEST_F(Stripe, RcardEscapePressedAndReleasedBeforeTheCallDoesNotCount) {
    fake().press_escape(0, 5);
    fake().advance(20);
    fake().on(read_command(2), hex("58 73 31 3F"));
    EXPECT_EQ(Rcard(buffer_, 2), 1);
    EXPECT_STREQ(buffer_, "1");
}

class RcardNoCommand : public Stripe, public ::testing::WithParamInterface<int> {};

// An unknown type still makes a write call, of zero bytes, and then waits as usual. The empty
// write is recorded, so the abort stays at index 3 and the time difference can be taken as in the
// other tests.
TEST_P(RcardNoCommand, WritesNothingYetWaits) {
    EXPECT_EQ(Rcard(buffer_, GetParam()), -6);
    EXPECT_THAT(command_writes(), ElementsAre(Bytes{}, kAbort));
    EXPECT_EQ(write_time(3) - write_time(2), 15001u);
    expect_closed();
}

// With no command to answer, the bytes are queued by time instead of by trigger. Byte 1 still
// decides between 1 and -4, but no start offset applies to these types, and the buffer is emptied
// on both results.
TEST_P(RcardNoCommand, AnAnswerIsJudgedButNoTextHandedBack) {
    fake().arrive(hex("58 73 31 32 3F"), 40);
    EXPECT_EQ(Rcard(buffer_, GetParam()), 1);
    EXPECT_STREQ(buffer_, "");
    fake().arrive(hex("58 45 31 32 3F"), 40);
    EXPECT_EQ(Rcard(buffer_, GetParam()), -4);
    EXPECT_STREQ(buffer_, "");
}

INSTANTIATE_TEST_SUITE_P(Table, RcardNoCommand, ::testing::Values(0, 6, -1));

struct OpenFailCase {
    const char* op;  // "" for an unanswered handshake
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& o, const OpenFailCase& c) { return o << '[' << c.op << ']'; }

class StripeOpenFails : public LinkTest, public ::testing::WithParamInterface<OpenFailCase> {
protected:
    // The first Init_com must succeed, so that the failure belongs to the opening inside the call
    // under test. Handshake answers are granted once here and renewed just for cases with a
    // failing operation; the case with an empty name is left without one and gives -8. The mark is
    // taken last to keep this Init_com's writes out of the comparison.
    void SetUp() override {
        fake().answer_handshake(1);
        ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
        if (*GetParam().op) {
            fake().answer_handshake();
            fake().fail(GetParam().op);
        }
        start_ = fake().mark();
    }
};

// The buffer is emptied only after the link is open; a failed opening must leave the caller's old
// contents. The three failing operations come before any write, so nothing is sent for them, while
// the silent terminal has already received the handshake.
TEST_P(StripeOpenFails, RcardLeavesTheBufferAlone) {
    char buffer[300] = "untouched";
    EXPECT_EQ(Rcard(buffer, 2), GetParam().result);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(fake().written(start_), *GetParam().op ? Bytes{} : handshake());
    EXPECT_EQ(fake().open_handles(), 0u);
}

// Type 4 would replace the 'a' with 02, so an unchanged text proves that the replacement comes
// after a successful opening.
TEST_P(StripeOpenFails, WcardLeavesTheTextAlone) {
    char text[] = "12a56";
    EXPECT_EQ(Wcard(text, 4), GetParam().result);
    EXPECT_STREQ(text, "12a56");
    EXPECT_EQ(fake().written(start_), *GetParam().op ? Bytes{} : handshake());
    EXPECT_EQ(fake().open_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, StripeOpenFails,
                         ::testing::Values(OpenFailCase{"open", -1}, OpenFailCase{"get_settings", -3},
                                           OpenFailCase{"set_settings", -3}, OpenFailCase{"", -8}));

// Mend: a NULL buffer is refused before anything is sent; the link still ends closed.
TEST_F(Stripe, RcardNullBufferIsRefusedAndClosesTheLink) {
    // A time-out gives -6 as well, so the result alone cannot show the refusal; the check that
    // nothing was sent does.
    EXPECT_EQ(Rcard(nullptr, 2), -6);
    EXPECT_TRUE(sent().empty());
    expect_closed();
}

// Limits: 10 kB queued at once never overruns, and the text stays within 298.
TEST_F(Stripe, RcardFloodStopsAtThreeHundred) {
    Bytes flood = hex("58 73");
    flood.resize(10240, '7');
    fake().on(read_command(2), flood);
    char buffer[299 + 16];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(Rcard(buffer, 2), 1);
    EXPECT_EQ(std::strlen(buffer), 298u);
    for (std::size_t i = 299; i < sizeof buffer; ++i) ASSERT_EQ(static_cast<unsigned char>(buffer[i]), 0xEE) << i;
    for (const auto& r : fake().calls("read")) EXPECT_LE(r.arg, 300u);
    expect_closed();
}

// --- Wcard --------------------------------------------------------------------

struct FrameCase {
    int type;
    const char* text;
    const char* frame;  // hex, without the trailer
    const char* after;  // the host's text after the call
};
std::ostream& operator<<(std::ostream& o, const FrameCase& c) { return o << "type " << c.type << " \"" << c.text << '"'; }

class WcardFrame : public Stripe, public ::testing::WithParamInterface<FrameCase> {};

// The text is passed as writable storage because types 4 and 5 change it in place. Both sides are
// checked: the frame as one single write, and the host's string afterwards. The answer ends in 70,
// which is what makes the result 1.
TEST_P(WcardFrame, GoesOutInOneWriteAndChangesTheHostsFirstA) {
    const FrameCase& c = GetParam();
    const Bytes frame = cat({hex(c.frame), kTrailer});
    fake().on(frame, hex("58 70"));
    std::string text = c.text;
    EXPECT_EQ(Wcard(text.data(), c.type), 1);
    EXPECT_THAT(command_writes(), ElementsAre(frame));
    EXPECT_EQ(text, c.after);
    EXPECT_EQ(fake().now() - write_time(2), 201u);
    expect_closed();
}

// Types 1 and 3 have a three-byte prefix, the others two bytes. Type 4 turns the first 'a' into 02
// and type 5 into 'A'; a second 'a' stays, as 1a2a5 shows. The literal "12\x02" "56" is split
// because a hex escape would otherwise swallow the digits after it.
INSTANTIATE_TEST_SUITE_P(Table, WcardFrame,
                         ::testing::Values(FrameCase{1, "12", "1B 77 02 31 32", "12"},
                                           FrameCase{2, "", "1B 74", ""},
                                           FrameCase{2, "12a56", "1B 74 31 32 61 35 36", "12a56"},
                                           FrameCase{3, "12", "1B 74 41 31 32", "12"},
                                           FrameCase{4, "12a56", "1B 77 31 32 02 35 36", "12\x02" "56"},
                                           FrameCase{5, "12a56", "1B 74 31 32 41 35 36", "12A56"},
                                           FrameCase{4, "1a2a5", "1B 77 31 02 32 61 35", "1\x02" "2a5"},
                                           FrameCase{4, "1256", "1B 77 31 32 35 36", "1256"},
                                           FrameCase{5, "", "1B 74", ""}));

// After the first call the text holds 02 in place of the 'a', so the second finds nothing to
// replace and builds the same bytes. Each call makes two handshake writes and one frame, which
// puts the frames at 2 and 5 of six.
TEST_F(Stripe, WcardTwiceOnOneBufferSendsTheSameFrame) {
    fake().on(kTrailer, hex("70"), 2);
    char text[] = "12a56";
    EXPECT_EQ(Wcard(text, 4), 1);
    EXPECT_EQ(Wcard(text, 4), 1);
    auto w = fake().writes(start_);
    ASSERT_EQ(w.size(), 6u);
    EXPECT_EQ(w[2], hex("1B 77 31 32 02 35 36 1D 1B 5C 1B 6A"));
    EXPECT_EQ(w[5], w[2]);
}

struct WriteAnswerCase {
    std::vector<Chunk> chunks;
    std::int32_t result;
    const char* name;
};
std::ostream& operator<<(std::ostream& o, const WriteAnswerCase& c) { return o << c.name; }

class WcardAnswer : public Stripe, public ::testing::WithParamInterface<WriteAnswerCase> {};

TEST_P(WcardAnswer, IsJudgedByTheLastByteThatCame) {
    fake().on(kTrailer, GetParam().chunks);
    char text[] = "12";
    EXPECT_EQ(Wcard(text, 2), GetParam().result);
    expect_closed();
}

// The last byte is found by count, not by a terminating zero, so 45 00 70 ends in 70. A later
// chunk replaces the verdict only inside the quiet time: 170 is 150 ms after 20 and counts, 221 is
// 201 ms after it and does not.
INSTANTIATE_TEST_SUITE_P(
    Table, WcardAnswer,
    ::testing::Values(WriteAnswerCase{{{20, hex("70"), 0}}, 1, "p"},
                      WriteAnswerCase{{{20, hex("45"), 0}}, -4, "not p"},
                      WriteAnswerCase{{{20, hex("70 45"), 0}}, -4, "p then E"},
                      WriteAnswerCase{{{20, hex("45 00 70"), 0}}, 1, "zero inside"},
                      WriteAnswerCase{{{20, hex("70"), 0}, {170, hex("45"), 0}}, -4, "p, E 150 ms later"},
                      WriteAnswerCase{{{20, hex("45"), 0}, {170, hex("70"), 0}}, 1, "E, p 150 ms later"},
                      WriteAnswerCase{{{20, hex("70"), 0}, {221, hex("45"), 0}}, 1, "E after the quiet time"}));

TEST_F(Stripe, WcardSilenceTimesOutWithTheAbortAfterTheFrame) {
    char text[] = "12";
    EXPECT_EQ(Wcard(text, 1), -6);
    EXPECT_THAT(command_writes(), ElementsAre(hex("1B 77 02 31 32 1D 1B 5C 1B 6A"), kAbort));
    EXPECT_EQ(write_time(3) - write_time(2), 15001u);
    expect_closed();
}

TEST_F(Stripe, WcardEscapeDuringTheWaitAborts) {
    fake().press_escape(3000);
    char text[] = "12a56";
    EXPECT_EQ(Wcard(text, 5), -5);
    EXPECT_THAT(command_writes(), ElementsAre(hex("1B 74 31 32 41 35 36 1D 1B 5C 1B 6A"), kAbort));
    EXPECT_LE(write_time(3) - write_time(2), 3000u + 10u);
    EXPECT_STREQ(text, "12A56");  // changed once the handshake succeeded, whatever the result
    expect_closed();
}

// Type 6 takes no text, so a null pointer is valid here. The result is 1 without any answer: no
// wait is made and the clock does not move after the write.
TEST_F(Stripe, WcardResetIsWrittenAloneWithoutWaiting) {
    EXPECT_EQ(Wcard(nullptr, 6), 1);
    EXPECT_THAT(command_writes(), ElementsAre(hex("1B 61")));
    EXPECT_EQ(fake().now() - write_time(2), 0u);
    EXPECT_TRUE(fake().calls("wait").empty());
    expect_closed();
}

class WcardNoFrame : public Stripe, public ::testing::WithParamInterface<int> {};

TEST_P(WcardNoFrame, WritesNothingYetWaits) {
    char text[] = "12a56";
    EXPECT_EQ(Wcard(text, GetParam()), -6);
    EXPECT_THAT(command_writes(), ElementsAre(Bytes{}, kAbort));
    EXPECT_EQ(write_time(3) - write_time(2), 15001u);
    EXPECT_STREQ(text, "12a56");
    fake().arrive(hex("70"), 40);
    // A null text is refused only for the types that use it, 1 to 5; these types go on to the wait
    // and are judged by the 70 that arrives. The writes were checked before this second call
    // because command_writes handles one handshake.
    EXPECT_EQ(Wcard(nullptr, GetParam()), 1);  // the text is never read
    expect_closed();
}

INSTANTIATE_TEST_SUITE_P(Table, WcardNoFrame, ::testing::Values(0, 7, -1));

// Mends: a NULL text, and a text too long for the 500-byte frame.
class WcardNullText : public Stripe, public ::testing::WithParamInterface<int> {};

TEST_P(WcardNullText, IsRefusedBeforeAnythingIsSent) {
    EXPECT_EQ(Wcard(nullptr, GetParam()), -6);
    EXPECT_TRUE(sent().empty());
    expect_closed();
}

INSTANTIATE_TEST_SUITE_P(Table, WcardNullText, ::testing::Values(1, 2, 3, 4, 5));

struct LengthCase {
    int type;
    std::size_t length;
    bool fits;
};
std::ostream& operator<<(std::ostream& o, const LengthCase& c) { return o << "type " << c.type << ", " << c.length; }

class WcardLength : public Stripe, public ::testing::WithParamInterface<LengthCase> {};

// The frame limit is 500 bytes including prefix and trailer: types 1 and 3 allow 3 + 492 + 5, the
// others 2 + 493 + 5. The leading 'a' would be changed by types 4 and 5, so it reveals a length
// check that comes too late. On refusal the handshake has already gone out, but no command
// follows.
TEST_P(WcardLength, TooLongIsRefusedBeforeTheTextIsChanged) {
    const LengthCase& c = GetParam();
    std::string text(c.length, '1');
    text[0] = 'a';
    const std::string before = text;
    fake().on(kTrailer, hex("70"));
    const std::int32_t result = Wcard(text.data(), c.type);
    if (c.fits) {
        EXPECT_EQ(result, 1);
        auto w = command_writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].size(), 500u);
    } else {
        EXPECT_EQ(result, -6);
        EXPECT_TRUE(command_writes().empty());
        EXPECT_EQ(text, before);
    }
    expect_closed();
}

INSTANTIATE_TEST_SUITE_P(Table, WcardLength,
                         ::testing::Values(LengthCase{1, 492, true}, LengthCase{1, 493, false},
                                           LengthCase{3, 492, true}, LengthCase{3, 493, false},
                                           LengthCase{2, 493, true}, LengthCase{2, 494, false},
                                           LengthCase{4, 493, true}, LengthCase{4, 494, false},
                                           LengthCase{5, 493, true}, LengthCase{5, 5000, false}));

// For type 2, 494 characters without a zero are enough to know that the text does not fit. The
// length scan must stop there, since the vector has no 495th element.
TEST_F(Stripe, WcardNeverReadsPastTheLongestTextThatFits) {
    std::vector<char> unterminated(494, '1');  // no zero anywhere
    EXPECT_EQ(Wcard(unterminated.data(), 2), -6);
    EXPECT_TRUE(command_writes().empty());
}

// The answer has room for 500 bytes: the last of them decides, and what
// follows is read away without being judged.
TEST_F(Stripe, WcardFloodIsReadInPassesOfFiveHundredAndJudgedByItsFirstFiveHundred) {
    for (const bool p_at_500 : {true, false}) {
        SCOPED_TRACE(p_at_500 ? "p is byte 500" : "p is the last byte");
        Bytes flood(10240, 0x45);
        (p_at_500 ? flood[499] : flood.back()) = 'p';
        fake().on(kTrailer, flood);
        char text[] = "12";
        EXPECT_EQ(Wcard(text, 2), p_at_500 ? 1 : -4);
        auto reads = fake().calls("read");
        for (const auto& r : reads) EXPECT_LE(r.arg, 500u);
        expect_closed();
    }
}

}  // namespace
}  // namespace m7::test
