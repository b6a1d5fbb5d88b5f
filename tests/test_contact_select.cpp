// Card type, power and area selection.
#include <climits>

#include "contact_support.h"

namespace m7::test {
namespace {

using ::testing::ElementsAre;

// --- sele_card ---------------------------------------------------------------

struct TypeCase {
    std::int32_t type;
    const char* command;  // hex, "" when nothing goes out
};
std::ostream& operator<<(std::ostream& o, const TypeCase& c) { return o << c.type; }

class SeleCard : public ContactTest, public ::testing::WithParamInterface<TypeCase> {};

// A valid type travels as one raw byte after the six-byte head, so 12 ends in 0C. A type outside 1
// to 12 still returns 1, and only the missing command bytes show that it was dropped.
TEST_P(SeleCard, SendsTypesOneToTwelveAndReadsNothing) {
    EXPECT_EQ(sele_card(GetParam().type), 1);
    EXPECT_EQ(sent(), cat({handshake(), hex(GetParam().command)}));
    EXPECT_TRUE(every_write_single());
    EXPECT_EQ(fake().calls("read").size(), 2u);  // the two handshakes only
}

// 256 + 3 has the low byte 03. Expecting nothing sent proves that the range check sees the whole
// integer, before it is narrowed to a byte.
INSTANTIATE_TEST_SUITE_P(Table, SeleCard,
                         ::testing::Values(TypeCase{3, "1B 25 54 43 45 46 03"}, TypeCase{1, "1B 25 54 43 45 46 01"},
                                           TypeCase{12, "1B 25 54 43 45 46 0C"}, TypeCase{0, ""},
                                           TypeCase{13, ""}, TypeCase{-1, ""}, TypeCase{INT_MIN, ""},
                                           TypeCase{256 + 3, ""}));

// With no card in the reader a probing command would end in -4. The result 1 and the bytes sent
// show that sele_card skips the probe.
TEST_F(ContactTest, SeleCardDoesNotCareAboutTheCard) {
    card(kSwNoCard);
    EXPECT_EQ(sele_card(5), 1);
    EXPECT_EQ(sent(), cat({handshake(), hex("1B 25 54 43 45 46 05")}));
}

// --- power_on_off ------------------------------------------------------------

struct PowerCase {
    std::int32_t mode;
    const char* first_probe;  // status reply hex, "" for silence
    const char* command;      // what follows the probe, hex
    const char* answer;       // to the power-on command, or the probe after power-off
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& o, const PowerCase& c) {
    return o << "mode " << c.mode << " probe [" << c.first_probe << "] answer [" << c.answer << ']';
}

class PowerOnOff : public ContactTest, public ::testing::WithParamInterface<PowerCase> {};

constexpr const char* kOn = "1B 25 54 43 45 4D";
// Two commands in a row: power-off, ending in 39, then the probe, ending in 4E, which finds out
// whether the card really lost power.
constexpr const char* kOffThenProbe = "1B 25 54 43 45 39 1B 25 54 43 45 4E";

// The last two bytes of a status reply decide. For mode 1, a first probe of 90 00 means already
// powered, so the result is 1 and nothing follows the preamble. With 62 01 the power-on command
// goes out and its own answer gives the result.
TEST_P(PowerOnOff, ActsOnlyWhenTheCardIsNotInTheRequestedState) {
    const PowerCase& c = GetParam();
    // In mode 2 both answers are registered for the same probe bytes and are used up in order, so
    // the one for the first probe must be registered first. An empty string registers nothing,
    // which leaves the read to time out.
    if (*c.first_probe) fake().on(probe(), hex(c.first_probe));
    // Power-on is answered itself; after power-off the second probe answers.
    if (*c.answer) fake().on(c.mode == 1 ? hex(kOn) : probe(), hex(c.answer));
    EXPECT_EQ(power_on_off(c.mode), c.result);
    EXPECT_EQ(sent(), cat({preamble(), hex(c.command)}));
    EXPECT_TRUE(every_write_single());
}

// Only 62 00 stops the command at the first probe. Silence or an unknown status such as 6F 00
// still lets power-on go out. After it, 90 00 gives 1, 62 00 gives -4, and 62 01 or silence gives
// 0.
INSTANTIATE_TEST_SUITE_P(
    On, PowerOnOff,
    ::testing::Values(PowerCase{1, "00 00 00 90 00", "", "", 1}, PowerCase{1, "00 00 00 62 01", kOn, "00 00 00 90 00", 1},
                      PowerCase{1, "00 00 00 62 01", kOn, "00 00 00 62 00", -4},
                      PowerCase{1, "00 00 00 62 01", kOn, "00 00 00 62 01", 0},
                      PowerCase{1, "00 00 00 62 01", kOn, "", 0}, PowerCase{1, "00 00 00 6F 00", kOn, "00 00 00 90 00", 1},
                      PowerCase{1, "", kOn, "00 00 00 90 00", 1}, PowerCase{1, "00 00 00 62 00", "", "", -4}));

// Success is reversed here: 62 01, not powered, is the wanted state and gives 1. A second probe
// that still reads 90 00, or gets no answer, gives 0.
INSTANTIATE_TEST_SUITE_P(
    Off, PowerOnOff,
    ::testing::Values(PowerCase{2, "00 00 00 62 01", "", "", 1},
                      PowerCase{2, "00 00 00 90 00", kOffThenProbe, "00 00 00 62 01", 1},
                      PowerCase{2, "00 00 00 90 00", kOffThenProbe, "00 00 00 62 00", -4},
                      PowerCase{2, "00 00 00 90 00", kOffThenProbe, "00 00 00 90 00", 0},
                      PowerCase{2, "00 00 00 90 00", kOffThenProbe, "", 0},
                      PowerCase{2, "00 00 00 6F 00", kOffThenProbe, "00 00 00 62 01", 1},
                      PowerCase{2, "00 00 00 62 00", "", "", -4}));

// No command is defined for another mode: the probe runs, then nothing.
INSTANTIATE_TEST_SUITE_P(OtherMode, PowerOnOff,
                         ::testing::Values(PowerCase{0, "00 00 00 90 00", "", "", -6},
                                           PowerCase{3, "00 00 00 62 01", "", "", -6},
                                           PowerCase{-1, "", "", "", -6},
                                           PowerCase{3, "00 00 00 62 00", "", "", -4}));

TEST_F(ContactTest, PowerOffPausesBeforeItProbesAgain) {
    fake().on(probe(), status(kSwSuccess));
    fake().on(probe(), status(kSwNotPowered));
    ASSERT_EQ(power_on_off(2), 1);
    const std::vector<std::string> t = trace();
    ASSERT_GE(t.size(), 4u);
    // The last four steps are compared in order, so a pause placed after the second probe would
    // fail. The size check above keeps end() - 4 inside the vector.
    EXPECT_THAT(std::vector<std::string>(t.end() - 4, t.end()),
                ElementsAre(out(head(0x39)), "sleep 100", out(probe()), "< 5"));
    EXPECT_EQ(fake().calls("sleep").size(), 1u);
}

// The first probe is answered at once, so the 10000 ms measured belong to one silent read. A
// second silent read or a retry would lengthen it.
TEST_F(ContactTest, PowerOnReadsOneStatusReplyUnderTheUsualTimeouts) {
    fake().on(probe(), status(kSwNotPowered));
    const std::uint64_t t0 = fake().now();
    EXPECT_EQ(power_on_off(1), 0);
    EXPECT_EQ(fake().now() - t0, 10000u);  // the silent power-on answer
    EXPECT_EQ(trace().back(), "< 5");
}

// --- sele_area ---------------------------------------------------------------

struct AreaCase {
    std::int32_t area;
    const char* probe_answer;  // "" for silence
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& o, const AreaCase& c) { return o << c.area << " [" << c.probe_answer << ']'; }

class SeleArea : public ContactTest, public ::testing::WithParamInterface<AreaCase> {};

// The area command goes out before the probe, so a result of -4 or -2 does not mean that the area
// byte was held back.
TEST_P(SeleArea, SendsAllSevenBytesThenProbes) {
    const AreaCase& c = GetParam();
    if (*c.probe_answer) fake().on(probe(), hex(c.probe_answer));
    EXPECT_EQ(sele_area(c.area), c.result);
    EXPECT_EQ(sent(), cat({handshake(), head(0x4F), {static_cast<std::uint8_t>(c.area)}, probe()}));
    EXPECT_TRUE(every_write_single());
}

// Only 62 00 and 62 01 turn into errors. Silence and 6F 00 both give 1, so a result of 1 does not
// prove that a card answered.
INSTANTIATE_TEST_SUITE_P(Table, SeleArea,
                         ::testing::Values(AreaCase{0, "00 00 00 90 00", 1}, AreaCase{4, "00 00 00 62 00", -4},
                                           AreaCase{8, "00 00 00 62 01", -2}, AreaCase{8, "", 1},
                                           AreaCase{1, "00 00 00 6F 00", 1}));

class SeleAreaOutOfRange : public ContactTest, public ::testing::WithParamInterface<std::int32_t> {};

// A powered card is set up so that only the area number can cause the refusal. The range check
// comes after the handshake, so those bytes are still expected.
TEST_P(SeleAreaOutOfRange, IsRefusedAfterTheHandshakeWithNothingSent) {
    card();
    EXPECT_EQ(sele_area(GetParam()), -6);
    EXPECT_EQ(sent(), handshake());
}

// 9 is the first value past the upper limit of 8. 256 would become the valid area 0 if it were cut
// to a byte before the check.
INSTANTIATE_TEST_SUITE_P(Table, SeleAreaOutOfRange, ::testing::Values(9, -1, INT_MIN, INT_MAX, 256));

TEST_F(ContactTest, SeleAreaProbeReadsTheAnswerToTheAreaCommandFirst) {
    // The terminal's own answer to the area command is still queued, so the
    // probe's read takes it instead of the probe's answer.
    fake().on(cat({head(0x4F), {0x04}}), status(kSwNoCard));
    // This answer to the probe alone would give 1. The expected -4 can therefore only come from
    // the reply already queued by the area command.
    card(kSwSuccess);
    EXPECT_EQ(sele_area(4), -4);
}

}  // namespace
}  // namespace m7::test
