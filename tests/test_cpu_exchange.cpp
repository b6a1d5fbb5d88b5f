// The APDU exchange and the whole reset of a terminal object's CPU slots, on
// the virtual clock: the frame on the wire, answers ended by a quiet gap,
// every status word handed over, and the limits.
#include <string>
#include <vector>

#include "support.h"

namespace m7::test {
namespace {

using fake::Chunk;

const char kDevice[] = "/dev/ttyCPU0";
const Bytes kSelect = hex("00 A4 04 00 03 A0 90 01 00");
const Bytes kSelectFrame = hex("1B 25 54 43 45 41 00 09 00 A4 04 00 03 A0 90 01 00");
const Bytes kResetFrame = hex("1B 25 54 43 45 38");

class CpuExchange : public ::testing::Test {
protected:
    void SetUp() override {
        link_state() = LinkState{};
        f_.add_port(kDevice);
        f_.answer_handshake();
        f_.answer_probe(kSwSuccess, -1);
        ASSERT_EQ(moltera7_open(kDevice, "9600,n,8,1", &t_), 1);
    }
    void TearDown() override { moltera7_close(t_); }

    // The card answers the SELECT with `chunks`.
    void answer(std::vector<Chunk> chunks) { f_.on(kSelectFrame, std::move(chunks)); }

    struct Result {
        std::int32_t result;
        Bytes response;
        std::int32_t count;
        std::uint64_t took;
    };
    Result transmit(std::int32_t capacity = 300, const Bytes& apdu = kSelect, std::int32_t slot = 2) {
        std::vector<unsigned char> buffer(static_cast<std::size_t>(capacity) + 8, 0xEE);
        std::int32_t count = -1;
        const std::uint64_t start = f_.now();
        const std::int32_t r = moltera7_cpu_transmit(t_, slot, apdu.data(), static_cast<std::int32_t>(apdu.size()),
                                                     buffer.data(), capacity, &count);
        const std::size_t kept = count < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(count),
                                                                         static_cast<std::size_t>(capacity));
        for (std::size_t i = kept; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << "written past " << kept;
        return {r, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kept)), count,
                f_.now() - start};
    }

    fake::Fake f_;
    moltera7_terminal* t_ = nullptr;
};

TEST_F(CpuExchange, SendsThePreambleTheSlotAndTheApduInThePassThroughFrame) {
    answer({Chunk{5, hex("6F 05 84 03 A0 90 01 90 00")}});
    const std::size_t from = f_.mark();
    const Result r = transmit();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(f_.written(from), cat({handshake(), probe(), hex("1B 25 54 43 45 32"), kSelectFrame}));
    // Every byte of the frame in a write of its own.
    for (const Bytes& w : f_.writes(from)) EXPECT_EQ(w.size(), 1u);
}

struct AnswerCase {
    const char* name;
    std::vector<Chunk> chunks;
    std::int32_t result;
    Bytes response;
    std::uint64_t most_ms;  // the call's virtual time at most
};

class Answers : public CpuExchange, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, AreHandedOverWholeWhateverTheirStatusWord) {
    const AnswerCase& c = GetParam();
    answer(c.chunks);
    const Result r = transmit();
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.response, c.response);
    EXPECT_EQ(r.count, static_cast<std::int32_t>(c.response.size()));
    EXPECT_LE(r.took, c.most_ms);
}

// The gap at 9600 Bd is 10 ms: four byte times, at least 10 ms.
const AnswerCase kAnswers[] = {
    {"AnFciHolding90", {Chunk{5, hex("6F 05 84 03 A0 90 01 90 00")}}, 1, hex("6F 05 84 03 A0 90 01 90 00"), 30},
    {"FileNotFound", {Chunk{5, hex("6A 82")}}, 1, hex("6A 82"), 30},
    {"MoreDataUnderT0", {Chunk{5, hex("61 1C")}}, 1, hex("61 1C"), 30},
    {"WrongLe", {Chunk{5, hex("6C 10")}}, 1, hex("6C 10"), 30},
    {"InTwoPartsWithinTheGap", {Chunk{5, hex("6F 05 84")}, Chunk{12, hex("03 A0 90 01 90 00")}}, 1,
     hex("6F 05 84 03 A0 90 01 90 00"), 40},
    {"ByteByByte", {Chunk{5, hex("6F 03 84 01 A0 90 00"), 2}}, 1, hex("6F 03 84 01 A0 90 00"), 50},
    {"SlowCardWithinTheFirstByteLimit", {Chunk{900, hex("90 00")}}, 1, hex("90 00"), 930},
    {"Silent", {}, 0, {}, 1020},
    {"OneByteOnly", {Chunk{5, hex("6A")}}, 0, hex("6A"), 1020},
};

