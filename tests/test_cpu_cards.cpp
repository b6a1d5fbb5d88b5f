// CPU cards: slot selection, reset, and the two card commands passed through
// to the card, with the answer judged and handed to the host.
#include <climits>
#include <cstring>

#include "support.h"

namespace m7::test {
namespace {

using ::testing::Combine;
using ::testing::Values;
using ::testing::ValuesIn;

// The three exports that hand the card's answer to the host.
using AnswerFn = int32_t(MOLTERA7_CALL*)(unsigned char*);
struct AnswerExport {
    const char* name;
    AnswerFn call;
    const char* command;    // every byte after the probe, hex
    std::uint32_t capacity; // the receive area, and what the host's buffer must hold
};
std::ostream& operator<<(std::ostream& o, const AnswerExport& e) { return o << e.name; }

const AnswerExport kReset{"restar_cpu_card", restar_cpu_card, "1B 25 54 43 45 38", 21};
const AnswerExport kSelect{"sele_pboc_app", sele_pboc_app, "1B 25 54 43 45 41 00 07 00 A4 00 00 02 3F 01", 301};
const AnswerExport kPublicData{"r_pub_data", r_pub_data, "1B 25 54 43 45 41 00 05 00 B0 95 00 1E", 34};
const AnswerExport kAnswerExports[] = {kReset, kSelect, kPublicData};

constexpr std::uint8_t kGuard = 0xA5;
constexpr std::size_t kDestinationSize = 400;  // beyond every capacity, so overruns show

// Each byte as a write of its own.
std::vector<Bytes> singles(const Bytes& bytes) {
    std::vector<Bytes> out;
    for (std::uint8_t b : bytes) out.push_back(Bytes{b});
    return out;
}

class CpuCard : public LinkTest {
protected:
    // The link open and a powered card in the reader.
    void powered_card() {
        open_link();
        fake().answer_probe(kSwSuccess);
    }

    // Calls `e` with a destination full of the guard pattern.
    std::int32_t run(const AnswerExport& e) {
        destination_.assign(kDestinationSize, kGuard);
        return e.call(destination_.data());
    }

    // The destination holds `expected` and the guard after it.
    void expect_destination(const Bytes& expected) const {
        const Bytes head(destination_.begin(), destination_.begin() + static_cast<std::ptrdiff_t>(expected.size()));
        EXPECT_EQ(hex_of(head), hex_of(expected));
        for (std::size_t i = expected.size(); i < destination_.size(); ++i)
            ASSERT_EQ(destination_[i], kGuard) << "destination byte " << i << " written";
    }
    void expect_untouched() const { expect_destination({}); }

    static std::string hex_of(const Bytes& b) { return fake::to_hex(b); }

