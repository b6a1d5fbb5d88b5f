// The wire trace over the fake: line format, gathering of one-byte writes,
// masking of secret bytes (late ones included), the switch by environment,
// and a sink that neither kills nor holds its host (run in child processes).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Unit1_dll/link.h"
#include "moltera7.h"
#include "os/fake.h"
#include "os/trace.h"
#include "run_program.h"

namespace m7::test {
namespace {

using fake::Bytes;
using fake::hex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string line_of(std::uint32_t ms, bool sent, const Bytes& bytes, bool secret = false) {
    char out[kTraceLineMax];
    const std::size_t n = format_trace_line(out, ms, sent, bytes.data(), bytes.size(), secret);
    return std::string(out, n);
}

TEST(TraceLine, ShowsTimeDirectionHexAndAscii) {
    EXPECT_EQ(line_of(3001, true, fake::text_bytes("HELLO")),
              "000003.001 TX   48 45 4C 4C 4F" + std::string(33, ' ') + "   HELLO\n");
    EXPECT_EQ(line_of(0, false, hex("1B 79 00 7F")),
              "000000.000 RX   1B 79 00 7F" + std::string(36, ' ') + "   .y..\n");
}

TEST(TraceLine, MasksSecretBytesKeepingTheirCount) {
    EXPECT_EQ(line_of(12, true, hex("12 34 56"), true), "000000.012 TX   ** ** **" + std::string(39, ' ') + "   ***\n");
}

std::string header_of(std::uint32_t ms, std::uint32_t terminal, std::time_t seconds, long nanoseconds, long pid,
                      const char* call) {
    char out[kTraceLineMax];
    timespec wall{};
    wall.tv_sec = seconds;
    wall.tv_nsec = nanoseconds;
    const std::size_t n = format_trace_header(out, ms, terminal, wall, pid, call);
    return std::string(out, n);
}

TEST(TraceLine, AHeaderSaysWhenWhereAndWhatEachCallIs) {
    constexpr std::time_t k2027_01_02_17_50_01 = 1798912201;
    EXPECT_EQ(header_of(3001, 0, k2027_01_02_17_50_01, 123456789, 4242, "rd_ic"),
              "000003.001 CALL 2027-01-02 17:50:01.123Z pid 4242 rd_ic\n");
    EXPECT_EQ(header_of(0, 2, k2027_01_02_17_50_01, 999999999, 7, "moltera7_cpu_transmit"),
              "000000.000 #2 CALL 2027-01-02 17:50:01.999Z pid 7 moltera7_cpu_transmit\n");
    EXPECT_EQ(header_of(0, 0, 0, 0, 1, nullptr), "000000.000 CALL 1970-01-01 00:00:00.000Z pid 1\n");
    const std::string longest =
        header_of(0xFFFFFFFFu, 0xFFFFFFFFu, k2027_01_02_17_50_01, 0, 2147483647, "moltera7_restar_cpu_card_and_more");
    EXPECT_EQ(longest.back(), '\n');
    EXPECT_LT(longest.size(), kTraceLineMax);
}

TEST(TraceLine, HoldsSixteenBytesAndTheLongestTime) {
    const std::string l = line_of(0xFFFFFFFFu, false, Bytes(16, 0x41));
    EXPECT_EQ(l, "4294967.295 RX   " + std::string("41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41") +
                     "   AAAAAAAAAAAAAAAA\n");
    EXPECT_LT(l.size(), kTraceLineMax);
}

// A fake terminal with the trace over it, lines gathered in memory.
class Trace : public ::testing::Test {
protected:
    Trace() : fake_(std::make_unique<fake::Fake>()) {
        link_state() = LinkState{};
        install_trace(os(), &Trace::collect, this);
    }
    ~Trace() override {
        remove_trace();
        link_state() = LinkState{};
    }
    static void collect(void* self, const char* line, std::size_t size) {
        static_cast<Trace*>(self)->text_.append(line, size);
    }
    // The lines so far, with runs of blanks squeezed to one for short
    // asserts, and a header's wall clock and pid (this process's) left out:
    // "000000.000 CALL Init_com".
    std::vector<std::string> lines() {
        static const std::regex header(R"(^(\S+ (#\d+ )?CALL) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z pid (\d+)(.*)$)");
        std::vector<std::string> out;
        std::istringstream in(text_);
        for (std::string l; std::getline(in, l);) {
            std::string s;
            for (char c : l)
                if (c != ' ' || s.empty() || s.back() != ' ') s += c;
            std::smatch m;
            if (std::regex_match(s, m, header) && m[3] == std::to_string(getpid())) s = m[1].str() + m[4].str();
            out.push_back(s);
        }
        return out;
    }
    fake::Fake& fake() { return *fake_; }
    std::string text_;

private:
    std::unique_ptr<fake::Fake> fake_;
};

TEST_F(Trace, ForwardsEveryCallAndRecordsTheHandshake) {
    fake().answer_handshake();
    fake().advance(5);  // the clock starts at the first line, not at zero
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    // The provider below saw exactly what the library did.
    EXPECT_THAT(fake().ops(), ElementsAre("open com1", "get_settings", "set_timeouts", "set_settings", "write",
                                          "write", "read", "purge"));
    EXPECT_THAT(lines(), ElementsAre("000000.000 CALL Init_com", "000000.000 TX 1B 65 .e", "000000.000 RX 1B 79 .y"));
}

TEST_F(Trace, GathersOneByteWritesUntilAnotherCall) {
    fake().answer_handshake();
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    fake().on(hex("1B 25 54 43 45 4E"), std::vector<fake::Chunk>{fake::Chunk{250, hex("00 00 00 90 00"), 0}});
    ASSERT_EQ(sele_area(3), 1);  // area command, then the probe without a call between
    const auto l = lines();
    ASSERT_EQ(l.size(), 8u);
    EXPECT_EQ(l[3], "000000.000 CALL sele_area");
    EXPECT_EQ(l[6], "000000.000 TX 1B 25 54 43 45 4F 03 1B 25 54 43 45 4E .%TCEO..%TCEN");
    EXPECT_EQ(l[7], "000000.250 RX 00 00 00 90 00 .....");
}

// One header for each outermost call that crosses the seam, at the wall
// clock of its start: none for the reopening inside a command, none for a
// call refused before it reaches the port.
TEST_F(Trace, EachCallBeginsWithOneHeaderAtItsWallClock) {
    fake().answer_handshake();
    fake().answer_probe(0x9000, 2);
    // The clock the header reads: std::time may read a coarser one that
    // lags it by a tick, across a second's turn.
    const auto wall_now = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    const std::time_t before = wall_now();
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    fake().advance(1500);
    EXPECT_EQ(rd_ic(1, 0, 16, nullptr), -6);  // refused before it reaches the port
    ASSERT_EQ(sele_area(3), 1);
    const std::time_t after = wall_now();
    std::vector<std::string> headers;
    for (const std::string& l : lines())
        if (l.find(" CALL ") != std::string::npos) headers.push_back(l);
    EXPECT_THAT(headers, ElementsAre("000000.000 CALL Init_com", "000001.500 CALL sele_area"));
    // The wall clock as the header has it, to the second.
    static const std::regex date(R"(CALL (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.\d{3}Z pid)");
    for (std::sregex_iterator m(text_.begin(), text_.end(), date), end; m != end; ++m) {
        std::tm t{};
        t.tm_year = std::stoi((*m)[1]) - 1900;
        t.tm_mon = std::stoi((*m)[2]) - 1;
        t.tm_mday = std::stoi((*m)[3]);
        t.tm_hour = std::stoi((*m)[4]);
        t.tm_min = std::stoi((*m)[5]);
        t.tm_sec = std::stoi((*m)[6]);
        const std::time_t at = timegm(&t);
        EXPECT_GE(at, before);
        EXPECT_LE(at, after);
    }
}

// A terminal object's calls are headed with its number and the export they
// run, its opening and close included.
TEST_F(Trace, ATerminalObjectsCallsCarryItsNumber) {
    fake().answer_handshake();
    fake().answer_probe(0x9000);
    moltera7_terminal* t = nullptr;
    ASSERT_EQ(moltera7_open("com1", "9600,n,8,1", &t), 1);
    ASSERT_EQ(moltera7_sele_area(t, 3), 1);
    moltera7_close(t);
    std::string number;
    std::vector<std::string> headers;
    for (const std::string& l : lines()) {
        static const std::regex tagged(R"(^\S+ #(\d+) (CALL .*|TX .*|RX .*)$)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, tagged)) << l;
        if (number.empty()) number = m[1];
        EXPECT_EQ(m[1], number) << l;
        if (m[2].str().rfind("CALL", 0) == 0) headers.push_back(m[2]);
    }
    EXPECT_THAT(headers, ElementsAre("CALL Init_com", "CALL sele_area", "CALL close_com"));
}

TEST_F(Trace, BreaksALineAtSixteenBytesAndAtAChangeOfSecrecy) {
    const PortHandle h = os().open_port("com1");
    const Bytes run = hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11");
    for (std::uint8_t b : run) os().write(h, &b, 1, nullptr);
    {
        SecretBytes s;
        os().write(h, "\x12\x34", 2, nullptr);
    }
    os().write(h, "Z", 1, nullptr);
    os().close_port(h);
    const auto l = lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_THAT(l[0], HasSubstr("TX 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 "));
    EXPECT_EQ(l[1], "000000.000 TX 11 .");
    EXPECT_EQ(l[2], "000000.000 TX ** ** **");
    EXPECT_EQ(l[3], "000000.000 TX 5A Z");
}

TEST_F(Trace, SplitsLongBlocksAndStampsReadsWhenTheyReturn) {
    const PortHandle h = os().open_port("com1");
    Timeouts t{100, 0, 10000, 0, 0};
    os().set_timeouts(h, &t);
    fake().arrive(Bytes(20, 0x30), 1500);
    std::uint8_t buffer[20];
    std::uint32_t got = 0;
    os().write(h, "\x1B\x30", 2, nullptr);
    os().read(h, buffer, sizeof buffer, &got);
    ASSERT_EQ(got, 20u);
    os().close_port(h);
    const auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "000000.000 TX 1B 30 .0");
    EXPECT_EQ(l[1], "000001.500 RX 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 0000000000000000");
    EXPECT_EQ(l[2], "000001.500 RX 30 30 30 30 0000");
}

TEST_F(Trace, MasksTrackDataOfASwipe) {
    fake().answer_handshake();
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    // The swiped card's answer: x 's' then track 2 "4711" and the end mark.
    fake().on(hex("1B 5D 1B 6A"), hex("25 73 34 37 31 31 3F 0D"));
    char buffer[300] = {};
    ASSERT_EQ(Rcard(buffer, 2), 1);
    EXPECT_STREQ(buffer, "4711");
    EXPECT_THAT(text_, Not(HasSubstr("34 37 31 31")));
    EXPECT_THAT(text_, Not(HasSubstr("4711")));
    EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("RX ** ** ** ** ** ** ** ** ********")));
}

