// What a new user of the CLI meets: --version, a mistyped verb, close,
// --port and --verbose, failed openings that say why, the countdown off a
// terminal, and Escape typed on a terminal during a swipe.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "run_program.h"
#include "sim_process.h"

namespace m7::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kCli = M7_CLI_PATH;
const std::string kSim = M7_SIM_PATH;
const std::string kScenarios = M7_SCENARIO_DIR;
const std::string kVersion = M7_VERSION;

using Env = std::vector<std::pair<std::string, std::string>>;

// Gives each test a simulator of its own, which stops when the fixture goes. cli() points com1 and
// com2 at its device, so these tests reach no real port through them.
class Newcomer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim_.start(kSim, kScenarios + "/healthy.json", error)) << error;
    }
    Ran cli(std::vector<std::string> args, Env env = {}, const std::string& input = "") {
        env.emplace_back("MOLTERA7_COM2", sim_.device());
        bool com1 = false;
        // exec_program sets the variables in list order and a later one overwrites an earlier one,
        // so the default for com1 is added only when the test has not set its own. The com2 entry
        // above goes in regardless and therefore wins over a test's value.
        for (const auto& [k, v] : env) com1 = com1 || k == "MOLTERA7_COM1";
        if (!com1) env.emplace_back("MOLTERA7_COM1", sim_.device());
        return run_program(kCli, args, env, input);
    }
    cli::SimProcess sim_;
};

TEST(Version, BothToolsPrintTheLibrarysVersion) {
    Ran r = run_program(kCli, {"--version"}, {}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "moltera7 " + kVersion + "\n");
    r = run_program(kCli, {"-V"}, {}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "moltera7 " + kVersion + "\n");
    r = run_program(kSim, {"--version"}, {}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "moltera7-sim " + kVersion + "\n");
}

TEST(UnknownVerb, IsNamedAndExitsWithTwo) {
    // The verb stands first, behind an option with a separate value, and behind one with its value
    // attached by "=". The CLI must pick out 'frobnicate' each time and not mistake "1,9600,n,8,1"
    // for the verb.
    const std::vector<std::vector<std::string>> lines = {
        {"frobnicate"}, {"--settings", "1,9600,n,8,1", "frobnicate", "3"}, {"--port=/dev/null", "--json", "frobnicate"}};
    for (const auto& args : lines) {
        // The device does not exist, so an attempt to open it would end in status 11 instead of
        // the 2 expected here.
        const Ran r = run_program(kCli, args, {{"MOLTERA7_COM1", "/nonexistent/moltera7"}}, "");
        EXPECT_EQ(r.status, 2);
        const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
        const std::string said = json ? nlohmann::json::parse(r.out).at("reason").get<std::string>() : r.err;
        EXPECT_THAT(said, HasSubstr("unknown verb 'frobnicate'"));
        // The message belongs to one stream only: standard output under --json, standard error
        // otherwise. The other one must stay empty.
        EXPECT_EQ(json ? r.err : r.out, "");
    }
    // A known verb with a wrong argument is told what is wrong with it.
    const Ran r = run_program(kCli, {"rd-ic", "11"}, {{"MOLTERA7_COM1", "/nonexistent/moltera7"}}, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, Not(HasSubstr("unknown verb")));
}

// A command line that cannot run: the tool's own words (never CLI11's),
// on standard error, or under --json as one object on standard output;
// exit 2 either way. Nothing is opened on the way.
struct UsageCase {
    std::vector<std::string> args;
    std::string reason;
    std::string verb;  // "" when the line names none
};
class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// Runs each row twice, plain and with --json, and expects the same reason text from both. The text
// run must match to the last character, so a change of wording in the CLI has to be made in the
// table as well.
TEST_P(UsageErrors, AreSaidInTheToolsWordsAndAsJson) {
    const UsageCase& c = GetParam();
    const Env env = {{"MOLTERA7_COM1", "/nonexistent/moltera7"}, {"MOLTERA7_COM2", "/nonexistent/moltera7"}};
    const Ran text = run_program(kCli, c.args, env, "");
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "moltera7: " + c.reason + "\n");

    std::vector<std::string> args = c.args;
    // The flag goes in front because the row that ends in a bare "--settings" would otherwise take
    // "--json" as its value and no longer be an error of a missing value.
    args.insert(args.begin(), "--json");
    const Ran json = run_program(kCli, args, env, "");
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.err, "");
    // The whole object is compared, so an extra key fails the test just as a missing one does.
    // That is why "verb" is added only for rows that name one.
    nlohmann::json want = {{"error", "usage"}, {"reason", c.reason}, {"status", 2}};
    if (!c.verb.empty()) want["verb"] = c.verb;
    EXPECT_EQ(nlohmann::json::parse(json.out), want) << json.out;
}

