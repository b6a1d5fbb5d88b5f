// Reading and writing a memory card: limits, chunks, replies and time-outs.
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "contact_support.h"

namespace m7::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Marks destination bytes that no call has written, so a stray byte behind the data or a copy
// after a refusal shows up.
constexpr std::uint8_t kSentinel = 0xEE;

// The count field is taken from the data itself, so header and payload agree. The cast would drop
// the high bits of sizes above 65535; callers pass one chunk, 256 letters at most.
Bytes write_command(std::uint16_t address, const std::string& data) {
    return cat({range_command(0x48, address, static_cast<std::uint16_t>(data.size())), fake::text_bytes(data)});
}

// Text of `n` letters, none of them 00.
std::string letters(std::size_t n) {
    std::string s(n, 'A');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
    return s;
}

class Memory : public ContactTest {
protected:
    void SetUp() override {
        ContactTest::SetUp();
        std::memset(destination, kSentinel, sizeof destination);
    }
    // There is no range check: from + count must stay within the 1024 bytes.
    Bytes dest(std::size_t from, std::size_t count) const {
        return Bytes(destination + from, destination + from + count);
    }
    // Some limit cases ask for more than 1024 bytes, up to 2006. That works because the terminal
    // is silent there and no data is copied; a test that answers such a read needs a larger array.
    unsigned char destination[1024];
};

// --- rd_ic limits ------------------------------------------------------------

using LimitCase = RangeCase;

class ReadLimit : public Memory, public ::testing::WithParamInterface<LimitCase> {};

// The limit is checked after the card has been opened, so a refusal leaves exactly one preamble
// and an untouched destination. A passing case is recognised by its commands, not by its result,
// which is 0 for lack of answers.
TEST_P(ReadLimit, ComparesTheSumWithTheTypesReadCapacity) {
    const LimitCase& c = GetParam();
    card();
    const std::int32_t r = rd_ic(c.type, c.start, c.length, destination);
    if (!c.passes) {
        EXPECT_EQ(r, -6);
        EXPECT_EQ(sent(), preamble());
        EXPECT_EQ(destination[0], kSentinel);
        return;
    }
    EXPECT_EQ(r, 0);  // the terminal stays silent, so every chunk is refused
    const auto first = static_cast<std::uint16_t>(c.length < 256 ? c.length : 256);
    EXPECT_EQ(runs({"purge 0F", out(read_command(static_cast<std::uint16_t>(c.start), first))}), 1u);
    // Rounds up to whole chunks: 2006 bytes give 2261 / 256 = 8 commands. An unanswered chunk does
    // not end the read, so the full number is sent.
    EXPECT_EQ(commands(0x47), static_cast<std::size_t>((c.length + 255) / 256));
}

// Start plus length may equal the capacity but not pass it: type 6 accepts 8000 + 192 = 8192 and
// refuses 8193. A negative start is refused even when the sum is small, as with -10 + 20. Types
// without a capacity, such as 0, 12 and -1, are still held to a sum of at most INT_MAX, so the
// addition must not wrap.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadLimit,
    ::testing::Values(LimitCase{1, 0, 128, true}, LimitCase{1, 1, 128, false}, LimitCase{1, 100, 28, true},
                      LimitCase{1, 0, 129, false}, LimitCase{1, -10, 20, false},  // a negative start
                      LimitCase{1, INT_MAX, 1, false},                           // a sum past 32 bits
                      LimitCase{0, -1, 1, false}, LimitCase{12, INT_MAX - 10, 10, true},
                      LimitCase{12, INT_MAX - 10, 11, false},
                      LimitCase{6, 8000, 192, true}, LimitCase{6, 8000, 193, false}, LimitCase{7, 0, 176, true},
                      LimitCase{7, 0, 177, false}, LimitCase{8, 0, 2006, true}, LimitCase{8, 1, 2006, false},
                      LimitCase{10, 1000, 20, true}, LimitCase{10, 1000, 21, false}, LimitCase{11, 0, 256, true},
                      LimitCase{11, 0, 257, false}, LimitCase{0, 60000, 10, true}, LimitCase{12, 60000, 10, true},
                      LimitCase{-1, 60000, 10, true}, LimitCase{INT_MIN, 0, 10, true}));

