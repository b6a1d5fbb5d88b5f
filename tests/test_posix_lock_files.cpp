// UUCP lock files on ptys of the tests' own: another program's live lock
// refuses the port, a stale one is replaced, the library keeps its own lock
// file while it holds a device and removes it when it lets the device go,
// and never removes one that names another process.
//
// The lock directory is one of this program's own (MOLTERA7_LOCK_DIR, set
// before anything opens a port): the machine's /run/lock is never written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "moltera7.h"
#include "os/ops.h"
#include "os/uucp_lock.h"
#include "tools/tests/pty.h"

namespace m7::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The directory is read once, at the first opening: set it before main.
struct OwnLockDirectory {
    std::string path;
    pid_t owner = getpid();  // a forked child that exits leaves it be
    OwnLockDirectory() {
        char dir[] = "/tmp/m7-locks-XXXXXX";
        path = mkdtemp(dir) ? dir : "";
        setenv("MOLTERA7_LOCK_DIR", path.c_str(), 1);
    }
    ~OwnLockDirectory() {
        std::error_code ignored;
        if (getpid() == owner) fs::remove_all(path, ignored);
    }
} g_lock_directory;

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string padded_pid(long pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

std::string last_error() {
    char text[400] = {};
    moltera7_last_error(text, sizeof text);
    return text;
}

// A pty of the test's own as a terminal's line.
struct Line : Pty {
    // The handshake's answer, waiting before the library asks.
    void answer_handshake() const { EXPECT_EQ(::write(master, "\x1By", 2), 2); }
    // /dev/pts/4 is LCK..pts_4.
    std::string lock_file() const {
        return g_lock_directory.path + "/LCK.." + path.substr(5, 3) + "_" + path.substr(9);
    }
};

// Another program that holds a port the way most serial programs do, by a
// lock file with its pid. Stopped when the test ends.
struct OtherProgram {
    pid_t pid = -1;
    OtherProgram() {
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, "minicom");
            for (;;) pause();
        }
        // Its name is set once it runs.
        char name[32] = {};
        for (int i = 0; i < 2000 && std::strcmp(name, "minicom") != 0; ++i) {
            process_name(pid, name, sizeof name);
            usleep(1000);
        }
    }
    ~OtherProgram() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// A pid no process has any more.
long dead_pid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class LockFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(g_lock_directory.path.empty());
        ASSERT_FALSE(pty_.path.empty());
        ASSERT_EQ(pty_.path.rfind("/dev/pts/", 0), 0u);
        setenv("MOLTERA7_COM1", pty_.path.c_str(), 1);
    }
    void TearDown() override {
        close_com();
        unsetenv("MOLTERA7_COM1");
        ::unlink(pty_.lock_file().c_str());
    }
    Line pty_;
};

TEST(LockFileName, ComesFromTheDeviceThePathResolvesTo) {
    const Line pty;
    const std::string link = g_lock_directory.path + "/by-id-link";
    ASSERT_EQ(symlink(pty.path.c_str(), link.c_str()), 0);
    const std::string plain = g_lock_directory.path + "/sub/line";
    fs::create_directories(g_lock_directory.path + "/sub");
    write_file(plain, "");
    const struct {
        std::string device;
        std::string lock_file;  // "" for none
    } cases[] = {
        {pty.path, pty.lock_file()},  // slashes after /dev/ become '_'
        {link, pty.lock_file()},      // a link and its device are one lock
        {"/dev/null", g_lock_directory.path + "/LCK..null"},
        {plain, g_lock_directory.path + "/LCK..line"},  // outside /dev: the last part
        {"/nonexistent/ttyUSB9", ""},
    };
    for (const auto& c : cases) {
        char path[256] = {};
        EXPECT_EQ(lock_file_of(c.device.c_str(), path, sizeof path), !c.lock_file.empty()) << c.device;
        if (!c.lock_file.empty()) {
            EXPECT_EQ(path, c.lock_file) << c.device;
        }
    }
    ::unlink(link.c_str());
    fs::remove_all(g_lock_directory.path + "/sub");
}

// What another program left in the port's lock file, and what Init_com
// makes of it.
enum class Left { Nothing, LiveOther, LiveOtherUnpadded, Stale, Garbage, Empty, ThisProcess };
struct LockCase {
    const char* name;
    Left left;
    std::int32_t result;
    const char* words;  // in moltera7_last_error; %d stands for the holder's pid, %f for the lock file
};
std::ostream& operator<<(std::ostream& o, const LockCase& c) { return o << c.name; }

