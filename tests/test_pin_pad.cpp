// PIN pad entry: the settings parse, the start and end bytes, the keys, the
// two limits on the virtual clock, and the port left open.
#include <cstring>
#include <string>

#include "support.h"

namespace m7::test {
namespace {

using fake::Chunk;
using ::testing::ElementsAre;

// Mode 1 sends 82 to open an entry, mode 2 sends 81 and mode 3 sends 80. Only the first two go on
// to collect keys.
const Bytes kStart1 = hex("82");
// Closes an entry in modes 1 and 2 whether it succeeded, timed out or was aborted, so the pad is
// not left waiting for keys. Mode 3 returns without sending it.
const Bytes kEnd = hex("83");

// These tests start with no link open. A test that needs one calls open_link() itself, and then
// reads the record from start_ so that the opening's own calls are left out.
class PinPad : public LinkTest {
protected:
    // The fill tells an untouched buffer (still 'x') from a cleared one (""). It holds no
    // terminator, so the string comparisons rely on Readkey having written one.
    PinPad() { std::memset(destination_, 'x', sizeof destination_); }

    // The pad answers the start byte with `keys`, one every `gap_ms`,
    // starting `delay_ms` after it.
    void keys(const Bytes& keys, std::uint32_t delay_ms = 10, std::uint32_t gap_ms = 10) {
        // Key i arrives at delay_ms + i * gap_ms after the start byte. With the defaults, five
        // keys come at 10, 20, 30, 40 and 50 ms. The answer hangs on 82, so this helper serves
        // mode 1 only.
        fake().on(kStart1, std::vector<Chunk>{{delay_ms, keys, gap_ms}});
    }
    // Write 0 is the start byte and write 1 the 83, so their difference is how long the entry
    // lasted. The qualifier is needed because this member hides the free function of the same
    // name.
    std::uint64_t write_time(std::size_t n) { return test::write_time(fake(), n); }
    // Holds after success, time-out, abort and a failed settings call alike. Exactly one open
    // handle also shows that a link open before was closed and not left beside the pad's port.
    void expect_pad_port_open() {
        EXPECT_NE(link_state().port_handle, 0u);
        EXPECT_NE(link_state().port_handle, kInvalidHandle);
        EXPECT_EQ(fake().open_handles(), 1u);
    }

