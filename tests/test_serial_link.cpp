// Opening the link, the handshake, the card frame, the probe and the waits.
#include <cstring>

#include "support.h"

namespace m7::test {
namespace {

using ::testing::ElementsAre;

// Drives the serial link against a fake port with a clock of its own, from opening a line down to
// the bytes of a card command. A test scripts the terminal's answers first, because Init_com does
// its handshake inside the call, then runs a link function and reads back the recorded operations,
// the elapsed fake time and the global link_state(). Tests that begin with open_link() look only
// at what was recorded after start_, so the opening's own traffic stays out of their expectations.
// Tables of cases cover the settings texts, the handshake and probe answers, and the step that is
// made to fail.
class InitCom : public LinkTest {};

// Byte size and stop bits have no column, because the test expects 8 bits and one stop bit
// whatever the text says.
struct SettingsCase {
    const char* text;
    std::uint32_t baud;   // what the port ends up with
    std::uint8_t parity;
};
// googletest prints a parameter through this operator when a case fails; without it the struct
// would show up as raw bytes.
std::ostream& operator<<(std::ostream& o, const SettingsCase& c) { return o << '"' << c.text << '"'; }

class InitComSettings : public LinkTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(InitComSettings, AppliesRateAndParityFromTheText) {
    const SettingsCase& c = GetParam();
    fake().answer_handshake();
    ASSERT_EQ(Init_com(c.text), 1);
    // One call is expected: rate and parity are merged into the settings the port reported and
    // applied together, not one by one.
    auto sets = fake().calls("set_settings");
    ASSERT_EQ(sets.size(), 1u);
    const LineSettings& s = sets[0].settings;
    EXPECT_EQ(s.baud_rate, c.baud);
    EXPECT_EQ(s.parity, c.parity);
    EXPECT_EQ(s.byte_size, 8);
    EXPECT_EQ(s.stop_bits, kOneStopBit);
    // Everything else goes back as the port reported it.
    EXPECT_EQ(std::memcmp(s.native, fake().port_settings("com1").native, sizeof s.native), 0);
}

// The fake's ports come up at 19200 baud with mark parity (3).
INSTANTIATE_TEST_SUITE_P(Table, InitComSettings,
                         ::testing::Values(SettingsCase{"1,9600,n,8,1", 9600, kNoParity},
                                           SettingsCase{"1,4800,o,8,1", 4800, kOddParity},
                                           SettingsCase{"1,2400,e,8,1", 2400, kEvenParity},
                                           SettingsCase{"1,1200,n,8,1", 1200, kNoParity},
                                           SettingsCase{"1,9600,2400", 2400, 3},      // later rate wins
                                           SettingsCase{"1,1200,9600", 1200, 3},
                                           SettingsCase{"1,n", 19200, kNoParity},    // no rate: kept
                                           SettingsCase{"1,none", 19200, kEvenParity},
                                           SettingsCase{"1,9600,N,8,1", 9600, 3},    // upper case ignored
                                           SettingsCase{"1,,,,,,,,,,9600", 19200, 3}, // cut at 12
                                           SettingsCase{"1,o,e", 19200, kEvenParity}));

// A text without a rate word leaves the line at the port's rate and
// Init_com still answers 1: moltera7_last_error says so, in the words of
// the text Init_com keeps (its first 12 characters).
struct KeptRateCase {
    const char* text;
    // 0 stands for a port that cannot name its rate; the message then speaks of "the rate the port
    // had" instead of a number.
    std::uint32_t port_rate;  // what the port reports before
    bool answered;            // the terminal answers the handshake
    std::int32_t result;
    // An empty string means that no remark is expected.
    const char* words;  // moltera7_last_error afterwards
};
std::ostream& operator<<(std::ostream& o, const KeptRateCase& c) { return o << '"' << c.text << '"'; }

class InitComKeptRate : public LinkTest, public ::testing::WithParamInterface<KeptRateCase> {};

TEST_P(InitComKeptRate, SaysWhenTheLineKeepsItsRate) {
    const KeptRateCase& c = GetParam();
    // Has to be set before Init_com, which reads the port's settings during the opening and names
    // this rate in its message.
    fake().port_settings("com1").baud_rate = c.port_rate;
    if (c.answered) fake().answer_handshake();
    EXPECT_EQ(Init_com(c.text), c.result);
    char words[kFailureTextMax] = {};
    moltera7_last_error(words, sizeof words);
    EXPECT_STREQ(words, c.words);
}

// The words quote the kept text, not the one passed in: "1,19200,n,8,1" has 13 characters, so the
// message shows "1,19200,n,8," without its last 1. In the row of commas, the 1 and ten commas fill
// 11 places, which leaves only the 9 of 9600 inside the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, InitComKeptRate,
    ::testing::Values(
        KeptRateCase{"1,19200,n,8,1", 38400, true, 1,
                     "settings 1,19200,n,8,: no rate word (9600, 4800, 2400 or 1200) in the text: "
                     "the line stays at 38400 baud"},
        KeptRateCase{"1", 4800, true, 1,
                     "settings 1: no rate word (9600, 4800, 2400 or 1200) in the text: the line stays at 4800 baud"},
        KeptRateCase{"1,,,,,,,,,,9600", 38400, true, 1,  // the word beyond the 12 kept characters
                     "settings 1,,,,,,,,,,9: no rate word (9600, 4800, 2400 or 1200) in the text: "
                     "the line stays at 38400 baud"},
        KeptRateCase{"1,57600,n,8,1", 0, true, 1,  // a rate the port cannot name
                     "settings 1,57600,n,8,: no rate word (9600, 4800, 2400 or 1200) in the text: "
                     "the line stays at the rate the port had"},
        KeptRateCase{"1,9600,n,8,1", 38400, true, 1, ""},
        KeptRateCase{"1,96000,n,8,1", 38400, true, 1, ""},  // holds 9600, which the line gets
        KeptRateCase{"1,19200,n,8,1", 38400, false, 0, ""}));  // no success to remark on

// Only the host's own Init_com hears of it: a command's reopening of the same
// text succeeds with nothing noted.
TEST_F(InitCom, TheRateNoteIsTheHostsInitComsAlone) {
    fake().answer_handshake();
    ASSERT_EQ(Init_com("1,19200,n,8,1"), 1);
    char text[200] = {};
    // The return value is the length of the message, so above 0 means that the note is there to be
    // cleared by the next step.
    EXPECT_GT(moltera7_last_error(text, sizeof text), 0u);
    ASSERT_EQ(sele_card(7), 1);
    EXPECT_EQ(moltera7_last_error(text, sizeof text), 0u) << text;
}

// Pins the whole order of an opening. The two handshake bytes go out in separate writes, the
// answer is fetched by one read of two bytes, and the purge comes last, after the answer has been
// judged.
TEST_F(InitCom, OpensConfiguresAndShakesHands) {
    fake().answer_handshake();
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    EXPECT_THAT(fake().ops(), ElementsAre("open com1", "get_settings", "set_timeouts", "set_settings", "write",
                                          "write", "read", "purge"));
    EXPECT_THAT(fake().writes(), ElementsAre(Bytes{0x1B}, Bytes{0x65}));
    const Timeouts t = fake().calls("set_timeouts")[0].timeouts;
    // A read ends 100 ms after the last byte received or 10000 ms after it began, whichever comes
    // first. The multiplier of 0 makes that total the same for a read of 2 bytes as for a long
    // one.
    EXPECT_EQ(t.read_interval, 100u);
    EXPECT_EQ(t.read_total_multiplier, 0u);
    EXPECT_EQ(t.read_total_constant, 10000u);
    EXPECT_EQ(t.write_total_multiplier, 0u);
    EXPECT_EQ(t.write_total_constant, 0u);
    EXPECT_EQ(fake().calls("read")[0].arg, 2u);
    EXPECT_EQ(fake().calls("purge")[0].arg, 0x0Fu);
    EXPECT_NE(link_state().port_handle, 0u);
    EXPECT_STREQ(link_state().settings_text, "1,9600,n,8,1");
}

struct HandshakeCase {
    const char* answer;  // hex, "" for silence
    std::int32_t result;
    // An upper bound on the fake clock, not an exact time.
    std::uint64_t max_ms;
};
std::ostream& operator<<(std::ostream& o, const HandshakeCase& c) { return o << '[' << c.answer << ']'; }

class Handshake : public LinkTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, JudgesTheTwoByteAnswer) {
    const HandshakeCase& c = GetParam();
    // An empty answer installs no rule at all, so the fake terminal stays silent.
    if (*c.answer) fake().on(hex("1B 65"), hex(c.answer));
    EXPECT_EQ(Init_com("1,9600,n,8,1"), c.result);
    EXPECT_LE(fake().now(), c.max_ms);
    // The link is left open exactly when the handshake succeeded; the handle count on the next
    // line also catches a port that was forgotten rather than closed.
    EXPECT_EQ(link_state().port_handle != 0, c.result == 1);
    EXPECT_EQ(fake().open_handles(), c.result == 1 ? 1u : 0u);
    EXPECT_FALSE(fake().blocked_forever());
}