// ---- Secrets that come late --------------------------------------------------

// A secret exchange whose terminal sends part of the secret after the
// exchange is over. The late bytes land in the next command's reads.
struct LateSecret {
    const char* name;
    std::function<void(fake::Fake&)> secret_call;
    bool close_between;  // a close_com, which writes nothing, comes between
    Bytes late;
};
std::ostream& operator<<(std::ostream& o, const LateSecret& c) { return o << c.name; }

class TraceLate : public Trace, public ::testing::WithParamInterface<LateSecret> {};

TEST_P(TraceLate, StayMaskedToTheEndOfTheNextCallThatWrites) {
    const LateSecret& c = GetParam();
    fake().answer_handshake();
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    c.secret_call(fake());
    if (c.close_between) close_com();
    const std::size_t before = text_.size();
    // Nothing answers this probe, so its read takes what comes late.
    sele_area(1);
    const std::string next_call = text_.substr(before);
    fake().answer_probe(0x9000);
    ASSERT_EQ(sele_area(2), 1);

    const std::string late_hex = fake::to_hex(c.late);
    EXPECT_THAT(text_, Not(HasSubstr(late_hex)));
    std::string masked = "RX";
    for (std::size_t i = 0; i < c.late.size(); ++i) masked += " **";
    masked += " " + std::string(c.late.size(), '*');
    EXPECT_THAT(lines(), ::testing::Contains(HasSubstr(masked)));
    // The command's own answers were masked with them; the call after shows them again.
    EXPECT_THAT(next_call, Not(HasSubstr("RX   1B 79")));
    const auto l = lines();
    ASSERT_GE(l.size(), 4u);
    EXPECT_THAT(l[l.size() - 3], HasSubstr("RX 1B 79 .y"));
    EXPECT_THAT(l.back(), HasSubstr("RX 00 00 00 90 00 ....."));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TraceLate,
    ::testing::Values(
        // The code comes 1100 ms after the command; the read for it ended at 1000.
        LateSecret{"CodeAfterRdPwdsRead",
                   [](fake::Fake& f) {
                       f.answer_probe(0x9000);
                       f.on(hex("1B 25 54 43 45 4A"), std::vector<fake::Chunk>{fake::Chunk{1100, hex("02 00 03 12 34 56"), 0}});
                       unsigned char code[3] = {};
                       EXPECT_EQ(rd_pwd(code), 0);
                   },
                   false, hex("02 00 03 12 34")},
        LateSecret{"CodeWithACloseBetween",
                   [](fake::Fake& f) {
                       f.answer_probe(0x9000);
                       f.on(hex("1B 25 54 43 45 4A"), std::vector<fake::Chunk>{fake::Chunk{1100, hex("02 00 03 12 34 56"), 0}});
                       unsigned char code[3] = {};
                       EXPECT_EQ(rd_pwd(code), 0);
                   },
                   true, hex("02 00 03 12 34")},
        // The second half of track 2 comes after the swipe's 200 quiet ms.
        LateSecret{"RestOfATrack",
                   [](fake::Fake& f) {
                       f.on(hex("1B 5D 1B 6A"), std::vector<fake::Chunk>{fake::Chunk{100, hex("25 73 34 37"), 0},
                                                                          fake::Chunk{400, hex("31 31 3F 0D"), 0}});
                       char track[300] = {};
                       EXPECT_EQ(Rcard(track, 2), 1);
                       EXPECT_STREQ(track, "47");
                   },
                   false, hex("31 31 3F 0D")},
        // Keys pressed after the entry ended, and after the end byte 83 that
        // the same call wrote.
        LateSecret{"KeysAfterThePinEntry",
                   [](fake::Fake& f) {
                       f.on(hex("82"), std::vector<fake::Chunk>{fake::Chunk{10, hex("31 32 0D"), 5},
                                                                fake::Chunk{500, hex("33 34"), 5}});
                       char keys[200] = {};
                       EXPECT_EQ(Readkey("1,9600,n,8,1", keys, 1), 1);
                       EXPECT_STREQ(keys, "12");
                       EXPECT_EQ(f.written().back(), 0x83);
                   },
                   false, hex("33 34")}),
    [](const ::testing::TestParamInfo<LateSecret>& i) { return std::string(i.param.name); });