class LockFileLeft : public LockFiles, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockFileLeft, DecidesWhetherThePortOpens) {
    const LockCase& c = GetParam();
    const OtherProgram other;
    const long self = getpid();
    std::string left;
    switch (c.left) {
        case Left::Nothing: break;
        case Left::LiveOther: left = padded_pid(other.pid); break;
        case Left::LiveOtherUnpadded: left = std::to_string(other.pid) + "\n"; break;
        case Left::Stale: left = padded_pid(dead_pid()); break;
        case Left::Garbage: left = "not a pid\n"; break;
        case Left::Empty: left = ""; break;
        case Left::ThisProcess: left = padded_pid(self); break;
    }
    const std::string lock = pty_.lock_file();
    if (c.left != Left::Nothing) write_file(lock, left);
    pty_.answer_handshake();

    EXPECT_EQ(Init_com("1,9600,n,8,1"), c.result);
    std::string words = c.words;
    if (const std::size_t at = words.find("%d"); at != std::string::npos)
        words.replace(at, 2, std::to_string(other.pid));
    if (const std::size_t at = words.find("%f"); at != std::string::npos) words.replace(at, 2, lock);
    if (!words.empty()) {
        EXPECT_THAT(last_error(), HasSubstr("open " + pty_.path + ": " + words));
    }

    const bool replaced = c.result == 1 && (c.left == Left::Nothing || c.left == Left::Stale);
    // While open: the library's own pid, as others write theirs; else as it was left.
    const bool left_there = c.left != Left::Nothing && !replaced;
    EXPECT_EQ(fs::exists(lock), replaced || left_there);
    EXPECT_EQ(contents(lock), replaced ? padded_pid(self) : left);
    if (replaced) {
        EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms(0644));
    }
    close_com();
    // After the close: its own gone, any other untouched.
    EXPECT_EQ(fs::exists(lock), left_there);
    EXPECT_EQ(contents(lock), left_there ? left : "");
    // Nothing else is left in the directory (no file it wrote on the way).
    for (const auto& e : fs::directory_iterator(g_lock_directory.path))
        EXPECT_EQ(e.path().string(), lock) << "left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Table, LockFileLeft,
    ::testing::Values(LockCase{"NoneOpensAndKeepsItsOwn", Left::Nothing, 1, ""},
                      LockCase{"ALiveHolderRefusesAndIsNamed", Left::LiveOther, -1,
                               "locked by another program (pid %d, minicom)"},
                      LockCase{"APidWithoutPaddingCountsToo", Left::LiveOtherUnpadded, -1,
                               "locked by another program (pid %d, minicom)"},
                      LockCase{"AStaleOneIsReplaced", Left::Stale, 1, ""},
                      LockCase{"OneNamingNoPidRefuses", Left::Garbage, -1,
                               "locked by another program (%f names no pid; remove it if nothing uses the device)"},
                      LockCase{"AnEmptyOneRefuses", Left::Empty, -1, "locked by another program (%f names no pid"},
                      // The host took it itself: used, and left for the host to remove.
                      LockCase{"OneOfThisProcessIsLeftAlone", Left::ThisProcess, 1, ""}),
    [](const ::testing::TestParamInfo<LockCase>& i) { return std::string(i.param.name); });

// The holder's line is not even opened (an opening raises its modem lines),
// through a link to the device as well.
TEST_F(LockFiles, ARefusedPortIsNeverOpenedThroughAnyName) {
    const OtherProgram other;
    write_file(pty_.lock_file(), padded_pid(other.pid));
    const std::string link = g_lock_directory.path + "/moltera7-counter1";
    ASSERT_EQ(symlink(pty_.path.c_str(), link.c_str()), 0);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, pty_.path.c_str(), IN_OPEN), 0);
    for (const std::string& device : {pty_.path, link}) {
        setenv("MOLTERA7_COM1", device.c_str(), 1);
        EXPECT_EQ(Init_com("1,9600,n,8,1"), -1) << device;
        EXPECT_THAT(last_error(), HasSubstr("locked by another program (pid " + std::to_string(other.pid)));
    }
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the device was opened";
    close(watch);
    ::unlink(link.c_str());
}