// The bounds follow from the read timeouts: a full correct answer costs no time, a lone 1B is
// given up after the 100 ms between bytes, and silence may use the whole 10000 ms.
INSTANTIATE_TEST_SUITE_P(Table, Handshake,
                         ::testing::Values(HandshakeCase{"1B 79", 1, 0}, HandshakeCase{"1B 78", 0, 100},
                                           HandshakeCase{"1B", 0, 100}, HandshakeCase{"79 1B", 0, 100},
                                           HandshakeCase{"", 0, 10000}));

// With no first byte the 100 ms limit between bytes never starts to run, so only the total of
// 10000 ms ends the read.
TEST_F(InitCom, SilentTerminalCostsTheWholeTotalTimeout) {
    EXPECT_EQ(Init_com("1,9600,n,8,1"), 0);
    EXPECT_EQ(fake().now(), 10000u);
}

TEST_F(InitCom, AnswerSplitByMoreThanTheInterByteTimeIsRefused) {
    // 1B arrives at once and 79 after 150 ms. The read gives up at 100 ms holding one byte, which
    // is why the clock stands at 100 and not at 150.
    fake().on(hex("1B 65"), std::vector<fake::Chunk>{{0, {0x1B}, 0}, {150, {0x79}, 0}});
    EXPECT_EQ(Init_com("1,9600,n,8,1"), 0);
    EXPECT_EQ(fake().now(), 100u);
}

