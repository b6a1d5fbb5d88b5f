// Terminal objects on the fake: the same bytes, results and buffers as the
// exports, their own line whatever a settings text names, the strict
// settings of an opening, and an Escape test of their own.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace m7::test {
namespace {

// Runs commands through the global exports and through a terminal object, each on a fake port, and
// compares result, written bytes and caller's buffer. The object is opened on this device name,
// which has to be added to the fake before moltera7_open can find it. The exports keep their state
// in the global link_state(), which is therefore reset before use, while an object carries its own
// line, settings and Escape test. The remaining tests cover what only objects have: strict
// settings, null handles, failed openings and the Escape callback.
const char kDevice[] = "/dev/ttyUSB7";

// What a call left behind: its result, the bytes of each write and the
// caller's buffer.
struct Outcome {
    // 99 is not a result expected from any call here, so an outcome whose call never ran cannot
    // pass as a match.
    std::int32_t result = 99;
    std::vector<Bytes> writes;
    Bytes buffer;
};

// Rules of the terminal both runs answer by, on any port.
using Terminal = std::function<void(fake::Fake&)>;
// A call through the exports, and the same through a terminal object.
using ExportCall = std::function<std::int32_t(unsigned char* buffer)>;
using ObjectCall = std::function<std::int32_t(moltera7_terminal*, unsigned char* buffer)>;

// The whole buffer is filled with 0x55 and compared, not just the answer's length, so a stray byte
// written behind the answer by one of the two ways shows up.
constexpr std::size_t kBufferSize = 400;

Outcome through_exports(const Terminal& terminal, const ExportCall& call) {
    fake::Fake f;
    // The exports' state is global and may still hold the text or handle of an earlier test.
    link_state() = LinkState{};
    f.answer_handshake();
    terminal(f);
    EXPECT_EQ(Init_com("1,9600,n,8,1"), 1);
    // Marked after Init_com, so only the writes of the call itself are compared; the object's run
    // marks after its opening for the same reason.
    const std::size_t from = f.mark();
    Outcome o;
    o.buffer.assign(kBufferSize, 0x55);
    o.result = call(o.buffer.data());
    o.writes = f.writes(from);
    close_com();
    return o;
}

Outcome through_object(const Terminal& terminal, const ObjectCall& call) {
    fake::Fake f;
    f.add_port(kDevice);
    f.answer_handshake();
    terminal(f);
    moltera7_terminal* t = nullptr;
    EXPECT_EQ(moltera7_open(kDevice, "9600,n,8,1", &t), 1);
    Outcome o;
    // The failed opening has already been reported, and calling on without an object would only
    // hide it behind later errors.
    if (!t) return o;
    const std::size_t from = f.mark();
    o.buffer.assign(kBufferSize, 0x55);
    o.result = call(t, o.buffer.data());
    o.writes = f.writes(from);
    // Every port the call opened was the object's own.
    for (const fake::Call& c : f.calls("open")) EXPECT_EQ(c.port, kDevice);
    // Closed while the fake is still alive, so that the handle count can show that the object gave
    // its port back.
    moltera7_close(t);
    EXPECT_EQ(f.open_handles(), 0u);
    return o;
}

struct SameCase {
    const char* name;
    Terminal terminal;
    ExportCall through_export;
    ObjectCall through_object;
};

void powered_card(fake::Fake& f) { f.answer_probe(kSwSuccess, -1); }

class SameAsTheExport : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameAsTheExport, BytesResultAndBuffer) {
    const SameCase& c = GetParam();
    const Outcome e = through_exports(c.terminal, c.through_export);
    const Outcome o = through_object(c.terminal, c.through_object);
    EXPECT_EQ(o.result, e.result);
    EXPECT_EQ(o.writes, e.writes);
    EXPECT_EQ(o.buffer, e.buffer);
    // Two runs that both sent nothing would also be equal; this keeps such an empty comparison
    // from passing.
    EXPECT_FALSE(e.writes.empty());
}