// The two rd-ic rows with large numbers meet different limits: 99999999999 does not fit a 32-bit
// integer and is refused as START, while 70000 is a valid integer but exceeds the 65536 allowed
// for a length. The last two rows expect the bare reason, without the pointer to --help that the
// others carry.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageErrors,
    ::testing::Values(
        UsageCase{{"rd-ic", "x", "32", "16"}, "rd-ic: TYPE is a whole number (decimal, or hex as 0x20), not 'x' (moltera7 rd-ic --help)", "rd-ic"},
        UsageCase{{"rd-ic", "11", "99999999999", "1"}, "rd-ic: START 99999999999 lies outside -2147483648 to 2147483647 (moltera7 rd-ic --help)", "rd-ic"},
        UsageCase{{"rd-ic", "11"}, "rd-ic: START is missing: moltera7 rd-ic TYPE START LENGTH (moltera7 rd-ic --help)", "rd-ic"},
        UsageCase{{"wcard"}, "wcard: TYPE is missing: moltera7 wcard TYPE [TEXT] (moltera7 wcard --help)", "wcard"},
        UsageCase{{"chk-pwd", "11", "123456"}, "chk-pwd: '123456' is more than moltera7 chk-pwd TYPE takes: the security code is read from a prompt or standard input, never the command line (moltera7 chk-pwd --help)", "chk-pwd"},
        UsageCase{{"init", "close"}, "init: 'close' is more than moltera7 init takes (moltera7 init --help)", "init"},
        UsageCase{{"sele-card", "1", "--bogus"}, "sele-card: no option --bogus (moltera7 sele-card --help)", "sele-card"},
        UsageCase{{"rd-pwd", "--length", "5"}, "rd-pwd: --length is 2 to 3, not 5 (moltera7 rd-pwd --help)", "rd-pwd"},
        UsageCase{{"--settings"}, "--settings needs a value (TEXT) (moltera7 --help)", ""},
        UsageCase{{}, "a verb is missing: moltera7 [OPTIONS] VERB ... (moltera7 --help lists the verbs)", ""},
        UsageCase{{"frobnicate"}, "unknown verb 'frobnicate' (moltera7 --help lists the verbs)", ""},
        UsageCase{{"rd-ic", "11", "32", "70000"}, "length above 65536", "rd-ic"},
        UsageCase{{"power", "half"}, "MODE is on, off, 1 or 2", "power"}));

// Covers status 3, where the command line is well formed but the tool cannot go on. Standard input
// is empty, so chk-pwd finds no code, and the demo is given a simulator path that does not exist.
TEST(ToolErrors, AreJsonUnderJsonToo) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;
        std::string verb;
    };
    const Case cases[] = {
        {{"chk-pwd", "11"}, "no security code on standard input", "chk-pwd"},
        {{"demo", "--sim", "/nonexistent/moltera7-sim"}, "demo: the simulator printed no device path (/nonexistent/moltera7-sim)", "demo"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        const Ran r = run_program(kCli, args, {{"MOLTERA7_COM1", "/nonexistent/moltera7"}}, "");
        EXPECT_EQ(r.status, 3);
        // Unlike the usage errors, standard error is not required to be empty here, only free of
        // the reason. The text run below likewise looks for the reason among whatever else is
        // printed.
        EXPECT_THAT(r.err, Not(HasSubstr(c.reason)));  // said once, in the object
        EXPECT_EQ(nlohmann::json::parse(r.out),
                  nlohmann::json({{"error", "tool"}, {"reason", c.reason}, {"status", 3}, {"verb", c.verb}}));
        const Ran text = run_program(kCli, c.args, {{"MOLTERA7_COM1", "/nonexistent/moltera7"}}, "");
        EXPECT_EQ(text.status, 3);
        EXPECT_THAT(text.err, HasSubstr("moltera7: " + c.reason + "\n"));
    }
}