struct FailCase {
    const char* op;
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& o, const FailCase& c) { return o << c.op; }

class InitComFailure : public LinkTest, public ::testing::WithParamInterface<FailCase> {};

// A failure in the middle of an opening must leave nothing half open: the handle is back to 0 and
// the fake counts no open port. The text is still stored, since it is kept before the port is
// opened, and no handshake byte has gone out, since that comes after the configuration.
TEST_P(InitComFailure, EndsClosedWithTheStepsCode) {
    fake().answer_handshake();
    fake().fail(GetParam().op);
    EXPECT_EQ(Init_com("1,9600,n,8,1"), GetParam().result);
    EXPECT_EQ(link_state().port_handle, 0u);
    EXPECT_EQ(fake().open_handles(), 0u);
    EXPECT_STREQ(link_state().settings_text, "1,9600,n,8,1");
    EXPECT_TRUE(fake().written().empty());
}

// Only a failed open gives -1; the three configuration steps share -3.
INSTANTIATE_TEST_SUITE_P(Table, InitComFailure,
                         ::testing::Values(FailCase{"open", -1}, FailCase{"get_settings", -3},
                                           FailCase{"set_timeouts", -3}, FailCase{"set_settings", -3}));

// The order is shown by making the first of the two steps fail: the second must then never have
// been tried.
TEST_F(InitCom, TimeoutsGoToThePortBeforeTheLineSettings) {
    fake().answer_handshake();
    fake().fail("set_timeouts");
    EXPECT_EQ(Init_com("1,9600,n,8,1"), -3);
    EXPECT_TRUE(fake().calls("set_settings").empty());
}