class ReadLength : public Memory, public ::testing::WithParamInterface<std::int32_t> {};

// Type 0 has no capacity, so the length alone causes the refusal. The single preamble shows that
// the card is opened before the length is looked at.
TEST_P(ReadLength, ZeroOrLessIsRefusedAtTheLimitStep) {
    card();
    EXPECT_EQ(rd_ic(0, 0, GetParam(), destination), -6);
    EXPECT_EQ(sent(), preamble());
    EXPECT_EQ(destination[0], kSentinel);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadLength, ::testing::Values(0, -1, INT_MIN));

// --- rd_ic chunks ------------------------------------------------------------

TEST_F(Memory, ReadOfOneChunkOpensTwiceAndReadsCountPlusThree) {
    card();
    fake().on(read_command(0, 128), data_reply(counting(128)));
    EXPECT_EQ(rd_ic(1, 0, 128, destination), 1);
    EXPECT_EQ(sent(), cat({preamble(), preamble(), hex("1B 25 54 43 45 47 00 00 00 80")}));
    EXPECT_EQ(trace().back(), "< 131");
    EXPECT_EQ(dest(0, 128), counting(128));
    EXPECT_EQ(destination[128], kSentinel);
    EXPECT_TRUE(every_write_single());
}

// 300 bytes split into 256 and 44, so the second address is 0x10 + 0x100 = 0x110 and the reads ask
// for 259 and 47 bytes. In each run the purge sits between the probe's answer and the command; a
// purge after the command could throw away the reply.
TEST_F(Memory, ReadOf300BytesTakesTwoChunksEachAfterItsOwnOpeningAndPurge) {
    card();
    fake().on(hex("1B 25 54 43 45 47 00 10 01 00"), data_reply(counting(256)));
    fake().on(hex("1B 25 54 43 45 47 01 10 00 2C"), data_reply(counting(44, 0x80)));
    EXPECT_EQ(rd_ic(3, 16, 300, destination), 1);
    EXPECT_EQ(sent(), cat({preamble(), preamble(), read_command(0x10, 256), preamble(), read_command(0x110, 44)}));
    EXPECT_EQ(runs({out(probe()), "< 5", "purge 0F", out(read_command(0x10, 256)), "< 259"}), 1u);
    EXPECT_EQ(runs({out(probe()), "< 5", "purge 0F", out(read_command(0x110, 44)), "< 47"}), 1u);
    EXPECT_EQ(dest(0, 256), counting(256));
    EXPECT_EQ(dest(256, 44), counting(44, 0x80));
    EXPECT_EQ(destination[300], kSentinel);
}

// 65500 is 0xFFDC, and 256 more is 0x100DC, of which 0x00DC is sent. Type 0 lets such a start
// through because it has no capacity.
TEST_F(Memory, ChunkAddressCarriesOnlyTheLow16Bits) {
    card();
    rd_ic(0, 65500, 300, destination);
    EXPECT_EQ(commands(0x47), 2u);
    EXPECT_EQ(runs({"purge 0F", out(read_command(0xFFDC, 256))}), 1u);
    EXPECT_EQ(runs({"purge 0F", out(read_command(0x00DC, 44))}), 1u);
}

// Replies to a read of four bytes; the destination shows the four and the one after.
class ReadReply : public Memory, public ::testing::WithParamInterface<ReplyCase> {};

// An empty reply registers nothing, so the terminal stays silent. A refused chunk is not asked for
// again, hence one command in every case.
TEST_P(ReadReply, IsJudgedByItsFirstByteAndTheRefusalPair) {
    const ReplyCase& c = GetParam();
    card();
    if (!c.reply.empty()) fake().on(read_command(0, 4), c.reply);
    EXPECT_EQ(rd_ic(0, 0, 4, destination), c.result);
    EXPECT_EQ(dest(0, 5), c.destination);
    EXPECT_EQ(commands(0x47), 1u);
}

