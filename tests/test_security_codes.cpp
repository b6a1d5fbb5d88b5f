// Presenting, reading and changing the security code, and erasing.
#include <climits>
#include <cstring>

#include "contact_support.h"

namespace m7::test {
namespace {

using ::testing::ElementsAre;

// --- chk_pwd -------------------------------------------------------------------

struct PresentCase {
    const char* name;
    // The type fixes the count that goes out and the text length that must match it: types 7, 8
    // and 10 take four characters, types 9 and 11 take six.
    std::int32_t type;
    const char* text;
    const char* command;  // hex: everything sent after the opening
    const char* answer;   // status reply hex, "" for silence
    // 1 for the word 90 00, -7 for 6C 00, 0 for the other words tried here and for silence, -6 for
    // a refused argument.
    std::int32_t result;
    const char* secret;   // hex: the bytes marked secret
};
// GoogleTest prints a parameter through this operator, so a failing case shows up by its name and
// not as a dump of raw bytes.
std::ostream& operator<<(std::ostream& o, const PresentCase& c) { return o << c.name; }

class ChkPwd : public ContactTest, public ::testing::WithParamInterface<PresentCase> {};

// One body serves accepted codes, bad answers and refused arguments. What tells them apart is the
// case's command, which stops at the last byte that should have gone out before the refusal.
TEST_P(ChkPwd, SendsTheTypesCountAndCodeBytesAndJudgesTheAnswer) {
    const PresentCase& c = GetParam();
    card();
    // An empty answer is left unscripted, which makes the terminal silent. Scripting it as zero
    // bytes would say something else, so the test is on the first character.
    if (*c.answer) fake().on(hex(c.command), hex(c.answer));
    EXPECT_EQ(chk_pwd(c.type, c.text), c.result);
    EXPECT_EQ(sent(), cat({preamble(), hex(c.command)}));
    // Only the code itself may be marked secret. In the type 9 case the fixed 07 ahead of the code
    // is sent unmarked, so 12 34 56 is expected and not 07 12 34 56. A refused argument expects no
    // secret bytes at all.
    EXPECT_EQ(secret_bytes(), hex(c.secret));
    EXPECT_TRUE(every_write_single());
    // A refused argument leaves the reply unread.
    EXPECT_EQ(trace().back().rfind("> ", 0) == 0, c.result == -6);
}

// A status reply is five bytes with the status word in the last two, high byte first, so this one
// reads as 0x9000.
constexpr const char* kYes = "00 00 00 90 00";

// After the six head bytes come a two-byte count and the code, two characters to a byte. Type 9 is
// the odd one: its count of 4 covers an extra 07 and the three code bytes, 6 + 2 + 4 = 12 bytes in
// all. Type 11 sends the same six characters with a count of 3 and no 07, 11 bytes in all. Upper
// and lower case digits give the same bytes.
INSTANTIATE_TEST_SUITE_P(
    Codes, ChkPwd,
    ::testing::Values(
        PresentCase{"type9_twelve_bytes", 9, "123456", "1B 25 54 43 45 49 00 04 07 12 34 56", kYes, 1, "12 34 56"},
        PresentCase{"type11_eleven_bytes", 11, "ABCDEF", "1B 25 54 43 45 49 00 03 AB CD EF", kYes, 1, "AB CD EF"},
        PresentCase{"type11_lower_case", 11, "abcdef", "1B 25 54 43 45 49 00 03 AB CD EF", kYes, 1, "AB CD EF"},
        PresentCase{"type7_mixed_case", 7, "1a2B", "1B 25 54 43 45 49 00 02 1A 2B", kYes, 1, "1A 2B"},
        PresentCase{"type8_zero_bytes_sent", 8, "0000", "1B 25 54 43 45 49 00 02 00 00", kYes, 1, "00 00"},
        PresentCase{"type10", 10, "fFeE", "1B 25 54 43 45 49 00 02 FF EE", kYes, 1, "FF EE"}));

// The command is the same in all four cases, so the result hangs on the answer alone. Only 6C 00
// has a code of its own; 62 02, 63 C1 and no answer come back alike as 0, and a caller cannot tell
// a refused code from a silent terminal.
INSTANTIATE_TEST_SUITE_P(
    Answers, ChkPwd,
    ::testing::Values(PresentCase{"blocked_6C00", 7, "1234", "1B 25 54 43 45 49 00 02 12 34", "00 00 00 6C 00", -7,
                                  "12 34"},
                      PresentCase{"refused_6202", 7, "1234", "1B 25 54 43 45 49 00 02 12 34", "00 00 00 62 02", 0,
                                  "12 34"},
                      PresentCase{"other_word", 7, "1234", "1B 25 54 43 45 49 00 02 12 34", "00 00 00 63 C1", 0,
                                  "12 34"},
                      PresentCase{"silence", 7, "1234", "1B 25 54 43 45 49 00 02 12 34", "", 0, "12 34"}));

// The head goes out before the type is looked at, the count before the text.
INSTANTIATE_TEST_SUITE_P(
    Refused, ChkPwd,
    ::testing::Values(PresentCase{"type5", 5, "1234", "1B 25 54 43 45 49", "", -6, ""},
                      PresentCase{"type6", 6, "1234", "1B 25 54 43 45 49", "", -6, ""},
                      PresentCase{"type12", 12, "123456", "1B 25 54 43 45 49", "", -6, ""},
                      PresentCase{"type0", 0, "1234", "1B 25 54 43 45 49", "", -6, ""},
                      PresentCase{"type_minus1", -1, "1234", "1B 25 54 43 45 49", "", -6, ""},
                      PresentCase{"type7_three_chars", 7, "123", "1B 25 54 43 45 49 00 02", "", -6, ""},
                      PresentCase{"type7_five_chars", 7, "12345", "1B 25 54 43 45 49 00 02", "", -6, ""},
                      PresentCase{"type7_empty", 7, "", "1B 25 54 43 45 49 00 02", "", -6, ""},
                      PresentCase{"type9_four_chars", 9, "1234", "1B 25 54 43 45 49 00 04", "", -6, ""},
                      PresentCase{"type11_four_chars", 11, "1234", "1B 25 54 43 45 49 00 03", "", -6, ""},
                      PresentCase{"type10_six_chars", 10, "123456", "1B 25 54 43 45 49 00 02", "", -6, ""}));

// Not hexadecimal: refused where the length is checked, no code byte sent.
INSTANTIATE_TEST_SUITE_P(
    NotHex, ChkPwd,
    ::testing::Values(PresentCase{"type7_G", 7, "12G4", "1B 25 54 43 45 49 00 02", "", -6, ""},
                      PresentCase{"type8_first_char", 8, "x234", "1B 25 54 43 45 49 00 02", "", -6, ""},
                      PresentCase{"type9_last_char", 9, "12345Z", "1B 25 54 43 45 49 00 04", "", -6, ""},
                      PresentCase{"type11_space", 11, "12 456", "1B 25 54 43 45 49 00 03", "", -6, ""},
                      PresentCase{"type10_sign", 10, "-123", "1B 25 54 43 45 49 00 02", "", -6, ""}));

// No answer to the code is scripted, so the last call is the read that runs out. It must last the
// link's ordinary 10000 ms total; chk_pwd sets no wait of its own, unlike rd_pwd and era_cmd.
TEST_F(ContactTest, ChkPwdWaitsTheUsualTotalForAnAnswer) {
    card();
    const std::uint64_t t0 = fake().now();
    EXPECT_EQ(chk_pwd(7, "1234"), 0);
    const fake::Call last = fake().calls().back();
    EXPECT_EQ(last.end_time - last.time, 10000u);
    // Only a lower bound, since the clock also counts whatever the opening took before the final
    // read.
    EXPECT_GE(fake().now() - t0, 10000u);
}

// --- rd_pwd ----------------------------------------------------------------------

// The destination: room for three code bytes and the one after.
using ReadCodeCase = ReplyCase;

// Each case holds a reply, the expected result and the four destination bytes as they should stand
// afterwards.
class RdPwd : public ContactTest, public ::testing::WithParamInterface<ReadCodeCase> {};

TEST_P(RdPwd, CopiesTwoOrThreeCodeBytesAndNothingElse) {
    const ReadCodeCase& c = GetParam();
    card();
    if (!c.reply.empty()) fake().on(head(0x4A), c.reply);
    // Filled with EE so that an untouched byte can be told from a copied one. The fourth byte lies
    // past the longest code and must still be EE in every case.
    unsigned char destination[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // A refused or incomplete reply must leave the destination as it was, so the code has to be
    // complete before any of it is copied out.
    EXPECT_EQ(rd_pwd(destination), c.result);
    EXPECT_EQ(Bytes(destination, destination + 4), c.destination);
    EXPECT_EQ(sent(), cat({preamble(), head(0x4A)}));
    // Read as far as the header's count says, and no further: a whole answer
    // ends the call at once. The link keeps its 1000 ms.
    const std::size_t header = c.reply.size() < 3 ? c.reply.size() : 3;
    // The count is believed only if the header is whole, starts with 02 and says 2 or 3; otherwise
    // no code bytes are expected to be read. The test for header == 3 has to come first, because
    // it keeps reply[0] and reply[2] from being indexed in a shorter reply.
    const std::size_t count = header == 3 && c.reply[0] == 0x02 && (c.reply[2] == 2 || c.reply[2] == 3) ? c.reply[2] : 0;
    // The 2 and 5 are the handshake answer and the probe's status reply, read during the opening.
    // For 02 00 02 11 22 33 the sum is 2 + 5 + 3 + 2 = 12, with the 33 left unread. For 02 00 03
    // 11 only one code byte exists, so it is 2 + 5 + 3 + 1 = 11.
    EXPECT_EQ(fake().read_bytes(start_).size(), 2 + 5 + header + std::min(count, c.reply.size() - header));
    EXPECT_EQ(read_total(), 1000u);
}

// A whole answer is taken as soon as it is in; one cut short still ends by
// the gap that ends a read, 100 ms after its last byte.
TEST_F(ContactTest, RdPwdReturnsWhenItsAnswerIsWhole) {
    // The flag says whether the reply holds as many code bytes as its count promises. The third
    // one announces three and brings two.
    const std::pair<const char*, bool> replies[] = {
        {"02 00 02 11 22", true}, {"02 00 03 11 22 33", true}, {"02 00 03 11 22", false}};
    for (const auto& [reply, whole] : replies) {
        SCOPED_TRACE(reply);
        card();
        // The reply arrives in one piece 5 ms after the command, which gives the time check below
        // a known starting point.
        fake().on(head(0x4A), std::vector<fake::Chunk>{{5, hex(reply), 0}});
        unsigned char destination[3] = {};
        EXPECT_EQ(rd_pwd(destination), whole ? 1 : 0);
        // The command's write is the last one; what follows is the answer.
        std::uint64_t last_write = 0;
        for (const fake::Call& call : fake().calls())
            if (call.op == "write") last_write = call.time;
        // A whole answer ends the call at 5 ms. For the short one the read is still waiting for a
        // third byte, so it ends at 5 + 100 = 105 ms, well before the 1000 ms total.
        EXPECT_EQ(fake().now() - last_write, whole ? 5u : 5u + 100u);
    }
}

// The second header byte may be 77 or 00 without any effect. Counts of 0, 4 and FF are refused
// even though three bytes follow, which is what keeps a wrong count from writing past the caller's
// buffer. Bytes beyond a valid count are ignored and do not spoil the result.
INSTANTIATE_TEST_SUITE_P(
    Table, RdPwd,
    ::testing::Values(ReadCodeCase{"three", hex("02 77 03 11 22 33"), 1, hex("11 22 33 EE")},
                      ReadCodeCase{"two", hex("02 77 02 11 22"), 1, hex("11 22 EE EE")},
                      ReadCodeCase{"two_of_three_sent", hex("02 00 02 11 22 33"), 1, hex("11 22 EE EE")},
                      // A code whose bytes did not all come is no code.
                      ReadCodeCase{"three_cut_short", hex("02 00 03 11"), 0, hex("EE EE EE EE")},
                      ReadCodeCase{"two_cut_short", hex("02 00 02 12"), 0, hex("EE EE EE EE")},
                      ReadCodeCase{"three_of_three_cut", hex("02 00 03 11 22"), 0, hex("EE EE EE EE")},
                      ReadCodeCase{"too_long", hex("02 00 03 11 22 33 44 55 66 77"), 1, hex("11 22 33 EE")},
                      ReadCodeCase{"not_02", hex("01 00 03 11 22 33"), 0, hex("EE EE EE EE")},
                      ReadCodeCase{"status_reply", hex("00 00 00 62 02"), 0, hex("EE EE EE EE")},
                      ReadCodeCase{"silence", {}, 0, hex("EE EE EE EE")},
                      ReadCodeCase{"count_4", hex("02 00 04 11 22 33"), 0, hex("EE EE EE EE")},
                      ReadCodeCase{"count_0", hex("02 00 00 11 22 33"), 0, hex("EE EE EE EE")},
                      ReadCodeCase{"count_FF", hex("02 00 FF 11 22 33"), 0, hex("EE EE EE EE")}));

TEST_F(ContactTest, RdPwdWaitsOneSecondAndLeavesItInTheLink) {
    card();
    unsigned char destination[3] = {};
    EXPECT_EQ(rd_pwd(destination), 0);
    const std::vector<std::string> t = trace();
    // Stops the test here if the trace is too short, since t.end() - 5 would otherwise point
    // before its beginning.
    ASSERT_GE(t.size(), 5u);
    // The order matters: the shorter wait is set after the probe, which still runs under the
    // ordinary one, and before the command. The final read asks for the three header bytes only,
    // as the number of code bytes is not known until they are in.
    EXPECT_THAT(std::vector<std::string>(t.end() - 5, t.end()),
                ElementsAre(out(probe()), "< 5", "timeouts 1000", out(head(0x4A)), "< 3"));
    EXPECT_EQ(read_total(), 1000u);
    EXPECT_EQ(link_state().time_outs.read_interval, 100u);
    const fake::Call last = fake().calls().back();
    EXPECT_EQ(last.end_time - last.time, 1000u);
    // The next command opens the link again and so puts the 10000 ms back. Nothing in rd_pwd
    // restores it.
    EXPECT_EQ(sele_card(1), 1);
    EXPECT_EQ(read_total(), 10000u);
}

TEST_F(ContactTest, RdPwdMarksItsAnswerSecret) {
    card();
    fake().on(head(0x4A), hex("02 00 02 11 22"));
    unsigned char destination[3] = {};
    ASSERT_EQ(rd_pwd(destination), 1);
    // Every read after the command, header and code bytes alike.
    std::size_t command = 0;
    // Keeps the index of the last write, which is the final byte of the command. Reads before it
    // belong to the opening and are not covered by this check.
    for (std::size_t i = 0; i < fake().calls().size(); ++i)
        if (fake().calls()[i].op == "write") command = i;
    std::size_t reads = 0;
    for (std::size_t i = command; i < fake().calls().size(); ++i) {
        if (fake().calls()[i].op != "read") continue;
        ++reads;
        EXPECT_TRUE(fake().calls()[i].secret);
    }
    // Without this the loop could pass having met no read at all. Two is the least possible, one
    // for the header and one for the code bytes.
    EXPECT_GE(reads, 2u);
    // The command carries no code, so no sent byte is marked. The secret marking must also be
    // switched off again by the time the call returns, or later traffic would be marked too.
    EXPECT_TRUE(secret_bytes().empty());
    EXPECT_FALSE(wire_secret());
}

TEST_F(ContactTest, RdPwdTimeoutThatCannotBeAppliedGivesMinusThree) {
    card();
    // The first time-out setting belongs to the opening and succeeds; the second is rd_pwd's own
    // change to 1000 ms. As that comes before the command, only the preamble goes out.
    fake().fail("set_timeouts", 2);
    unsigned char destination[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(rd_pwd(destination), -3);
    EXPECT_EQ(sent(), preamble());
    EXPECT_EQ(destination[0], 0xEE);
}

// --- wr_pwd ----------------------------------------------------------------------

struct WriteCodeCase {
    const char* name;
    std::int32_t type;
    const char* text;
    // This reply goes to the erase, and code_answer to the code command; the two are scripted
    // separately, so either step can fail alone.
    const char* erase_answer;  // to the erase before the code, "" for silence or none
    const char* code_command;  // hex; "" when no code goes out
    const char* code_answer;   // "" for silence
    std::int32_t result;
    bool erases;               // the erase goes out (after an opening of its own)
};
std::ostream& operator<<(std::ostream& o, const WriteCodeCase& c) { return o << c.name; }

class WrPwd : public ContactTest, public ::testing::WithParamInterface<WriteCodeCase> {};

// Types 7 and 8 send opening, opening, erase, code; the others send opening, code. The second
// opening belongs to the erase, and no further one comes between the erase and the code.
TEST_P(WrPwd, ErasesFirstForTypesSevenAndEightThenWritesTheCode) {
    const WriteCodeCase& c = GetParam();
    card();
    if (*c.erase_answer) fake().on(pre_write_erase(), hex(c.erase_answer));
    if (*c.code_command && *c.code_answer) fake().on(hex(c.code_command), hex(c.code_answer));
    EXPECT_EQ(wr_pwd(c.type, c.text), c.result);
    const Bytes erase = c.erases ? cat({preamble(), pre_write_erase()}) : Bytes{};
    EXPECT_EQ(sent(), cat({preamble(), erase, hex(c.code_command)}));
    const Bytes code = hex(c.code_command);
    // Six head bytes and two count bytes come before the code, so everything from the ninth byte
    // on must be marked secret. For 1B 25 54 43 45 4B 00 02 1A 2B that is 1A 2B. With no command
    // the size is 0 and nothing may be marked.
    EXPECT_EQ(secret_bytes(), code.size() > 8 ? Bytes(code.begin() + 8, code.end()) : Bytes{});
    EXPECT_TRUE(every_write_single());
}

constexpr const char* kNo = "00 00 00 6A 00";

// Type 9 differs from chk_pwd here: writing takes four characters and sends two bytes with no 07,
// while presenting takes six. Type 11 keeps its three bytes in both directions.
INSTANTIATE_TEST_SUITE_P(
    Written, WrPwd,
    ::testing::Values(WriteCodeCase{"type7", 7, "1A2B", kYes, "1B 25 54 43 45 4B 00 02 1A 2B", kYes, 1, true},
                      WriteCodeCase{"type8_lower", 8, "a1b2", kYes, "1B 25 54 43 45 4B 00 02 A1 B2", kYes, 1, true},
                      WriteCodeCase{"type7_refused", 7, "1A2B", kYes, "1B 25 54 43 45 4B 00 02 1A 2B", kNo, 0, true},
                      WriteCodeCase{"type9_two_bytes", 9, "1234", "", "1B 25 54 43 45 4B 00 02 12 34", kYes, 1, false},
                      WriteCodeCase{"type10", 10, "abcd", "", "1B 25 54 43 45 4B 00 02 AB CD", kYes, 1, false},
                      WriteCodeCase{"type11", 11, "ABCDEF", "", "1B 25 54 43 45 4B 00 03 AB CD EF", kYes, 1, false},
                      WriteCodeCase{"type11_silence", 11, "ABCDEF", "", "1B 25 54 43 45 4B 00 03 AB CD EF", "", 0,
                                    false}));

// A refused or unanswered erase ends the call with 0, and the new code is never sent. The kYes for
// the code has no effect, since it is scripted only together with a code command.
INSTANTIATE_TEST_SUITE_P(EraseFails, WrPwd,
                         ::testing::Values(WriteCodeCase{"refused", 7, "1A2B", kNo, "", kYes, 0, true},
                                           WriteCodeCase{"silence", 8, "1A2B", "", "", kYes, 0, true}));

// Checked before anything goes out: no erase without a code after it.
INSTANTIATE_TEST_SUITE_P(
    Refused, WrPwd,
    ::testing::Values(WriteCodeCase{"type9_six_chars", 9, "123456", kYes, "", kYes, -6, false},
                      WriteCodeCase{"type6", 6, "1234", kYes, "", kYes, -6, false},
                      WriteCodeCase{"type12", 12, "1234", kYes, "", kYes, -6, false},
                      WriteCodeCase{"type_minus1", -1, "1234", kYes, "", kYes, -6, false},
                      WriteCodeCase{"type11_four_chars", 11, "ABCD", kYes, "", kYes, -6, false},
                      WriteCodeCase{"type7_three_chars", 7, "123", kYes, "", kYes, -6, false},
                      WriteCodeCase{"type7_not_hex", 7, "12X4", kYes, "", kYes, -6, false},
                      WriteCodeCase{"type8_not_hex", 8, "g234", kYes, "", kYes, -6, false},
                      WriteCodeCase{"type11_not_hex", 11, "ABCDEG", kYes, "", kYes, -6, false},
                      WriteCodeCase{"type10_space", 10, "12 4", kYes, "", kYes, -6, false}));

class WrPwdEraseOpening : public ContactTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(WrPwdEraseOpening, CardPulledOrOffBeforeTheEraseGivesZero) {
    // The first probe, from wr_pwd's own opening, is told the card is ready. The probe in the
    // erase's opening then gets the parameter's word, as if the card had changed in between.
    fake().answer_probe(kSwSuccess, 1);
    card(GetParam());
    fake().on(pre_write_erase(), status(kSwSuccess));
    // The erase's own failure code is not passed on: a missing or unpowered card at this point
    // gives 0, the same as a refused erase.
    EXPECT_EQ(wr_pwd(7, "1A2B"), 0);
    EXPECT_EQ(sent(), cat({preamble(), preamble()}));
}

INSTANTIATE_TEST_SUITE_P(Table, WrPwdEraseOpening, ::testing::Values(kSwNoCard, kSwNotPowered));

TEST_F(ContactTest, WrPwdEraseOpeningThatFailsGivesZero) {
    card();
    // The second open is the one made for the erase. The failure again comes back as 0 and not as
    // the -1 that a failed open gives elsewhere.
    fake().fail("open", 2);
    EXPECT_EQ(wr_pwd(8, "1A2B"), 0);
    EXPECT_EQ(sent(), preamble());
}

// --- era_cmd ---------------------------------------------------------------------

using EraseCase = RangeCase;  // length: the count to erase

class EraCmd : public ContactTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraCmd, TestsTheLimitsOfTypesSevenAndEightOnly) {
    const EraseCase& c = GetParam();
    card();
    // The command has 16 bits for each field, so the expected bytes are cut the same way. A count
    // of 100000 passes for type 11 and travels as 100000 - 65536 = 34464.
    const Bytes command = erase_command(static_cast<std::uint16_t>(c.start), static_cast<std::uint16_t>(c.length));
    fake().on(command, status(kSwSuccess));
    EXPECT_EQ(era_cmd(c.type, c.start, c.length), c.passes ? 1 : -6);
    EXPECT_EQ(sent(), c.passes ? cat({preamble(), command}) : preamble());
}

// Type 7 needs a start of at least 14 and an end of at most 178: 14 + 164 passes, 14 + 165 does
// not. Type 8 needs a start of at least 13 and an end of at most 2048: 13 + 2035 passes, 13 + 2036
// does not. Other types have no such window, but a negative start or count, or a sum above
// INT_MAX, is refused for them as well.
INSTANTIATE_TEST_SUITE_P(
    Table, EraCmd,
    ::testing::Values(EraseCase{7, 14, 164, true}, EraseCase{7, 13, 1, false}, EraseCase{7, 14, 165, false},
                      EraseCase{7, 14, -100, false},  // a negative count
                      EraseCase{8, 13, 100, true}, EraseCase{8, 12, 1, false}, EraseCase{8, 13, 2035, true},
                      EraseCase{8, 13, 2036, false}, EraseCase{8, INT_MAX, 1, false},  // a sum past 32 bits
                      EraseCase{1, 0, 0, true}, EraseCase{1, 300, 2, true}, EraseCase{11, -5, 70000, false},
                      EraseCase{11, 5, -1, false}, EraseCase{0, INT_MAX, 0, true}, EraseCase{0, INT_MAX, 1, false},
                      EraseCase{11, 0, 100000, true}, EraseCase{0, 1, 1, true}, EraseCase{-1, 1, 1, true}));

// 300 is 0x012C, so the start goes out as 01 2C and the count as 00 02. Both fields have two
// different bytes, which would expose a swapped order.
TEST_F(ContactTest, EraCmdSendsItsFieldsHighByteFirst) {
    card();
    era_cmd(1, 300, 2);
    EXPECT_EQ(sent(), cat({preamble(), hex("1B 25 54 43 45 4C 01 2C 00 02")}));
    EXPECT_TRUE(every_write_single());
}

struct EraseAnswerCase {
    const char* answer;  // "" for silence
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& o, const EraseAnswerCase& c) { return o << '[' << c.answer << ']'; }

class EraCmdAnswer : public ContactTest, public ::testing::WithParamInterface<EraseAnswerCase> {};

// An erase gets a longer wait than other commands. The limit is set between the command and its
// read, and it stays until the next opening.
TEST_P(EraCmdAnswer, WaitsUpTo15SecondsAndLeavesThemInTheLink) {
    card();
    if (*GetParam().answer) fake().on(erase_command(14, 4), hex(GetParam().answer));
    EXPECT_EQ(era_cmd(7, 14, 4), GetParam().result);
    const std::vector<std::string> t = trace();
    ASSERT_GE(t.size(), 3u);
    // The longer wait is set once the command is out.
    EXPECT_THAT(std::vector<std::string>(t.end() - 3, t.end()),
                ElementsAre(out(erase_command(14, 4)), "timeouts 15000", "< 5"));
    EXPECT_EQ(read_total(), 15000u);
    const fake::Call last = fake().calls().back();
    // The scripted answer is there at once, so the read takes no time; with silence it uses up the
    // full 15000 ms.
    EXPECT_EQ(last.end_time - last.time, *GetParam().answer ? 0u : 15000u);
    EXPECT_EQ(sele_card(1), 1);
    EXPECT_EQ(read_total(), 10000u);
}

INSTANTIATE_TEST_SUITE_P(Table, EraCmdAnswer,
                         ::testing::Values(EraseAnswerCase{kYes, 1}, EraseAnswerCase{kNo, 0},
                                           EraseAnswerCase{"00 00 00 62 02", 0}, EraseAnswerCase{"", 0}));

// Here -3 does not mean that nothing was sent. The time-out change follows the command, so the
// erase is already out when it fails, unlike in rd_pwd, where the same failure holds the command
// back.
TEST_F(ContactTest, EraCmdTimeoutThatCannotBeAppliedLeavesTheAnswerUnread) {
    card();
    fake().on(erase_command(14, 4), status(kSwSuccess));
    fake().fail("set_timeouts", 2);
    EXPECT_EQ(era_cmd(7, 14, 4), -3);
    EXPECT_EQ(sent(), cat({preamble(), erase_command(14, 4)}));
    // The failed attempt is itself in the trace, and no read comes after it.
    EXPECT_EQ(trace().back(), "timeouts 15000");
}

}  // namespace
}  // namespace m7::test

// Codes, keys and tracks leave no copy behind in the library's own buffers.
TEST(Wipe, ClearsEveryByteOfWhatItIsGiven) {
    unsigned char buffer[37];
    std::memset(buffer, 0xA5, sizeof buffer);
    // Clears indexes 1 to 35 and leaves 0 and 36 as guards on either side. The start is off by one
    // and the length of 35 is odd, so clearing only whole words would leave bytes behind or hit a
    // guard.
    m7::wipe(buffer + 1, sizeof buffer - 2);
    EXPECT_EQ(buffer[0], 0xA5);
    for (std::size_t i = 1; i + 1 < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0) << i;
    EXPECT_EQ(buffer[sizeof buffer - 1], 0xA5);
}
