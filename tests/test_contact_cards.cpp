// What every contact-card command shares: the opening and its results, the
// pointer checks, and the port left open.
#include "contact_support.h"

namespace m7::test {
namespace {

unsigned char g_buffer[512];

struct Export {
    const char* name;
    // A plain function pointer holds only a lambda that captures nothing, so each row fixes its
    // arguments inside the lambda and the reads share g_buffer.
    std::int32_t (*call)();
    bool probes_first;  // runs the card probe before its own bytes
};
std::ostream& operator<<(std::ostream& o, const Export& e) { return o << e.name; }

// Row order matters. ProbeFirst picks rows by index: kExports[1] must stay power_on_off, and rows
// 3 to 8 must stay the commands that probe before sending their own bytes.
const Export kExports[] = {
    {"sele_card", [] { return sele_card(3); }, false},
    {"power_on_off", [] { return power_on_off(1); }, true},
    {"sele_area", [] { return sele_area(2); }, false},
    {"rd_ic", [] { return rd_ic(1, 0, 16, g_buffer); }, true},
    {"wr_ic", [] { return wr_ic(1, 0, 4, "ABCD"); }, true},
    {"chk_pwd", [] { return chk_pwd(7, "1234"); }, true},
    {"rd_pwd", [] { return rd_pwd(g_buffer); }, true},
    {"wr_pwd", [] { return wr_pwd(9, "1234"); }, true},
    {"era_cmd", [] { return era_cmd(1, 0, 4); }, true},
};

struct OpeningCase {
    const char* fail_op;
    std::int32_t result;
};

class Opening : public LinkTest, public ::testing::WithParamInterface<std::tuple<Export, OpeningCase>> {};

// The failure is armed after open_link(), so the command's own opening meets it, not the setup.
// The handle must read 0 afterwards, so that no later call uses a stale one.
TEST_P(Opening, FailedInitComEndsTheCommandWithItsCodeAndNothingSent) {
    const auto& [e, c] = GetParam();
    open_link();
    fake().fail(c.fail_op);
    EXPECT_EQ(e.call(), c.result);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(link_state().port_handle, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Opening,
                         ::testing::Combine(::testing::ValuesIn(kExports),
                                            ::testing::Values(OpeningCase{"open", -1},
                                                              OpeningCase{"get_settings", -3},
                                                              OpeningCase{"set_timeouts", -3},
                                                              OpeningCase{"set_settings", -3})));

class SilentHandshake : public LinkTest, public ::testing::WithParamInterface<Export> {};

// Init_com takes the single handshake answer, which leaves the command's own handshake in silence.
TEST_P(SilentHandshake, GivesMinusEightNotZero) {
    fake().answer_handshake(1);
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    start_ = fake().mark();
    EXPECT_EQ(GetParam().call(), -8);
    EXPECT_EQ(sent(), handshake());
    // This is the clock's absolute reading, so Init_com must have cost no time and the command one
    // silent read of 10000 ms.
    EXPECT_EQ(fake().now(), 10000u);
}

INSTANTIATE_TEST_SUITE_P(Table, SilentHandshake, ::testing::ValuesIn(kExports));

struct ProbeEnd {
    std::uint16_t sw;
    std::int32_t result;
};

class ProbeFirst : public ContactTest, public ::testing::WithParamInterface<std::tuple<Export, ProbeEnd>> {};

TEST_P(ProbeFirst, NoCardOrUnpoweredCardEndsBeforeTheCommand) {
    const auto& [e, c] = GetParam();
    card(c.sw);
    EXPECT_EQ(e.call(), c.result);
    EXPECT_EQ(sent(), preamble());
}

// The end pointer is exclusive: kExports + 3 to kExports + 9 covers six rows, rd_ic to era_cmd.
// sele_card never probes and sele_area probes after its command, so neither fits here.
INSTANTIATE_TEST_SUITE_P(Preamble, ProbeFirst,
                         ::testing::Combine(::testing::ValuesIn(kExports + 3, kExports + 9),
                                            ::testing::Values(ProbeEnd{kSwNoCard, -4}, ProbeEnd{kSwNotPowered, -2})));
// Only the missing card stops power_on_off at the probe. An unpowered card is a state it acts on,
// so the -2 case is left out.
INSTANTIATE_TEST_SUITE_P(Power, ProbeFirst,
                         ::testing::Combine(::testing::Values(kExports[1]), ::testing::Values(ProbeEnd{kSwNoCard, -4})));

// A NULL buffer, data or code text is refused before the link is touched.
struct NullCase {
    const char* name;
    std::int32_t (*call)();
};
std::ostream& operator<<(std::ostream& o, const NullCase& c) { return o << c.name; }

class NullPointer : public ContactTest, public ::testing::WithParamInterface<NullCase> {};

// The operation list must be empty, not just the bytes sent, since reopening the port would
// already count as touching the link. The unchanged handle confirms it.
TEST_P(NullPointer, IsRefusedBeforeAnythingGoesOnTheWire) {
    const PortHandle before = link_state().port_handle;
    EXPECT_EQ(GetParam().call(), -6);
    EXPECT_TRUE(fake().ops(start_).empty());
    EXPECT_EQ(link_state().port_handle, before);
}

INSTANTIATE_TEST_SUITE_P(Table, NullPointer,
                         ::testing::Values(NullCase{"rd_ic", [] { return rd_ic(1, 0, 16, nullptr); }},
                                           NullCase{"wr_ic", [] { return wr_ic(1, 0, 4, nullptr); }},
                                           NullCase{"chk_pwd", [] { return chk_pwd(7, nullptr); }},
                                           NullCase{"rd_pwd", [] { return rd_pwd(nullptr); }},
                                           NullCase{"wr_pwd", [] { return wr_pwd(7, nullptr); }}));

class PortAfterwards : public ContactTest, public ::testing::WithParamInterface<Export> {};

// The result is ignored because the port must stay open whatever the command returns. Exactly one
// open handle also rules out one leaked when the command reopened the port.
TEST_P(PortAfterwards, StaysOpen) {
    card();
    GetParam().call();
    EXPECT_NE(link_state().port_handle, 0u);
    EXPECT_EQ(fake().open_handles(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, PortAfterwards, ::testing::ValuesIn(kExports));

}  // namespace
}  // namespace m7::test