// Data is accepted when byte 0 is 02 and all seven bytes, 4 + 3, have come. Otherwise the first
// destination byte becomes 00 and the others keep EE, even if part of the data arrived. A refusal
// needs 62 and 02 together at offsets 3 and 4; either value alone there is ordinary data.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadReply,
    ::testing::Values(ReplyCase{"data", hex("02 00 00 11 22 33 44"), 1, hex("11 22 33 44 EE")},
                      ReplyCase{"data_begin_with_62", hex("02 00 00 62 22 33 44"), 1, hex("62 22 33 44 EE")},
                      ReplyCase{"second_byte_02", hex("02 00 00 11 02 33 44"), 1, hex("11 02 33 44 EE")},
                      ReplyCase{"offsets_1_2_ignored", hex("02 FF FF 11 22 33 44"), 1, hex("11 22 33 44 EE")},
                      ReplyCase{"not_02", hex("00 00 00 11 22 33 44"), 0, hex("00 EE EE EE EE")},
                      ReplyCase{"status_reply", hex("00 00 00 6A 82"), 0, hex("00 EE EE EE EE")},
                      ReplyCase{"silence", {}, 0, hex("00 EE EE EE EE")},
                      // Bytes that never came are no data: the chunk is refused.
                      ReplyCase{"cut_short", hex("02 00 00 11"), 0, hex("00 EE EE EE EE")},
                      ReplyCase{"cut_after_02", hex("02"), 0, hex("00 EE EE EE EE")},
                      ReplyCase{"too_long", cat({hex("02 00 00 11 22 33 44"), Bytes(300, 0x55)}), 1,
                                hex("11 22 33 44 EE")}));

// The reply to a one-byte read ends at offset 3: a 62 there is data, whatever
// an earlier read left behind it (here the 02 of a two-byte read before).
TEST_F(Memory, AOneByteReadOfSixtyTwoIsData) {
    card();
    // This reply leaves 02 at offset 4. The next one is only four bytes long with 62 at offset 3,
    // so looking at offset 4 without regard to the received length would find the refusal pair.
    fake().on(read_command(0, 2), hex("02 00 02 41 02"));
    fake().on(read_command(8, 1), hex("02 00 01 62"));
    ASSERT_EQ(rd_ic(0, 0, 2, destination), 1);
    EXPECT_EQ(rd_ic(0, 8, 1, destination + 4), 1);
    EXPECT_EQ(dest(4, 2), hex("62 EE"));
}

// The read asks for 256 + 3 bytes and leaves the surplus 600 alone, so an overlong reply cannot
// run past the end of the chunk in the destination.
TEST_F(Memory, TooLongAReplyIsReadOnlyAsFarAsTheChunk) {
    card();
    fake().on(read_command(0, 256), cat({data_reply(counting(256)), Bytes(600, 0x55)}));
    EXPECT_EQ(rd_ic(0, 0, 256, destination), 1);
    EXPECT_EQ(trace().back(), "< 259");
    EXPECT_EQ(destination[256], kSentinel);
}

struct RefusalCase {
    const char* name;
    const char* reply;
    // Status the card gives from the third opening on, the one made after the refusal.
    std::uint16_t probe_after;
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& o, const RefusalCase& c) { return o << c.name; }

class ReadRefusal : public Memory, public ::testing::WithParamInterface<RefusalCase> {};

// The first two probes succeed, for the call and for its first chunk. The pair then leads to one
// more opening whose outcome becomes the result: no card gives -4, no power -2, and a good or
// unrecognised status leaves 0. The second chunk of the 300 bytes is never requested. The pair
// counts although the reply is far shorter than 259 bytes, and also when byte 0 is 02.
TEST_P(ReadRefusal, SixtyTwoZeroTwoOpensOnceMoreAndStops) {
    const RefusalCase& c = GetParam();
    fake().answer_probe(kSwSuccess, 2);
    fake().answer_probe(c.probe_after, -1);
    fake().on(read_command(0, 256), hex(c.reply));
    EXPECT_EQ(rd_ic(0, 0, 300, destination), c.result);
    EXPECT_EQ(sent(), cat({preamble(), preamble(), read_command(0, 256), preamble()}));
    EXPECT_EQ(destination[0], 0x00);
    EXPECT_EQ(destination[1], kSentinel);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadRefusal,
                         ::testing::Values(RefusalCase{"card_kept", "00 00 00 62 02", kSwSuccess, 0},
                                           RefusalCase{"after_02", "02 00 00 62 02", kSwSuccess, 0},
                                           RefusalCase{"probe_unrecognised", "00 00 00 62 02", 0x6F00, 0},
                                           RefusalCase{"card_pulled", "00 00 00 62 02", kSwNoCard, -4},
                                           RefusalCase{"card_off", "00 00 00 62 02", kSwNotPowered, -2}));