const SameCase kSameCases[] = {
    {"SeleCard", [](fake::Fake&) {}, [](unsigned char*) { return sele_card(7); },
     [](moltera7_terminal* t, unsigned char*) { return moltera7_sele_card(t, 7); }},
    {"RdIc",
     [](fake::Fake& f) {
         powered_card(f);
         // The request is the command head with 47, then the address 32 as 00 20 and the length 4
         // as 00 04, high byte first. The reply carries four data bytes after its first three.
         f.on(hex("1B 25 54 43 45 47 00 20 00 04"), hex("02 00 04 4D 37 00 01"), -1);
     },
     [](unsigned char* b) { return rd_ic(7, 32, 4, b); },
     [](moltera7_terminal* t, unsigned char* b) { return moltera7_rd_ic(t, 7, 32, 4, b); }},
    {"ChkPwd",
     [](fake::Fake& f) {
         powered_card(f);
         // The password text "1234" travels packed, two digits to a byte, as 12 34.
         f.on(hex("12 34"), hex("03 00 02 90 00"), -1);
     },
     [](unsigned char*) { return chk_pwd(7, "1234"); },
     [](moltera7_terminal* t, unsigned char*) { return moltera7_chk_pwd(t, 7, "1234"); }},
    {"RestarCpuCard",
     [](fake::Fake& f) {
         powered_card(f);
         f.on(hex("1B 25 54 43 45 40"), hex("3B 68 00 00 4D 4F 4C 54 90 00"), -1);
     },
     [](unsigned char* b) { return restar_cpu_card(b); },
     [](moltera7_terminal* t, unsigned char* b) { return moltera7_restar_cpu_card(t, b); }},
    {"RcardTimesOut", [](fake::Fake&) {}, [](unsigned char* b) { return Rcard(reinterpret_cast<char*>(b), 2); },
     [](moltera7_terminal* t, unsigned char* b) { return moltera7_rcard(t, reinterpret_cast<char*>(b), 2); }},
    {"ReadkeyMode3", [](fake::Fake&) {},
     [](unsigned char* b) { return Readkey("1,4800,o,8,1", reinterpret_cast<char*>(b), 3); },
     [](moltera7_terminal* t, unsigned char* b) {
         // The text begins with port 1, which the export obeys. The object has to stay on its own
         // device, and through_object checks that for each opening.
         return moltera7_readkey(t, "1,4800,o,8,1", reinterpret_cast<char*>(b), 3);
     }},
    {"SeleExpPort", [](fake::Fake&) {}, [](unsigned char*) { return sele_exp_port(2, 'A'); },
     [](moltera7_terminal* t, unsigned char*) { return moltera7_sele_exp_port(t, 2, 'A'); }},
};

// googletest accepts only letters, digits and underscores in these names and wants them unique, so
// the name of a new case must keep to that.
INSTANTIATE_TEST_SUITE_P(Terminals, SameAsTheExport, ::testing::ValuesIn(kSameCases),
                         [](const ::testing::TestParamInfo<SameCase>& i) { return std::string(i.param.name); });

class TerminalObject : public ::testing::Test {
protected:
    void SetUp() override {
        // Some of these tests also call the exports, which must not start from what another test
        // left in the global state.
        link_state() = LinkState{};
        f_.add_port(kDevice);
        f_.answer_handshake();
    }
    moltera7_terminal* open(const char* settings = "9600,n,8,1") {
        moltera7_terminal* t = nullptr;
        // An ASSERT cannot be used in a function that returns a value, so a failed opening comes
        // back as null and the callers check for it.
        EXPECT_EQ(moltera7_open(kDevice, settings, &t), 1);
        return t;
    }
    std::string last_error() {
        char text[400] = {};
        moltera7_last_error(text, sizeof text);
        return text;
    }
    fake::Fake f_;
};

// The rate and parity count only where the result is 1; refused rows fill them with 0.
struct SettingsCase {
    const char* text;
    std::int32_t result;
    std::uint32_t rate;
    std::uint8_t parity;
};