TEST_F(InitCom, MissingPortStoresTheTextAndEveryCommandThenFails) {
    EXPECT_EQ(Init_com("7,9600,n,8,1"), -1);
    EXPECT_EQ(link_state().port_handle, 0u);
    EXPECT_STREQ(link_state().settings_text, "7,9600,n,8,1");
    EXPECT_EQ(fake().calls("open")[0].port, "com7");
    // reopen_link works from the stored text, so it runs into the same missing port and returns
    // the same code.
    EXPECT_EQ(reopen_link(), -1);
}

TEST_F(InitCom, KeepsOnlyTheFirstTwelveCharacters) {
    fake().answer_handshake();
    EXPECT_EQ(Init_com("2,4800,o,8,1,extra"), 1);
    // "2,4800,o,8,1" is exactly 12 characters long, so ",extra" is dropped and the settings before
    // it stay whole.
    EXPECT_STREQ(link_state().settings_text, "2,4800,o,8,1");
    EXPECT_EQ(fake().calls("open")[0].port, "com2");
}

// link_state() has room for one handle. Opening before closing would overwrite the old handle and
// leave its port open with nobody to close it.
TEST_F(InitCom, ClosesAnOpenPortFirstEvenForTheSamePort) {
    open_link();
    const PortHandle first = link_state().port_handle;
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    auto ops = fake().ops(start_);
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops[0], "purge");
    EXPECT_EQ(ops[1], "close");
    EXPECT_EQ(ops[2], "open com1");
    EXPECT_EQ(fake().calls("close")[0].handle, first);
    EXPECT_EQ(fake().open_handles(), 1u);
}

// The text in link_state() is both what reopen_link opens from and what must still be there
// afterwards, so storing it again may not damage it.
TEST_F(InitCom, StoredTextSurvivesACallWithItself) {
    open_link("3,2400,e");
    ASSERT_EQ(reopen_link(), 1);
    EXPECT_STREQ(link_state().settings_text, "3,2400,e");
    EXPECT_EQ(fake().calls("open").back().port, "com3");
}

// Mends: a NULL text and a first character that names no COM port.
TEST_F(InitCom, NullTextIsRefusedAndTouchesNothing) {
    open_link("2,9600,n");
    // The check comes before the old port is closed, so a bad call costs the caller neither the
    // open link nor the stored text.
    EXPECT_EQ(Init_com(nullptr), -6);
    EXPECT_STREQ(link_state().settings_text, "2,9600,n");
    EXPECT_NE(link_state().port_handle, 0u);
    EXPECT_TRUE(fake().ops(start_).empty());
}

class InitComNoPortName : public LinkTest, public ::testing::WithParamInterface<const char*> {};

// The result is -1 as for a missing port, but here no open is even attempted, while "7,9600,n,8,1"
// does try com7.
TEST_P(InitComNoPortName, StoresTheTextButOpensNothing) {
    EXPECT_EQ(Init_com(GetParam()), -1);
    EXPECT_TRUE(fake().calls("open").empty());
    EXPECT_STREQ(link_state().settings_text, GetParam());
    EXPECT_EQ(link_state().port_handle, 0u);
}

// The rows sit around the edges of the accepted characters: '/' comes just before '0' in ASCII, 0
// itself is no port number, and \xff is negative where char is signed.
INSTANTIATE_TEST_SUITE_P(Table, InitComNoPortName, ::testing::Values("", "0,9600", "a", "/x", ".,9600", "\xff"));

TEST_F(InitCom, CommandBeforeAnyInitComFindsNoPort) { EXPECT_EQ(reopen_link(), -1); }

// The handle doubles as the "is open" flag. Once it is 0, close_com issues neither the purge nor
// the close.
TEST_F(InitCom, CloseComTwiceDoesNothingTheSecondTime) {
    open_link();
    close_com();
    EXPECT_THAT(fake().ops(start_), ElementsAre("purge", "close"));
    EXPECT_EQ(link_state().port_handle, 0u);
    const std::size_t after_first = fake().mark();
    close_com();
    EXPECT_TRUE(fake().ops(after_first).empty());
}