// The third opening fails before it can send its preamble, so only two are seen, and its -1
// replaces the 0 of a plain refusal.
TEST_F(Memory, SixtyTwoZeroTwoFollowUpReportsALinkFailure) {
    card();
    fake().on(read_command(0, 16), status(kSwRefused));
    fake().fail("open", 3);  // the third opening: the one after the refusal
    EXPECT_EQ(rd_ic(0, 0, 16, destination), -1);
    EXPECT_EQ(sent(), cat({preamble(), preamble(), read_command(0, 16)}));
}

// The first reply has its full length but begins with 00 and lacks the refusal pair, so the loop
// goes on. One refused chunk makes the whole result 0, even though the second is copied.
TEST_F(Memory, ChunkRefusedWithoutCauseStillRequestsTheNext) {
    card();
    fake().on(read_command(0, 256), cat({hex("00 00 00"), counting(256)}));
    fake().on(read_command(256, 44), data_reply(counting(44, 0x80)));
    EXPECT_EQ(rd_ic(0, 0, 300, destination), 0);
    EXPECT_EQ(commands(0x47), 2u);
    // Nothing was copied for the first chunk, so the second lands where the
    // first would have stood.
    EXPECT_EQ(dest(0, 44), counting(44, 0x80));
    EXPECT_EQ(destination[44], kSentinel);
}

// Openings are counted from the call: its own, the first chunk's, then the second chunk's, which
// fails. Data already copied stays, and unlike a refused chunk this failure stores no 00 at the
// next position.
TEST_F(Memory, FailedOpeningBeforeASecondChunkKeepsTheFirstWithNothingBehind) {
    card();
    fake().on(read_command(0, 256), data_reply(counting(256)));
    fake().fail("open", 3);
    EXPECT_EQ(rd_ic(0, 0, 300, destination), -1);
    EXPECT_EQ(commands(0x47), 1u);
    EXPECT_EQ(dest(0, 256), counting(256));
    EXPECT_EQ(destination[256], kSentinel);
}

// A card that disappears between chunks is noticed by the opening before the second one, so no
// second command is sent.
TEST_F(Memory, CardPulledBeforeASecondChunkGivesMinusFour) {
    fake().answer_probe(kSwSuccess, 2);
    fake().answer_probe(kSwNoCard, -1);
    fake().on(read_command(0, 256), data_reply(counting(256)));
    EXPECT_EQ(rd_ic(0, 0, 300, destination), -4);
    EXPECT_EQ(commands(0x47), 1u);
}

// --- wr_ic limits --------------------------------------------------------------

class WriteLimit : public Memory, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(WriteLimit, ComparesTheSumAndForSomeTypesTheStart) {
    const LimitCase& c = GetParam();
    card();
    // The text is as long as the length says, so a refusal can only come from the limits. The
    // conversion needs a length that is not negative; such lengths are covered by WriteText
    // instead.
    const std::string data = letters(static_cast<std::size_t>(c.length));
    const std::int32_t r = wr_ic(c.type, c.start, c.length, data.c_str());
    if (!c.passes) {
        EXPECT_EQ(r, -6);
        EXPECT_EQ(sent(), preamble());
        return;
    }
    EXPECT_EQ(r, 0);  // the silent terminal stops the write after its first chunk
    EXPECT_EQ(runs({out(write_command(static_cast<std::uint16_t>(c.start), data.substr(0, 256))), "< 5"}), 1u);
    // A write stops at the first chunk without a good answer, whereas a read goes on to the next.
    EXPECT_EQ(commands(0x48), 1u);
}