TEST_F(TerminalObject, TakesExactlyRateParityEightAndOne) {
    // Near misses are refused rather than repaired: a leading zero or space, a trailing comma, the
    // port number that the exports expect in front, and 99999999999, which does not fit in 32
    // bits.
    const SettingsCase cases[] = {
        {"9600,n,8,1", 1, 9600, kNoParity},  {"115200,e,8,1", 1, 115200, kEvenParity},
        {"1200,o,8,1", 1, 1200, kOddParity}, {"19200,n,8,1", 1, 19200, kNoParity},
        {"", -3, 0, 0},                      {"9600", -3, 0, 0},
        {"9600,N,8,1", -3, 0, 0},            {"9600,n,7,1", -3, 0, 0},
        {"9600,n,8,2", -3, 0, 0},            {"0,n,8,1", -3, 0, 0},
        {"09600,n,8,1", -3, 0, 0},           {"9600,x,8,1", -3, 0, 0},
        {"9600,n,8,1,", -3, 0, 0},           {"1,9600,n,8,1", -3, 0, 0},
        {" 9600,n,8,1", -3, 0, 0},           {"99999999999,n,8,1", -3, 0, 0},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::size_t from = f_.mark();
        // Starts as a pointer that is not null, so finding nullptr after a refusal proves that
        // moltera7_open cleared it.
        moltera7_terminal* t = reinterpret_cast<moltera7_terminal*>(1);
        EXPECT_EQ(moltera7_open(kDevice, c.text, &t), c.result);
        if (c.result != 1) {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(f_.mark(), from) << "refused before the line is touched";
            EXPECT_NE(last_error().find("settings"), std::string::npos) << last_error();
            continue;
        }
        // The fake's record grows over all rounds of the loop, so only the last entry belongs to
        // this opening.
        const std::vector<fake::Call> set = f_.calls("set_settings");
        ASSERT_FALSE(set.empty());
        EXPECT_EQ(set.back().settings.baud_rate, c.rate);
        EXPECT_EQ(set.back().settings.parity, c.parity);
        EXPECT_EQ(set.back().settings.byte_size, 8);
        EXPECT_EQ(set.back().settings.stop_bits, kOneStopBit);
        moltera7_close(t);
    }
}