TEST_F(Trace, AnswersInTheCallOfASecretWriteAreMasked) {
    fake().answer_handshake();
    fake().answer_probe(0x9000);
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    fake().on(hex("1B 25 54 43 45 49 00 03 12 34 56"), hex("00 00 00 90 00"));
    ASSERT_EQ(chk_pwd(11, "123456"), 1);
    const auto l = lines();
    EXPECT_THAT(l, ::testing::Contains(HasSubstr("TX ** ** **")));
    EXPECT_EQ(l.back().substr(11), "RX ** ** ** ** ** *****");
}

// ---- Switched on by the environment ------------------------------------------

class TraceEnvironment : public ::testing::Test {
protected:
    TraceEnvironment() {
        char dir[] = "/tmp/m7traceXXXXXX";
        dir_ = mkdtemp(dir);
        path_ = dir_ + "/trace.log";
    }
    ~TraceEnvironment() override {
        remove_trace();
        unsetenv("MOLTERA7_TRACE");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string contents() const { return read_file(path_); }
    static std::string read_file(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fake::Fake fake_;
    std::string dir_;
    std::string path_;
};

TEST_F(TraceEnvironment, OffWhenUnsetEmptyOrZero) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "0"}) {
        if (value)
            setenv("MOLTERA7_TRACE", value, 1);
        else
            unsetenv("MOLTERA7_TRACE");
        EXPECT_FALSE(install_trace_from_environment());
        EXPECT_FALSE(trace_installed());
    }
}

