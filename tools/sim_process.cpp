/*
 * Runs a program as a child with its standard output on a pipe and takes the device path from the
 * first line. start forks, waits for that line in first_line, then leaves the pipe to a thread
 * that discards the rest. When start fails after the fork, pid_ stays set and the destructor still
 * stops the child.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace m7::cli {
namespace {

bool fail(std::string& error, const char* what) {
    error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool SimProcess::start(const std::string& program, const std::string& scenario, std::string& error) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return fail(error, "pipe");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return fail(error, "fork");
    }
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would come; a changed parent pid
        // reveals that.
        if (getppid() != parent) _exit(127);
        dup2(out[1], 1);
        const char* args[] = {program.c_str(), "--scenario", scenario.c_str(), nullptr};
        execvp(args[0], const_cast<char* const*>(args));
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(errno));
        _exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    std::string line;
    if (!first_line(line)) {
        error = "the simulator printed no device path (" + program + ")";
        return false;
    }
    const std::string prefix = "moltera7-sim: ";
    if (line.compare(0, prefix.size(), prefix) != 0) {
        error = "the simulator's first line is not its device path: " + line;
        return false;
    }
    device_ = line.substr(prefix.size());
    // Whatever else it prints is read and dropped, so it never blocks on a full pipe.
    drain_ = std::thread([fd = out_] {
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    return true;
}

SimProcess::~SimProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
        // A child already reaped by the loop gives -1 here, so SIGKILL is sent only to one that
        // outlasted about 2 s (200 waits of 10 ms).
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    // The thread reads from this descriptor until end of file, so it is joined before the close.
    if (drain_.joinable()) drain_.join();
    if (out_ >= 0) ::close(out_);
}

bool SimProcess::first_line(std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_, POLLIN, 0};
        // The 100 ms limit brings the loop back to the deadline check while the child is silent.
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t r = ::read(out_, &c, 1);
        if (r <= 0) return false;
        if (c == '\n') return !line.empty();
        line += c;
    }
    return false;
}

}  // namespace m7::cli