// Types 7, 8, 10 and 11 refuse a start below 32 whatever the length. The end may equal the limit:
// for type 7, 32 + 146 = 178 passes and 40 + 139 = 179 does not. A negative start is refused also
// where the sum would fit, as with -100 + 300 for type 2.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteLimit,
    ::testing::Values(LimitCase{1, 0, 128, true}, LimitCase{1, 0, 129, false}, LimitCase{1, 100, 28, true},
                      LimitCase{6, 8000, 192, true}, LimitCase{6, 8000, 193, false},
                      LimitCase{7, 32, 146, true},   // writes to 178 where it reads to 176
                      LimitCase{7, 31, 10, false}, LimitCase{7, 40, 139, false}, LimitCase{8, 32, 1974, true},
                      LimitCase{8, 31, 1, false}, LimitCase{8, 33, 1974, false},
                      LimitCase{9, 0, 256, true},  // type 9 writes from address 0
                      LimitCase{9, 1, 256, false}, LimitCase{10, 31, 1, false}, LimitCase{10, 32, 988, true},
                      LimitCase{10, 32, 989, false}, LimitCase{11, 31, 1, false}, LimitCase{11, 32, 224, true},
                      LimitCase{11, 32, 225, false}, LimitCase{0, 60000, 10, true}, LimitCase{12, 0, 10, true},
                      LimitCase{-1, -5, 10, false}, LimitCase{2, -100, 300, false},
                      LimitCase{0, INT_MAX, 1, false}));

// --- wr_ic chunks --------------------------------------------------------------

class Write600 : public Memory {
protected:
    // The chunks are built from this text, so it must stay declared before them: members are
    // initialised in order of declaration. 600 letters split into 256, 256 and 88, and the
    // addresses rise by 0x100 from 32.
    const std::string data = letters(600);
    const Bytes chunk1 = write_command(0x0020, data.substr(0, 256));
    const Bytes chunk2 = write_command(0x0120, data.substr(256, 256));
    const Bytes chunk3 = write_command(0x0220, data.substr(512));
};

TEST_F(Write600, SendsThreeChunksBackToBack) {
    card();
    fake().on(chunk1, status(kSwSuccess));
    fake().on(chunk2, status(kSwSuccess));
    fake().on(chunk3, status(kSwSuccess));
    EXPECT_EQ(wr_ic(6, 32, 600, data.c_str()), 1);
    EXPECT_EQ(sent(), cat({preamble(), chunk1, chunk2, chunk3}));
    EXPECT_EQ(chunk3.size(), 10u + 0x58u);
    const std::vector<std::string> t = trace();
    // Stops the test before t.end() - 8 could point in front of the first entry.
    ASSERT_GE(t.size(), 8u);
    // No opening, purge or pause between the chunks.
    EXPECT_THAT(std::vector<std::string>(t.end() - 8, t.end()),
                ElementsAre(out(probe()), "< 5", out(chunk1), "< 5", out(chunk2), "< 5", out(chunk3), "< 5"));
    EXPECT_TRUE(every_write_single());
}

class Write600BadSecond : public Write600, public ::testing::WithParamInterface<const char*> {};

// The third chunk has a good answer ready, so nothing but the stop itself keeps it from being
// sent.
TEST_P(Write600BadSecond, StopsAndSendsNoThirdChunk) {
    card();
    fake().on(chunk1, status(kSwSuccess));
    if (*GetParam()) fake().on(chunk2, hex(GetParam()));
    fake().on(chunk3, status(kSwSuccess));
    EXPECT_EQ(wr_ic(6, 32, 600, data.c_str()), 0);
    EXPECT_EQ(sent(), cat({preamble(), chunk1, chunk2}));
}

// Success is not read from the first two bytes, so 90 00 at the front is a failure. The pair 62 02
// gets no special treatment here: unlike in a read, no further opening follows. The empty entry
// leaves the second chunk unanswered.
INSTANTIATE_TEST_SUITE_P(Table, Write600BadSecond,
                         ::testing::Values("00 00 00 6A 00", "00 00 00 62 02", "90 00 00 00 00", ""));

struct WriteTimeoutCase {
    std::int32_t type;
    std::uint32_t read_total;
};
std::ostream& operator<<(std::ostream& o, const WriteTimeoutCase& c) { return o << "type " << c.type; }