TEST_F(TraceEnvironment, AppendsToAFileOfMode0600) {
    std::ofstream(path_) << "before\n";
    chmod(path_.c_str(), 0600);
    setenv("MOLTERA7_TRACE", path_.c_str(), 1);
    ASSERT_TRUE(install_trace_from_environment());
    const PortHandle h = os().open_port("com1");
    os().write(h, "AB", 2, nullptr);
    os().close_port(h);
    remove_trace();
    EXPECT_EQ(contents(), "before\n000000.000 TX   41 42" + std::string(42, ' ') + "   AB\n");
}

TEST_F(TraceEnvironment, CreatesTheFileForItsOwnerOnlyAndClosesItOnExec) {
    setenv("MOLTERA7_TRACE", path_.c_str(), 1);
    const mode_t old_mask = umask(0);
    ASSERT_TRUE(install_trace_from_environment());
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The descriptor that holds the file is not handed to programs run later.
    bool found = false;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64];
        char target[4096] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0 && path_ == target) {
            found = true;
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(TraceEnvironment, NoTraceWhenTheFileCannotBeOpened) {
    setenv("MOLTERA7_TRACE", (dir_ + "/missing/trace.log").c_str(), 1);
    EXPECT_FALSE(install_trace_from_environment());
    EXPECT_FALSE(trace_installed());
}

// ---- A sink that never harms its host ------------------------------------------
// Each case runs the trace in a child process, whose end (and the time it
// took to come, against a generous bound for a hang) says whether the host
// was killed or held.

pid_t start_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

constexpr int kHangBoundMs = 20000;

Ended run_child(const std::function<int()>& body) { return wait_child(start_child(body), kHangBoundMs); }

// In the child: 0 when the trace left the host's signals and standard error
// as they were.
int host_untouched() {
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    if (pipe_action.sa_handler != SIG_DFL) return 21;
    sigset_t blocked, pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    sigpending(&pending);
    if (sigismember(&blocked, SIGPIPE) || sigismember(&pending, SIGPIPE) || sigismember(&pending, SIGXFSZ)) return 22;
    if (fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK) return 23;
    return 0;
}

// In the child: `count` lines of 16 bytes through the trace over a fake.
void write_lines(int count) {
    const PortHandle h = os().open_port("com1");
    const Bytes block(kTraceBytesPerLine, 0x41);
    for (int i = 0; i < count; ++i) os().write(h, block.data(), static_cast<std::uint32_t>(block.size()), nullptr);
    os().close_port(h);
}

int trace_to_stderr(int fd, int lines) {
    dup2(fd, STDERR_FILENO);
    setenv("MOLTERA7_TRACE", "stderr", 1);
    if (!install_trace_from_environment()) return 20;
    write_lines(lines);
    remove_trace();
    return host_untouched();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST_F(TraceEnvironment, AStandardErrorWhoseReaderIsGoneKillsNothing) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    const Ended e = run_child([&] { return trace_to_stderr(p[1], 100); });
    close(p[1]);
    EXPECT_TRUE(e.in_time);
    EXPECT_TRUE(e.exited) << "ended by signal " << e.status;
    EXPECT_EQ(e.status, 0);
}

TEST_F(TraceEnvironment, AClosedStandardErrorIsNoTrace) {
    const Ended e = run_child([] {
        close(STDERR_FILENO);
        setenv("MOLTERA7_TRACE", "1", 1);
        return install_trace_from_environment() ? 1 : 0;
    });
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
}

// Descriptor 2 closed and taken by the host for something else (a data file
// here; a serial port just as well) gets no trace lines.
TEST_F(TraceEnvironment, WhatTheHostPutsInStandardErrorsPlaceGetsNoLines) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const Ended e = run_child([&] {
        dup2(p[1], STDERR_FILENO);
        setenv("MOLTERA7_TRACE", "stderr", 1);
        if (!install_trace_from_environment()) return 20;
        close(STDERR_FILENO);
        if (open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600) != STDERR_FILENO) return 25;
        write_lines(5);
        remove_trace();
        return 0;
    });
    close(p[1]);
    close(p[0]);
    EXPECT_TRUE(e.exited && e.status == 0) << e.status;
    EXPECT_EQ(contents(), "");
}