    Bytes destination_;
};

// --- answers: judged by their last two bytes, handed over up to the first 90 --

struct AnswerCase {
    const char* answer;  // what the card sends within the wait, hex
    std::int32_t result;
    const char* handed;  // what the destination then holds, hex
};
std::ostream& operator<<(std::ostream& o, const AnswerCase& c) { return o << '[' << c.answer << ']'; }

const AnswerCase kAnswers[] = {
    {"3B 02 14 50 90 00", 1, "3B 02 14 50 90 00"},
    {"3B 90 11 22 90 00", 1, "3B 90 00"},     // cut at the first 90 after byte 0
    {"90 11 90 00", 1, "90 11 90 00"},        // byte 0 goes over although it is 90
    {"90 00", 1, "90 00"},
    {"90 90 00", 1, "90 90 00"},              // nothing between byte 0 and the status word
    {"3B 11 90 90 00", 1, "3B 11 90 00"},     // a 90 just before the status word still cuts
    {"6A 82", 0, ""},
    {"90 01", 0, ""},
    {"3B 02 6A 82", 0, ""},
    {"3B 02 90 01", 0, ""},
    {"90 00 6A 82", 0, ""},                   // 90 00 inside is not the end
    {"00", 0, ""},
    {"90", 0, ""},
    {"", 0, ""},
};

class CpuAnswer : public CpuCard, public ::testing::WithParamInterface<std::tuple<AnswerExport, AnswerCase>> {};

TEST_P(CpuAnswer, IsJudgedAndHandedOver) {
    const AnswerExport& e = std::get<0>(GetParam());
    const AnswerCase& c = std::get<1>(GetParam());
    powered_card();
    if (*c.answer) fake().on(hex(e.command), hex(c.answer), 1);
    EXPECT_EQ(run(e), c.result);
    expect_destination(hex(c.handed));
    EXPECT_EQ(fake().waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, CpuAnswer, Combine(ValuesIn(kAnswerExports), ValuesIn(kAnswers)));

// Public data is the one answer long enough to show the whole copy.
struct PublicDataCase {
    std::size_t ninety_at;  // data byte that is 90, or 30 for none
    std::size_t handed;     // bytes of data handed over before 90 00
};
std::ostream& operator<<(std::ostream& o, const PublicDataCase& c) { return o << "90 at " << c.ninety_at; }

class PublicData : public CpuCard, public ::testing::WithParamInterface<PublicDataCase> {};

TEST_P(PublicData, GoesOverUpToItsFirstNinety) {
    Bytes data(30);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x40 + i);
    if (GetParam().ninety_at < data.size()) data[GetParam().ninety_at] = 0x90;
    powered_card();
    fake().on(hex(kPublicData.command), cat({data, hex("90 00")}));
    EXPECT_EQ(run(kPublicData), 1);
    expect_destination(cat({Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(GetParam().handed)),
                            hex("90 00")}));
}

INSTANTIATE_TEST_SUITE_P(Table, PublicData,
                         Values(PublicDataCase{30, 30},   // all 32 bytes
                                PublicDataCase{4, 4},     // data bytes 0 to 3, then 90 00
                                PublicDataCase{0, 30},    // byte 0 is never a cut
                                PublicDataCase{29, 29}));

// --- the receive area: what does not fit stays queued ------------------------

struct OverflowCase {
    AnswerExport e;
    std::size_t waiting;      // bytes that came within the wait
    bool status_at_the_cut;   // 90 00 at the last two bytes that fit, else at the true end
};
std::ostream& operator<<(std::ostream& o, const OverflowCase& c) {
    return o << c.e.name << ' ' << c.waiting << (c.status_at_the_cut ? " cut" : " end");
}

class AnswerOverflow : public CpuCard, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(AnswerOverflow, IsCutAtTheCapacityAndJudgedThere) {
    const OverflowCase& c = GetParam();
    const std::size_t cap = c.e.capacity;
    Bytes answer(c.waiting);
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i % 0x80);  // no 90
    const std::size_t sw = c.status_at_the_cut ? cap - 2 : c.waiting - 2;
    answer[sw] = 0x90;
    answer[sw + 1] = 0x00;
    powered_card();
    fake().on(hex(c.e.command), answer);
    EXPECT_EQ(run(c.e), c.status_at_the_cut ? 1 : 0);
    if (c.status_at_the_cut)
        expect_destination(Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(cap)));
    else
        expect_untouched();
    EXPECT_EQ(fake().calls("read").back().arg, cap);
    EXPECT_EQ(fake().waiting(), c.waiting - cap);
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerOverflow,
                         Values(OverflowCase{kReset, 25, true}, OverflowCase{kReset, 25, false},
                                OverflowCase{kSelect, 350, true}, OverflowCase{kSelect, 350, false},
                                OverflowCase{kPublicData, 36, true}, OverflowCase{kPublicData, 36, false}));

// --- the commands on the wire ------------------------------------------------

class AnswerCommand : public CpuCard, public ::testing::WithParamInterface<AnswerExport> {};

TEST_P(AnswerCommand, GoesOutByteByByteAfterTheProbe) {
    powered_card();
    fake().on(hex(GetParam().command), hex("90 00"));
    EXPECT_EQ(run(GetParam()), 1);
    EXPECT_EQ(fake().writes(start_), singles(cat({handshake(), probe(), hex(GetParam().command)})));
    EXPECT_NE(link_state().port_handle, 0u);  // left open
}

// The answer is what came within 1000 ms of the last command byte: no more,
// and nothing is waited for after it.
TEST_P(AnswerCommand, AnswerIsWhatCameWithinTheWait) {
    powered_card();
    fake().on(hex(GetParam().command),
              std::vector<fake::Chunk>{{0, hex("3B 02"), 0}, {1000, hex("90 00"), 0}, {1001, hex("6A 82"), 0}});
    EXPECT_EQ(run(GetParam()), 1);
    expect_destination(hex("3B 02 90 00"));
    const std::uint64_t sent_at = fake().calls("write").back().time;
    EXPECT_EQ(fake().calls("clear_error").back().time - sent_at, 1000u);
    EXPECT_EQ(fake().now() - sent_at, 1000u);
    EXPECT_EQ(fake().waiting(), 0u);
    fake().advance(1);
    EXPECT_EQ(fake().waiting(), 2u);  // the late bytes stay queued
    EXPECT_FALSE(fake().calls("sleep").empty());
}

TEST_P(AnswerCommand, UnansweredProbeStillSendsTheCommand) {
    open_link();
    fake().on(hex(GetParam().command), hex("90 00"));
    EXPECT_EQ(run(GetParam()), 1);
    EXPECT_EQ(fake().written(start_), cat({handshake(), probe(), hex(GetParam().command)}));
    expect_destination(hex("90 00"));
}

