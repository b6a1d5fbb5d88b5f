// External port selection: its own port at fixed settings, the three-byte
// command, and the wind-down on every path once the port is open.
#include <cstring>
#include <string>

#include "support.h"

namespace m7::test {
namespace {

using ::testing::ElementsAre;

class ExpPort : public LinkTest {};

struct SelectCase {
    std::int32_t port;
    std::int32_t selector;
    const char* bytes;  // hex, "" when nothing is sent
};
std::ostream& operator<<(std::ostream& o, const SelectCase& c) {
    return o << "port " << c.port << ", selector 0x" << std::hex << c.selector;
}

class ExpPortSelect : public ExpPort, public ::testing::WithParamInterface<SelectCase> {};

// The expected list is four setup steps, one write for each command byte, then three wind-down
// steps. For selector 'B' that makes 4 + 3 + 3 = 10 operations. An unknown selector skips only the
// writes: the port is still opened and closed, and the result is still 1.
TEST_P(ExpPortSelect, OpensSetsUpSendsAndWindsDown) {
    const SelectCase& c = GetParam();
    const std::string name = "com" + std::to_string(c.port);
    EXPECT_EQ(sele_exp_port(c.port, c.selector), 1);
    std::vector<std::string> expected = {"open " + name, "get_settings", "set_timeouts", "set_settings"};
    std::vector<Bytes> bytes;
    for (std::uint8_t b : hex(c.bytes)) {
        expected.push_back("write");
        bytes.push_back(Bytes{b});
    }
    expected.insert(expected.end(), {"flush", "clear_rts", "close"});
    EXPECT_EQ(fake().ops(), expected);
    EXPECT_EQ(fake().writes(), bytes);  // one byte a write
    const LineSettings s = fake().calls("set_settings")[0].settings;
    EXPECT_EQ(s.baud_rate, 9600u);
    EXPECT_EQ(s.byte_size, 8);
    EXPECT_EQ(s.stop_bits, kOneStopBit);
    EXPECT_EQ(s.parity, 3);  // as the port reported it
    // The native block must reach set_settings as the port holds it, so that only the fields the
    // command means to change differ.
    EXPECT_EQ(std::memcmp(s.native, fake().port_settings(name).native, sizeof s.native), 0);
    EXPECT_EQ(fake().open_handles(), 0u);
    EXPECT_EQ(link_state().port_handle, 0u);
}

// The match is case-sensitive: 'A' is sent, 'a' is not. The low byte is taken first, so 0x12345641
// becomes 41 and is sent as 'A', while 0x100 | 'a' becomes 61 and sends nothing.
INSTANTIATE_TEST_SUITE_P(Table, ExpPortSelect,
                         ::testing::Values(SelectCase{2, 'B', "1B 25 42"}, SelectCase{1, 'K', "1B 25 4B"},
                                           SelectCase{3, 'A', "1B 25 41"}, SelectCase{4, 'C', "1B 25 43"},
                                           SelectCase{1, 'a', ""}, SelectCase{1, 'D', ""},
                                           SelectCase{1, 0, ""},
                                           SelectCase{1, 0x12345641, "1B 25 41"},  // only the low byte counts
                                           SelectCase{2, -0xBF, "1B 25 41"},       // FFFFFF41
                                           SelectCase{2, 0x100 | 'a', ""}));

class ExpPortNumber : public ExpPort, public ::testing::WithParamInterface<std::int32_t> {};

// com5 and com0 are added so that opening them would succeed. The -1 must then come from the range
// check, not from a missing port.
TEST_P(ExpPortNumber, OutsideOneToFourOpensNothing) {
    fake().add_port("com5");
    fake().add_port("com0");
    EXPECT_EQ(sele_exp_port(GetParam(), 'A'), -1);
    EXPECT_TRUE(fake().calls("open").empty());
    EXPECT_TRUE(fake().written().empty());
}

// 49 is the character '1', and 0x101 has the low byte 1. Both are refused, so the port number is
// judged as a whole integer, unlike the selector.
INSTANTIATE_TEST_SUITE_P(Table, ExpPortNumber, ::testing::Values(0, 5, -1, 49, 0x101));

// A failed open leaves no handle, so no flush, clear_rts or close may follow it.
TEST_F(ExpPort, APortThatCannotBeOpenedGivesMinusOne) {
    fake().remove_port("com3");
    EXPECT_EQ(sele_exp_port(3, 'A'), -1);
    EXPECT_THAT(fake().ops(), ElementsAre("open com3"));
    fake().fail("open");  // held by another program
    EXPECT_EQ(sele_exp_port(2, 'A'), -1);
    EXPECT_EQ(fake().open_handles(), 0u);
}

class ExpPortSetupFails : public ExpPort, public ::testing::WithParamInterface<const char*> {};

// Once the port is open, a failure at any of the three setup steps must still run the whole
// wind-down, or the handle would leak. The handle checks tie each step to the port this call
// opened.
TEST_P(ExpPortSetupFails, StillFlushesDropsRtsAndCloses) {
    fake().fail(GetParam());
    EXPECT_EQ(sele_exp_port(2, 'B'), -3);
    EXPECT_TRUE(fake().written().empty());
    auto ops = fake().ops();
    ASSERT_GE(ops.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(ops.end() - 3, ops.end()), ElementsAre("flush", "clear_rts", "close"));
    const PortHandle h = fake().calls("open")[0].handle;
    EXPECT_EQ(fake().calls("flush")[0].handle, h);
    EXPECT_EQ(fake().calls("clear_rts")[0].handle, h);
    EXPECT_EQ(fake().calls("close")[0].handle, h);
    EXPECT_EQ(fake().open_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ExpPortSetupFails, ::testing::Values("get_settings", "set_timeouts", "set_settings"));

// The link already holds com1, and a serial port can be open only once at a time. The link's port
// must therefore be purged and closed before the new open, and its recorded handle ends at 0.
TEST_F(ExpPort, ClosesTheLinksPortFirstSoTheSamePortOpens) {
    open_link("1,4800,o,8,1");
    const PortHandle link_port = link_state().port_handle;
    EXPECT_EQ(sele_exp_port(1, 'A'), 1);
    auto ops = fake().ops(start_);
    ASSERT_GE(ops.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(ops.begin(), ops.begin() + 3), ElementsAre("purge", "close", "open com1"));
    EXPECT_EQ(fake().calls("close")[0].handle, link_port);
    EXPECT_EQ(link_state().port_handle, 0u);
    EXPECT_EQ(fake().open_handles(), 0u);
}

// The timeouts stored by Init_com for com2 are applied to com3, while the line settings start from
// what com3 reports. That is why the parity reads 3 and not the odd parity of the stored text.
TEST_F(ExpPort, AppliesTheStoredTimeoutsAndKeepsThePortsSettings) {
    open_link("2,4800,o,8,1");
    EXPECT_EQ(sele_exp_port(3, 'C'), 1);
    const Timeouts t = fake().calls("set_timeouts").back().timeouts;
    EXPECT_EQ(t.read_interval, 100u);
    EXPECT_EQ(t.read_total_constant, 10000u);
    EXPECT_EQ(t.write_total_multiplier, 0u);
    EXPECT_EQ(t.write_total_constant, 0u);
    EXPECT_EQ(fake().calls("set_timeouts").back().port, "com3");
    // The link's record now holds this port's settings; the stored text is untouched.
    EXPECT_EQ(link_state().line_settings.baud_rate, 9600u);
    EXPECT_EQ(link_state().line_settings.parity, 3);
    EXPECT_STREQ(link_state().settings_text, "2,4800,o,8,1");
    // The next card command reopens the stored port and shakes hands again.
    const std::size_t before = fake().mark();
    // Reopening works from the stored text, not from the line settings that com3 has just
    // overwritten, so it returns to com2.
    EXPECT_EQ(reopen_link(), 1);
    EXPECT_EQ(fake().calls("open").back().port, "com2");
    EXPECT_EQ(fake().written(before), handshake());
}

// No link is opened here, so the stored timeouts are still zero. sele_exp_port passes them on as
// they are and puts no defaults of its own in their place.
TEST_F(ExpPort, BeforeAnyInitComTheTimeoutsAreZero) {
    EXPECT_EQ(sele_exp_port(1, 'A'), 1);
    const Timeouts t = fake().calls("set_timeouts")[0].timeouts;
    EXPECT_EQ(t.read_interval, 0u);
    EXPECT_EQ(t.read_total_constant, 0u);
}

}  // namespace
}  // namespace m7::test