// A lock file put in the library's place while it holds the device (a user
// who thought it stale, a program that does not check) is not removed.
TEST_F(LockFiles, NeverRemovesALockFileThatNamesAnother) {
    const OtherProgram other;
    pty_.answer_handshake();
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    const std::string lock = pty_.lock_file();
    ASSERT_EQ(contents(lock), padded_pid(getpid()));
    write_file(lock, padded_pid(other.pid));
    close_com();
    EXPECT_EQ(contents(lock), padded_pid(other.pid));
}

// A device that hangs up is let go at once, before the host closes it, and
// its lock file with it.
TEST_F(LockFiles, AHungUpDeviceIsLetGoWithItsLockFile) {
    const OsOps& posix = default_os();
    const PortHandle port = posix.open_port("com1");
    ASSERT_NE(port, kInvalidHandle);
    EXPECT_TRUE(fs::exists(pty_.lock_file()));
    ::close(pty_.master);
    pty_.master = -1;
    std::uint8_t b = 0;
    std::uint32_t got = 0;
    EXPECT_FALSE(posix.read(port, &b, 1, &got));
    EXPECT_FALSE(fs::exists(pty_.lock_file()));
    EXPECT_TRUE(posix.close_port(port));
}

// A host that ends with its port open (each run of the CLI does) leaves no
// lock file behind; one killed leaves a stale one, which the next opener
// replaces.
TEST_F(LockFiles, AProcessThatEndsWithThePortOpenLeavesNone) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "ended");
        int opened[2];
        ASSERT_EQ(pipe(opened), 0);
        pty_.answer_handshake();
        const pid_t host = fork();
        if (host == 0) {
            const char result = static_cast<char>(Init_com("1,9600,n,8,1"));
            if (::write(opened[1], &result, 1) != 1) _exit(2);
            if (killed) pause();
            std::exit(0);
        }
        char result = 0;
        ASSERT_EQ(::read(opened[0], &result, 1), 1);
        EXPECT_EQ(result, 1);
        if (killed) kill(host, SIGKILL);
        waitpid(host, nullptr, 0);
        close(opened[0]);
        close(opened[1]);
        EXPECT_EQ(fs::exists(pty_.lock_file()), killed);
    }
    pty_.answer_handshake();
    EXPECT_EQ(Init_com("1,9600,n,8,1"), 1);
    EXPECT_EQ(contents(pty_.lock_file()), padded_pid(getpid()));
}

// Each terminal object holds its own device and its own lock file.
TEST_F(LockFiles, TwoTerminalsOfOneProcessEachHoldTheirOwn) {
    const Line other_pty;
    ASSERT_FALSE(other_pty.path.empty());
    pty_.answer_handshake();
    other_pty.answer_handshake();
    moltera7_terminal* first = nullptr;
    moltera7_terminal* second = nullptr;
    ASSERT_EQ(moltera7_open(pty_.path.c_str(), "9600,n,8,1", &first), 1);
    ASSERT_EQ(moltera7_open(other_pty.path.c_str(), "9600,n,8,1", &second), 1);
    EXPECT_EQ(contents(pty_.lock_file()), padded_pid(getpid()));
    EXPECT_EQ(contents(other_pty.lock_file()), padded_pid(getpid()));
    moltera7_close(first);
    EXPECT_FALSE(fs::exists(pty_.lock_file()));
    EXPECT_EQ(contents(other_pty.lock_file()), padded_pid(getpid()));
    moltera7_close(second);
    EXPECT_FALSE(fs::exists(other_pty.lock_file()));
}

// Where no lock file can be made (here: no directory at all), the device
// is used without one.
TEST_F(LockFiles, WithoutALockDirectoryThePortStillOpens) {
    const std::string away = g_lock_directory.path + ".away";
    ASSERT_EQ(rename(g_lock_directory.path.c_str(), away.c_str()), 0);
    pty_.answer_handshake();
    const std::int32_t opened = Init_com("1,9600,n,8,1");
    const bool made = fs::exists(pty_.lock_file());
    close_com();
    ASSERT_EQ(rename(away.c_str(), g_lock_directory.path.c_str()), 0);
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(made);
}

}  // namespace
}  // namespace m7::test