    char destination_[160];
};

// --- the settings text ---------------------------------------------------------

struct SettingsCase {
    const char* text;
    const char* port;
    std::uint32_t baud;  // the fake's ports report 19200, 7 bits, mark (3), 1.5 stop bits
    std::uint8_t parity;
    std::uint8_t byte_size;
    std::uint8_t stop_bits;
};
// GoogleTest prints a failing case's parameter through this operator. Without it the message would
// show the struct's raw bytes.
std::ostream& operator<<(std::ostream& o, const SettingsCase& c) { return o << '"' << c.text << '"'; }

class PinPadSettings : public PinPad, public ::testing::WithParamInterface<SettingsCase> {};

// Mode 3 returns without waiting for keys, so the settings can be checked with no answer from the
// pad.
TEST_P(PinPadSettings, SetRateAndParityAnywhereAndBitsByPosition) {
    const SettingsCase& c = GetParam();
    EXPECT_EQ(Readkey(c.text, destination_, 3), 1);
    EXPECT_EQ(fake().calls("open")[0].port, c.port);
    auto sets = fake().calls("set_settings");
    ASSERT_EQ(sets.size(), 1u);
    const LineSettings& s = sets[0].settings;
    EXPECT_EQ(s.baud_rate, c.baud);
    EXPECT_EQ(s.parity, c.parity);
    EXPECT_EQ(s.byte_size, c.byte_size);
    EXPECT_EQ(s.stop_bits, c.stop_bits);
    // The port's settings are read, changed in the four fields above and written back. The native
    // part must come through byte for byte, or whatever else the port was set to would be lost.
    EXPECT_EQ(std::memcmp(s.native, fake().port_settings(c.port).native, sizeof s.native), 0);
    // The link state takes over the pad's line settings, but not its settings text: that stays as
    // the link left it, here empty.
    EXPECT_EQ(link_state().line_settings.baud_rate, c.baud);
    // No time-outs, no purge, no handshake.
    EXPECT_TRUE(fake().calls("set_timeouts").empty());
    EXPECT_TRUE(fake().calls("purge").empty());
    EXPECT_STREQ(link_state().settings_text, "");
}

// Wherever a row sets them, the data bits stand two characters after the parity letter and the
// stop bits four after. So "4,o,8,2,1" gives 8 and 2, and its last 1 counts for nothing. A field
// that is absent or unreadable, like x and y, keeps the port's own value. Where a text holds two
// rates, 9600 and then 1200, the result is 1200.
INSTANTIATE_TEST_SUITE_P(
    Table, PinPadSettings,
    ::testing::Values(SettingsCase{"1,9600,n,8,1", "com1", 9600, kNoParity, 8, kOneStopBit},
                      SettingsCase{"2,2400,e,7,2", "com2", 2400, kEvenParity, 7, kTwoStopBits},
                      SettingsCase{"1,9600,n", "com1", 9600, kNoParity, 7, kOnePointFiveStopBits},
                      SettingsCase{"1,9600,n,8", "com1", 9600, kNoParity, 8, kOnePointFiveStopBits},
                      SettingsCase{"4,o,8,2,1", "com4", 19200, kOddParity, 8, kTwoStopBits},  // no "00"
                      SettingsCase{"3,e,7", "com3", 19200, kEvenParity, 7, kOnePointFiveStopBits},
                      SettingsCase{"1,9600,n,8,1,,,,,,,,,,1200", "com1", 1200, kNoParity, 8, kOneStopBit},
                      SettingsCase{"1,4800,o,x,y", "com1", 4800, kOddParity, 7, kOnePointFiveStopBits},
                      SettingsCase{"1", "com1", 19200, 3, 7, kOnePointFiveStopBits}));

// --- the entry ---------------------------------------------------------------

TEST_F(PinPad, FourDigitsAndEnter) {
    keys(hex("31 32 33 34 0D"));
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 1), 1);
    EXPECT_STREQ(destination_, "1234");
    EXPECT_THAT(fake().writes(), ElementsAre(kStart1, kEnd));
    // The 0D came 50 ms after the start byte; more than 100 ms later the entry is complete.
    EXPECT_EQ(write_time(1) - write_time(0), 50u + 101u);
    auto ops = fake().ops();
    ASSERT_GE(ops.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(ops.begin(), ops.begin() + 4),
                ElementsAre("open com1", "get_settings", "set_settings", "write"));
    // Nothing follows the 83, neither a purge nor a close: the port stays open on return.
    EXPECT_EQ(ops.back(), "write");
    expect_pad_port_open();
}


TEST_F(PinPad, ModeTwoStartsWithEightyOne) {
    fake().on(hex("81"), hex("35 0D"));
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 2), 1);
    EXPECT_STREQ(destination_, "5");
    EXPECT_THAT(fake().writes(), ElementsAre(hex("81"), kEnd));
}

struct KeysCase {
    const char* keys;  // hex, 10 ms apart
    const char* destination;
};
std::ostream& operator<<(std::ostream& o, const KeysCase& c) { return o << '[' << c.keys << ']'; }

class PinPadKeys : public PinPad, public ::testing::WithParamInterface<KeysCase> {};

// The last character dropped is normally the 0D itself: 31 32 08 33 0D is kept as 1, 3, 0D and
// gives "13". The rule is blind to what that character is. With 31 32 33 0D 34 the 4 goes and the
// 0D stays, and with 31 32 0D 08 the 0D is already deleted, so the 2 goes and "1" is left.
TEST_P(PinPadKeys, GiveTheEntryLessItsLastCharacter) {
    keys(hex(GetParam().keys));
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 1), 1);
    EXPECT_EQ(std::string(destination_), GetParam().destination);
    EXPECT_THAT(fake().writes(), ElementsAre(kStart1, kEnd));
}

INSTANTIATE_TEST_SUITE_P(Table, PinPadKeys,
                         ::testing::Values(KeysCase{"31 32 08 33 0D", "13"},
                                           KeysCase{"08 31 0D", "1"},          // a delete on nothing is ignored
                                           KeysCase{"31 2C 32 0D", "2"},       // ',' deletes too
                                           KeysCase{"31 32 33 0D 34", "123\r"},  // a key within 100 ms of 0D
                                           KeysCase{"31 32 0D 08", "1"},       // the 0D deleted, still closed
                                           KeysCase{"0D", ""},
                                           KeysCase{"31 0D 08 08 08", ""},     // emptied by deletes
                                           KeysCase{"31 32 00 33 0D", "1"}));  // the text ends at a 00