// A pipe or a terminal that nobody reads: the host writes far more lines
// than it holds, goes on, and once it is read again the next line says how
// many were lost.
enum class Unread { Pipe, Terminal };

class TraceUnread : public TraceEnvironment, public ::testing::WithParamInterface<Unread> {};

TEST_P(TraceUnread, DropsAndCountsWhatCannotGoAtOnce) {
    int reader = -1;
    int writer = -1;
    if (GetParam() == Unread::Pipe) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        reader = p[0];
        writer = p[1];
    } else {
        reader = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(grantpt(reader), 0);
        ASSERT_EQ(unlockpt(reader), 0);
        writer = open(ptsname(reader), O_RDWR | O_NOCTTY);
        ASSERT_GE(writer, 0);
    }
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    constexpr int kFlood = 3000;  // about 280 kB, far beyond a pipe's or a terminal's room
    const pid_t pid = start_child([&] {
        dup2(writer, STDERR_FILENO);
        setenv("MOLTERA7_TRACE", "stderr", 1);
        if (!install_trace_from_environment()) return 20;
        write_lines(kFlood);
        char b = 0;
        if (write(ready[1], "r", 1) != 1 || read(go[0], &b, 1) != 1) return 24;
        write_lines(1);
        remove_trace();
        return host_untouched();
    });
    close(writer);
    close(ready[1]);
    close(go[0]);

    // The flood did not hold the host.
    pollfd wait_ready = {ready[0], POLLIN, 0};
    const bool flooded = poll(&wait_ready, 1, kHangBoundMs) == 1;
    EXPECT_TRUE(flooded) << "the host is held by a standard error nobody reads";

    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
    std::string out;
    const auto drain = [&] {
        char buffer[65536];
        for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    };
    drain();
    if (flooded) {
        EXPECT_EQ(write(go[1], "g", 1), 1);
    }
    close(go[1]);
    const Ended e = wait_child(pid, kHangBoundMs);
    drain();
    close(reader);
    close(ready[0]);

    EXPECT_TRUE(e.in_time);
    EXPECT_TRUE(e.exited) << "ended by signal " << e.status;
    EXPECT_EQ(e.status, 0);
    const std::size_t seen = count_of(out, " TX   41 41");
    // A terminal's driver may make room again while the flood goes on, so
    // lines can get through between drops: every notice counts its own run.
    ASSERT_GE(count_of(out, "trace lines dropped"), 1u) << out.substr(0, 400);
    unsigned long dropped = 0;
    std::size_t at = std::string::npos;
    for (std::size_t from = out.find("moltera7: "); from != std::string::npos; from = out.find("moltera7: ", from + 1)) {
        const unsigned long n = std::stoul(out.substr(from + 10));
        EXPECT_GT(n, 0u);
        dropped += n;
        at = from;
    }
    EXPECT_EQ(seen + dropped, static_cast<std::size_t>(kFlood + 1));
    // The last count stands on a line of its own, right before the last line.
    EXPECT_EQ(out.find('\n', at) + 1, out.rfind(" TX   41 41") - 10);
}

