#include "console.h"

#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "keys.h"
#include "moltera7.h"

namespace m7::cli {
namespace {

// The terminal whose mode this process changed, and how it was. Written
// before the mode changes, so a signal handler can always put it back.
volatile std::sig_atomic_t g_changed = 0;
int g_tty = -1;
termios g_saved{};
volatile std::sig_atomic_t g_countdown_shown = 0;

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[sizeof kEndSignals / sizeof kEndSignals[0]];

void restore_mode() {
    if (g_changed) {
        tcsetattr(g_tty, TCSANOW, &g_saved);
        g_changed = 0;
    }
}

void clear_countdown() {
    if (g_countdown_shown) {
        const char clear[] = "\r\033[K";
        if (::write(2, clear, sizeof clear - 1) < 0) {
        }
        g_countdown_shown = 0;
    }
}

// Async-signal-safe: puts the terminal back, then ends the process as the
// signal would have.
extern "C" void on_end_signal(int sig) {
    restore_mode();
    clear_countdown();
    signal(sig, SIG_DFL);
    raise(sig);
}

void catch_end_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_end_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i)
        sigaction(kEndSignals[i], &sa, &g_previous[i]);
}

void release_end_signals() {
    for (std::size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i)
        sigaction(kEndSignals[i], &g_previous[i], nullptr);
}

// The controlling terminal, when this process is in its foreground.
int open_terminal(int extra_flags) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | extra_flags);
    if (fd < 0) return -1;
    if (tcgetpgrp(fd) != getpgrp()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Switches off the given local flags of `fd`, remembering the mode.
bool change_mode(int fd, tcflag_t off, bool nonblocking_reads) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    g_tty = fd;
    g_saved = t;
    catch_end_signals();
    g_changed = 1;
    t.c_lflag &= ~off;
    if (nonblocking_reads) {
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        g_changed = 0;
        release_end_signals();
        return false;
    }
    return true;
}

void end_mode() {
    restore_mode();
    release_end_signals();
}

void drop_line_end(std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// Reads to the end of a line from `fd`, a byte at a time (nothing read ahead).
bool read_fd_line(int fd, std::string& out) {
    out.clear();
    char c = 0;
    for (;;) {
        const ssize_t r = ::read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return !out.empty();
        if (c == '\n') return true;
        out += c;
    }
}

void say(int fd, const char* text) {
    if (::write(fd, text, std::strlen(text)) < 0) {
    }
}

// ---- The wait ------------------------------------------------------------------

struct Wait {
    const char* what = "";
    unsigned seconds = 0;
    timespec start{};
    long shown = -1;
    bool countdown = false;  // drawn in place on standard error
    bool plain = false;      // written as plain lines instead
    int keys = -1;  // the terminal read for Esc, -1 when there is none
    EscapeDecoder escape;
};
Wait g_wait;

long elapsed_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - g_wait.start.tv_sec) * 1000 + (now.tv_nsec - g_wait.start.tv_nsec) / 1000000;
}

void show_countdown() {
    if (!g_wait.countdown && !g_wait.plain) return;
    long left = static_cast<long>(g_wait.seconds) - elapsed_ms() / 1000;
    if (left < 0) left = 0;
    if (left == g_wait.shown) return;
    g_wait.shown = left;
    char line[160];
    if (g_wait.plain) {
        if (!plain_countdown_line_due(static_cast<unsigned>(left), g_wait.seconds)) return;
        std::snprintf(line, sizeof line, "%s (Esc aborts): %ld s\n", g_wait.what, left);
    } else {
        std::snprintf(line, sizeof line, "\r\033[K%s (Esc aborts): %ld s", g_wait.what, left);
        g_countdown_shown = 1;
    }
    say(2, line);
}

extern "C" int escape_query() {
    show_countdown();
    if (g_wait.keys < 0) return 0;
    unsigned char keys[64];
    bool escape = false;
    ssize_t n = 0;
    while ((n = ::read(g_wait.keys, keys, sizeof keys)) > 0)
        escape = g_wait.escape.feed(keys, static_cast<std::size_t>(n), elapsed_ms()) || escape;
    return escape || g_wait.escape.settle(elapsed_ms()) ? 1 : 0;
}

}  // namespace

SecretText::~SecretText() {
    // The whole reserved room, not only what the text holds now: a shorter
    // text written over a longer one leaves the longer one's tail there.
    explicit_bzero(&text_[0], text_.capacity());
}

bool read_hidden_line(const char* prompt, SecretText& line) {
    if (!isatty(0)) return read_fd_line(0, line.text());
    int fd = open_terminal(0);
    const bool own = fd >= 0;
    if (!own) fd = 0;
    say(fd == 0 ? 2 : fd, prompt);
    const bool hidden = change_mode(fd, ECHO, false);
    const bool ok = read_fd_line(fd, line.text());
    if (hidden) end_mode();
    say(fd == 0 ? 2 : fd, "\n");
    if (own) ::close(fd);
    drop_line_end(line.text());
    return ok;
}

bool read_line(const char* prompt, std::string& line) {
    if (isatty(0)) say(2, prompt);
    const bool ok = read_fd_line(0, line);
    drop_line_end(line);
    return ok;
}

EscapeWait::EscapeWait(const char* what, unsigned seconds) {
    g_wait = Wait{};
    g_wait.what = what;
    g_wait.seconds = seconds;
    const bool terminal = isatty(2);
    g_wait.countdown = countdown_in_place(terminal, std::getenv("TERM"));
    g_wait.plain = !g_wait.countdown;
    clock_gettime(CLOCK_MONOTONIC, &g_wait.start);
    const int fd = open_terminal(O_NONBLOCK);
    if (fd >= 0 && change_mode(fd, ICANON | ECHO, true))
        g_wait.keys = fd;
    else if (fd >= 0)
        ::close(fd);
    moltera7_set_escape_query(escape_query);
}

EscapeWait::~EscapeWait() {
    moltera7_set_escape_query(nullptr);
    if (g_wait.keys >= 0) {
        end_mode();
        ::close(g_wait.keys);
    }
    clear_countdown();
    g_wait = Wait{};
}

}  // namespace m7::cli