struct TimingCase {
    const char* keys;  // hex
    std::uint32_t delay_ms;  // of the first key after the start byte
    std::uint32_t gap_ms;    // between keys
    std::int32_t result;
    const char* destination;
    std::uint64_t end_ms;    // from the start byte to the 83
    // Free text for failure messages. It cannot serve as the test's name, since GoogleTest allows
    // no spaces there.
    const char* name;
};
std::ostream& operator<<(std::ostream& o, const TimingCase& c) { return o << c.name; }

class PinPadTiming : public PinPad, public ::testing::WithParamInterface<TimingCase> {};

// Two limits are at work: more than 8000 ms without a key before the 0D gives -6, and more than
// 100 ms after it completes the entry.
TEST_P(PinPadTiming, LimitsHoldToTheMillisecond) {
    const TimingCase& c = GetParam();
    keys(hex(c.keys), c.delay_ms, c.gap_ms);
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 1), c.result);
    EXPECT_EQ(std::string(destination_), c.destination);
    EXPECT_THAT(fake().writes(), ElementsAre(kStart1, kEnd));
    EXPECT_EQ(write_time(1) - write_time(0), c.end_ms);
}

// In the first row the keys come at 10, 100, 190, 280 and 370 ms. Each key after the 0D at 190
// restarts the 100 ms, so the end is at 471. At a gap of 101 the 33 is due at 313, the very
// millisecond the limit after the 0D at 212 runs out, and it is left out. In the same way the 32
// due at 9001 comes too late to save its entry.
INSTANTIATE_TEST_SUITE_P(
    Table, PinPadTiming,
    ::testing::Values(TimingCase{"31 32 0D 33 34", 10, 90, 1, "12\r3", 10 + 4 * 90 + 101, "keys after 0D restart it"},
                      TimingCase{"31 32 0D 33", 10, 100, 1, "12\r", 10 + 3 * 100 + 101, "a key 100 ms after 0D"},
                      TimingCase{"31 32 0D 33", 10, 101, 1, "12", 10 + 2 * 101 + 101, "a key 101 ms after 0D"},
                      TimingCase{"31 32 33 0D", 7000, 7000, 1, "123", 28000 + 101, "keys 7 s apart"},
                      TimingCase{"31 32 0D", 8000, 8000, 1, "12", 24000 + 101, "keys 8000 ms apart"},
                      TimingCase{"31 32", 1000, 8001, -6, "", 1000 + 8001, "a pause of 8001 ms"},
                      TimingCase{"08", 5000, 0, -6, "", 8001, "an ignored delete restarts nothing"}));

TEST_F(PinPad, SilenceTimesOutJustAfterEightSeconds) {
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 1), -6);
    EXPECT_STREQ(destination_, "");
    EXPECT_THAT(fake().writes(), ElementsAre(kStart1, kEnd));
    EXPECT_EQ(write_time(1) - write_time(0), 8001u);
    // Blocked in short waits rather than spinning.
    for (const auto& w : fake().calls("wait")) ASSERT_LE(w.arg, 10u);
    // 8001 ms in waits of 10 ms make about 801 passes, so 900 leaves some slack, while a loop that
    // polled without blocking would go far beyond it.
    EXPECT_LE(fake().calls("clear_error").size(), 900u);
    expect_pad_port_open();
}

// The two keys have arrived by 20 ms, long before the escape at 1000, yet they are discarded and
// the text comes back empty. The 10 ms of grace is one wait, as the key is only looked at between
// waits.
TEST_F(PinPad, EscapeDuringTheEntryAborts) {
    keys(hex("31 32"));
    fake().press_escape(1000);
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 1), -5);
    EXPECT_STREQ(destination_, "");
    EXPECT_THAT(fake().writes(), ElementsAre(kStart1, kEnd));
    EXPECT_LE(write_time(1) - write_time(0), 1000u + 10u);
    expect_pad_port_open();
}

TEST_F(PinPad, EscapePressedAndReleasedBeforeTheCallDoesNotCount) {
    fake().press_escape(0, 5);
    fake().advance(20);
    keys(hex("31 0D"));
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 1), 1);
    EXPECT_STREQ(destination_, "1");
}

