// Scenario files: what they set, what they refuse, and the shipped ones.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support.h"

namespace m7::sim::test {
namespace {

// Checks parse_scenario from three sides: JSON text written in the tests and compared with the
// Scenario it yields, a table of bad texts that must raise ScenarioError, and the scenario files
// in M7_SCENARIO_DIR. The last fixture goes a step further and loads demo.json as the simulator's
// scenario, then sends raw commands and compares the replies byte by byte. The small helper here
// turns a Cmd into an array index, because both the delays and a fault's targets are held in
// arrays with one entry per command.
std::size_t at(Cmd c) { return static_cast<std::size_t>(c); }

// Pins the defaults a scenario file may leave out: a card is present but not powered, of type 1,
// with its 128 bytes reading FF as if erased. Changing a default changes the meaning of each file
// that relies on it.
TEST(SimScenario, AnEmptyOneIsABareTerminal) {
    const Scenario s = parse_scenario("{}");
    EXPECT_TRUE(s.contact.present);
    EXPECT_FALSE(s.contact.powered);
    EXPECT_EQ(s.contact.type, 1);
    EXPECT_EQ(s.contact.memory, Bytes(128, 0xFF));
    for (const CpuCard& c : s.slots) EXPECT_FALSE(c.present);
    EXPECT_TRUE(s.pin_keys.empty());
    EXPECT_TRUE(s.faults.empty());
}

TEST(SimScenario, ReadsEverySection) {
    // In the raw string the \r stays two characters, so it is the JSON parser that turns it into
    // the byte 0D checked below.
    const Scenario s = parse_scenario(R"({
        "description": "all of it",
        "seed": 9, "frame_timeout_ms": 400,
        "delays": {"default": 3, "reset_cpu": 50},
        "contact": {"present": true, "powered": true, "type": 9, "code": "A1B2C3", "retries": 5,
                    "memory": {"fill": "00", "data": [{"at": 2, "hex": "AA BB"}, {"at": 250, "text": "M7"}]}},
        "cpu": {"selected": 2, "slots": {"2": {"atr": "3B 02", "files": [
            {"fid": "3F01", "name": "4D37", "fci": "6F 00", "efs": {"21": "01 02"}}]}}},
        "stripe": {"swipe": false, "swipe_delay_ms": 900, "write_ok": false,
                   "tracks": {"1": "B1^X", "2": "12=34", "3": null}},
        "pin": {"keys": "12\r", "first_delay_ms": 100, "key_delay_ms": 20},
        "faults": [{"on": ["read", "write"], "nth": 2, "times": -1, "kind": "short", "bytes": 3},
                   {"on": "any", "except": "handshake", "kind": "pause", "ms": 12000, "at": 1},
                   {"on": "read", "kind": "pull_card", "when": "before"},
                   {"on": "probe", "kind": "flood", "fill": "55"}]
    })");
    EXPECT_EQ(s.description, "all of it");
    EXPECT_EQ(s.seed, 9u);
    EXPECT_EQ(s.frame_timeout_ms, 400);
    // Probe is not named under "delays", so it takes the default of 3, while reset_cpu overrides
    // it with 50.
    EXPECT_EQ(s.delay_ms[at(Cmd::Probe)], 3);
    EXPECT_EQ(s.delay_ms[at(Cmd::ResetCpu)], 50);

    EXPECT_TRUE(s.contact.powered);
    EXPECT_EQ(s.contact.type, 9);
    EXPECT_EQ(s.contact.code, hex("A1 B2 C3"));
    EXPECT_EQ(s.contact.retries, 5);
    // max_retries is not in the JSON; it follows the given retries.
    EXPECT_EQ(s.contact.max_retries, 5);
    // The card type sets the size, 256 bytes for type 9. The fill of 00 goes in first and the data
    // pieces over it, so bytes 0 to 4 read 00 00 AA BB 00.
    ASSERT_EQ(s.contact.memory.size(), 256u);
    EXPECT_EQ(to_hex(Bytes(s.contact.memory.begin(), s.contact.memory.begin() + 5)), "00 00 AA BB 00");
    EXPECT_EQ(s.contact.memory[250], 'M');
    EXPECT_EQ(s.contact.memory[251], '7');