// The mapped device does not exist, so status 0 and a quiet standard error show that the verb
// never tried to open it.
TEST(Close, ReportsCloseComAloneWithoutTouchingAPort) {
    Ran r = run_program(kCli, {"close"}, {{"MOLTERA7_COM1", "/nonexistent/moltera7"}}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "close_com: the link is closed\n");
    EXPECT_EQ(r.err, "");
    r = run_program(kCli, {"--json", "close"}, {{"MOLTERA7_COM1", "/nonexistent/moltera7"}}, "");
    EXPECT_EQ(r.status, 0);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("export"), "close_com");
    EXPECT_EQ(j.at("status"), 0);
    // close_com returns nothing, so the object has a "status" but no "result" that a script could
    // mistake for an answer of the library.
    EXPECT_FALSE(j.contains("result"));
}

TEST_F(Newcomer, PortMapsComOneForTheCall) {
    // The variable names a missing device, so the call can succeed only if --port takes precedence
    // over it.
    const Ran r = cli({"--port", sim_.device(), "sele-card", "11"}, {{"MOLTERA7_COM1", "/nonexistent/moltera7"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sele_card: 1 card type selected\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Newcomer, VerboseSaysWhichDeviceEachVerbOpens) {
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // The expected texts contain the simulator's device path, so the table has to be built inside
    // the test, after SetUp has started it. The readkey row reaches com2 through the leading 2 of
    // its --pad settings, and the --port row must name the option as its source although
    // MOLTERA7_COM1 is set too.
    const Case cases[] = {
        {{"-v", "init"}, "moltera7: com1 is " + sim_.device() + " (MOLTERA7_COM1)\n"},
        {{"--verbose", "rd-ic", "11", "32", "2"}, "moltera7: com1 is " + sim_.device() + " (MOLTERA7_COM1)\n"},
        {{"-v", "--port", sim_.device(), "sele-card", "1"}, "moltera7: com1 is " + sim_.device() + " (--port)\n"},
        {{"-v", "exp-port", "2", "A"}, "moltera7: com2 is " + sim_.device() + " (MOLTERA7_COM2)\n"},
        {{"-v", "readkey", "3", "--pad", "2,9600,n,8,1"}, "moltera7: com2 is " + sim_.device() + " (MOLTERA7_COM2)\n"},
        {{"-v", "close"}, "moltera7: close_com opens no device\n"},
    };
    for (const Case& c : cases) {
        const Ran r = cli(c.args);
        EXPECT_EQ(r.status, 0) << c.args[1] << r.out << r.err;
        // An exact match: the line about the device is all that may appear on standard error.
        EXPECT_EQ(r.err, c.said) << c.args[1];
    }
    EXPECT_EQ(cli({"init"}).err, "");  // without --verbose, a mapped port is not mentioned
}

// ---- Failed openings ---------------------------------------------------------

// Each failed opening reports -1 (exit 11) and then, on standard error, why.
TEST_F(Newcomer, ASettingsTextWithoutAPortDigitSaysSo) {
    const Ran r = cli({"--settings", "x,9600,n,8,1", "sele-card", "1"});
    // Result -1 becomes exit status 10 - (-1) = 11, the status expected of the other failed
    // openings too.
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.out, "Init_com: -1 the serial port cannot be opened\n");
    EXPECT_EQ(r.err, "moltera7: settings text: it begins with 'x', not a port number 1 to 9\n");
}

TEST_F(Newcomer, AMissingDeviceIsNamed) {
    // cli() sees that com1 is already set and leaves this missing device in place.
    const Ran r = cli({"sele-card", "1"}, {{"MOLTERA7_COM1", "/nonexistent/ttyUSB7"}});
    EXPECT_EQ(r.status, 11);
    EXPECT_THAT(r.err, HasSubstr("moltera7: open /nonexistent/ttyUSB7: No such file or directory (no such device"));
}

TEST_F(Newcomer, AnUnmappedPortNamesTheVariableAndTheDefaultDevice) {
    // Only where the default device is absent: no test opens a real port.
    if (access("/dev/ttyS8", F_OK) == 0) GTEST_SKIP() << "/dev/ttyS8 exists here";
    // Port 9 falls back to /dev/ttyS8 because the device numbers start at 0. The child inherits
    // the environment of the test run, so MOLTERA7_COM9 must not be set there.
    const Ran r = cli({"--settings", "9,9600,n,8,1", "init"});
    EXPECT_EQ(r.status, 11);
    EXPECT_THAT(r.err, HasSubstr("moltera7: com9 is /dev/ttyS8 (MOLTERA7_COM9 is not set;"));
    EXPECT_THAT(r.err, HasSubstr("moltera7: open com9: MOLTERA7_COM9 not set and /dev/ttyS8 does not exist\n"));
}

// --port maps com1 alone, so the hint for another port names only its
// variable, and says so when --port was given for nothing.
TEST_F(Newcomer, TheHintForAnotherPortNamesOnlyWhatMapsIt) {
    if (access("/dev/ttyS8", F_OK) == 0) GTEST_SKIP() << "/dev/ttyS8 exists here";
    // The closing bracket is left off so that both endings can be checked: a plain ")" without
    // --port, and the remark about com1 with it.
    const std::string hint = "moltera7: com9 is /dev/ttyS8 (MOLTERA7_COM9 is not set; MOLTERA7_COM9=DEVICE names another";
    EXPECT_THAT(cli({"--settings", "9,9600,n,8,1", "init"}).err, HasSubstr(hint + ")\n"));
    EXPECT_THAT(cli({"--port", sim_.device(), "--settings", "9,9600,n,8,1", "init"}).err,
                HasSubstr(hint + "; --port maps com1 only)\n"));
}

TEST_F(Newcomer, ALockedPortNamesTheProcessThatHoldsIt) {
    const int held = open(sim_.device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The test process itself holds the lock, which is why its own pid is expected in the message.
    // The descriptor has to stay open until the CLI has finished, since closing it releases the
    // lock.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const Ran r = cli({"sele-card", "1"});
    close(held);
    EXPECT_EQ(r.status, 11);
    EXPECT_THAT(r.err, HasSubstr("moltera7: open " + sim_.device() + ": locked by another program (pid " +
                                 std::to_string(getpid()) + ", "));
}

// A pty of the test's own, which a user outside its group may not open:
// root opens anything, so as root the CLI runs as nobody, with the pty
// given to the dialout group; otherwise the pty's mode is taken away.
TEST(Unreadable, APortThisUserMayNotOpenGivesTheGroupHint) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string pty = ptsname(master);
    // With -1 run_program does not change the user, which is what the branch without root relies
    // on.
    int uid = -1, gid = -1;
    std::string group;
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        const struct group* dialout = getgrnam("dialout");
        if (!nobody || !dialout) {
            close(master);
            GTEST_SKIP() << "no user nobody or no group dialout to run as";
        }
        uid = static_cast<int>(nobody->pw_uid);
        gid = static_cast<int>(nobody->pw_gid);
        // The child runs as nobody with nobody's group and no supplementary ones. It is then
        // neither the owner nor in dialout, and mode 0660 leaves it no access.
        ASSERT_EQ(chown(pty.c_str(), 0, dialout->gr_gid), 0);
        ASSERT_EQ(chmod(pty.c_str(), 0660), 0);
        group = "dialout";
    } else {
        struct stat st {};
        ASSERT_EQ(stat(pty.c_str(), &st), 0);
        // Mode 0 shuts out even the owner, as long as that is not root. The file keeps its group,
        // so the hint is expected to name the group that stat reported.
        ASSERT_EQ(chmod(pty.c_str(), 0), 0);
        const struct group* g = getgrgid(st.st_gid);
        group = g ? g->gr_name : "";
    }
    const Ran r = run_program(kCli, {"--port", pty, "sele-card", "1"}, {}, "", uid, gid);
    // The master stays open until the CLI has ended, because closing it would take the pty away
    // and the opening would fail for another reason than missing permission.
    close(master);
    // 127 is what exec_program returns when the program cannot be started, as when the build
    // directory is closed to nobody. That says nothing about the hint, so the test is skipped.
    if (uid >= 0 && r.status == 127 && r.err.empty()) GTEST_SKIP() << "user nobody cannot reach " << kCli;
    EXPECT_EQ(r.status, 11) << r.err;
    EXPECT_EQ(r.out, "Init_com: -1 the serial port cannot be opened\n");
    EXPECT_EQ(r.err, "moltera7: open " + pty + ": Permission denied (is the user in the " + group + " group?)\n");
}

// ---- Waits --------------------------------------------------------------------

TEST_F(Newcomer, TheCountdownIsPlainLinesWhenStandardErrorIsNoTerminal) {
    // run_program connects standard error to a pipe, so the CLI must leave out the escape
    // sequences and carriage returns that redraw a line on a terminal.
    const Ran r = cli({"rcard", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Swipe the card (Esc aborts): 15 s\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
    EXPECT_THAT(r.err, Not(HasSubstr("\r")));
}

// The CLI on a pty of its own, as on a user's terminal: standard input and
// error on it, the result on a pipe. `keys` are typed once the countdown
// shows, that is once the swipe wait has begun.
struct OnTerminal {
    // Stays -1 when the pty or the pipe could not be set up, and is -1 too when the CLI was killed
    // at the time limit.
    int status = -1;
    std::string out;
    std::string screen;
};

// Forks the CLI onto the pty, then collects the screen and the result in one loop and types the
// keys on the way. It returns once the child has been reaped.
OnTerminal on_terminal(const std::vector<std::string>& args, const Env& env, const std::string& keys) {
    OnTerminal t;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return t;
    const std::string slave = ptsname(master);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return t;
    const pid_t pid = fork();
    if (pid == 0) {
        // The order counts: only a session leader without a controlling terminal gets one by
        // opening it, so setsid comes before the open, and that open leaves out O_NOCTTY.
        setsid();
        const int tty = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        if (tty < 0) _exit(127);
        dup2(tty, 0);
        dup2(tty, 2);
        dup2(out[1], 1);
        setenv("TERM", "xterm", 1);
        exec_program(kCli, args, env);
    }
    // The parent has to drop its own copy of the write end, or the read below would never report
    // the end of the output after the CLI exits.
    close(out[1]);
    bool typed = false;
    // Longer than the 15 s the countdown starts from, so a swipe that runs its full time can still
    // end by itself.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
    // The loop ends when standard output closes, not when the terminal falls silent. The 100 ms
    // timeout of poll makes sure the limit is checked even while nothing arrives.
    while (fds[1].fd >= 0 && std::chrono::steady_clock::now() < limit) {
        if (poll(fds, 2, 100) < 0) break;
        char b[512];
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(master, b, sizeof b);
            if (n > 0) t.screen.append(b, static_cast<std::size_t>(n));
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = read(out[0], b, sizeof b);
            if (n > 0) {
                t.out.append(b, static_cast<std::size_t>(n));
            } else {
                close(out[0]);
                // A negative descriptor ends the loop and also tells the code below that the
                // output closed before the limit.
                fds[1].fd = -1;
            }
        }
        // The search runs over everything shown so far, since the prompt may arrive split across
        // several reads.
        if (!typed && t.screen.find("(Esc aborts)") != std::string::npos) {
            // All keys go out in one write, so that the bytes of an arrow key arrive together and
            // its leading Escape does not look like a key of its own.
            typed = write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
        }
    }
    if (fds[1].fd >= 0) {
        // A CLI still running at the limit has to be killed, or the waitpid below could block for
        // good.
        kill(pid, SIGKILL);
        close(out[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Only after the child has been reaped: closing the master earlier would hang up the terminal
    // under the CLI and could change how it ends.
    close(master);
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return t;
}

// Needs no cli() helper, because these tests go through on_terminal and map com1 themselves. The
// scenario differs from the one Newcomer uses.
class TerminalKeys : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim_.start(kSim, kScenarios + "/slow_swipe.json", error)) << error;
    }
    cli::SimProcess sim_;
};

TEST_F(TerminalKeys, ArrowAndFunctionKeysDoNotAbortTheSwipe) {
    // Up, Down, F1 and F5 as a terminal sends them. Each begins with the same byte 1B that the
    // Escape key sends alone, so the CLI has to look at what follows before it aborts.
    const OnTerminal t = on_terminal({"rcard", "2"}, {{"MOLTERA7_COM1", sim_.device()}}, "\x1b[A\x1b[B\x1bOP\x1b[15~");
    EXPECT_EQ(t.status, 0) << t.out << t.screen;
    EXPECT_THAT(t.out, HasSubstr("Rcard: 1 "));
    // The carriage return goes back to the start of the line and ESC [ K erases the rest, so each
    // count replaces the one before.
    EXPECT_THAT(t.screen, HasSubstr("\r\x1b[KSwipe the card (Esc aborts): 15 s"));  // drawn in place
}

TEST_F(TerminalKeys, TheEscapeKeyAloneAbortsIt) {
    const OnTerminal t = on_terminal({"rcard", "2"}, {{"MOLTERA7_COM1", sim_.device()}}, "\x1b");
    // Result -5 gives exit status 10 - (-5) = 15, and the aborted call still reports its result
    // line on standard output.
    EXPECT_EQ(t.status, 15) << t.out << t.screen;
    EXPECT_THAT(t.out, HasSubstr("Rcard: -5 "));
}

}  // namespace
}  // namespace m7::test
