// The CLI's --trace against the simulator when the trace's destination would
// harm the program: a standard error whose reader has gone or goes away in
// the middle, and a FIFO named by MOLTERA7_TRACE that nobody reads. The
// program must end as it would without a trace, and within a bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "run_program.h"
#include "sim_process.h"

namespace m7::test {
namespace {

using ::testing::HasSubstr;

const std::string kCli = M7_CLI_PATH;
const std::string kSim = M7_SIM_PATH;
const std::string kScenarios = M7_SCENARIO_DIR;

constexpr int kHangBoundMs = 20000;  // a bound on a hang, not a timing

struct Finished : Ended {
    std::string out;
    std::string err;
};

// What becomes of the program's standard error.
enum class Err {
    Collected,      // read to the end
    ReaderGone,     // a pipe whose read end is closed before the program starts
    ReaderLeaves,   // read for 10 bytes, then closed
};

class TraceCli : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim_.start(kSim, kScenarios + "/healthy.json", error)) << error;
        char dir[] = "/tmp/m7tracecliXXXXXX";
        dir_ = mkdtemp(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    Finished run(const std::vector<std::string>& args, Err err,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("MOLTERA7_COM1", sim_.device());
        int out[2], errp[2];
        if (pipe2(out, O_CLOEXEC) || pipe2(errp, O_CLOEXEC)) return {};
        if (err == Err::ReaderGone) close(errp[0]);
        const pid_t pid = fork();
        if (pid == 0) {
            setsid();
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out[1], 1);
            dup2(errp[1], 2);
            exec_program(kCli, args, env);
        }
        close(out[1]);
        close(errp[1]);
        Finished f;
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err == Err::ReaderGone ? -1 : errp[0], POLLIN, 0}};
        std::string* into[2] = {&f.out, &f.err};
        int waited = 0;
        while ((fds[0].fd >= 0 || fds[1].fd >= 0) && waited < kHangBoundMs) {
            const int ready = poll(fds, 2, 50);
            waited += 50;
            for (int i = 0; ready > 0 && i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[4096];
                const std::size_t room = i == 1 && err == Err::ReaderLeaves ? 10 - f.err.size() : sizeof buffer;
                const ssize_t n = read(fds[i].fd, buffer, room);
                if (n > 0) into[i]->append(buffer, static_cast<std::size_t>(n));
                if (n <= 0 || (i == 1 && err == Err::ReaderLeaves && f.err.size() >= 10)) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                }
            }
        }
        for (const pollfd& p : fds)
            if (p.fd >= 0) close(p.fd);
        static_cast<Ended&>(f) = wait_child(pid, kHangBoundMs - waited);
        return f;
    }

    cli::SimProcess sim_;
    std::string dir_;
};

const char kMemory[] = "0020  48 45 4C 4C 4F 20 43 41 52 44 ";

TEST_F(TraceCli, TracesAsBeforeWhenStandardErrorIsRead) {
    const Finished f = run({"--trace", "rd-ic", "11", "32", "10"}, Err::Collected);
    EXPECT_TRUE(f.in_time);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_THAT(f.out, HasSubstr(kMemory));
    EXPECT_THAT(f.err, HasSubstr(" RX   1B 79 "));
    EXPECT_THAT(f.err, ::testing::Not(HasSubstr("dropped")));
}

// Two runs appended to one file: each call's header names its run's
// process and its export, at the wall clock, so the runs read one after
// the other.
TEST_F(TraceCli, RunsAppendedToOneFileCanBeToldApart) {
    const std::string file = dir_ + "/trace.log";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sele-card", "11"}, std::vector<std::string>{"rd-ic", "11", "32", "10"}}) {
        const Finished f = run(args, Err::Collected, {{"MOLTERA7_TRACE", file}});
        ASSERT_EQ(f.status, 0) << f.err;
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    static const std::regex header(
        R"(^\d{6}\.\d{3} CALL (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})Z pid (\d+) (\w+)$)");
    std::vector<std::string> pids, calls, times;
    std::size_t bytes = 0;
    for (std::string l; std::getline(text, l);) {
        std::smatch m;
        if (std::regex_match(l, m, header)) {
            times.push_back(m[1]);
            pids.push_back(m[2]);
            calls.push_back(m[3]);
        } else {
            EXPECT_THAT(l, ::testing::ContainsRegex("^[0-9]{6}\\.[0-9]{3} (TX|RX)   ")) << l;
            ++bytes;
        }
    }
    EXPECT_THAT(calls, ::testing::ElementsAre("Init_com", "sele_card", "Init_com", "rd_ic"));
    ASSERT_EQ(pids.size(), 4u);
    EXPECT_EQ(pids[0], pids[1]);
    EXPECT_EQ(pids[2], pids[3]);
    EXPECT_NE(pids[0], pids[2]);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_GT(bytes, 4u);
}

TEST_F(TraceCli, OutlivesAStandardErrorWhoseReaderHasGone) {
    for (Err err : {Err::ReaderGone, Err::ReaderLeaves}) {
        const Finished f = run({"--trace", "rd-ic", "11", "0", "256"}, err);
        EXPECT_TRUE(f.in_time);
        EXPECT_TRUE(f.exited) << "ended by signal " << f.status;
        EXPECT_EQ(f.status, 0);
        EXPECT_THAT(f.out, HasSubstr("rd_ic: 1 "));
    }
}

TEST_F(TraceCli, AFifoForTheTraceHoldsNothing) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Finished f = run({"rd-ic", "11", "32", "10"}, Err::Collected, {{"MOLTERA7_TRACE", fifo}});
    EXPECT_TRUE(f.in_time);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_THAT(f.out, HasSubstr(kMemory));
    EXPECT_EQ(f.err, "moltera7: no trace: " + fifo + ": not a regular file\n");
}

}  // namespace
}  // namespace m7::test
