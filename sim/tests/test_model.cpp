// The terminal model on a virtual clock: each command and its answer bytes,
// the card's states, the code's retry counter, the stripe unit, the PIN pad,
// the faults, and input that is no command at all.
#include <random>

#include "support.h"

namespace m7::sim::test {
namespace {

// The closing bytes of a stripe write. The frames in the WriteCase table leave them off and the
// tests append them, so each row shows just the start code and the track data.
const Bytes kTrailer = hex("1D 1B 5C 1B 6A");

// --- the contact reader, command by command ----------------------------------

struct CardCase {
    const char* name;
    // The next three fields go into the scenario before the first byte is sent, because term()
    // builds the terminal from the scenario on first use.
    bool present;
    bool powered;
    int type;
    Bytes command;
    const char* answer;  // hex; "" for none
};
// GoogleTest prints a parameter through this operator when a case fails, so the report shows the
// row's name and not a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& o, const CardCase& c) { return o << c.name; }

// SimTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class SimCardCommand : public SimTest, public ::testing::WithParamInterface<CardCase> {};

TEST_P(SimCardCommand, Answers) {
    const CardCase& c = GetParam();
    scenario.contact.present = c.present;
    scenario.contact.powered = c.powered;
    scenario.contact.type = c.type;
    // ask() with no wait collects only what is due at the current instant, so this also checks
    // that an answer without a configured delay comes at once. Passing the expected text through
    // hex() and back gives both sides the same spelling.
    EXPECT_EQ(to_hex(ask(c.command)), to_hex(hex(c.answer)));
}

const Bytes kFF8 = hex("FF FF FF FF FF FF FF FF");

// Two answer shapes appear: 03 00 02 with a two-byte status, and 02 with a two-byte length and the
// data. The bounds rows sit right at the edge: type 1 ends at 128, so offset 0x78 (120) plus 8 is
// accepted, 0x79 plus 8 makes 129 and is refused, and a read of nothing at 0x80 succeeds. Write
// tells a missing card (62 00) from an unpowered one (62 01), while read answers 62 02 for both.
// For type 9 the count 4 covers the 07 and the three code bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, SimCardCommand,
    ::testing::Values(
        CardCase{"Handshake", true, true, 1, hex("1B 65"), "1B 79"},
        CardCase{"HandshakeWithoutCard", false, false, 1, hex("1B 65"), "1B 79"},
        CardCase{"ProbePowered", true, true, 1, card('N'), "03 00 02 90 00"},
        CardCase{"ProbeNotPowered", true, false, 1, card('N'), "03 00 02 62 01"},
        CardCase{"ProbeNoCard", false, false, 1, card('N'), "03 00 02 62 00"},
        CardCase{"PowerOn", true, false, 1, card('M'), "03 00 02 90 00"},
        CardCase{"PowerOnNoCard", false, false, 1, card('M'), "03 00 02 62 00"},
        CardCase{"PowerOffIsUnanswered", true, true, 1, card('9'), ""},
        CardCase{"SelectTypeIsUnanswered", true, true, 1, card('F', hex("07")), ""},
        CardCase{"SelectAreaIsUnanswered", true, true, 1, card('O', hex("00")), ""},
        CardCase{"ExternalPortIsUnanswered", true, true, 1, hex("1B 25 4B"), ""},
        CardCase{"Read", true, true, 1, card('G', hex("00 00 00 08")), "02 00 08 FF FF FF FF FF FF FF FF"},
        CardCase{"ReadToTheLastByte", true, true, 1, card('G', hex("00 78 00 08")), "02 00 08 FF FF FF FF FF FF FF FF"},
        CardCase{"ReadNothing", true, true, 1, card('G', hex("00 80 00 00")), "02 00 00"},
        CardCase{"ReadPastTheEnd", true, true, 1, card('G', hex("00 79 00 08")), "03 00 02 62 02"},
        CardCase{"ReadNotPowered", true, false, 1, card('G', hex("00 00 00 08")), "03 00 02 62 02"},
        CardCase{"ReadNoCard", false, false, 1, card('G', hex("00 00 00 08")), "03 00 02 62 02"},
        CardCase{"ReadBigType", true, true, 6, card('G', hex("1F 40 00 08")), "02 00 08 FF FF FF FF FF FF FF FF"},
        CardCase{"Write", true, true, 1, card('H', hex("00 10 00 02 41 42")), "03 00 02 90 00"},
        CardCase{"WritePastTheEnd", true, true, 1, card('H', hex("00 7F 00 02 41 42")), "03 00 02 62 02"},
        CardCase{"WriteNotPowered", true, false, 1, card('H', hex("00 10 00 01 41")), "03 00 02 62 01"},
        CardCase{"WriteNoCard", false, false, 1, card('H', hex("00 10 00 01 41")), "03 00 02 62 00"},
        CardCase{"Erase", true, true, 8, card('L', hex("00 0A 00 02")), "03 00 02 90 00"},
        CardCase{"ErasePastTheEnd", true, true, 8, card('L', hex("07 FF 00 02")), "03 00 02 62 02"},
        CardCase{"CheckCodeWithoutCode", true, true, 1, card('I', hex("00 02 FF FF")), "03 00 02 62 02"},
        CardCase{"CheckCodeDefault", true, true, 7, card('I', hex("00 02 FF FF")), "03 00 02 90 00"},
        CardCase{"CheckCodeTypeNineBehind07", true, true, 9, card('I', hex("00 04 07 FF FF FF")), "03 00 02 90 00"},
        CardCase{"CheckCodeNotPowered", true, false, 7, card('I', hex("00 02 FF FF")), "03 00 02 62 01"},
        CardCase{"ReadCodeTwoBytes", true, true, 10, card('J'), "02 00 02 FF FF"},
        CardCase{"ReadCodeThreeBytes", true, true, 11, card('J'), "02 00 03 FF FF FF"},
        CardCase{"ReadCodeWithoutCode", true, true, 3, card('J'), "03 00 02 62 02"},
        CardCase{"ReadCodeNoCard", false, false, 7, card('J'), "03 00 02 62 00"},
        CardCase{"WriteCode", true, true, 7, card('K', hex("00 02 12 34")), "03 00 02 90 00"},
        CardCase{"WriteCodeTooLong", true, true, 7, card('K', hex("00 03 12 34 56")), "03 00 02 62 02"},
        CardCase{"WriteCodeEmpty", true, true, 7, card('K', hex("00 00")), "03 00 02 62 02"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimMemoryCapacity, CoversWhatTheHostMayAddress) {
    // Read, write and erase limits of each type: 128 256 512 1024 2048 8192
    // 178 2048 256 1020 256.
    const std::size_t limits[] = {128, 256, 512, 1024, 2048, 8192, 178, 2048, 256, 1020, 256};
    // Types count from 1 and the array from 0, hence type - 1. The check is "at least", because
    // the model may hold more than the host addresses but must not refuse an address the host may
    // use.
    for (int type = 1; type <= 11; ++type) EXPECT_GE(memory_capacity(type), limits[type - 1]) << type;
    // A type on either side of 1 to 11 has no memory at all, so the capacity is 0 and not some
    // default size.
    EXPECT_EQ(memory_capacity(0), 0u);
    EXPECT_EQ(memory_capacity(12), 0u);
}

class SimContactReader : public SimTest {};

// One terminal carries its state through all the steps, so their order matters. The first answer,
// 62 01, relies on the default scenario having a card inserted but not powered.
TEST_F(SimContactReader, PowerAndPresenceFollowTheCommandsAndTheOperator) {
    EXPECT_EQ(to_hex(ask(card('N'))), "03 00 02 62 01");
    EXPECT_EQ(to_hex(ask(card('M'))), "03 00 02 90 00");
    EXPECT_EQ(to_hex(ask(card('N'))), "03 00 02 90 00");
    EXPECT_EQ(to_hex(ask(card('9'))), "");
    EXPECT_EQ(to_hex(ask(card('N'))), "03 00 02 62 01");
    term().set_card_present(false);
    EXPECT_EQ(to_hex(ask(card('N'))), "03 00 02 62 00");
    EXPECT_EQ(to_hex(ask(card('M'))), "03 00 02 62 00");
    term().set_card_powered(true);  // no card: nothing to power
    EXPECT_EQ(to_hex(ask(card('N'))), "03 00 02 62 00");
    term().set_card_present(true);
    term().set_card_powered(true);
    EXPECT_EQ(to_hex(ask(card('N'))), "03 00 02 90 00");
}

// None of these commands is answered, so the test reads what the terminal recorded. 0B selects
// type 11, and the port is the last byte of 1B 25 43, the letter C.
TEST_F(SimContactReader, RecordsTypeAreaAndExternalPort) {
    send(card('F', hex("0B")));
    send(card('O', hex("00")));
    send(hex("1B 25 43"));
    EXPECT_EQ(term().selected_type(), 11);
    EXPECT_EQ(term().area(), 0);
    EXPECT_EQ(term().external_port(), 'C');
    EXPECT_EQ(term().received(Cmd::ExtPort), 1);
}

// Works at the very end of a 256-byte card. The write at 0xFE puts 41 and 42 at 254 and 255, the
// read from 253 shows the untouched FF before them, and erasing the one byte at 255 turns only the
// 42 back into FF.
TEST_F(SimContactReader, WritesAndErasesTheMemoryImage) {
    card_of_type(2);
    EXPECT_EQ(to_hex(ask(card('H', hex("00 FE 00 02 41 42")))), "03 00 02 90 00");
    EXPECT_EQ(to_hex(ask(card('G', hex("00 FD 00 03")))), "02 00 03 FF 41 42");
    EXPECT_EQ(to_hex(ask(card('L', hex("00 FF 00 01")))), "03 00 02 90 00");
    EXPECT_EQ(to_hex(ask(card('G', hex("00 FD 00 03")))), "02 00 03 FF 41 FF");
}

// 256 is the first length that needs the high byte of the count, so a model that filled in only
// the low byte would announce 0 here. The size is 3 header bytes plus 256 data bytes, 259.
TEST_F(SimContactReader, AnswersAWholeChunkOf256Bytes) {
    card_of_type(5);
    // The memory has to be filled before the first ask(), which builds the terminal. Each byte
    // equals its own address, so a shifted read would show at the first data byte.
    for (std::size_t i = 0; i < 256; ++i) scenario.contact.memory.push_back(static_cast<std::uint8_t>(i));
    const Bytes a = ask(card('G', hex("00 00 01 00")));
    ASSERT_EQ(a.size(), 259u);
    // The header is 02 01 00, and the fourth byte is already data: the 00 stored at address 0. The
    // last one, at index 258, is the FF from address 255.
    EXPECT_EQ(to_hex(Bytes(a.begin(), a.begin() + 4)), "02 01 00 00");
    EXPECT_EQ(a[258], 0xFF);
}

// --- the security code ---------------------------------------------------------

class SimSecurityCode : public SimTest {
protected:
    // Runs before the test body and so before the terminal exists, which leaves a test free to
    // change the scenario further, as the type 9 and zero-attempts tests do.
    void SetUp() override {
        card_of_type(7);
        scenario.contact.code = hex("12 34");
        scenario.contact.retries = scenario.contact.max_retries = 3;
    }
    // The count in front is fixed at 00 02, so `code` must be exactly two bytes.
    std::string present(const char* code) { return to_hex(ask(card('I', cat({hex("00 02"), hex(code)})))); }
};

// The attempts go 3, 2, 1, 0. The first two wrong codes get 62 02, but the one that uses up the
// last attempt already answers 6C 00, the same status a locked card gives from then on.
TEST_F(SimSecurityCode, WrongCodesCountDownThenTheCardLocks) {
    EXPECT_EQ(present("00 00"), "03 00 02 62 02");
    EXPECT_EQ(term().contact().retries, 2);
    EXPECT_EQ(present("00 00"), "03 00 02 62 02");
    EXPECT_EQ(present("00 00"), "03 00 02 6C 00");
    EXPECT_EQ(term().contact().retries, 0);
    // Locked: even the right code is refused.
    EXPECT_EQ(present("12 34"), "03 00 02 6C 00");
}

// Two wrong codes take the counter from 3 to 1. The right one sets it back to the maximum of 3,
// not just one step up.
TEST_F(SimSecurityCode, TheRightCodeRestoresTheAttempts) {
    EXPECT_EQ(present("00 00"), "03 00 02 62 02");
    EXPECT_EQ(present("00 01"), "03 00 02 62 02");
    EXPECT_EQ(present("12 34"), "03 00 02 90 00");
    EXPECT_EQ(term().contact().retries, 3);
}

// The model takes a new code without the old one being presented first. The old code then counts
// as a wrong one and costs an attempt, which still leaves enough for the new code to be accepted.
TEST_F(SimSecurityCode, ANewCodeIsWhatTheCardThenTakesAndReadsBack) {
    EXPECT_EQ(to_hex(ask(card('K', hex("00 02 AB CD")))), "03 00 02 90 00");
    EXPECT_EQ(to_hex(ask(card('J'))), "02 00 02 AB CD");
    EXPECT_EQ(present("12 34"), "03 00 02 62 02");
    EXPECT_EQ(present("AB CD"), "03 00 02 90 00");
}

// Only the bytes sent are replaced: 11 22 33 with AA BB written over it becomes AA BB 33. Checking
// it takes all three bytes behind the 07, hence a count of 4.
TEST_F(SimSecurityCode, TypeNineWritesTheLeadingTwoOfItsThreeBytes) {
    card_of_type(9);
    scenario.contact.code = hex("11 22 33");
    EXPECT_EQ(to_hex(ask(card('K', hex("00 02 AA BB")))), "03 00 02 90 00");
    EXPECT_EQ(to_hex(ask(card('J'))), "02 00 03 AA BB 33");
    EXPECT_EQ(to_hex(ask(card('I', hex("00 04 07 AA BB 33")))), "03 00 02 90 00");
}

// The maximum stays at 3 here, so the lock follows from the attempts left and not from the
// maximum. The code presented is the right one.
TEST_F(SimSecurityCode, ACardWithoutAttemptsIsLockedFromTheStart) {
    scenario.contact.retries = 0;
    EXPECT_EQ(present("12 34"), "03 00 02 6C 00");
}

// --- CPU cards -----------------------------------------------------------------

const Bytes kSelectPboc = card('A', hex("00 07 00 A4 00 00 02 3F 01"));
// The count 00 05 covers the five APDU bytes. 95 is 0x80 with the short file identifier 21 in its
// low bits, 00 is the offset, and 1E asks for 30 bytes, exactly the length of the public data file
// in the fixture.
const Bytes kReadPublic = card('A', hex("00 05 00 B0 95 00 1E"));

// Puts one card into the first slot, with one directory that can be selected by its identifier
// 3F01 or by its name. The other slots are left as the scenario has them.
class SimCpuCards : public SimTest {
protected:
    void SetUp() override {
        CpuCard& c = scenario.slots[0];
        c.present = true;
        c.atr = hex("3B 02 14 50");
        DedicatedFile df;
        df.fid = 0x3F01;
        df.name = text("M7DEMO");
        df.fci = hex("6F 03 84 01 01");
        // Thirty different bytes, 0x30 to 0x4D, so a read with a wrong offset or length cannot
        // match by chance.
        for (int i = 0; i < 30; ++i) public_data.push_back(static_cast<std::uint8_t>(0x30 + i));
        df.files.push_back(ElementaryFile{21, public_data});
        df.files.push_back(ElementaryFile{5, hex("01 02 03")});
        // push_back stores a copy of the directory, so the files have to be added before this
        // line.
        c.dfs.push_back(df);
    }
    Bytes public_data;
};

// CPU card answers carry no 02 or 03 header and no length: the bytes of the card come first and
// the two status bytes follow directly.
TEST_F(SimCpuCards, ResetAnswersTheAtrAnd9000) {
    EXPECT_EQ(to_hex(ask(card('8'))), "3B 02 14 50 90 00");
}

TEST_F(SimCpuCards, SelectsThePbocDirectoryAndReadsItsPublicData) {
    EXPECT_EQ(to_hex(ask(kSelectPboc)), "6F 03 84 01 01 90 00");
    EXPECT_EQ(to_hex(ask(kReadPublic)), to_hex(cat({public_data, hex("90 00")})));
}

// The read needs a current directory. After the reset it fails with 6A 82, just as it does when
// nothing was ever selected. Using ask() and not send() for the first two commands also takes
// their answers away, so they don't run into the last one.
TEST_F(SimCpuCards, AResetForgetsTheSelectedDirectory) {
    ask(kSelectPboc);
    ask(card('8'));
    EXPECT_EQ(to_hex(ask(kReadPublic)), "6A 82");
}

// Commands 1 and 2 switch the slot without an answer. Slot numbers start at 1, so slot 1 is
// scenario.slots[0]. The second slot is empty, and both a reset and an APDU there get 62 00. Going
// back to slot 1 finds its card still in place.
TEST_F(SimCpuCards, SlotsHoldCardsOfTheirOwn) {
    EXPECT_EQ(to_hex(ask(card('2'))), "");
    EXPECT_EQ(term().slot(), 2);
    EXPECT_EQ(to_hex(ask(card('8'))), "62 00");
    EXPECT_EQ(to_hex(ask(kSelectPboc)), "62 00");
    ask(card('1'));
    EXPECT_EQ(to_hex(ask(card('8'))), "3B 02 14 50 90 00");
}

struct ApduCase {
    const char* name;
    // Reads by short identifier need a selected directory, so the rows that test the read itself
    // set this and the ones that test its absence don't.
    bool select_first;  // SELECT 3F01 before
    const char* apdu;   // after the length field
    const char* answer;
};
std::ostream& operator<<(std::ostream& o, const ApduCase& c) { return o << c.name; }

class SimApdu : public SimCpuCards, public ::testing::WithParamInterface<ApduCase> {};

TEST_P(SimApdu, Answers) {
    const ApduCase& c = GetParam();
    if (c.select_first) ask(kSelectPboc);
    const Bytes apdu = hex(c.apdu);
    // The length goes out high byte first and is worked out from the APDU, so a row may hold a
    // cut-off or empty APDU and still form a complete card command. The Empty row sends 00 00 and
    // gets 67 00 from the card.
    const Bytes length{static_cast<std::uint8_t>(apdu.size() >> 8), static_cast<std::uint8_t>(apdu.size())};
    EXPECT_EQ(to_hex(ask(card('A', cat({length, apdu})))), to_hex(hex(c.answer)));
}

// File 5 holds 01 02 03 and is addressed as 85. Offset 1 with length 2 gives 02 03. Asking for 5
// bytes gives the 3 there are with the warning 62 82, and offset 4 lies beyond the file, so 6B 00.
// A name must match in full: 4D 37, the first two letters of the directory's name, finds nothing.
// The master file answers with the bare status and no data.
INSTANTIATE_TEST_SUITE_P(
    Table, SimApdu,
    ::testing::Values(ApduCase{"SelectAbsentDirectory", false, "00 A4 00 00 02 3F 02", "6A 82"},
                      ApduCase{"SelectMasterFile", true, "00 A4 00 00 02 3F 00", "90 00"},
                      ApduCase{"SelectByName", false, "00 A4 04 00 06 4D 37 44 45 4D 4F", "6F 03 84 01 01 90 00"},
                      ApduCase{"SelectByUnknownName", false, "00 A4 04 00 02 4D 37", "6A 82"},
                      ApduCase{"SelectShortData", false, "00 A4 00 00 02 3F", "67 00"},
                      ApduCase{"ReadBeforeSelect", false, "00 B0 95 00 1E", "6A 82"},
                      ApduCase{"ReadAbsentFile", true, "00 B0 96 00 1E", "6A 82"},
                      ApduCase{"ReadPart", true, "00 B0 85 01 02", "02 03 90 00"},
                      ApduCase{"ReadPastTheEnd", true, "00 B0 85 00 05", "01 02 03 62 82"},
                      ApduCase{"ReadFromBeyond", true, "00 B0 85 04 01", "6B 00"},
                      ApduCase{"ReadWithoutShortIdentifier", true, "00 B0 00 00 01", "69 86"},
                      ApduCase{"UnknownInstruction", false, "00 CA 00 00 00", "6D 00"},
                      ApduCase{"UnknownClass", false, "80 A4 00 00 02 3F 01", "6E 00"},
                      ApduCase{"TooShort", false, "00 A4", "67 00"},
                      ApduCase{"Empty", false, "", "67 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the stripe unit -------------------------------------------------------------

struct ReadCase {
    const char* name;
    const char* command;
    const char* t1;  // nullptr: an empty track
    const char* t2;
    const char* t3;
    Bytes answer;
};
std::ostream& operator<<(std::ostream& o, const ReadCase& c) { return o << c.name; }

class SimStripeRead : public SimTest, public ::testing::WithParamInterface<ReadCase> {};

// Checks both sides of the due time: nothing after 699 ms, with the swipe still awaited, and the
// whole answer one millisecond later.
TEST_P(SimStripeRead, AnswersTheTracksOnceTheCardIsSwiped) {
    const ReadCase& c = GetParam();
    scenario.stripe.swipe_delay_ms = 700;
    const char* tracks[] = {c.t1, c.t2, c.t3};
    for (int i = 0; i < 3; ++i) {
        // A std::string must not be built from a null pointer, so a null row entry leaves the
        // track unset, which is how the scenario represents an empty one.
        if (tracks[i]) scenario.stripe.tracks[static_cast<std::size_t>(i)] = std::string(tracks[i]);
    }
    EXPECT_EQ(to_hex(ask(hex(c.command), 699)), "");
    EXPECT_TRUE(term().swipe_pending());
    EXPECT_EQ(to_hex(collect(1)), to_hex(c.answer));
    EXPECT_FALSE(term().swipe_pending());
}

// An answer opens with 1B 73 and closes with 3F. In between, 02 goes before track 1 and 41 before
// track 3, while track 2 has no mark. An empty track is sent as 7F, mark included. Type 4 sends
// track 2 before track 1, so "B12" and "34" give 1B 73 33 34 02 42 31 32 3F.
INSTANTIATE_TEST_SUITE_P(
    Formats, SimStripeRead,
    ::testing::Values(
        ReadCase{"Type1", "1B 72 1B 6A", "B12^A", "34", "56", cat({hex("1B 73 02"), text("B12^A"), hex("3F")})},
        ReadCase{"Type2", "1B 5D 1B 6A", "B12", "34=5", "56", cat({hex("1B 73"), text("34=5"), hex("3F")})},
        ReadCase{"Type3", "1B 54 5D 1B 6A", "B12", "34", "56", cat({hex("1B 73 41"), text("56"), hex("3F")})},
        ReadCase{"Type4", "1B 44 5D 1B 6A", "B12", "34", "56", cat({hex("1B 73"), text("34"), hex("02"), text("B12"), hex("3F")})},
        ReadCase{"Type5", "1B 42 5D 1B 6A", "B12", "34", "56", cat({hex("1B 73"), text("34"), hex("41"), text("56"), hex("3F")})},
        ReadCase{"Type1Empty", "1B 72 1B 6A", nullptr, "34", "56", hex("1B 73 02 7F 3F")},
        ReadCase{"Type4TrackOneEmpty", "1B 44 5D 1B 6A", nullptr, "34", nullptr, cat({hex("1B 73"), text("34"), hex("02 7F 3F")})},
        ReadCase{"Type5TrackTwoEmpty", "1B 42 5D 1B 6A", nullptr, nullptr, "56", cat({hex("1B 73 7F 41"), text("56"), hex("3F")})},
        ReadCase{"Type5BothEmpty", "1B 42 5D 1B 6A", nullptr, nullptr, nullptr, hex("1B 73 7F 41 7F 3F")}),
    [](const auto& info) { return std::string(info.param.name); });

struct WriteCase {
    const char* name;
    Bytes frame;  // without the trailer
    // The three tracks as they should be after the write, with "-" for an empty one.
    const char* t1;
    const char* t2;
    const char* t3;
};
std::ostream& operator<<(std::ostream& o, const WriteCase& c) { return o << c.name; }

class SimStripeWrite : public SimTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SimStripeWrite, StoresTheTracksOnceTheCardIsSwiped) {
    const WriteCase& c = GetParam();
    // All three tracks start with known text, so the test also notices a write that touches a
    // track the frame didn't name.
    scenario.stripe.tracks = {std::string("old1"), std::string("old2"), std::string("old3")};
    EXPECT_EQ(to_hex(ask(cat({c.frame, kTrailer}), scenario.stripe.swipe_delay_ms)), "1B 70");
    const char* want[] = {c.t1, c.t2, c.t3};
    // An empty track is an optional without a value. Turning it into "-" lets it be compared as
    // text, and sets it apart from a track that kept its old content.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(term().tracks()[i].value_or("-"), want[i]) << "track " << i + 1;
}

// Data goes to track 2 until a mark sends the rest elsewhere: 02 to track 1, 41 to track 3. A mark
// right at the start leaves track 2 as it was, as Type1 and Type3 show. A frame with neither data
// nor mark does empty track 2. Without the 02, the type 4 frame puts all of "1256" on track 2 and
// leaves track 1 alone.
INSTANTIATE_TEST_SUITE_P(
    Frames, SimStripeWrite,
    ::testing::Values(WriteCase{"Type1", cat({hex("1B 77 02"), text("12")}), "12", "old2", "old3"},
                      WriteCase{"Type2", cat({hex("1B 74"), text("12")}), "old1", "12", "old3"},
                      WriteCase{"Type3", cat({hex("1B 74 41"), text("12")}), "old1", "old2", "12"},
                      WriteCase{"Type4", cat({hex("1B 77"), text("12"), hex("02"), text("56")}), "56", "12", "old3"},
                      WriteCase{"Type5", cat({hex("1B 74"), text("12"), hex("41"), text("56")}), "old1", "12", "56"},
                      WriteCase{"Type4WithoutSeparator", cat({hex("1B 77"), text("1256")}), "old1", "1256", "old3"},
                      WriteCase{"EmptyTrackTwo", hex("1B 74"), "old1", "-", "old3"}),
    [](const auto& info) { return std::string(info.param.name); });

class SimStripe : public SimTest {};

TEST_F(SimStripe, AWrittenCardReadsBack) {
    ask(cat({hex("1B 77"), text("1234"), hex("02"), text("B99"), kTrailer}), 500);
    EXPECT_EQ(to_hex(ask(hex("1B 44 5D 1B 6A"), 500)), to_hex(cat({hex("1B 73"), text("1234"), hex("02"), text("B99"), hex("3F")})));
}

// The refusal comes as 1B 45 instead of 1B 70. The track was unset before, so it has to be unset
// still.
TEST_F(SimStripe, AFailedWriteLeavesTheTracks) {
    scenario.stripe.write_ok = false;
    EXPECT_EQ(to_hex(ask(cat({hex("1B 74"), text("12"), kTrailer}), 500)), "1B 45");
    EXPECT_FALSE(term().tracks()[1]);
}

// Each cancel byte pair is sent 100 ms into the wait, before the default swipe is due. The long
// collect() proves that no late answer is left over, and the empty next_event() that the terminal
// has nothing more scheduled.
TEST_F(SimStripe, AbortAndResetCancelTheWaitingSwipe) {
    for (const char* cancel : {"1B 30", "1B 61"}) {
        ask(hex("1B 5D 1B 6A"), 100);
        send(hex(cancel));
        EXPECT_FALSE(term().swipe_pending());
        EXPECT_EQ(to_hex(collect(10000)), "") << cancel;
        EXPECT_FALSE(term().next_event());
    }
}

// The data is stored at the swipe and not when the frame arrives, so a cancel sent in between must
// leave the track unset.
TEST_F(SimStripe, ACancelledWriteStoresNothing) {
    ask(cat({hex("1B 74"), text("99"), kTrailer}), 100);
    send(hex("1B 30"));
    EXPECT_EQ(to_hex(collect(10000)), "");
    EXPECT_FALSE(term().tracks()[1]);
}

TEST_F(SimStripe, WithoutASwipeNothingComes) {
    scenario.stripe.auto_swipe = false;
    EXPECT_EQ(to_hex(ask(hex("1B 5D 1B 6A"), 60000)), "");
    EXPECT_TRUE(term().swipe_pending());
}

// In manual mode time alone brings no swipe, even after a minute. swipe() returns false while no
// command waits for a card and true once it has been used. The answer is then due at the same
// instant, as the collect() without a wait shows.
TEST_F(SimStripe, TheOperatorSwipesInManualMode) {
    manual = true;
    scenario.stripe.tracks[1] = std::string("77");
    EXPECT_FALSE(term().swipe(now));
    EXPECT_EQ(to_hex(ask(hex("1B 5D 1B 6A"), 60000)), "");
    EXPECT_TRUE(term().swipe(now));
    EXPECT_EQ(to_hex(collect()), "1B 73 37 37 3F");
}

// --- the PIN pad -------------------------------------------------------------------

class SimPinPad : public SimTest {
protected:
    void SetUp() override {
        // Each pair is a key and its delay in milliseconds after the key before it, or after the
        // start byte for the first.
        scenario.pin_keys = {{'1', 300}, {'2', 150}, {0x08, 150}, {'3', 150}, {0x0D, 150}};
    }
};

TEST_F(SimPinPad, SendsTheKeysAfterTheStartByteWithTheirDelays) {
    for (const char* start : {"82", "81"}) {
        send(hex(start));
        EXPECT_TRUE(term().pin_active());
        std::vector<Output> got;
        // `now` stays at the moment of the start byte while the terminal is stepped ahead in 50 ms
        // steps, so the due times below can be compared with it directly.
        for (Millis t = 0; t <= 1000; t += 50) {
            for (Output& o : term().advance(now + nanos(t))) got.push_back(o);
        }
        ASSERT_EQ(got.size(), 5u) << start;
        // The running sums of the delays in SetUp: 300, then 150 more for each key up to 900.
        const Millis due[] = {300, 450, 600, 750, 900};
        const std::uint8_t key[] = {'1', '2', 0x08, '3', 0x0D};
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(got[i].due, now + nanos(due[i]));
            EXPECT_EQ(got[i].bytes, Bytes{key[i]});
        }
        // Brings the test's clock level with the time the terminal has already reached, before the
        // end byte and the second round are sent.
        now += nanos(1000);
        send(hex("83"));
        EXPECT_FALSE(term().pin_active());
    }
}

// By 460 ms the keys due at 300 and 450 are out. The third, due at 600, and the rest have to be
// dropped by the end byte.
TEST_F(SimPinPad, TheEndByteStopsTheKeys) {
    send(hex("82"));
    EXPECT_EQ(to_hex(collect(460)), "31 32");
    send(hex("83"));
    EXPECT_EQ(to_hex(collect(5000)), "");
}

TEST_F(SimPinPad, ModeThreeSendsNothing) {
    EXPECT_EQ(to_hex(ask(hex("80"), 5000)), "");
    EXPECT_FALSE(term().pin_active());
}

// The key list from SetUp is still in the scenario, but manual mode must not play it. press_key()
// refuses a key before the start byte and queues it for the given instant afterwards.
TEST_F(SimPinPad, TheOperatorTypesInManualMode) {
    manual = true;
    EXPECT_FALSE(term().press_key('5', now));
    EXPECT_EQ(to_hex(ask(hex("82"), 5000)), "");
    EXPECT_TRUE(term().press_key('5', now));
    EXPECT_TRUE(term().press_key(0x0D, now));
    EXPECT_EQ(to_hex(collect()), "35 0D");
}

// --- delays and faults -----------------------------------------------------------

class SimFaults : public SimTest {
protected:
    void SetUp() override { scenario.contact.powered = true; }
    // Adds a fault that hits one command. It has to be called before the first send() or term(),
    // as the terminal is built from the scenario then. The reference points into a vector, so it
    // is good only until the next fault is added.
    Fault& fault(Cmd on, FaultKind kind) {
        Fault f;
        f.on[static_cast<std::size_t>(on)] = true;
        f.kind = kind;
        scenario.faults.push_back(f);
        return scenario.faults.back();
    }
    const Bytes probe = card('N');
};

// One millisecond before the answer is due, next_event() has to name exactly that remaining
// millisecond, since a caller may sleep until then.
TEST_F(SimFaults, AnswerDelays) {
    scenario.delay_ms[static_cast<std::size_t>(Cmd::Probe)] = 40;
    EXPECT_EQ(to_hex(ask(probe, 39)), "");
    EXPECT_EQ(term().next_event(), now + nanos(1));
    EXPECT_EQ(to_hex(collect(1)), "03 00 02 90 00");
}

struct FaultCase {
    const char* name;
    FaultKind kind;
    std::size_t bytes;
    const char* fixed;
    const char* answer;
};
std::ostream& operator<<(std::ostream& o, const FaultCase& c) { return o << c.name; }

class SimFaultKinds : public SimFaults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SimFaultKinds, ChangeTheAnswer) {
    const FaultCase& c = GetParam();
    // The reference lets the row fill in the fault before ask() builds the terminal. Each kind
    // uses only some of these values: the fill byte shows up only in the Flood row, for example.
    Fault& f = fault(Cmd::Probe, c.kind);
    f.bytes = c.bytes;
    f.fixed = hex(c.fixed);
    f.fill = 0x55;
    EXPECT_EQ(to_hex(ask(probe)), to_hex(hex(c.answer)));
    EXPECT_EQ(to_hex(ask(probe)), "03 00 02 90 00");  // once only
}

// Short keeps the first bytes of the real answer, so 3 of 03 00 02 90 00 leaves 03 00 02, and 0
// leaves nothing. Flood sends fill bytes in place of the answer and not after it. Given garbage
// goes out at its own length, whatever the length of the real answer.
INSTANTIATE_TEST_SUITE_P(Table, SimFaultKinds,
                         ::testing::Values(FaultCase{"Silence", FaultKind::Silence, 0, "", ""},
                                           FaultCase{"FixedGarbage", FaultKind::Garbage, 0, "12 34 56", "12 34 56"},
                                           FaultCase{"Short", FaultKind::Short, 3, "", "03 00 02"},
                                           FaultCase{"ShortToNothing", FaultKind::Short, 0, "", ""},
                                           FaultCase{"Flood", FaultKind::Flood, 4, "", "55 55 55 55"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no fixed bytes given, the garbage is made up at the length of the real answer, here 5. A
// second terminal with the same scenario must make up the same bytes, so that a failing run can be
// repeated.
TEST_F(SimFaults, RandomGarbageIsAsLongAsTheAnswerAndFollowsTheSeed) {
    fault(Cmd::Probe, FaultKind::Garbage).times = -1;
    const Bytes a = ask(probe);
    EXPECT_EQ(a.size(), 5u);
    EXPECT_NE(to_hex(a), "03 00 02 90 00");
    // send() talks only to the fixture's own terminal, so the second one is fed by hand, one byte
    // per call in the same way.
    Terminal again(scenario);
    std::uint8_t b;
    for (std::uint8_t x : probe) {
        b = x;
        again.receive(&b, 1, now);
    }
    // at(0) throws if nothing came out, which fails the test instead of reading past an empty
    // vector.
    EXPECT_EQ(again.advance(now).at(0).bytes, a);
}

TEST_F(SimFaults, GarbageOfTheAnswersLengthLeavesAnUnansweredCommandSilent) {
    fault(Cmd::PowerOff, FaultKind::Garbage).times = -1;
    EXPECT_EQ(to_hex(ask(card('9'))), "");
    // Given bytes go out even there: a terminal that answers what the host
    // does not read.
    scenario.faults.back().fixed = hex("03 00 02 90 00");
    // The fixture's terminal already exists by now, so the changed fault needs a terminal newly
    // built from the scenario.
    Terminal stray(scenario);
    const Bytes off = card('9');
    stray.receive(off.data(), off.size(), now);
    EXPECT_EQ(to_hex(stray.advance(now).at(0).bytes), "03 00 02 90 00");
}

TEST_F(SimFaults, AFloodLeavesInOneWrite) {
    fault(Cmd::Read, FaultKind::Flood).bytes = 10240;
    send(card('G', hex("00 00 00 08")));
    const std::vector<Output> out = term().advance(now);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.size(), 10240u);
}

// `at` is the number of bytes sent before the pause: 2 of the 5 go out at once, and the other 3
// come exactly 12000 ms later.
TEST_F(SimFaults, APauseLongerThanATimeOutSplitsTheAnswer) {
    Fault& f = fault(Cmd::Probe, FaultKind::Pause);
    f.ms = 12000;
    f.at = 2;
    EXPECT_EQ(to_hex(ask(probe)), "03 00");
    EXPECT_EQ(to_hex(collect(11999)), "");
    EXPECT_EQ(to_hex(collect(1)), "02 90 00");
}

TEST_F(SimFaults, APauseBeforeTheFirstByteDelaysTheWholeAnswer) {
    fault(Cmd::Handshake, FaultKind::Pause).ms = 10500;
    EXPECT_EQ(to_hex(ask(hex("1B 65"), 10499)), "");
    EXPECT_EQ(to_hex(collect(1)), "1B 79");
}

// `nth` counts the matching commands from 1 and `times` says how many in a row are hit. With 2 and
// 2, the second and third probes stay silent and the fourth is answered again.
TEST_F(SimFaults, HitTheNthCommandForTheGivenTimes) {
    Fault& f = fault(Cmd::Probe, FaultKind::Silence);
    f.nth = 2;
    f.times = 2;
    const char* want[] = {"03 00 02 90 00", "", "", "03 00 02 90 00"};
    for (const char* w : want) EXPECT_EQ(to_hex(ask(probe)), w);
}

TEST_F(SimFaults, TimesMinusOneHitsEveryOneFromTheNth) {
    Fault& f = fault(Cmd::Probe, FaultKind::Silence);
    f.nth = 2;
    f.times = -1;
    EXPECT_EQ(to_hex(ask(probe)), "03 00 02 90 00");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(to_hex(ask(probe)), "");
}

// Starts from a fault on one command, marks every command and then clears the handshake, so the
// host still finds a terminal that answers nothing else. The stripe read is given 5 seconds, to
// show that its later answer is held back too.
TEST_F(SimFaults, SilenceEverywhereButTheHandshake) {
    Fault& f = fault(Cmd::Probe, FaultKind::Silence);
    f.on.fill(true);
    f.on[static_cast<std::size_t>(Cmd::Handshake)] = false;
    f.times = -1;
    EXPECT_EQ(to_hex(ask(hex("1B 65"))), "1B 79");
    EXPECT_EQ(to_hex(ask(probe)), "");
    EXPECT_EQ(to_hex(ask(card('G', hex("00 00 00 01")))), "");
    EXPECT_EQ(to_hex(ask(hex("1B 5D 1B 6A"), 5000)), "");
}

// Without `before`, the second read is still answered from the card and the card goes afterwards.
// Only the commands after it see the empty reader: 62 00 for the probe, 62 02 for the read.
TEST_F(SimFaults, TheCardIsPulledAfterTheNthRead) {
    fault(Cmd::Read, FaultKind::PullCard).nth = 2;
    const Bytes read = card('G', hex("00 00 00 01"));
    EXPECT_EQ(to_hex(ask(read)), "02 00 01 FF");
    EXPECT_EQ(to_hex(ask(read)), "02 00 01 FF");
    EXPECT_EQ(to_hex(ask(probe)), "03 00 02 62 00");
    EXPECT_EQ(to_hex(ask(read)), "03 00 02 62 02");
}

// With `before`, the card is gone when the second read is carried out, so that read itself fails.
TEST_F(SimFaults, TheCardIsPulledBeforeTheNthRead) {
    Fault& f = fault(Cmd::Read, FaultKind::PullCard);
    f.nth = 2;
    f.before = true;
    const Bytes read = card('G', hex("00 00 00 01"));
    EXPECT_EQ(to_hex(ask(read)), "02 00 01 FF");
    EXPECT_EQ(to_hex(ask(read)), "03 00 02 62 02");
}

// These answers come later than their command, at the swipe and as keys, and the fault set on the
// command has to reach them all the same. The value of the first fault is set in the same
// statement, before the second one is added to the vector.
TEST_F(SimFaults, ApplyToTheSwipeAnswerAndThePinKeys) {
    fault(Cmd::StripeRead, FaultKind::Short).bytes = 2;
    fault(Cmd::PinStart, FaultKind::Silence);
    scenario.pin_keys = {{'1', 10}, {0x0D, 10}};
    EXPECT_EQ(to_hex(ask(hex("1B 5D 1B 6A"), 1000)), "1B 73");
    EXPECT_EQ(to_hex(ask(hex("82"), 1000)), "");
}

// Each probe asks for 1 MiB, and the 1000 ms delay keeps it all queued because the clock stands
// still in the loop. Of the 8 MiB, whatever doesn't fit under the cap must be dropped and reported
// in the log.
TEST_F(SimFaults, QueuedAnswersAreCapped) {
    Fault& f = fault(Cmd::Probe, FaultKind::Flood);
    f.bytes = 1u << 20;
    f.times = -1;
    scenario.delay_ms[static_cast<std::size_t>(Cmd::Probe)] = 1000;
    std::vector<std::string> lines;
    term().set_log([&lines](const std::string& s) { lines.push_back(s); });
    for (int i = 0; i < 8; ++i) send(probe);
    EXPECT_LE(term().queued_bytes(), kMaxQueued);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& s) { return s.rfind("answer dropped", 0) == 0; }),
              lines.end());
}

// --- input that is no command ------------------------------------------------------

class SimParsing : public SimTest {};

TEST_F(SimParsing, ACommandInOneWriteOrByteByByteGetsTheSameAnswer) {
    scenario.contact.powered = true;
    const Bytes read = card('G', hex("00 00 00 02"));
    term().receive(read.data(), read.size(), now);
    EXPECT_EQ(to_hex(collect()), "02 00 02 FF FF");
    EXPECT_EQ(to_hex(ask(read)), "02 00 02 FF FF");
}

TEST_F(SimParsing, BytesThatStartNoCommandAreDropped) {
    // 00 41 FF start nothing, 1B 00 is no command, and 5A is no known op code behind a valid card
    // prefix. The handshake right after all that must still be found.
    EXPECT_EQ(to_hex(ask(hex("00 41 FF 1B 00 1B 25 54 43 45 5A 1B 65"))), "1B 79");
    // The second 1B must be kept as a possible start when the first turns out to lead nowhere. If
    // both were dropped, the 65 would be left alone and go unanswered.
    EXPECT_EQ(to_hex(ask(hex("1B 1B 65"))), "1B 79");
}

// The code announced two bytes and one came. Without the reopen, the 1B of the handshake would be
// taken as the missing code byte.
TEST_F(SimParsing, AnAbandonedCommandIsGivenUpWhenTheLineIsReopened) {
    send(card('I', hex("00 02 12")));  // the host stopped in the middle of the code
    term().line_opened();
    EXPECT_EQ(to_hex(ask(hex("1B 65"))), "1B 79");
}

// The bytes of a command and the host's close and reopen after it, found at
// one look: the rest of the command comes after the reopen, and runs.
TEST_F(SimParsing, TheRestOfACommandAfterAReopenCompletesIt) {
    scenario.contact.powered = true;
    send(hex("1B 25 54"));  // of a card type selection, read before the reopen was seen
    term().line_opened();
    // The first four bytes continue the 1B 25 54 from before the reopen and complete the selection
    // of type 7. So a reopen alone must not throw the half command away: what arrives next
    // decides, and here it is no new 1B.
    EXPECT_EQ(to_hex(ask(hex("43 45 46 07 1B 65"))), "1B 79");
    EXPECT_EQ(term().selected_type(), 7);
}

// What an earlier opening of the line left to go out, by what left it.
struct LeftOver {
    const char* name;
    Bytes command;
};
std::ostream& operator<<(std::ostream& o, const LeftOver& c) { return o << c.name; }

class SimReopen : public SimTest, public ::testing::WithParamInterface<LeftOver> {};

// Sends a command whose output lies in the future, reopens the line after 50 ms, when none of it
// is due yet, and checks that nothing stays queued, awaited or scheduled.
TEST_P(SimReopen, NothingTheEarlierOpeningLeftReachesTheNewOne) {
    scenario.delay_ms[static_cast<std::size_t>(Cmd::Handshake)] = 300;
    scenario.stripe.swipe_delay_ms = 300;
    scenario.pin_keys = {{'1', 100}, {'2', 100}, {0x0D, 100}};
    send(GetParam().command);
    EXPECT_EQ(to_hex(collect(50)), "");
    term().line_opened();
    EXPECT_FALSE(term().swipe_pending());
    EXPECT_FALSE(term().pin_active());
    EXPECT_EQ(term().queued_bytes(), 0u);
    EXPECT_FALSE(term().next_event());
    EXPECT_EQ(to_hex(collect(5000)), "");
    // The handshake is delayed by 300 ms in this scenario, so the wait has to be at least that
    // long.
    EXPECT_EQ(to_hex(ask(hex("1B 65"), 300)), "1B 79");  // the new opening's own answer still comes
}

INSTANTIATE_TEST_SUITE_P(Table, SimReopen,
                         ::testing::Values(LeftOver{"DelayedAnswer", hex("1B 65")},
                                           LeftOver{"SwipeAwaited", hex("1B 5D 1B 6A")},
                                           LeftOver{"PinKeysToCome", hex("82")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimParsing, ACountTooLargeForTheCommandRefusesIt) {
    // The host stopped after the op code; its next handshake reads as a count.
    EXPECT_EQ(to_hex(ask(card('I'))), "");
    // 1B 65 in the place of the count means 7013 bytes. The command is refused at that point and
    // its bytes are looked at again, which is how the handshake hidden in the count gets its
    // answer.
    EXPECT_EQ(to_hex(ask(hex("1B 65"))), "1B 79");
    EXPECT_EQ(to_hex(ask(card('A', hex("01 06")))), "");  // 262 bytes: longer than any card command
    EXPECT_EQ(to_hex(ask(hex("1B 65"))), "1B 79");
}

// The two bytes that came are 1B 65, at first taken as data to write. When the 250 ms run out, the
// command is given up and the bytes it held are read afresh, so the handshake among them is
// answered. Until then next_event() names the time-out, so that a caller wakes up for it.
TEST_F(SimParsing, AStalledCommandTimesOutAndAHandshakeInsideItStillCounts) {
    scenario.frame_timeout_ms = 250;
    send(card('H', hex("00 00 00 05 1B 65")));  // 5 data bytes announced, 2 came
    EXPECT_EQ(to_hex(collect(249)), "");
    EXPECT_EQ(term().next_event(), now + nanos(1));
    EXPECT_EQ(to_hex(collect(1)), "1B 79");
}

TEST_F(SimParsing, AStalledCommandIsGivenUpBeforeNewBytes) {
    send(hex("1B 25 54"));
    // The clock moves on without a collect(), so advance() never sees the time-out. receive() has
    // to notice by itself that the old bytes are stale before it adds the new ones.
    now += nanos(300);
    EXPECT_EQ(to_hex(ask(hex("1B 65"))), "1B 79");
}

// A stripe write announces no length and ends only with its trailer, so the size limit is what
// stops it. An empty next_event() shows that no partial frame is still waiting for its time-out.
TEST_F(SimParsing, AStripeFrameWithoutItsEndIsRefusedAtItsLimit) {
    send(hex("1B 77"));
    for (std::size_t i = 0; i < kMaxCommand; ++i) send(hex("31"));
    EXPECT_FALSE(term().swipe_pending());
    EXPECT_FALSE(term().next_event());  // nothing held
    EXPECT_EQ(to_hex(ask(hex("1B 65"))), "1B 79");
}

TEST_F(SimParsing, RandomInputNeitherCrashesNorGrowsWithoutBound) {
    scenario.contact.powered = true;
    // The fixed seed makes every run use the same input, so a failure can be repeated.
    std::mt19937 rng(7);
    Bytes junk(1u << 18);
    for (std::uint8_t& b : junk) b = static_cast<std::uint8_t>(rng());
    // Commands' bytes mixed in, so that the devices run too.
    for (std::size_t at = 0; at + 16 < junk.size(); at += 997) {
        // A command here is 11 bytes long, 6 for the prefix and op code and 5 for operands, which
        // fits in the 16 bytes the loop keeps free at the end. The step 997 shares no factor with
        // 15, so the op codes are all used in turn.
        const Bytes c = card(static_cast<char>("NMGHIJKLA89O123"[at % 15]), hex("00 01 00 01 41"));
        std::copy(c.begin(), c.end(), junk.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::size_t at = 0;
    while (at < junk.size()) {
        // Cuts the input into pieces of 1 to 64 bytes, and never more than is left, so that
        // commands get split at arbitrary places.
        const std::size_t n = std::min<std::size_t>(1 + rng() % 64, junk.size() - at);
        term().receive(junk.data() + at, n, now);
        at += n;
        now += nanos(static_cast<Millis>(rng() % 3));
        term().advance(now);
        ASSERT_LE(term().queued_bytes(), kMaxQueued);
    }
    // Lets everything pending run out, then reopens the line, aborts a swipe that may be awaited
    // and ends a PIN entry that may be active. The handshake must then be answered as if nothing
    // had happened.
    now += nanos(100000);
    term().advance(now);
    term().line_opened();
    send(hex("1B 30 83"));
    collect(100000);
    EXPECT_EQ(to_hex(ask(hex("1B 65"))), "1B 79");
}

// An idle terminal has nothing scheduled. A single 1B may be the start of a command, so from then
// on its time-out is the next event.
TEST_F(SimParsing, NothingToDoMeansNoEvent) {
    EXPECT_FALSE(term().next_event());
    send(hex("1B"));
    EXPECT_EQ(term().next_event(), now + nanos(scenario.frame_timeout_ms));
}

// --- the trace ---------------------------------------------------------------------

class SimTrace : public SimTest {
protected:
    // Runs one command and returns all the trace lines it caused. The log function refers to the
    // local string, so the terminal must be given nothing more to do after this returns, unless
    // another log function is set first.
    std::string run(const Bytes& command, Millis wait = 0) {
        std::string all;
        term().set_log([&all](const std::string& s) { all += s + "\n"; });
        ask(command, wait);
        return all;
    }
};

struct TraceCase {
    const char* name;
    Bytes command;
    Millis wait;
    const char* shown;    // must appear
    const char* hidden;   // must not
};
std::ostream& operator<<(std::ostream& o, const TraceCase& c) { return o << c.name; }

class SimTraceMasks : public SimTrace, public ::testing::WithParamInterface<TraceCase> {};

// Each row runs with the code, the track and the PIN keys all set, then checks that the masked
// form is in the trace and that the hex of the secret is nowhere in it. The whole trace is printed
// on failure.
TEST_P(SimTraceMasks, SecretsKeepOnlyTheirLength) {
    const TraceCase& c = GetParam();
    card_of_type(7);
    scenario.contact.code = hex("5A 6B");
    scenario.stripe.tracks[1] = std::string("7777");
    scenario.pin_keys = {{'9', 10}, {0x0D, 10}};
    const std::string log = run(c.command, c.wait);
    EXPECT_NE(log.find(c.shown), std::string::npos) << log;
    EXPECT_EQ(log.find(c.hidden), std::string::npos) << log;
}

// The hidden text is the secret as the trace would spell it: track 7777 as 37 37, key 9 as 39. Op
// codes, counts and the stripe trailer stay legible. In the stripe answer the closing 3F is masked
// along with the four digits, hence five masks. The waits of 1000 ms let the swipe and the keys
// take place. The last row checks the other direction, that plain memory isn't masked.
INSTANTIATE_TEST_SUITE_P(
    Table, SimTraceMasks,
    ::testing::Values(
        TraceCase{"CheckCode", card('I', hex("00 02 5A 6B")), 0, "49 00 02 ** **", "5A 6B"},
        TraceCase{"WriteCode", card('K', hex("00 02 5A 6B")), 0, "4B 00 02 ** **", "5A 6B"},
        TraceCase{"ReadCode", card('J'), 0, "02 00 02 ** **", "5A 6B"},
        TraceCase{"StripeRead", hex("1B 5D 1B 6A"), 1000, "1B 73 ** ** ** ** **", "37 37"},
        TraceCase{"StripeWrite", cat({hex("1B 74"), text("8888"), kTrailer}), 0, "1B 74 ** ** ** ** 1D 1B 5C 1B 6A", "38 38"},
        TraceCase{"PinKeys", hex("82"), 1000, "tx pin_start in 10 ms: **", "39"},
        TraceCase{"MemoryIsNoSecret", card('G', hex("00 00 00 02")), 0, "02 00 02 FF FF", "**"}),
    [](const auto& info) { return std::string(info.param.name); });

// The command never became complete, yet the bytes thrown away are logged too. Its op code and
// count are enough to tell that what follows is a code, so the single byte that came must be
// masked there as well.
TEST_F(SimTrace, AnAbandonedCodeStaysMaskedWhenDropped) {
    card_of_type(7);
    std::string all;
    term().set_log([&all](const std::string& s) { all += s + "\n"; });
    send(card('I', hex("00 02 5A")));
    term().line_opened();
    send(hex("1B 65"));  // the new opening's first byte gives it up
    EXPECT_NE(all.find("49 00 02 **"), std::string::npos) << all;
    EXPECT_EQ(all.find("5A"), std::string::npos) << all;
}

// A log line for each byte would swamp the trace when the line carries noise. The test compares
// only the start of the line: the count and the first two bytes.
TEST_F(SimTrace, IgnoredBytesAreCountedOnOneLine) {
    std::vector<std::string> lines;
    term().set_log([&lines](const std::string& s) { lines.push_back(s); });
    const Bytes junk(1000, 0x41);
    term().receive(junk.data(), junk.size(), now);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("rx ignored 1000 byte(s): 41 41", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace m7::sim::test