class WriteTimeout : public Memory, public ::testing::WithParamInterface<WriteTimeoutCase> {};

// The write is unanswered, so its last read lasts as long as the total in force, which makes the
// setting measurable. Types 7 and 8 add one more time-out setting before the command, the others
// keep 10000.
TEST_P(WriteTimeout, TypesSevenAndEightWaitLongerAndLeaveItInTheLink) {
    const WriteTimeoutCase& c = GetParam();
    card();
    EXPECT_EQ(wr_ic(c.type, 32, 4, "ABCD"), 0);  // unanswered
    const fake::Call last = fake().calls().back();
    EXPECT_EQ(last.op, "read");
    EXPECT_EQ(last.end_time - last.time, c.read_total);
    EXPECT_EQ(read_total(), c.read_total);
    EXPECT_EQ(runs({"timeouts 15000", out(write_command(32, "ABCD"))}), c.read_total == 15000 ? 1u : 0u);
    EXPECT_EQ(fake().calls("set_timeouts").size(), c.read_total == 15000 ? 3u : 2u);
    // The next command's Init_com sets the usual total again.
    EXPECT_EQ(sele_card(1), 1);
    EXPECT_EQ(read_total(), 10000u);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteTimeout,
                         ::testing::Values(WriteTimeoutCase{7, 15000}, WriteTimeoutCase{8, 15000},
                                           WriteTimeoutCase{6, 10000}, WriteTimeoutCase{10, 10000}));

// The longer time-out is set after the opening and before the first chunk, so when setting it
// fails no data has reached the card.
TEST_F(Memory, WriteTimeoutThatCannotBeAppliedGivesMinusThree) {
    card();
    fake().fail("set_timeouts", 2);  // the first is the opening's
    EXPECT_EQ(wr_ic(8, 32, 4, "ABCD"), -3);
    EXPECT_EQ(sent(), preamble());
}

// The count fields and the bytes sent always agree.
struct WriteTextCase {
    std::int32_t length;
    const char* text;
    std::int32_t result;
    const char* after_preamble;  // hex
};
std::ostream& operator<<(std::ostream& o, const WriteTextCase& c) {
    return o << "length " << c.length << " \"" << c.text << '"';
}

class WriteText : public Memory, public ::testing::WithParamInterface<WriteTextCase> {};

// A text shorter than the length is refused rather than padded, and a longer one is cut to the
// length: "ABCDEFGH" with 3 sends the same bytes as "ABC". An empty after_preamble means the
// preamble is all that was sent.
TEST_P(WriteText, ShortTextOrNoLengthIsRefusedAndLongTextIsCut) {
    const WriteTextCase& c = GetParam();
    card();
    fake().on(hex("1B 25 54 43 45 48 00 00 00 03 41 42 43"), status(kSwSuccess));
    EXPECT_EQ(wr_ic(0, 0, c.length, c.text), c.result);
    EXPECT_EQ(sent(), cat({preamble(), hex(c.after_preamble)}));
}

INSTANTIATE_TEST_SUITE_P(Table, WriteText,
                         ::testing::Values(WriteTextCase{3, "ABC", 1, "1B 25 54 43 45 48 00 00 00 03 41 42 43"},
                                           WriteTextCase{3, "ABCDEFGH", 1, "1B 25 54 43 45 48 00 00 00 03 41 42 43"},
                                           WriteTextCase{5, "ABC", -6, ""}, WriteTextCase{1, "", -6, ""},
                                           WriteTextCase{0, "ABC", -6, ""}, WriteTextCase{-1, "ABC", -6, ""},
                                           WriteTextCase{INT_MIN, "", -6, ""}));

TEST_F(Memory, WriteNeverReadsTheDataPastItsEnd) {
    card();
    // Exactly three bytes of storage: a read past the 00 would leave them.
    std::unique_ptr<char[]> data(new char[3]{'A', 'B', '\0'});
    // The length claims 300 but the text has two letters. Finding that out must end at the 00, so
    // the length cannot be used as the number of bytes to copy before the text has been measured.
    EXPECT_EQ(wr_ic(0, 0, 300, data.get()), -6);
    EXPECT_EQ(sent(), preamble());
}

}  // namespace
}  // namespace m7::test
