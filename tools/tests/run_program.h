// Runs a program as a child with arguments, extra environment and a
// standard input, and collects its output and exit status.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace m7::test {

struct Ran {
    int status = -1;  // the exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

// In a forked child: the program with its arguments and extra environment
// in place of the child (exit 127 when it cannot start).
[[noreturn]] inline void exec_program(const std::string& program, const std::vector<std::string>& args,
                                      const Env& env) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

// How a child ended: within the bound or not (then it was killed), and how.
struct Ended {
    bool in_time = false;
    bool exited = false;
    int status = -1;  // the exit status, or the signal that ended it
};

// Waits up to `bound_ms` for the child to end, and kills it when it does not.
inline Ended wait_child(pid_t pid, int bound_ms) {
    Ended e;
    int status = 0;
    for (int waited = 0; waited <= bound_ms; waited += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            e.in_time = true;
            e.exited = WIFEXITED(status);
            e.status = e.exited ? WEXITSTATUS(status) : WTERMSIG(status);
            return e;
        }
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return e;
}

// `as_uid` >= 0: the child runs as that user (and its group, no others),
// for what a user without root's rights meets.
inline Ran run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env, const std::string& input,
                       int as_uid = -1, int as_gid = -1) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // No controlling terminal: the CLI reads codes from standard input.
        setsid();
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (as_uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(as_gid)) != 0 ||
                            setuid(static_cast<uid_t>(as_uid)) != 0))
            _exit(126);
        exec_program(program, args, env);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    Ran ran;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&ran.out, &ran.err};
    int open_fds = 2;
    while (open_fds > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

}  // namespace m7::test