INSTANTIATE_TEST_SUITE_P(Table, TraceUnread, ::testing::Values(Unread::Pipe, Unread::Terminal),
                         [](const ::testing::TestParamInfo<Unread>& i) {
                             return std::string(i.param == Unread::Pipe ? "Pipe" : "Terminal");
                         });

// Paths that are no regular file of the trace's own: refused without waiting,
// with one line on standard error, and nothing written through them.
TEST_F(TraceEnvironment, RefusesWhatIsNoRegularFileOfItsOwn) {
    const std::string target = dir_ + "/target";
    std::ofstream(target) << "root's own\n";
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(symlink((dir_ + "/new").c_str(), (dir_ + "/dangling").c_str()), 0);
    ASSERT_EQ(link(target.c_str(), (dir_ + "/second").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir_ + "/read-fifo").c_str(), 0600), 0);
    const int fifo_reader = open((dir_ + "/read-fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo_reader, 0);
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);

    const struct {
        std::string path;
        const char* why;
    } cases[] = {
        {dir_ + "/link", "symbolic link"},
        {dir_ + "/dangling", "symbolic link"},
        {dir_ + "/second", "other names"},
        {dir_ + "/fifo", "not a regular file"},  // no reader: an open that waits would hang the load
        {dir_ + "/read-fifo", "not a regular file"},
        {dir_ + "/sub", "not a regular file"},
        {"/dev/null", "not a regular file"},
    };
    const std::string complaint = dir_ + "/complaint";
    for (const auto& c : cases) {
        const Ended e = run_child([&] {
            const int fd = open(complaint.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDERR_FILENO);
            setenv("MOLTERA7_TRACE", c.path.c_str(), 1);
            if (install_trace_from_environment()) return 1;
            write_lines(3);
            return trace_installed() ? 2 : 0;
        });
        EXPECT_TRUE(e.in_time) << c.path;
        EXPECT_TRUE(e.exited && e.status == 0) << c.path << ": " << e.status;
        const std::string said = read_file(complaint);
        EXPECT_EQ(count_of(said, "\n"), 1u) << said;
        EXPECT_THAT(said, HasSubstr("moltera7: no trace: " + c.path + ": "));
        EXPECT_THAT(said, HasSubstr(c.why));
    }
    EXPECT_EQ(read_file(target), "root's own\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/new"));
    char b = 0;
    EXPECT_LE(read(fifo_reader, &b, 1), 0);
    close(fifo_reader);
}

