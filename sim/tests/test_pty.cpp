// The real moltera7-sim on a real pty, opened with plain termios the way a
// host opens a serial port: closed and opened again before every command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Generous: the simulator answers at once, but a loaded machine may be slow.
constexpr int kAnswerMs = 5000;

class Sim {
public:
    explicit Sim(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        args.insert(args.begin(), M7_SIM_BINARY);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        spawned_ = posix_spawn(&pid_, M7_SIM_BINARY, &fa, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        out_ = out[0];
    }
    ~Sim() {
        if (spawned_ && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // The first line on its standard output, or "" when none comes in time.
    std::string first_line() {
        std::string line;
        const auto end = Clock::now() + std::chrono::milliseconds(kAnswerMs);
        char c;
        while (Clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, kAnswerMs) <= 0) break;
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return "";
    }
    // The device path from "moltera7-sim: /dev/pts/N".
    std::string device() {
        const std::string line = first_line();
        const std::string prefix = "moltera7-sim: ";
        return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "";
    }
    bool running() { return spawned_ && !reaped_ && waitpid(pid_, &status_, WNOHANG) == 0; }
    // Sends SIGTERM and returns the exit status (-1 when it did not exit normally).
    int stop() {
        kill(pid_, SIGTERM);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    int wait_exit() {
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    // Stops it until resume(), so that what the host does meanwhile waits for
    // it as one batch: opens, closes and bytes, in whatever order the kernel
    // shows them once it looks.
    bool pause() {
        int st = 0;
        return kill(pid_, SIGSTOP) == 0 && waitpid(pid_, &st, WUNTRACED) == pid_ && WIFSTOPPED(st);
    }
    void resume() { kill(pid_, SIGCONT); }

private:
    pid_t pid_ = 0;
    int out_ = -1;
    int status_ = 0;
    bool spawned_ = false;
    bool reaped_ = false;
};

// The host's end: raw, 9600 baud unless told otherwise, one byte a write;
// reads never block, so that bytes taken away after poll saw them cannot
// hang a test.
class Port {
public:
    explicit Port(const std::string& path, speed_t speed = B9600, bool two_stop_bits = false)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd_ < 0) return;
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        if (two_stop_bits) t.c_cflag |= CSTOPB;
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Port() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool open() const { return fd_ >= 0; }
    // Whether a byte waits, without waiting for one.
    bool readable() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }
    void send(const Bytes& b) {
        for (unsigned char x : b) {
            pollfd p{fd_, POLLOUT, 0};
            ASSERT_EQ(poll(&p, 1, kAnswerMs), 1);
            ASSERT_EQ(::write(fd_, &x, 1), 1);
        }
    }
    // Up to n bytes, waiting at most `ms` for all of them.
    Bytes read(std::size_t n, int ms = kAnswerMs) {
        Bytes got;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
            unsigned char buf[64];
            const ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

private:
    int fd_;
};

const Bytes kHandshake{0x1B, 0x65};
const Bytes kShook{0x1B, 0x79};

TEST(SimPty, AnswersTheHandshakeAcrossCloseAndReopen) {
    Sim sim({});
    const std::string dev = sim.device();
    ASSERT_EQ(dev.rfind("/dev/pts/", 0), 0u) << dev;
    for (int i = 0; i < 5; ++i) {
        Port port(dev);
        ASSERT_TRUE(port.open()) << std::strerror(errno);
        port.send(kHandshake);
        EXPECT_EQ(port.read(2), kShook) << "round " << i;
    }
    EXPECT_TRUE(sim.running());
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SimPty, AnswersTheDemoCardThroughALink) {
    const std::string link = "/tmp/moltera7-sim-test-" + std::to_string(getpid());
    Sim sim({"--scenario", std::string(M7_SCENARIO_DIR) + "/demo.json", "--link", link});
    const std::string dev = sim.device();
    ASSERT_FALSE(dev.empty());
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(dev, target);
    {
        Port port(link);
        ASSERT_TRUE(port.open());
        port.send(kHandshake);
        EXPECT_EQ(port.read(2), kShook);
        port.send({0x1B, 0x25, 0x54, 0x43, 0x45, 0x4E});  // the card probe
        EXPECT_EQ(port.read(5), (Bytes{0x03, 0x00, 0x02, 0x90, 0x00}));
    }
    EXPECT_EQ(sim.stop(), 0);
    struct stat st{};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the simulator";
}

TEST(SimPty, ACommandLeftUnfinishedEndsWhenTheHostReopens) {
    Sim sim({});
    const std::string dev = sim.device();
    ASSERT_FALSE(dev.empty());
    {
        Port port(dev);
        // A code presentation cut off inside its code bytes: no answer, and
        // the host gives up well before the simulator's own time-out would.
        port.send({0x1B, 0x25, 0x54, 0x43, 0x45, 0x49, 0x00, 0x02});
        EXPECT_TRUE(port.read(1, 100).empty());
    }
    Port port(dev);
    port.send(kHandshake);
    EXPECT_EQ(port.read(2), kShook);
}

// A scenario file of its own for one test, removed with it.
class ScenarioFile {
public:
    explicit ScenarioFile(const char* json) : path_("/tmp/moltera7-sim-" + std::to_string(getpid()) + ".json") {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        ok_ = ::write(fd, json, std::strlen(json)) == static_cast<ssize_t>(std::strlen(json));
        ::close(fd);
    }
    ~ScenarioFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

// Whether the file at `path` comes to hold `text` within kAnswerMs.
bool comes_to_hold(const std::string& path, const std::string& text) {
    const auto end = Clock::now() + std::chrono::milliseconds(kAnswerMs);
    while (Clock::now() < end) {
        std::ifstream in(path);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.find(text) != std::string::npos) return true;
        poll(nullptr, 0, 5);
    }
    return false;
}

TEST(SimPty, WhatTheHostLeftUnreadIsGoneWhenItReopensLater) {
    // The probe is answered with 2000 bytes the host does not read.
    ScenarioFile scenario(R"({"faults": [{"on": "probe", "kind": "flood", "bytes": 2000, "fill": "55"}]})");
    ASSERT_TRUE(scenario.ok());
    const std::string log = scenario.path() + ".log";
    Sim sim({"--scenario", scenario.path(), "--log", log});
    const std::string dev = sim.device();
    ASSERT_FALSE(dev.empty());
    {
        Port port(dev);
        port.send({0x1B, 0x25, 0x54, 0x43, 0x45, 0x4E});
        EXPECT_EQ(port.read(1), Bytes{0x55});
    }  // closed with 1999 bytes unread, and no purge
    // As the next program opens the line: after the simulator saw it closed.
    ASSERT_TRUE(comes_to_hold(log, "what it left unread is gone"));
    unlink(log.c_str());
    Port port(dev);
    port.send(kHandshake);
    EXPECT_EQ(port.read(2), kShook);
}

TEST(SimPty, ExitsAfterTheIdleTime) {
    Sim sim({"--exit-after-idle", "200"});
    ASSERT_FALSE(sim.device().empty());
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(SimPty, RefusesABadScenario) {
    ScenarioFile scenario(R"({"contact": {"type": 99}})");
    ASSERT_TRUE(scenario.ok());
    Sim sim({"--scenario", scenario.path()});
    EXPECT_EQ(sim.first_line(), "");
    EXPECT_EQ(sim.wait_exit(), 2);
}

// --- the host's opens and closes ---------------------------------------------------
//
// The kernel shows a host's opens and closes of the device end as inotify
// events that merge while unread, and its bytes on the master, each in its
// own queue. Stopping the simulator while the host acts hands it those in
// one batch, the way a loaded machine does.

const Bytes kProbe{0x1B, 0x25, 0x54, 0x43, 0x45, 0x4E};
const Bytes kProbeAnswer{0x03, 0x00, 0x02, 0x62, 0x01};  // the bare terminal's unpowered card
const Bytes kExtPortB{0x1B, 0x25, 0x42};

TEST(SimPty, TwoOpensSeenAsOneThenTwoClosesLeaveItAnswering) {
    Sim sim({});
    const std::string dev = sim.device();
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(sim.pause());
    Port a(dev);
    Port b(dev);  // its open merges with a's
    sim.resume();
    b.send(kHandshake);
    ASSERT_EQ(b.read(2), kShook);
    a.close();  // b still holds the line
    b.send(kHandshake);
    EXPECT_EQ(b.read(2), kShook) << "the line counted as closed while b held it";
    b.close();
    Port c(dev);
    c.send(kHandshake);
    EXPECT_EQ(c.read(2), kShook);
}

TEST(SimPty, TwoClosesSeenAsOneLeaveNoAnswerInTheClosedLine) {
    // The handshake's answer falls due once both holders have closed.
    ScenarioFile scenario(R"({"delays": {"handshake": 300}})");
    ASSERT_TRUE(scenario.ok());
    const std::string log = scenario.path() + ".log";
    Sim sim({"--scenario", scenario.path(), "--log", log});
    const std::string dev = sim.device();
    ASSERT_FALSE(dev.empty());
    Port a(dev);
    a.send(kProbe);
    ASSERT_EQ(a.read(5), kProbeAnswer);  // a's open is seen
    Port b(dev);
    b.send(kProbe);
    ASSERT_EQ(b.read(5), kProbeAnswer);  // and b's
    a.send(kHandshake);
    ASSERT_TRUE(comes_to_hold(log, "rx handshake"));
    ASSERT_TRUE(sim.pause());
    a.close();
    b.close();  // its close merges with a's
    sim.resume();
    EXPECT_TRUE(comes_to_hold(log, "tx dropped 2 byte(s): the host has the line closed"));
    unlink(log.c_str());
    Port c(dev);
    c.send(kProbe);
    EXPECT_EQ(c.read(5), kProbeAnswer) << "the next opener found an answer sent into the closed line";
}

TEST(SimPty, OpensAndClosesFromTwoThreadsNeverLoseTheLine) {
    Sim sim({});
    const std::string dev = sim.device();
    ASSERT_FALSE(dev.empty());
    auto churn = [&dev] {
        for (int i = 0; i < 200; ++i) Port p(dev);
    };
    std::thread one(churn), two(churn);
    one.join();
    two.join();
    Port port(dev);
    port.send(kHandshake);
    EXPECT_EQ(port.read(2), kShook);
}

// The simulator's own account of the line in its log: every line but the
// commands and answers.
std::string line_notes(const std::string& path) {
    std::ifstream in(path);
    std::string notes, line;
    while (std::getline(in, line)) {
        if (line.find(" rx ") == std::string::npos && line.find(" tx ") == std::string::npos) notes += line + "\n";
    }
    return notes;
}

TEST(SimPty, ASecondOpenerThatComesAndGoesEndsNothing) {
    const std::string log = "/tmp/moltera7-sim-" + std::to_string(getpid()) + ".log";
    Sim sim({"--log", log});
    const std::string dev = sim.device();
    ASSERT_FALSE(dev.empty());
    Port host(dev);
    // Answered once the simulator has read the host's open: an open of the
    // other program's queued before that would merge with it into one event
    // (a limit of the simulator's, in its README).
    host.send(kHandshake);
    ASSERT_EQ(host.read(2), kShook);
    std::atomic<bool> done{false};
    // Another program that opens the device now and then while the host
    // holds it (a port lister, a terminal program left running), at the
    // pace such a program goes: a few hundred opens a second at the most.
    std::thread other([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            { Port p(dev); }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int answered = 0;
    for (; answered < 50; ++answered) {
        host.send(kHandshake);
        if (host.read(2) != kShook) break;
    }
    done = true;
    other.join();
    EXPECT_EQ(answered, 50) << line_notes(log);
    unlink(log.c_str());
}

TEST(SimPty, AnOpenRightAfterTheHostsCountsOfItsOwn) {
    // The other program opens before the simulator has read the host's
    // open; then, while the host waits for its answer, that program closes
    // and a third opens and closes, all before the simulator looks.
    ScenarioFile scenario(R"({"delays": {"handshake": 300}})");
    ASSERT_TRUE(scenario.ok());
    const std::string log = scenario.path() + ".log";
    Sim sim({"--scenario", scenario.path(), "--log", log});
    const std::string dev = sim.device();
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(sim.pause());
    Port host(dev);
    Port other(dev);
    sim.resume();
    host.send(kHandshake);
    ASSERT_TRUE(comes_to_hold(log, "rx handshake"));
    ASSERT_TRUE(sim.pause());
    other.close();
    { Port third(dev); }
    sim.resume();
    EXPECT_EQ(host.read(2), kShook) << line_notes(log);
    unlink(log.c_str());
}

TEST(SimPty, ACloseAndReopenBeforeItLooksKeepsTheBytesOfBoth) {
    // As the library selects an external port: the selection on a port
    // opened for it alone, then the handshake on the link's next opening.
    ScenarioFile scenario("{}");
    ASSERT_TRUE(scenario.ok());
    const std::string log = scenario.path() + ".log";
    Sim sim({"--scenario", scenario.path(), "--log", log});
    const std::string dev = sim.device();
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(sim.pause());
    Port selecting(dev);
    selecting.send(kExtPortB);
    selecting.close();
    Port link(dev);
    link.send(kHandshake);
    sim.resume();
    EXPECT_EQ(link.read(2), kShook);
    EXPECT_TRUE(comes_to_hold(log, "rx ext_port B"));
    unlink(log.c_str());
}

TEST(SimPty, AnAnswerDueAfterACloseAndReopenNeverReachesTheNewOpening) {
    ScenarioFile scenario(R"({"delays": {"handshake": 300}})");
    ASSERT_TRUE(scenario.ok());
    const std::string log = scenario.path() + ".log";
    Sim sim({"--scenario", scenario.path(), "--log", log});
    const std::string dev = sim.device();
    ASSERT_FALSE(dev.empty());
    Port before(dev);
    before.send(kHandshake);
    ASSERT_TRUE(comes_to_hold(log, "rx handshake"));
    before.close();  // without waiting for the answer
    Port after(dev);
    EXPECT_TRUE(comes_to_hold(log, "answers dropped: 2 byte(s) were for the line's earlier opening"));
    unlink(log.c_str());
    after.send(kProbe);
    EXPECT_EQ(after.read(5), kProbeAnswer);
    EXPECT_FALSE(after.readable());
}

TEST(SimPty, EveryCommandOfQuickReopensIsAnswered) {
    // The measured failure: the selection, a close, a reopen and the
    // handshake, faster than the simulator looks; bounded, no pauses.
    Sim sim({});
    const std::string dev = sim.device();
    ASSERT_FALSE(dev.empty());
    for (int round = 0; round < 100; ++round) {
        {
            Port selecting(dev);
            selecting.send(kExtPortB);
        }
        Port link(dev);
        link.send(kHandshake);
        ASSERT_EQ(link.read(2), kShook) << "round " << round;
    }
}

// --- pacing at the host's rate ------------------------------------------------------

struct PaceCase {
    const char* name;
    speed_t speed;
    unsigned baud;
    bool two_stop_bits;
    int delay_ms;  // the scenario's delay of the handshake
};
std::ostream& operator<<(std::ostream& o, const PaceCase& c) { return o << c.name; }

class SimPtyPacing : public ::testing::TestWithParam<PaceCase> {};

// A lower bound only: a loaded machine makes the answer later, never sooner.
TEST_P(SimPtyPacing, TheHandshakesAnswerNeverBeatsTheLine) {
    const PaceCase& c = GetParam();
    const std::string json = R"({"delays": {"handshake": )" + std::to_string(c.delay_ms) + "}}";
    ScenarioFile scenario(json.c_str());
    ASSERT_TRUE(scenario.ok());
    Sim sim({"--baud-pacing", "--scenario", scenario.path()});
    const std::string dev = sim.device();
    ASSERT_FALSE(dev.empty());
    Port port(dev, c.speed, c.two_stop_bits);
    ASSERT_TRUE(port.open());
    // Two bytes of 1 start, 8 data and 1 or 2 stop bits, behind the delay.
    const long long bits = 2 * (c.two_stop_bits ? 11 : 10);
    const auto line = std::chrono::milliseconds(c.delay_ms) +
                      std::chrono::nanoseconds((bits * 1000000000 + c.baud - 1) / c.baud);
    for (int round = 0; round < 10; ++round) {
        port.send({0x1B});
        // Taken before the command's last byte is written: the simulator
        // cannot have read it sooner.
        const auto sent = Clock::now();
        port.send({0x65});
        ASSERT_EQ(port.read(2), kShook) << "round " << round;
        const auto took = Clock::now() - sent;
        EXPECT_GE(took, line) << "round " << round << ": "
                              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SimPtyPacing,
                         ::testing::Values(PaceCase{"At9600", B9600, 9600, false, 0},
                                           PaceCase{"At2400WithTwoStopBits", B2400, 2400, true, 0},
                                           PaceCase{"At19200", B19200, 19200, false, 0},
                                           PaceCase{"At9600BehindADelay", B9600, 9600, false, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