INSTANTIATE_TEST_SUITE_P(Cpu, Answers, ::testing::ValuesIn(kAnswers),
                         [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

TEST_F(CpuExchange, AQuietGapEndsTheAnswerAndWhatComesAfterItStaysBehind) {
    answer({Chunk{5, hex("6A 82")}, Chunk{200, hex("90 00")}});
    const Result r = transmit();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.response, hex("6A 82"));
}

// Whether the rest would have come is not known: no success on half an
// answer.
TEST_F(CpuExchange, ALineLostInTheMiddleOfTheAnswerIsNoAnswer) {
    answer({Chunk{5, hex("6F 05")}, Chunk{8, hex("84 03 A0 90 01 90 00")}});
    // Waits of 4 ms: the second brings the first part, the line is gone at
    // the third, before the rest.
    f_.fail("wait", 3, true);
    const Result r = transmit();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.response, hex("6F 05"));
    EXPECT_EQ(r.count, 2);
}

TEST_F(CpuExchange, AResponseLongerThanTheRoomIsCutThereAndCounted) {
    answer({Chunk{5, hex("01 02 03 04 05 06 90 00")}});
    const Result r = transmit(4);
    EXPECT_EQ(r.result, -6);
    EXPECT_EQ(r.response, hex("01 02 03 04"));
    EXPECT_EQ(r.count, 8);
}

TEST_F(CpuExchange, TheFirstByteLimitAndTheGapAreTheTerminalsToSet) {
    EXPECT_EQ(moltera7_set_cpu_timing(t_, 0, 60001), -6);
    EXPECT_EQ(moltera7_set_cpu_timing(t_, -1, 0), -6);
    ASSERT_EQ(moltera7_set_cpu_timing(t_, 300, 5000), 1);
    answer({Chunk{4000, hex("6F 01")}, Chunk{4250, hex("A0 90 00")}});
    const Result r = transmit();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.response, hex("6F 01 A0 90 00"));
    ASSERT_EQ(moltera7_set_cpu_timing(t_, 0, 0), 1);  // back to 1000 ms
    answer({Chunk{1500, hex("90 00")}});
    EXPECT_EQ(transmit().result, 0);
}

TEST_F(CpuExchange, RefusesWhatIsNoShortApduOrNoSlotBeforeSendingAnything) {
    const std::size_t from = f_.mark();
    std::int32_t count = 7;
    unsigned char out[8];
    const Bytes longest(261, 0x00);
    const Bytes too_long(262, 0x00);
    EXPECT_EQ(moltera7_cpu_transmit(t_, 0, kSelect.data(), 9, out, 8, &count), -6);
    EXPECT_EQ(moltera7_cpu_transmit(t_, 7, kSelect.data(), 9, out, 8, &count), -6);
    EXPECT_EQ(moltera7_cpu_transmit(t_, 1, kSelect.data(), 3, out, 8, &count), -6);
    EXPECT_EQ(moltera7_cpu_transmit(t_, 1, too_long.data(), 262, out, 8, &count), -6);
    EXPECT_EQ(moltera7_cpu_transmit(t_, 1, nullptr, 9, out, 8, &count), -6);
    EXPECT_EQ(moltera7_cpu_transmit(t_, 1, kSelect.data(), 9, nullptr, 8, &count), -6);
    EXPECT_EQ(moltera7_cpu_transmit(t_, 1, kSelect.data(), 9, out, 8, nullptr), -6);
    EXPECT_EQ(moltera7_cpu_transmit(nullptr, 1, kSelect.data(), 9, out, 8, &count), -6);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(f_.mark(), from);
    // The longest short APDU goes out whole behind its length.
    const std::size_t sent_from = f_.mark();
    moltera7_cpu_transmit(t_, 1, longest.data(), 261, out, 8, &count);
    const Bytes sent = f_.written(sent_from);
    ASSERT_GE(sent.size(), 261u + 8u);
    EXPECT_EQ(Bytes(sent.end() - 263, sent.end() - 261), hex("01 05"));
}