    // Slots count from 1 in the JSON and in s.slot, but the array counts from 0: slot "2" is
    // slots[1].
    EXPECT_EQ(s.slot, 2);
    EXPECT_FALSE(s.slots[0].present);
    ASSERT_TRUE(s.slots[1].present);
    EXPECT_EQ(s.slots[1].atr, hex("3B 02"));
    ASSERT_EQ(s.slots[1].dfs.size(), 1u);
    EXPECT_EQ(s.slots[1].dfs[0].fid, 0x3F01);
    EXPECT_EQ(s.slots[1].dfs[0].name, hex("4D 37"));
    ASSERT_EQ(s.slots[1].dfs[0].files.size(), 1u);
    // The keys of "efs" are read as decimal: "21" gives 21, not 0x21.
    EXPECT_EQ(s.slots[1].dfs[0].files[0].sfi, 21);
    EXPECT_EQ(s.slots[1].dfs[0].files[0].data, hex("01 02"));

    EXPECT_FALSE(s.stripe.auto_swipe);
    EXPECT_EQ(s.stripe.swipe_delay_ms, 900);
    EXPECT_FALSE(s.stripe.write_ok);
    EXPECT_EQ(s.stripe.tracks[0].value_or("-"), "B1^X");
    EXPECT_EQ(s.stripe.tracks[1].value_or("-"), "12=34");
    // A null track leaves the optional empty, which differs from a track holding an empty text.
    EXPECT_FALSE(s.stripe.tracks[2]);

    ASSERT_EQ(s.pin_keys.size(), 3u);
    EXPECT_EQ(s.pin_keys[0].key, '1');
    // first_delay_ms goes to the first key and key_delay_ms to the later ones, so the three keys
    // wait 100, 20 and 20.
    EXPECT_EQ(s.pin_keys[0].delay_ms, 100);
    EXPECT_EQ(s.pin_keys[2].key, 0x0D);
    EXPECT_EQ(s.pin_keys[2].delay_ms, 20);