TEST_F(TerminalObject, AnOpeningThatFailsLeavesNoObjectAndNoPortOpen) {
    moltera7_terminal* t = nullptr;
    EXPECT_EQ(moltera7_open("/dev/ttyNONE", "9600,n,8,1", &t), -1);
    EXPECT_EQ(t, nullptr);
    // Declared after the fixture's fake and used in its place from here on. Its port opens but the
    // handshake gets no answer, so the result is 0 and the port must be closed again.
    fake::Fake silent;  // answers no handshake
    silent.add_port(kDevice);
    EXPECT_EQ(moltera7_open(kDevice, "9600,n,8,1", &t), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(silent.open_handles(), 0u);
    EXPECT_EQ(moltera7_open(nullptr, "9600,n,8,1", &t), -6);
    EXPECT_EQ(moltera7_open(kDevice, nullptr, &t), -6);
    EXPECT_EQ(moltera7_open(kDevice, "9600,n,8,1", nullptr), -6);
    // An empty device name is not an argument error like the null pointers above; it counts as a
    // port that cannot be opened.
    EXPECT_EQ(moltera7_open("", "9600,n,8,1", &t), -1);
}

TEST_F(TerminalObject, NoTerminalIsAnArgumentOutOfRange) {
    unsigned char b[64] = {};
    EXPECT_EQ(moltera7_sele_card(nullptr, 7), -6);
    EXPECT_EQ(moltera7_rd_ic(nullptr, 7, 0, 1, b), -6);
    EXPECT_EQ(moltera7_rcard(nullptr, reinterpret_cast<char*>(b), 2), -6);
    EXPECT_EQ(moltera7_readkey(nullptr, "1,9600,n,8,1", reinterpret_cast<char*>(b), 3), -6);
    EXPECT_EQ(moltera7_terminal_error(nullptr, reinterpret_cast<char*>(b), sizeof b), 0u);
    // These three return nothing to check; the test is that a null terminal passes through them
    // without a crash.
    moltera7_close(nullptr);
    moltera7_cancel(nullptr);
    moltera7_set_escape(nullptr, nullptr, nullptr);
}

// Readkey's settings give the pad's rate, parity and frame; the line is the
// terminal's own whatever port the text begins with.
TEST_F(TerminalObject, ReadkeyUsesTheTextsSettingsOnTheTerminalsOwnLine) {
    moltera7_terminal* t = open();
    ASSERT_NE(t, nullptr);
    char keys[MOLTERA7_KEY_ENTRY_SIZE];
    EXPECT_EQ(moltera7_readkey(t, "7,4800,o,7,2", keys, 3), 1);
    const std::vector<fake::Call> set = f_.calls("set_settings");
    ASSERT_FALSE(set.empty());
    EXPECT_EQ(set.back().port, kDevice);
    EXPECT_EQ(set.back().settings.baud_rate, 4800u);
    EXPECT_EQ(set.back().settings.parity, kOddParity);
    // A card command afterwards opens the line at the terminal's own settings.
    EXPECT_EQ(moltera7_sele_card(t, 7), 1);
    // Readkey's 4800 baud with odd parity was for that call only: the card command puts the line
    // back to the 9600 given at the opening.
    EXPECT_EQ(f_.calls("set_settings").back().settings.baud_rate, 9600u);
    EXPECT_EQ(moltera7_sele_exp_port(t, 5, 'A'), -1);
    moltera7_close(t);
}

int g_asked = 0;
// Reports a press from the third question on, and only if the user pointer leads to the 7 that the
// test stored. A lost or swapped pointer would therefore let the wait run out instead of ending
// it.
int MOLTERA7_CALL pressed_after_two(void* user) {
    ++g_asked;
    return *static_cast<int*>(user) == 7 && g_asked > 2 ? 1 : 0;
}

// The terminal asks its own query, with its own pointer, and never the
// key of the platform.
TEST_F(TerminalObject, AsksOnlyItsOwnEscapeTest) {
    moltera7_terminal* t = open();
    ASSERT_NE(t, nullptr);
    int user = 7;
    // The counter is global and would otherwise keep its value when the test is repeated in the
    // same process.
    g_asked = 0;
    moltera7_set_escape(t, pressed_after_two, &user);
    char track[MOLTERA7_TRACK_TEXT_SIZE] = {};
    const std::size_t from = f_.mark();
    // -5 is an escaped wait. Further down the same call gives -6, because the wait runs to its end
    // with no one to interrupt it.
    EXPECT_EQ(moltera7_rcard(t, track, 2), -5);
    EXPECT_GT(g_asked, 2);
    EXPECT_TRUE(f_.calls("escape").empty());
    const Bytes sent = f_.written(from);
    EXPECT_EQ(Bytes(sent.end() - 2, sent.end()), hex("1B 30"));  // the abort after Escape
    // Without a test of its own, and with the platform's key held down, a
    // terminal object's wait is never escaped.
    moltera7_set_escape(t, nullptr, nullptr);
    f_.press_escape(0, 60000);
    EXPECT_EQ(moltera7_rcard(t, track, 2), -6);
    moltera7_close(t);
}

// An Escape test that calls the exports from inside a terminal's wait
// reaches the exports' own terminal, and the wait goes on.
int MOLTERA7_CALL calls_the_exports(void* user) {
    *static_cast<std::int32_t*>(user) = sele_card(7);
    // A value other than 0 counts as a press, so the terminal's wait ends with -5 once the export
    // call inside it has finished.
    return 1;
}

TEST_F(TerminalObject, AnEscapeTestMayCallTheExports) {
    moltera7_terminal* t = open();
    ASSERT_NE(t, nullptr);
    // The exports need a link of their own before the callback uses them, since sele_card works
    // from the text that Init_com stored.
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    // Stays 99 if the callback never runs, which the check for 1 below would reveal.
    std::int32_t inner = 99;
    moltera7_set_escape(t, calls_the_exports, &inner);
    char track[MOLTERA7_TRACK_TEXT_SIZE] = {};
    EXPECT_EQ(moltera7_rcard(t, track, 2), -5);
    EXPECT_EQ(inner, 1);
    bool opened_com1 = false;
    for (const fake::Call& c : f_.calls("open")) opened_com1 |= c.port == "com1";
    EXPECT_TRUE(opened_com1);
    close_com();
    moltera7_close(t);
}

}  // namespace
}  // namespace m7::test