TEST_F(PinPad, ModeThreeSendsEightyAndReturnsAtOnce) {
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 3), 1);
    EXPECT_THAT(fake().writes(), ElementsAre(hex("80")));
    EXPECT_STREQ(destination_, "");
    // The virtual clock has not moved, so the call neither waited for the pad nor slept.
    EXPECT_EQ(fake().now(), 0u);
    EXPECT_TRUE(fake().calls("read").empty());
    expect_pad_port_open();
}

// Choice: a full entry drops further keys (no restart of the limit); deletes still work.
TEST_F(PinPad, KeysBeyondOneHundredTwentyEightAreDropped) {
    // 128 of the 130 sevens are kept and two are dropped. The delete brings the entry to 127,
    // which makes room for the 0D as the 128th character. Dropping that last one leaves 127
    // sevens.
    Bytes k(130, '7');
    k.push_back(0x08);
    k.push_back(0x0D);
    keys(k, 10, 1);
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 1), 1);
    EXPECT_EQ(std::string(destination_), std::string(127, '7'));
}

TEST_F(PinPad, ADroppedKeyDoesNotRestartTheLimit) {
    fake().on(kStart1, std::vector<Chunk>{{0, Bytes(128, '7'), 0}, {7000, hex("38"), 0}});
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 1), -6);
    // The entry is full at 0 ms and the 8 comes at 7000. Had it restarted the limit, the end would
    // have come at 15001.
    EXPECT_EQ(write_time(1) - write_time(0), 8001u);
}

// Mend: keys that change nothing, queued faster than they are read, never
// hold the entry open past its limit. Keys are read in batches, so the flood
// is large enough that some still wait when the limit ends the entry.
constexpr std::size_t kFlood = 200000;

TEST_F(PinPad, AFloodOfIgnoredDeletesStillTimesOut) {
    keys(Bytes(kFlood, 0x08), 0, 0);
    // All the keys are there from the start, so there is no need to wait for one. The calls
    // themselves must take time, or the clock would not reach the limit.
    fake().set_call_cost(1);
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 1), -6);
    EXPECT_GT(write_time(1) - write_time(0), 8001u);
    EXPECT_LT(write_time(1) - write_time(0), 8010u);
    // Keys still queued prove that the limit ended the entry, not the flood running dry.
    EXPECT_GT(fake().waiting(), 0u);
    EXPECT_STREQ(destination_, "");
}

TEST_F(PinPad, AFloodOfKeysIntoAFullEntryStillTimesOut) {
    Bytes k(128, '7');
    // The first 128 keys fill the entry and the 8s after them find no room. There is no 0D among
    // the keys, so only the 8000 ms limit can end it.
    k.resize(kFlood, '8');
    keys(k, 0, 0);
    fake().set_call_cost(1);
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 1), -6);
    EXPECT_GT(fake().waiting(), 0u);
}

TEST_F(PinPad, FloodNeverOverrunsTheDestination) {
    Bytes k(127, '5');
    // The 0D takes the 128th and last place, so the entry is both closed and full. The 6s that
    // follow are dropped and cannot push the 0D out of last place, which is why exactly the 127
    // fives come back.
    k.push_back(0x0D);
    k.resize(10240, '6');
    keys(k, 10, 0);
    char destination[128 + 16];
    std::memset(destination, 0xEE, sizeof destination);
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination, 1), 1);
    EXPECT_EQ(std::string(destination), std::string(127, '5'));
    // 127 characters and the terminator fill bytes 0 to 127. The 16 guard bytes behind them must
    // keep their pattern.
    for (std::size_t i = 128; i < sizeof destination; ++i)
        ASSERT_EQ(static_cast<unsigned char>(destination[i]), 0xEE) << i;
}

// --- the port ------------------------------------------------------------------

TEST_F(PinPad, ClosesTheLinkFirstAndLeavesItsOwnPortOpen) {
    open_link("1,9600,n,8,1");
    const PortHandle link_port = link_state().port_handle;
    EXPECT_EQ(Readkey("1,2400,e,7,2", destination_, 3), 1);
    auto ops = fake().ops(start_);
    ASSERT_GE(ops.size(), 3u);
    // Link and pad share com1 here, so the link has to let go of the port before the pad can open
    // it.
    EXPECT_THAT(std::vector<std::string>(ops.begin(), ops.begin() + 3), ElementsAre("purge", "close", "open com1"));
    EXPECT_EQ(fake().calls("close")[0].handle, link_port);
    expect_pad_port_open();
    // The link's own text and time-outs survive the pad's call, which is what lets reopen_link()
    // restore the link without being given its settings again.
    EXPECT_STREQ(link_state().settings_text, "1,9600,n,8,1");
    EXPECT_EQ(link_state().time_outs.read_total_constant, 10000u);
    // The next card command reopens the stored port.
    EXPECT_EQ(reopen_link(), 1);
    // A count of one shows that reopening closed the pad's port first.
    EXPECT_EQ(fake().open_handles(), 1u);
}