    ASSERT_EQ(s.faults.size(), 4u);
    // "on" may be a list, a single name or "any"; "except" then takes a command out again, as the
    // second fault does with the handshake.
    EXPECT_TRUE(s.faults[0].on[at(Cmd::Read)]);
    EXPECT_TRUE(s.faults[0].on[at(Cmd::Write)]);
    EXPECT_FALSE(s.faults[0].on[at(Cmd::Probe)]);
    EXPECT_EQ(s.faults[0].nth, 2);
    EXPECT_EQ(s.faults[0].times, -1);
    EXPECT_EQ(s.faults[0].kind, FaultKind::Short);
    EXPECT_EQ(s.faults[0].bytes, 3u);
    EXPECT_FALSE(s.faults[1].on[at(Cmd::Handshake)]);
    EXPECT_TRUE(s.faults[1].on[at(Cmd::PinStart)]);
    EXPECT_EQ(s.faults[1].ms, 12000);
    EXPECT_EQ(s.faults[1].at, 1u);
    EXPECT_TRUE(s.faults[2].before);
    EXPECT_EQ(s.faults[3].bytes, 10240u);  // a flood's default
    EXPECT_EQ(s.faults[3].fill, std::optional<std::uint8_t>(0x55));
}

TEST(SimScenario, PinDelaysMayBeGivenKeyByKey) {
    // The three delays pair with the three keys in order. \b is one key, the byte 08, not two
    // characters.
    const Scenario s = parse_scenario(R"({"pin": {"keys": "1\b2", "delays_ms": [5, 6, 7]}})");
    ASSERT_EQ(s.pin_keys.size(), 3u);
    EXPECT_EQ(s.pin_keys[1].key, 0x08);
    EXPECT_EQ(s.pin_keys[1].delay_ms, 6);
}

TEST(SimScenario, MemoryMayBeOneHexImage) {
    const Scenario s = parse_scenario(R"({"contact": {"type": 1, "memory": "01 02"}})");
    EXPECT_EQ(s.contact.memory[0], 1);
    EXPECT_EQ(s.contact.memory[1], 2);
    // Bytes beyond the image keep the erased value FF.
    EXPECT_EQ(s.contact.memory[2], 0xFF);
}

struct BadCase {
    const char* name;
    const char* json;
    const char* says;  // part of the message
};
// GoogleTest prints a failing parameter with this operator; without it the report would show the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& o, const BadCase& c) { return o << c.name; }

class SimBadScenario : public ::testing::TestWithParam<BadCase> {};

// Only ScenarioError counts as a refusal: another exception type is not caught here and fails the
// test. The text is searched for as a part of the message, so wording around it may change, but
// the key path or phrase in the table may not.
TEST_P(SimBadScenario, IsRefusedNamingTheKey) {
    const BadCase& c = GetParam();
    try {
        parse_scenario(c.json);
        FAIL() << "accepted";
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
}

// Names become part of the test names, so they must be unique and hold only letters, digits or
// underscores. Limits are tested just beyond the edge where possible: two bytes at 127 would end
// at 129 on a 128-byte card, and type 12 is one above the highest.
INSTANTIATE_TEST_SUITE_P(
    Table, SimBadScenario,
    ::testing::Values(
        BadCase{"NotJson", "{", "not valid JSON"},
        BadCase{"UnknownKey", R"({"contacts": {}})", "scenario.contacts: unknown key"},
        BadCase{"UnknownNestedKey", R"({"contact": {"typ": 1}})", "contact.typ: unknown key"},
        BadCase{"TypeOutOfRange", R"({"contact": {"type": 12}})", "contact.type: must be 1 to 11"},
        BadCase{"TypeNotANumber", R"({"contact": {"type": "7"}})", "contact.type: must be a whole number"},
        BadCase{"CodeOnACardWithout", R"({"contact": {"type": 1, "code": "FFFF"}})", "has no security code"},
        BadCase{"CodeOfTheWrongLength", R"({"contact": {"type": 7, "code": "FFFFFF"}})", "takes a 2-byte code"},
        BadCase{"MemoryPastTheEnd", R"({"contact": {"type": 1, "memory": {"data": [{"at": 127, "hex": "01 02"}]}}})",
                "runs past the card's 128 bytes"},
        BadCase{"BadHex", R"({"contact": {"memory": "0G"}})", "not hexadecimal"},
        BadCase{"OddHex", R"({"cpu": {"slots": {"1": {"atr": "3B0"}}}})", "odd number of hex digits"},
        BadCase{"SlotOutOfRange", R"({"cpu": {"slots": {"7": {}}}})", "cpu.slots.7: unknown key"},
        BadCase{"SfiOutOfRange", R"({"cpu": {"slots": {"1": {"files": [{"fid": "3F01", "efs": {"31": ""}}]}}}})",
                "short file identifier"},
        BadCase{"TrackWithEndMark", R"({"stripe": {"tracks": {"2": "12?3"}}})", "must not hold 00, '?' or 7F"},
        BadCase{"PinDelaysPerKey", R"({"pin": {"keys": "12", "delays_ms": [1]}})", "one delay for each key"},
        BadCase{"FaultWithoutTarget", R"({"faults": [{"kind": "silence"}]})", "needs \"on\""},
        BadCase{"FaultOnUnknownCommand", R"({"faults": [{"on": "reed", "kind": "silence"}]})", "unknown command \"reed\""},
        BadCase{"FaultOfUnknownKind", R"({"faults": [{"on": "read", "kind": "noise"}]})", "faults[0].kind"},
        BadCase{"FaultTimesZero", R"({"faults": [{"on": "read", "kind": "silence", "times": 0}]})", "faults[0].times"},
        BadCase{"FloodTooBig", R"({"faults": [{"on": "read", "kind": "flood", "bytes": 2000000}]})", "faults[0].bytes"},
        BadCase{"DelayOfUnknownCommand", R"({"delays": {"reed": 5}})", "delays.reed: unknown command"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimShippedScenarios, AllParse) {
    DIR* dir = opendir(M7_SCENARIO_DIR);
    ASSERT_NE(dir, nullptr);
    int parsed = 0;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // The length test comes first because size() - 5 would wrap round for shorter names such
        // as "." and "..". It also skips a file called just ".json".
        if (name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
        std::ifstream in(std::string(M7_SCENARIO_DIR) + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        // EXPECT rather than ASSERT, so that one bad file does not hide the others and closedir is
        // still reached.
        EXPECT_NO_THROW(parse_scenario(text.str())) << name;
        ++parsed;
    }
    closedir(dir);
    // Without this an empty or wrong directory would pass with nothing parsed.
    EXPECT_GT(parsed, 0);
}

// Gives an empty string when the file cannot be opened; no error is raised here.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The demo scenario answers every command the way a host counts as success.
class SimDemoScenario : public SimTest {
protected:
    void SetUp() override { scenario = parse_scenario(read_text(std::string(M7_SCENARIO_DIR) + "/demo.json")); }
    // The library hands a CPU card's answer on up to its first 90 after byte
    // 0, so the data must hold none.
    static bool clean(const Bytes& answer) {
        // The answer must end in 90 00, and the search from byte 1 must stop at that trailer. 03
        // 00 02 90 00 passes; 02 00 90 90 00 does not, since the 90 at byte 2 is found first.
        return answer.size() >= 2 && answer[answer.size() - 2] == 0x90 && answer.back() == 0x00 &&
               std::find(answer.begin() + 1, answer.end() - 2, 0x90) == answer.end() - 2;
    }
};

TEST_F(SimDemoScenario, ContactCardCommandsSucceed) {
    EXPECT_EQ(to_hex(ask(hex("1B 65"), 10)), "1B 79");
    EXPECT_EQ(to_hex(ask(card('N'), 10)), "03 00 02 90 00");
    // The count 00 B0 asks for 176 bytes, and three bytes stand before the data in the reply.
    EXPECT_EQ(ask(card('G', hex("00 00 00 B0")), 10).size(), 176u + 3);
    EXPECT_EQ(to_hex(ask(card('H', hex("00 20 00 02 41 42")), 10)), "03 00 02 90 00");
    EXPECT_EQ(to_hex(ask(card('I', hex("00 02 12 34")), 10)), "03 00 02 90 00");
    EXPECT_EQ(to_hex(ask(card('J'), 10)), "02 00 02 12 34");
    // The order matters: this erase of two bytes at address 10 goes out before K sends the new
    // pair 56 78, and J has to come earlier to see 12 34.
    EXPECT_EQ(to_hex(ask(card('L', hex("00 0A 00 02")), 10)), "03 00 02 90 00");
    EXPECT_EQ(to_hex(ask(card('K', hex("00 02 56 78")), 10)), "03 00 02 90 00");
    EXPECT_EQ(to_hex(ask(card('L', hex("00 0E 00 A4")), 10)), "03 00 02 90 00");
}

TEST_F(SimDemoScenario, CpuCardAnswersFitTheHostsAreas) {
    const Bytes atr = ask(card('8'), 1000);
    EXPECT_TRUE(clean(atr)) << to_hex(atr);
    EXPECT_LE(atr.size(), 21u);
    // The first two bytes give the length of the card command that follows, here 7. This selects
    // 3F 01, which the read below relies on: its 95 is 80 plus short file identifier 21, looked up
    // in the selected directory.
    const Bytes fci = ask(card('A', hex("00 07 00 A4 00 00 02 3F 01")), 1000);
    EXPECT_TRUE(clean(fci)) << to_hex(fci);
    const Bytes data = ask(card('A', hex("00 05 00 B0 95 00 1E")), 1000);
    EXPECT_TRUE(clean(data)) << to_hex(data);
    // 1E asks for 30 bytes, and the two status bytes make 32.
    EXPECT_EQ(data.size(), 32u);
}

TEST_F(SimDemoScenario, EveryStripeReadFindsItsTracks) {
    for (const char* read : {"1B 72 1B 6A", "1B 5D 1B 6A", "1B 54 5D 1B 6A", "1B 44 5D 1B 6A", "1B 42 5D 1B 6A"}) {
        const Bytes a = ask(hex(read), 1000);
        // Must stop the test on a short reply, because a[1] is read next.
        ASSERT_GE(a.size(), 4u) << read;
        EXPECT_EQ(a[1], 's') << read;
        EXPECT_EQ(std::count(a.begin(), a.end(), 0x7F), 0) << read;
        // The parser refuses '?' inside a track, so the only one in a reply is the end mark.
        EXPECT_EQ(std::count(a.begin(), a.end(), '?'), 1) << read;
    }
    EXPECT_EQ(to_hex(ask(cat({hex("1B 74"), text("1234"), hex("1D 1B 5C 1B 6A")}), 1000)), "1B 70");
}

TEST_F(SimDemoScenario, ThePinPadTypesAnEntryEndedByEnter) {
    const Bytes keys = ask(hex("82"), 5000);
    // back() on an empty reply would be undefined, hence the ASSERT before it.
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back(), 0x0D);
}

}  // namespace
}  // namespace m7::sim::test