// Mend: a NULL destination is refused before the link is touched.
TEST_P(AnswerCommand, NullDestinationIsRefusedBeforeAnythingHappens) {
    powered_card();
    EXPECT_EQ(GetParam().call(nullptr), -6);
    EXPECT_TRUE(fake().ops(start_).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerCommand, ValuesIn(kAnswerExports));

// Why a command stops: a named refusal, or the OS call made to fail.
struct StopCase {
    const char* why;
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& o, const StopCase& c) { return o << c.why; }

class AnswerCommandStopped : public CpuCard, public ::testing::WithParamInterface<std::tuple<AnswerExport, StopCase>> {};

// The preamble's refusals end the export before any byte of its command.
TEST_P(AnswerCommandStopped, SendsNothingOfTheCommand) {
    const AnswerExport& e = std::get<0>(GetParam());
    const StopCase& c = std::get<1>(GetParam());
    const std::string why = c.why;
    Bytes before_stop = cat({handshake(), probe()});
    if (why == "no handshake answer") {
        fake().answer_handshake(1);
        ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
        start_ = fake().mark();
        before_stop = handshake();
    } else {
        open_link();
        if (why == "no card") fake().answer_probe(kSwNoCard);
        if (why == "not powered") fake().answer_probe(kSwNotPowered);
        if (why == "open" || why == "set_timeouts") {
            fake().fail(why);
            before_stop = {};
        }
    }
    fake().on(hex(e.command), hex("90 00"));
    EXPECT_EQ(run(e), c.result);
    EXPECT_EQ(fake().written(start_), before_stop);
    EXPECT_TRUE(fake().calls("clear_error").empty());
    expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerCommandStopped,
                         Combine(ValuesIn(kAnswerExports),
                                 Values(StopCase{"no card", -4}, StopCase{"not powered", -2},
                                        StopCase{"no handshake answer", -8}, StopCase{"open", -1},
                                        StopCase{"set_timeouts", -3})));

// --- slot selection ----------------------------------------------------------

class SlotSelection : public CpuCard {};

class SlotInRange : public CpuCard, public ::testing::WithParamInterface<int> {};

TEST_P(SlotInRange, SendsTheDigitAndReadsNothing) {
    open_link();
    fake().answer_probe(kSwNoCard);  // would give -4 if it probed
    EXPECT_EQ(sele_cpu_card(GetParam()), 1);
    const Bytes command = cat({hex("1B 25 54 43 45"), Bytes{static_cast<std::uint8_t>('0' + GetParam())}});
    EXPECT_EQ(fake().writes(start_), singles(cat({handshake(), command})));
    EXPECT_EQ(fake().calls("read").size(), 2u);  // the two handshakes' only
    EXPECT_TRUE(fake().calls("clear_error").empty());
    EXPECT_NE(link_state().port_handle, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SlotInRange, Values(1, 2, 3, 4, 5, 6));

class SlotOutOfRange : public CpuCard, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(SlotOutOfRange, SendsNothingAndStillSucceeds) {
    open_link();
    EXPECT_EQ(sele_cpu_card(GetParam()), 1);
    EXPECT_EQ(fake().written(start_), handshake());
}

INSTANTIATE_TEST_SUITE_P(Table, SlotOutOfRange, Values(0, 7, 8, 0x31, -1, -5, INT32_MIN, INT32_MAX));

TEST_F(SlotSelection, ThreeGoesOutAsSixWrites) {
    open_link();
    EXPECT_EQ(sele_cpu_card(3), 1);
    EXPECT_EQ(fake().writes(start_), singles(hex("1B 65 1B 25 54 43 45 33")));
}

TEST_F(SlotSelection, NoHandshakeAnswerGivesMinusEightAndSendsNothing) {
    fake().answer_handshake(1);
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    start_ = fake().mark();
    fake().answer_probe(kSwNoCard);
    EXPECT_EQ(sele_cpu_card(3), -8);
    EXPECT_EQ(fake().written(start_), handshake());
}

class SlotLinkFailure : public CpuCard, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SlotLinkFailure, EndsWithTheOpeningsCode) {
    open_link();
    fake().fail(GetParam().why);
    EXPECT_EQ(sele_cpu_card(3), GetParam().result);
    EXPECT_TRUE(fake().written(start_).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SlotLinkFailure,
                         Values(StopCase{"open", -1}, StopCase{"get_settings", -3},
                                StopCase{"set_settings", -3}));

TEST_F(SlotSelection, TerminalsAnswerStaysQueuedUntilTheNextOpening) {
    open_link();
    fake().on(hex("1B 25 54 43 45 32"), hex("00 00 00 90 00"));
    EXPECT_EQ(sele_cpu_card(2), 1);
    EXPECT_EQ(fake().waiting(), 5u);
    ASSERT_EQ(reopen_link(), 1);
    EXPECT_EQ(fake().waiting(), 0u);
}

}  // namespace
}  // namespace m7::test
