// ISO 7816-4 cards in the slots, on the virtual clock: each command and
// error under T=0 and T=1, a card's own delay, a card pulled and put back,
// and the scenario keys that describe them.
#include "support.h"

namespace m7::sim::test {
namespace {

// Wraps an APDU in the card command with op code A, behind a two-byte length, high byte first. The
// seven bytes of kSelectDf go out as 1B 25 54 43 45 41 00 07 and then the APDU itself.
Bytes pass(const char* apdu) {
    const Bytes a = hex(apdu);
    return card('A', cat({Bytes{static_cast<std::uint8_t>(a.size() >> 8), static_cast<std::uint8_t>(a.size())}, a}));
}

// An EF read by record. The position in `r` gives the record number, counted from 1, which READ
// RECORD carries in P1.
ElementaryFile records(std::uint16_t fid, int sfi, std::vector<Bytes> r) {
    ElementaryFile ef;
    ef.fid = fid;
    ef.sfi = sfi;
    ef.record = true;
    ef.records = std::move(r);
    return ef;
}

// SetUp only fills `scenario`; term() builds the terminal from it at the first byte sent. A test
// that wants another protocol, delay or fault must therefore set it before its first run, ask or
// send.
class SimIsoCard : public SimTest {
protected:
    void SetUp() override {
        CpuCard& c = scenario.slots[0];
        c.present = true;
        c.atr = hex("3B 90 11 22");
        // The one file directly under the master file. READ RECORD carries the SFI in the top five
        // bits of P2 over a low 4, so SFI 30 is asked for as 30 * 8 + 4 = F4.
        ElementaryFile dir = records(0x2F00, 30, {hex("61 03 4F 01 A0")});
        c.mf_files.push_back(dir);
        DedicatedFile df;
        df.fid = 0x3F01;
        df.name = hex("F0 4D 37");
        // Seven bytes, the 07 that T=0 announces in 61 07. SELECT by FID and by name both answer
        // with them as they stand.
        df.fci = hex("6F 05 84 03 90 01 37");
        // SFI 2, so READ BINARY reaches it with P1 = 80 + 2 = 82. With six bytes, a read of five
        // at offset 4 finds only two, and offset 7 lies outside the file.
        ElementaryFile bin(2, hex("00 11 22 33 44 55"));
        bin.fid = 0x0002;
        df.files.push_back(bin);
        // Records of four and five bytes under SFI 1, which is P2 = 0C. The unequal lengths show
        // which record came back, and a wrong Le of 2 for the first gives 6C 04.
        df.files.push_back(records(0x0001, 1, {hex("70 02 5A 01"), hex("70 03 9F 08 01")}));
        c.dfs.push_back(df);
    }
    // No virtual time passes here, so only what is due at once is returned. The status word is the
    // last two bytes of the text.
    std::string run(const char* apdu) { return to_hex(ask(pass(apdu))); }
};

// One exchange on a fresh card; `protocol` is 0 for T=0 and 1 for T=1.
struct IsoCase {
    const char* name;
    int protocol;
    const char* before;  // an APDU sent first, or ""
    const char* apdu;
    const char* answer;
};
std::ostream& operator<<(std::ostream& o, const IsoCase& c) { return o << c.name; }

class SimIsoCommand : public SimIsoCard, public ::testing::WithParamInterface<IsoCase> {};

TEST_P(SimIsoCommand, Answers) {
    const IsoCase& c = GetParam();
    // Must come before the first run, which builds the terminal.
    scenario.slots[0].protocol = c.protocol;
    // Puts the card in the state the row needs, such as a selected directory or an FCI waiting
    // under T=0. Its own answer isn't checked.
    if (*c.before) run(c.before);
    EXPECT_EQ(run(c.apdu), to_hex(hex(c.answer)));
}

constexpr const char* kSelectDf = "00 A4 00 00 02 3F 01";

// Under T=1 data comes with its status; under T=0 the seven-byte FCI waits for GET RESPONSE.
// Asking for 3 gives three bytes and 61 04 for the four left, while asking for 9 gives 6C 07. In
// READ RECORD, P2 = 14 names SFI 2, 1C names SFI 3, which no file has, and 0D is refused because
// its low three bits are not 4.
INSTANTIATE_TEST_SUITE_P(
    Table, SimIsoCommand,
    ::testing::Values(
        IsoCase{"T1SelectByFidGivesTheFci", 1, "", kSelectDf, "6F 05 84 03 90 01 37 90 00"},
        IsoCase{"T1SelectByNameWithLe", 1, "", "00 A4 04 00 03 F0 4D 37 00", "6F 05 84 03 90 01 37 90 00"},
        IsoCase{"T1SelectWithoutFci", 1, "", "00 A4 00 0C 02 3F 01", "90 00"},
        IsoCase{"T0SelectAnswers61", 0, "", kSelectDf, "61 07"},
        IsoCase{"T0GetResponseHandsTheFci", 0, kSelectDf, "00 C0 00 00 07", "6F 05 84 03 90 01 37 90 00"},
        IsoCase{"T0GetResponseOfPart", 0, kSelectDf, "00 C0 00 00 03", "6F 05 84 61 04"},
        IsoCase{"T0GetResponseWithTooLongLe", 0, kSelectDf, "00 C0 00 00 09", "6C 07"},
        IsoCase{"GetResponseWithNothingWaiting", 0, "", "00 C0 00 00 07", "69 85"},
        IsoCase{"T0AnotherCommandDropsWhatWaits", 0, kSelectDf, "00 A4 00 0C 02 3F 00", "90 00"},
        IsoCase{"SelectEfByFidInTheDirectory", 1, kSelectDf, "00 A4 00 0C 02 00 02", "90 00"},
        IsoCase{"SelectAbsentFile", 1, "", "00 A4 00 00 02 3F 09", "6A 82"},
        IsoCase{"SelectWrongP1", 1, "", "00 A4 08 00 02 3F 01", "6A 86"},
        IsoCase{"SelectWithoutData", 1, "", "00 A4 00 00", "67 00"},
        IsoCase{"LcLongerThanTheData", 1, "", "00 A4 00 00 05 3F 01", "67 00"},
        IsoCase{"ReadBinaryBySfi", 1, kSelectDf, "00 B0 82 01 03", "11 22 33 90 00"},
        IsoCase{"T1ReadBinaryPastTheEnd", 1, kSelectDf, "00 B0 82 04 05", "44 55 62 82"},
        IsoCase{"T0ReadBinaryWrongLe", 0, kSelectDf, "00 B0 82 04 05", "6C 02"},
        IsoCase{"ReadBinaryWithoutCurrentEf", 1, "", "00 B0 00 00 01", "69 86"},
        IsoCase{"ReadBinaryOfARecordFile", 1, kSelectDf, "00 B0 81 00 01", "69 81"},
        IsoCase{"ReadBinaryBeyondTheFile", 1, kSelectDf, "00 B0 82 07 01", "6B 00"},
        IsoCase{"ReadRecordBySfi", 1, kSelectDf, "00 B2 02 0C 00", "70 03 9F 08 01 90 00"},
        IsoCase{"ReadRecordInTheMasterFile", 0, "", "00 B2 01 F4 05", "61 03 4F 01 A0 90 00"},
        IsoCase{"ReadRecordWrongLe", 0, kSelectDf, "00 B2 01 0C 02", "6C 04"},
        IsoCase{"ReadRecordAbsent", 1, kSelectDf, "00 B2 03 0C 00", "6A 83"},
        IsoCase{"ReadRecordOfATransparentFile", 1, kSelectDf, "00 B2 01 14 00", "69 81"},
        IsoCase{"ReadRecordAbsentFile", 1, kSelectDf, "00 B2 01 1C 00", "6A 82"},
        IsoCase{"ReadRecordWrongP2", 1, kSelectDf, "00 B2 01 0D 00", "6A 86"},
        IsoCase{"GetChallengeWithoutLe", 1, "", "00 84 00 00", "67 00"},
        IsoCase{"GetChallengeWrongP1", 1, "", "00 84 01 00 08", "6A 86"},
        IsoCase{"UnknownInstruction", 0, "", "00 E2 00 00 00", "6D 00"},
        IsoCase{"UnknownClass", 0, "", "A0 A4 00 00 02 3F 00", "6E 00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimIsoCard, AnEfSelectedByFidIsReadByOffsetAndARecordFileByNumber) {
    // Both EFs lie inside 3F01, so the directory has to be current before their FIDs are found.
    run(kSelectDf);
    EXPECT_EQ(run("00 A4 00 0C 02 00 02"), "90 00");
    // With the top bit of P1 clear, P1 and P2 are an offset into the current EF: offset 4 of six
    // bytes leaves 44 55.
    EXPECT_EQ(run("00 B0 00 04 02"), "44 55 90 00");
    EXPECT_EQ(run("00 A4 00 0C 02 00 01"), "90 00");
    // P2 = 04 carries SFI 0, meaning the current EF, and P1 = 01 its first record.
    EXPECT_EQ(run("00 B2 01 04 00"), "70 02 5A 01 90 00");
}

TEST_F(SimIsoCard, GetChallengeGivesLeBytesThatChange) {
    const Bytes a = ask(pass("00 84 00 00 08")), b = ask(pass("00 84 00 00 08"));
    // Le = 8 bytes of challenge and two of status.
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(to_hex(Bytes(a.end() - 2, a.end())), "90 00");
    EXPECT_NE(a, b);
}

TEST_F(SimIsoCard, TheResetAnswersTheAtrAndForgetsTheDirectory) {
    run(kSelectDf);
    EXPECT_EQ(to_hex(ask(card('8'))), "3B 90 11 22 90 00");
    // The current directory is the master file again, which holds only SFI 30, so SFI 2 isn't
    // found.
    EXPECT_EQ(run("00 B0 82 00 01"), "6A 82");
}

TEST_F(SimIsoCard, TheCardsDelayComesBeforeItsFirstByte) {
    scenario.slots[0].delay_ms = 30;
    // The terminal's delay for the command adds to the card's: 30 + 2 = 32 ms. Nothing may show at
    // 31, and the whole answer is there one millisecond later.
    scenario.delay_ms[static_cast<std::size_t>(Cmd::Apdu)] = 2;
    send(pass(kSelectDf));
    EXPECT_EQ(to_hex(collect(31)), "");
    EXPECT_EQ(to_hex(collect(1)), "6F 05 84 03 90 01 37 90 00");
}

TEST_F(SimIsoCard, APulledCardAnswersAsAnEmptySlotUntilItIsBack) {
    Fault pull;
    pull.on[static_cast<std::size_t>(Cmd::Apdu)] = true;
    pull.kind = FaultKind::PullCpu;
    Fault back = pull;
    // The copy would also act on APDUs, so the commands are cleared before the reset is set.
    back.on = {};
    back.on[static_cast<std::size_t>(Cmd::ResetCpu)] = true;
    back.kind = FaultKind::PushCpu;
    // Counts resets only: the first still finds the slot empty, the second finds the card.
    back.nth = 2;
    back.before = true;
    scenario.faults = {pull, back};
    EXPECT_EQ(run(kSelectDf), "6F 05 84 03 90 01 37 90 00");  // answered, then pulled
    EXPECT_EQ(run(kSelectDf), "62 00");
    EXPECT_EQ(to_hex(ask(card('8'))), "62 00");
    EXPECT_EQ(to_hex(ask(card('8'))), "3B 90 11 22 90 00");  // put back before this reset
    EXPECT_EQ(run("00 B0 82 00 01"), "6A 82") << "put back, it starts from the master file";
    // The same pull and return by direct call, without a fault. The fault that put the card back
    // acted on the second reset and doesn't act on this third one.
    term().set_cpu_present(false);
    EXPECT_FALSE(term().cpu_present());
    EXPECT_EQ(to_hex(ask(card('8'))), "62 00");
    term().set_cpu_present(true);
    EXPECT_EQ(to_hex(ask(card('8'))), "3B 90 11 22 90 00");
}

// --- the scenario keys ----------------------------------------------------------

TEST(SimIsoScenario, ReadsProtocolDelayAndFiles) {
    const Scenario s = parse_scenario(R"({"cpu": {"slots": {"3": {
        "protocol": "T=0", "delay_ms": 12, "atr": "3B 02 14 50",
        "mf": [{"fid": "2F00", "sfi": 30, "records": ["01", "02 03"]}],
        "files": [{"fid": "3F01", "efs": {"21": "AA"}, "ef": [{"fid": "0002", "data": "01 02"}]}]}}},
        "faults": [{"on": "apdu", "kind": "pull_cpu", "slot": 3}]})");
    // Slots are numbered from 1 in the JSON and from 0 in the array, so "3" is slots[2]. A fault's
    // `slot` keeps the JSON number.
    const CpuCard& c = s.slots[2];
    EXPECT_EQ(c.protocol, 0);
    EXPECT_EQ(c.delay_ms, 12);
    ASSERT_EQ(c.mf_files.size(), 1u);
    EXPECT_TRUE(c.mf_files[0].record);
    EXPECT_EQ(c.mf_files[0].fid, 0x2F00);
    EXPECT_EQ(c.mf_files[0].sfi, 30);
    EXPECT_EQ(c.mf_files[0].records.size(), 2u);
    // "efs" and "ef" fill one list, "efs" first, so the file with FID 0002 is at index 1.
    ASSERT_EQ(c.dfs[0].files.size(), 2u);
    EXPECT_EQ(c.dfs[0].files[1].fid, 0x0002);
    EXPECT_EQ(c.dfs[0].files[1].data, hex("01 02"));
    EXPECT_EQ(s.faults[0].kind, FaultKind::PullCpu);
    EXPECT_EQ(s.faults[0].slot, 3);
    EXPECT_EQ(parse_scenario("{}").slots[0].protocol, 1) << "a card without the key answers as before: T=1";
}