TEST(CpuExchangeOpening, ThePreamblesResultsEndItBeforeTheCommand) {
    fake::Fake absent;
    absent.add_port(kDevice);
    absent.answer_handshake();
    absent.answer_probe(kSwNoCard, -1);
    moltera7_terminal* t = nullptr;
    ASSERT_EQ(moltera7_open(kDevice, "9600,n,8,1", &t), 1);
    const std::size_t from = absent.mark();
    unsigned char out[8];
    std::int32_t count = 0;
    EXPECT_EQ(moltera7_cpu_transmit(t, 1, kSelect.data(), 9, out, 8, &count), -4);
    EXPECT_EQ(moltera7_cpu_reset(t, 1, out, 8, &count), -4);
    EXPECT_EQ(absent.written(from), cat({handshake(), probe(), handshake(), probe()}));
    moltera7_close(t);
}

struct ResetCase {
    const char* name;
    Bytes answer;
    std::int32_t capacity;
    std::int32_t result;
    Bytes atr;
    std::int32_t length;
};

class Resets : public CpuExchange, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(Resets, GiveTheWholeAnswerToReset) {
    const ResetCase& c = GetParam();
    f_.on(kResetFrame, {Chunk{20, c.answer}});
    std::vector<unsigned char> atr(static_cast<std::size_t>(c.capacity) + 4, 0xEE);
    std::int32_t length = -1;
    const std::size_t from = f_.mark();
    EXPECT_EQ(moltera7_cpu_reset(t_, 3, atr.data(), c.capacity, &length), c.result);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(Bytes(atr.begin(), atr.begin() + static_cast<std::ptrdiff_t>(c.atr.size())), c.atr);
    EXPECT_EQ(atr[c.atr.size()], 0xEE);
    EXPECT_EQ(f_.written(from), cat({handshake(), probe(), hex("1B 25 54 43 45 33"), kResetFrame}));
}

const Bytes kAtr33 = hex("3B FF 96 00 00 81 31 FE 43 80 31 80 65 B0 84 56 51 10 12 0F FE 82 90 00 00 00 00 00 00 00 00 83 00");

const ResetCase kResets[] = {
    {"HistoricalBytesHolding90", hex("3B 68 00 00 4D 37 90 11 83 00 90 00"), 33, 1, hex("3B 68 00 00 4D 37 90 11 83 00"),
     10},
    {"ThirtyThreeBytes", cat({kAtr33, hex("90 00")}), 33, 1, kAtr33, 33},
    {"EmptySlot", hex("62 00"), 33, 0, {}, 0},
    {"RoomTooSmall", hex("3B 02 14 50 90 00"), 2, -6, hex("3B 02"), 4},
};

INSTANTIATE_TEST_SUITE_P(Cpu, Resets, ::testing::ValuesIn(kResets),
                         [](const ::testing::TestParamInfo<ResetCase>& i) { return std::string(i.param.name); });

// The exports keep their fixed wait and their cut at the first 90.
TEST_F(CpuExchange, TheExportsKeepTheirOwnAnswerRules) {
    f_.on(hex("1B 25 54 43 45 38"), {Chunk{20, hex("3B 68 90 11 83 00 90 00")}});
    unsigned char area[MOLTERA7_RESET_ANSWER_SIZE] = {};
    const std::uint64_t start = f_.now();
    EXPECT_EQ(moltera7_restar_cpu_card(t_, area), 1);
    EXPECT_GE(f_.now() - start, 1000u);
    EXPECT_EQ(Bytes(area, area + 4), hex("3B 68 90 00"));
}

}  // namespace
}  // namespace m7::test