// --- frame, probe, preamble ------------------------------------------------

class Frame : public LinkTest {};

// The head is five fixed bytes followed by the command byte, here 47. A 16-bit value follows high
// byte first, so 0x1234 goes out as 12 34, and 0x10100 loses its top bit and goes out as 01 00.
TEST_F(Frame, SendsEveryByteInAWriteOfItsOwn) {
    open_link();
    send_command_head(0x47);
    send_u16(0x1234);
    send_u16(0x10000 + 0x0100);  // only the low 16 bits travel
    EXPECT_THAT(fake().writes(start_), ElementsAre(Bytes{0x1B}, Bytes{0x25}, Bytes{0x54}, Bytes{0x43}, Bytes{0x45},
                                                   Bytes{0x47}, Bytes{0x12}, Bytes{0x34}, Bytes{0x01}, Bytes{0x00}));
}

// The status word is made of the fourth and fifth bytes of the reply. With only four bytes
// received the fifth counts as 00, so 62 becomes 0x6200.
TEST_F(Frame, ShortStatusReplyReadsWithZeros) {
    open_link();
    fake().arrive(hex("12 34 56 62"));
    EXPECT_EQ(read_status_word(), 0x6200);
}

struct ProbeCase {
    const char* answer;
    CardState state;
    std::int32_t preamble;
};
std::ostream& operator<<(std::ostream& o, const ProbeCase& c) { return o << '[' << c.answer << ']'; }

class Probe : public LinkTest, public ::testing::WithParamInterface<ProbeCase> {};

// The probe bytes go out twice, once from card_probe and once from link_preamble, so the answer is
// scripted for two uses. The preamble repeats the handshake before its probe, which gives the
// order probe, handshake, probe in the last check.
TEST_P(Probe, MapsTheStatusWordAndThePreambleFollowsIt) {
    const ProbeCase& c = GetParam();
    open_link();
    if (*c.answer) fake().on(probe(), hex(c.answer), 2);
    EXPECT_EQ(card_probe(), c.state);
    EXPECT_EQ(fake().written(start_), probe());
    EXPECT_EQ(link_preamble(), c.preamble);
    EXPECT_EQ(fake().written(start_), cat({probe(), handshake(), probe()}));
}

// Only the two known failure words stop the preamble; an unrecognised or absent status lets it go
// on with 1. In the row "90 00" the bytes land in the first two places of the reply, the status
// places stay 0, and the card does not count as powered.
INSTANTIATE_TEST_SUITE_P(Table, Probe,
                         ::testing::Values(ProbeCase{"00 00 00 90 00", CardState::Powered, 1},
                                           ProbeCase{"12 34 56 62 00", CardState::NoCard, -4},
                                           ProbeCase{"FF FF FF 62 01", CardState::NotPowered, -2},
                                           ProbeCase{"00 00 00 6F 00", CardState::Unrecognised, 1},
                                           ProbeCase{"00 00 00 62", CardState::NoCard, -4},  // 5th byte reads 00
                                           ProbeCase{"90 00", CardState::Unrecognised, 1},
                                           ProbeCase{"", CardState::Unrecognised, 1}));

struct PreambleCase {
    const char* fail_op;
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& o, const PreambleCase& c) { return o << c.fail_op; }

class PreambleFailure : public LinkTest, public ::testing::WithParamInterface<PreambleCase> {};