// A slot the parser must refuse; `says` is a part of the message, not all of it.
struct BadIso {
    const char* name;
    const char* slot;  // the JSON of slot 1
    const char* says;
};
std::ostream& operator<<(std::ostream& o, const BadIso& c) { return o << c.name; }
class SimIsoBadScenario : public ::testing::TestWithParam<BadIso> {};

TEST_P(SimIsoBadScenario, IsRefusedNamingTheKey) {
    const std::string json = std::string(R"({"cpu": {"slots": {"1": )") + GetParam().slot + "}}}";
    try {
        parse_scenario(json);
        // Reached only when the parser throws nothing. An exception of another type passes the
        // handler below and fails the test through gtest.
        FAIL() << "accepted";
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
    }
}

// Each row breaks one rule. SFI 30 is accepted in the test above, so 31 is the first value over
// the limit, and 3F00 is the master file's own identifier.
INSTANTIATE_TEST_SUITE_P(
    Table, SimIsoBadScenario,
    ::testing::Values(
        BadIso{"AtrTooLong", R"({"atr": "3B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"})",
               "cpu.slots.1.atr: longer than 33 bytes"},
        BadIso{"UnknownProtocol", R"({"protocol": "T=2"})", "cpu.slots.1.protocol"},
        BadIso{"EfWithoutId", R"({"mf": [{"data": "01"}]})", "needs a \"fid\" or an \"sfi\""},
        BadIso{"EfWithDataAndRecords", R"({"mf": [{"sfi": 1, "data": "01", "records": ["01"]}]})", "either \"data\" or \"records\""},
        BadIso{"SfiOutOfRange", R"({"mf": [{"sfi": 31, "data": "01"}]})", "cpu.slots.1.mf[0].sfi"},
        BadIso{"MasterFileAsAnEf", R"({"mf": [{"fid": "3F00", "data": "01"}]})", "3F00"},
        BadIso{"NoRecords", R"({"mf": [{"sfi": 1, "records": []}]})", "1 to 254 records"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace m7::sim::test