TEST_F(PinPad, MissingPortGivesMinusOneWithNothingOpen) {
    EXPECT_EQ(Readkey("7,9600,n,8,1", destination_, 1), -1);
    EXPECT_EQ(fake().calls("open")[0].port, "com7");
    // A failed opening leaves 0 in the state, not the invalid handle, so later code sees simply no
    // open port.
    EXPECT_EQ(link_state().port_handle, 0u);
    EXPECT_EQ(fake().open_handles(), 0u);
    EXPECT_EQ(destination_[0], 'x');
    EXPECT_TRUE(fake().written().empty());
}

// Mend: a first character that names no COM port opens nothing, after the link is closed.
class PinPadNoPortName : public PinPad, public ::testing::WithParamInterface<const char*> {};

TEST_P(PinPadNoPortName, ClosesTheLinkAndOpensNothing) {
    open_link();
    EXPECT_EQ(Readkey(GetParam(), destination_, 1), -1);
    EXPECT_THAT(fake().ops(start_), ElementsAre("purge", "close"));
    EXPECT_EQ(link_state().port_handle, 0u);
    EXPECT_EQ(destination_[0], 'x');
}

// The empty text offers its terminator as the first character, 0 is a digit but no COM port, and
// '/' is the character just below '0' in ASCII, where a loose range check would let it in.
INSTANTIATE_TEST_SUITE_P(Table, PinPadNoPortName, ::testing::Values("", "0,9600,n,8,1", "x", "/dev"));

class PinPadSettingsFail : public PinPad, public ::testing::WithParamInterface<const char*> {};

// Unlike a port that cannot be opened, which gives -1 and no handle, this failure comes after the
// opening, so the handle is kept. The start byte is not sent on a line whose settings are not in
// place.
TEST_P(PinPadSettingsFail, GivesMinusThreeWithThePortLeftOpen) {
    fake().fail(GetParam());
    EXPECT_EQ(Readkey("1,9600,n,8,1", destination_, 1), -3);
    EXPECT_TRUE(fake().written().empty());
    EXPECT_EQ(destination_[0], 'x');
    expect_pad_port_open();
}

INSTANTIATE_TEST_SUITE_P(Table, PinPadSettingsFail, ::testing::Values("get_settings", "set_settings"));

// Choice: a mode without a start byte is refused before the link is touched.
// Mend: NULL texts likewise.
struct RefusedCase {
    const char* settings;
    bool destination;
    std::int32_t mode;
};
std::ostream& operator<<(std::ostream& o, const RefusedCase& c) {
    // A null char pointer must not be handed to a stream, so the word NULL is printed in its
    // place.
    return o << (c.settings ? c.settings : "NULL") << (c.destination ? "" : ", NULL") << ", mode " << c.mode;
}

class PinPadRefused : public PinPad, public ::testing::WithParamInterface<RefusedCase> {};

// The result is the same -6 as a time-out, but a time-out empties the destination and sends bytes,
// while a refusal leaves the buffer, the port and the record of calls as they were. The arguments
// must therefore be checked before the link is closed.
TEST_P(PinPadRefused, BeforeTheLinkIsTouched) {
    open_link();
    const RefusedCase& c = GetParam();
    EXPECT_EQ(Readkey(c.settings, c.destination ? destination_ : nullptr, c.mode), -6);
    EXPECT_TRUE(fake().ops(start_).empty());
    EXPECT_NE(link_state().port_handle, 0u);
    EXPECT_EQ(destination_[0], 'x');
}

INSTANTIATE_TEST_SUITE_P(Table, PinPadRefused,
                         ::testing::Values(RefusedCase{"1,9600,n,8,1", true, 0}, RefusedCase{"1,9600,n,8,1", true, 4},
                                           RefusedCase{"1,9600,n,8,1", true, -1},
                                           RefusedCase{nullptr, true, 1}, RefusedCase{"1,9600,n,8,1", false, 1}));

}  // namespace
}  // namespace m7::test
