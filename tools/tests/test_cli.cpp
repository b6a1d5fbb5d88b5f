// The CLI as a user runs it, against the simulator on a pty: results in
// words and exit statuses, the security code from standard input, the
// masked trace, and the JSON shape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run_program.h"
#include "sim_process.h"

namespace m7::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// These paths are fixed at compile time through macros, so moving the tools or the scenarios needs
// a rebuild.
const std::string kCli = M7_CLI_PATH;
const std::string kSim = M7_SIM_PATH;
const std::string kScenarios = M7_SCENARIO_DIR;

// The simulator with a scenario of tools/tests/scenarios, for each test.
class Cli : public ::testing::Test {
protected:
    void start(const std::string& scenario = "healthy.json") {
        std::string error;
        // Reached through SetUp, a fatal failure here makes GoogleTest skip the test body, so no
        // test runs the CLI against a simulator that did not start.
        ASSERT_TRUE(sim_.start(kSim, kScenarios + "/" + scenario, error)) << error;
    }
    void SetUp() override { start(); }

    Ran cli(std::vector<std::string> args, const std::string& input = "",
            std::vector<std::pair<std::string, std::string>> env = {}) {
        // Both ports lead to the one simulator. These entries come last and the child sets them in
        // order, overwriting, so they win over a mapping of the same name passed in `env`.
        env.emplace_back("MOLTERA7_COM1", sim_.device());
        env.emplace_back("MOLTERA7_COM2", sim_.device());
        return run_program(kCli, args, env, input);
    }

    cli::SimProcess sim_;
};