TEST_P(PreambleFailure, EndsBeforeTheProbe) {
    open_link();
    // Set only after open_link() has succeeded, so the failure hits the reopening that the
    // preamble does itself.
    fake().fail(GetParam().fail_op);
    EXPECT_EQ(link_preamble(), GetParam().result);
    EXPECT_TRUE(fake().written(start_).empty());
    EXPECT_EQ(link_state().port_handle, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, PreambleFailure,
                         ::testing::Values(PreambleCase{"open", -1}, PreambleCase{"get_settings", -3},
                                           PreambleCase{"set_timeouts", -3}, PreambleCase{"set_settings", -3}));

TEST_F(Frame, PreambleWithoutHandshakeAnswerGivesMinusEight) {
    // The single scripted answer is used up by Init_com, so the preamble's own handshake meets
    // silence. That silence gives 0 from Init_com but -8 from the preamble.
    fake().answer_handshake(1);
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    EXPECT_EQ(link_preamble(), -8);
}

TEST_F(Frame, SilentProbeCostsTheTotalTimeoutAndGoesOn) {
    open_link();
    // Time is measured from here, and the preamble's handshake is answered at once, so the 10000
    // ms belong to the probe alone.
    const std::uint64_t t0 = fake().now();
    EXPECT_EQ(link_preamble(), 1);
    EXPECT_EQ(fake().now() - t0, 10000u);
}

// --- waits -----------------------------------------------------------------

class Waits : public LinkTest {};

TEST_F(Waits, BusyWaitOfZeroReturnsAtOnce) {
    busy_wait(0);
    EXPECT_EQ(fake().now(), 0u);
    EXPECT_TRUE(fake().calls("sleep").empty());
}

TEST_F(Waits, BusyWaitHoldsAcrossTheTickWrap) {
    // From 0xFFFFFF00 the 32-bit tick wraps after 256 ms, and from 0xFFFFFC18 a wait of 1000 ends
    // exactly on tick 0. Only the unsigned difference between now and the start holds there; a
    // comparison with a computed end tick would return at once or far too late.
    for (std::uint32_t base : {0u, 0xFFFFFF00u, 0xFFFFFFFFu, 0xFFFFFC18u}) {
        fake::Fake f;
        f.set_tick_base(base);
        busy_wait(1000);
        EXPECT_EQ(f.now(), 1000u) << base;
    }
}

// The limit of four tick reads for a wait of 1000 ms rules out a loop that polls the clock.
TEST_F(Waits, BusyWaitSleepsInsteadOfSpinning) {
    busy_wait(1000);
    EXPECT_LE(fake().tick_reads(), 4u);
    EXPECT_FALSE(fake().calls("sleep").empty());
}

// 40 bytes arrive at 500 ms, yet the call waits out its 1000 ms before it reads. It takes 21, and
// 40 - 21 = 19 stay queued for a later read. The filler 0xEE shows that the byte just past the
// capacity was not written.
TEST_F(Waits, PendingReadCutsAtCapacityAndLeavesTheRestQueued) {
    open_link();
    fake().arrive(Bytes(40, 0x33), 500);
    std::uint8_t buffer[64];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(pending_read(1000, buffer, 21), 21u);
    EXPECT_EQ(fake().now(), 1000u);
    EXPECT_EQ(buffer[20], 0x33);
    EXPECT_EQ(buffer[21], 0xEE);
    EXPECT_EQ(fake().waiting(), 19u);
}

// Bytes that came at 999 ms are taken and the one due at 1001 ms is not, so the wait is a fixed
// window that late data does not stretch.
TEST_F(Waits, PendingReadTakesOnlyWhatCameWithinTheWait) {
    open_link();
    fake().arrive(hex("01 02"), 999);
    fake().arrive(hex("03"), 1001);
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(pending_read(1000, buffer, sizeof buffer), 2u);
    EXPECT_EQ(buffer[1], 0x02);
    EXPECT_EQ(buffer[2], 0x00);
}

// With nothing queued no read is issued at all; a read here would sit out its own timeout on top
// of the wait.
TEST_F(Waits, PendingReadWithNothingLeavesTheBufferAlone) {
    open_link();
    std::uint8_t buffer[4] = {9, 9, 9, 9};
    EXPECT_EQ(pending_read(1000, buffer, sizeof buffer), 0u);
    EXPECT_THAT(buffer, ElementsAre(9, 9, 9, 9));
    EXPECT_TRUE(fake().calls("read").size() == 1);  // only the handshake's
}

}  // namespace
}  // namespace m7::test