// Standard error of this process, sent to a file for one scope.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : saved_(dup(STDERR_FILENO)) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrToFile() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

private:
    int saved_;
};

TEST_F(TraceEnvironment, TakesAFileOnlyFromAValueThatLooksLikeAPath) {
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    const std::string said = dir_ + "/said";
    const struct {
        const char* value;
        bool installs;
        const char* file;  // the file it makes in the current directory, if any
    } cases[] = {
        {"yes", false, nullptr}, {"trace.log", false, nullptr}, {"on", false, nullptr},
        {"1", true, nullptr},    {"stderr", true, nullptr},     {"./here.log", true, "here.log"},
    };
    for (const auto& c : cases) {
        bool installed = false;
        {
            const StderrToFile to(said);
            setenv("MOLTERA7_TRACE", c.value, 1);
            installed = install_trace_from_environment();
            remove_trace();
        }
        EXPECT_EQ(installed, c.installs) << c.value;
        const std::string text = read_file(said);
        if (c.installs) {
            EXPECT_EQ(text, "") << c.value;
        } else {
            EXPECT_EQ(count_of(text, "\n"), 1u) << text;
            EXPECT_THAT(text, HasSubstr(std::string("moltera7: no trace: ") + c.value + ": "));
            EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + c.value)) << c.value;
        }
        if (c.file) {
            EXPECT_TRUE(std::filesystem::is_regular_file(dir_ + "/" + c.file)) << c.value;
        }
    }
    std::filesystem::current_path(here);
}

}  // namespace
}  // namespace m7::test