TEST_F(Cli, PrintsTheResultInWordsAndExitsZeroOnSuccess) {
    const Ran r = cli({"sele-card", "11"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sele_card: 1 card type selected\n");
}

TEST_F(Cli, ReadsMemoryAsHexWithAnAsciiColumn) {
    const Ran r = cli({"rd-ic", "11", "32", "10"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0020  48 45 4C 4C 4F 20 43 41 52 44 " + std::string(18, ' ') + "  HELLO CARD\nrd_ic: 1 every chunk read\n");
}

// Each row is numbered with the card address of its first byte, so that a
// dump compares with the card's map and with wr-ic's START.
TEST_F(Cli, NumbersTheDumpRowsFromTheCardAddress) {
    const Ran r = cli({"rd-ic", "11", "0x1E", "20"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "001E  00 00 48 45 4C 4C 4F 20 43 41 52 44 00 00 00 00   ..HELLO CARD....\n"
                     "002E  00 00 00 00" + std::string(12 * 3, ' ') + "   ....\n"
                     "rd_ic: 1 every chunk read\n");
}

// One row of the failure table: the arguments, a piece of the expected standard output, and the
// expected exit status.
struct Failing {
    std::vector<std::string> args;
    const char* words;
    int status;
};
// Deriving from Cli gives each row a fresh simulator through SetUp.
class CliFailures : public Cli, public ::testing::WithParamInterface<Failing> {};

TEST_P(CliFailures, ExitWithTheStatusOfTheResult) {
    const Ran r = cli(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    // A substring match, so a row may hold just the start of a longer text.
    EXPECT_THAT(r.out, HasSubstr(GetParam().words));
}

// The statuses follow exit_status: result -6 gives 10 + 6 = 16 and -1 gives 10 + 1 = 11.
INSTANTIATE_TEST_SUITE_P(
    Table, CliFailures,
    ::testing::Values(Failing{{"sele-area", "9"}, "sele_area: -6 area outside 0 to 8", 16},
                      Failing{{"rd-ic", "11", "250", "10"}, "rd_ic: -6 no buffer, or the range lies outside", 16},
                      Failing{{"--settings", "7,9600,n,8,1", "sele-card", "1"},
                              "Init_com: -1 the serial port cannot be opened", 11},
                      Failing{{"exp-port", "5", "A"}, "sele_exp_port: -1 port number not 1 to 4", 11}));

TEST_F(Cli, UsageErrorsExitWithTwo) {
    // The third argument of rd-ic, the length, is left out here. Status 2 is kUsageStatus, which
    // no result code maps to.
    EXPECT_EQ(cli({"rd-ic", "11", "0"}).status, 2);
    EXPECT_EQ(cli({"wr-ic", "11", "32", "31 00 32"}).status, 2);  // a 00 cannot be written
    EXPECT_EQ(cli({"no-such-verb"}).status, 2);
}

TEST_F(Cli, TakesTheSecurityCodeFromStandardInput) {
    Ran r = cli({"chk-pwd", "11"}, "123456\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "chk_pwd: 1 the card took the security code\n");
    // A refusal is result 0, and exit_status turns it into 10 - 0 = 10, so a script does not
    // mistake it for success.
    r = cli({"chk-pwd", "11"}, "654321\n");
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "chk_pwd: 0 the card refused the security code, or did not answer\n");
}

TEST_F(Cli, WithoutACodeOnStandardInputNothingIsSent) {
    // With empty input the child meets end of file at once, and run_program's setsid leaves it no
    // terminal to ask instead. Status 3 is kToolStatus, a failure of the CLI itself and not a
    // result.
    const Ran r = cli({"--trace", "chk-pwd", "11"}, "");
    EXPECT_EQ(r.status, 3);
    EXPECT_THAT(r.err, Not(HasSubstr("TX")));
}

TEST_F(Cli, NeverTakesTheCodeFromTheCommandLine) {
    // Arguments can show up in process listings. The extra one counts as a usage error even though
    // it is the code this card accepts.
    EXPECT_EQ(cli({"chk-pwd", "11", "123456"}).status, 2);
}

TEST_F(Cli, TraceShowsTheCodesLengthButNeverItsBytes) {
    const Ran r = cli({"--trace", "chk-pwd", "11"}, "a1b2c3\n");
    EXPECT_EQ(r.status, 10);  // not this card's code
    // The head and count go out in the clear, the three code bytes masked.
    EXPECT_THAT(r.err, HasSubstr(" TX   1B 25 54 43 45 49 00 03 "));
    EXPECT_THAT(r.err, HasSubstr(" TX   ** ** **  "));
    // The trace prints upper-case hex, so a leaked code would show as A1 B2 C3 and not as it was
    // typed. Each byte is searched for alone, so a partial leak fails too.
    EXPECT_THAT(r.err, Not(HasSubstr("A1")));
    EXPECT_THAT(r.err, Not(HasSubstr("B2")));
    EXPECT_THAT(r.err, Not(HasSubstr("C3")));
    EXPECT_THAT(r.err, HasSubstr(" RX   1B 79 "));  // the handshake answer
}

TEST_F(Cli, TraceMasksTheCodeThatRdPwdReads) {
    const Ran r = cli({"--trace", "--json", "rd-pwd"});
    // Fatal, because parse throws on output that is not JSON.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(" RX   ** ** **  "));  // the header; the code bytes follow
    // The trace puts spaces between bytes and the JSON data does not, so this looks for the
    // trace's form of the code.
    EXPECT_THAT(r.err, Not(HasSubstr("12 34 56")));
    EXPECT_EQ(nlohmann::json::parse(r.out).at("data"), "123456");  // asked for, so printed
}

TEST_F(Cli, JsonGivesOneObjectWithResultWordsStatusAndData) {
    const Ran r = cli({"--json", "reset-cpu"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("export"), "restar_cpu_card");
    EXPECT_EQ(j.at("result"), 1);
    EXPECT_EQ(j.at("words"), "the CPU card answered the reset");
    EXPECT_EQ(j.at("status"), 0);
    EXPECT_EQ(j.at("data"), "3B0214509000");

    const auto f = nlohmann::json::parse(cli({"sele-area", "9", "--json"}).out);
    EXPECT_EQ(f.at("result"), -6);
    EXPECT_EQ(f.at("status"), 16);
    EXPECT_FALSE(f.contains("data"));
    EXPECT_FALSE(f.contains("reason"));  // the system had nothing to say
    EXPECT_FALSE(f.contains("warning"));
}

// A script reading the JSON gets the reason a person reads on standard
// error, and standard error stays quiet.
TEST_F(Cli, JsonFailuresCarryTheReason) {
    const Ran r = cli({"--json", "--port", "/nonexistent/ttyUSB7", "sele-card", "1"});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.err, "");
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("export"), "Init_com");
    EXPECT_EQ(j.at("result"), -1);
    EXPECT_THAT(j.at("reason").get<std::string>(),
                HasSubstr("open /nonexistent/ttyUSB7: No such file or directory (no such device"));
    const Ran text = cli({"--port", "/nonexistent/ttyUSB7", "sele-card", "1"});
    EXPECT_EQ(text.err, "moltera7: " + j.at("reason").get<std::string>() + "\n");
}

// A rate the settings do not know leaves the line at the rate the port had,
// and Init_com still answers 1: only the CLI's warning says so.
struct RateCase {
    const char* settings;
    const char* warning;  // "" for none
};
class CliRates : public Cli, public ::testing::WithParamInterface<RateCase> {};

TEST_P(CliRates, WarnWhenTheLineDoesNotGetTheRateAsked) {
    const std::string settings = GetParam().settings;
    const std::string warning = GetParam().warning;
    const Ran r = cli({"--settings", settings, "sele-card", "11"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sele_card: 1 card type selected\n");
    EXPECT_EQ(r.err, warning.empty() ? "" : "moltera7: warning: " + warning + "\n");
    const auto j = nlohmann::json::parse(cli({"--json", "--settings", settings, "init"}).out);
    EXPECT_EQ(j.at("result"), 1);
    EXPECT_EQ(j.value("warning", ""), warning);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliRates,
    ::testing::Values(
        RateCase{"1,9600,n,8,1", ""}, RateCase{"1,2400,n,8,1", ""},
        RateCase{"1,19200,n,8,1", "settings text has the rate '19200' (the settings know 1200, 2400, 4800 and 9600): "
                                  "the line keeps the rate the port had"},
        RateCase{"1", "settings text names no rate (the settings know 1200, 2400, 4800 and 9600): "
                      "the line keeps the rate the port had"},
        RateCase{"1,96000,n,8,1", "settings text has the rate '96000' (the settings know 1200, 2400, 4800 and 9600): "
                                  "the line runs at 9600, which the text holds"},
        // Init_com looks no further than 12 characters, as moltera7_last_error says too.
        RateCase{"1,,,,,,,,,,9600", "settings text names no rate (the settings know 1200, 2400, 4800 and 9600): "
                                    "the line keeps the rate the port had"}));

TEST_F(Cli, ThePinPadsSettingsAreCheckedToo) {
    const Ran r = cli({"readkey", "3", "--pad", "2,38400,n,8,1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("moltera7: warning: settings text has the rate '38400'"));
}

TEST_F(Cli, ReadsTracksAndPinKeysAsText) {
    auto j = nlohmann::json::parse(cli({"--json", "rcard", "4"}).out);
    EXPECT_EQ(j.at("result"), 1);
    // Both tracks come back in one string with an 'a' between them: 4711000000000000=2512, then
    // the one that begins with B4711.
    EXPECT_EQ(j.at("text"), "4711000000000000=2512aB4711000000000000^DEMO/CARD^2512");
    j = nlohmann::json::parse(cli({"--json", "readkey", "1"}).out);
    EXPECT_EQ(j.at("result"), 1);
    EXPECT_EQ(j.at("text"), "1234");
}

TEST_F(Cli, WritesTracksGivenOnStandardInput) {
    const Ran r = cli({"wcard", "2"}, "4711=2512\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wcard: 1 the write was confirmed, or the stripe unit reset\n");
}

TEST_F(Cli, PortsListsTheMappings) {
    const Ran r = cli({"--json", "ports"});
    ASSERT_EQ(r.status, 0);
    const auto j = nlohmann::json::parse(r.out);
    // Fatal, because indexing a const JSON array past its end is undefined. The child inherits the
    // test's environment, so more mappings than the two set here may be listed.
    ASSERT_GE(j.at("mappings").size(), 2u);
    EXPECT_EQ(j.at("mappings")[0].at("com"), "com1");
    EXPECT_EQ(j.at("mappings")[0].at("device"), sim_.device());
    EXPECT_EQ(j.at("mappings")[0].at("opens"), true);
}

TEST_F(Cli, DemoWalksThroughEveryExport) {
    // The demo gets the simulator's path instead of a port, and the fixture's mappings are not
    // passed on.
    const Ran r = run_program(kCli, {"--json", "demo", "--sim", kSim}, {}, "");  // the shipped demo scenario
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto j = nlohmann::json::parse(r.out);
    std::set<std::string> called;
    for (const auto& s : j.at("steps")) {
        // A set, so an export called in several steps counts once.
        called.insert(s.at("export").get<std::string>());
        EXPECT_EQ(s.at("result"), 1) << s.at("call");
    }
    EXPECT_EQ(called.size(), 18u);  // every export but close_com, which answers nothing
}

}  // namespace
}  // namespace m7::test
