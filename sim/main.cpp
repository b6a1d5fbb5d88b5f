// moltera7-sim: the terminal on a pseudo-terminal.
//
// The transport loop only: it owns the pty, the clock, the console and the
// trace, and hands every byte to the terminal model. It blocks in ppoll until
// the host writes, the model or the line pacer has something due, the host
// opens the line, the operator presses a key or a signal comes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "model.h"
#include "pacing.h"

namespace {

using namespace m7::sim;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

Nanos mono() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
Millis to_ms(Nanos n) { return n / 1000000; }
constexpr Nanos kMs = 1000000;

// Bytes taken from the pacer but not yet accepted by the pty.
constexpr std::size_t kMaxUnsent = 8u << 20;

class Trace {
public:
    Trace(std::FILE* out, Nanos start) : out_(out), start_(start) {}
    bool on() const { return out_ != nullptr; }
    void line(const std::string& s) const {
        if (!out_) return;
        std::fprintf(out_, "%10.3f %s\n", static_cast<double>(mono() - start_) / 1e9, s.c_str());
        std::fflush(out_);
    }

private:
    std::FILE* out_;
    Nanos start_;
};

void say(const std::string& s) { std::fprintf(stderr, "moltera7-sim: %s\n", s.c_str()); }

struct Options {
    std::string scenario;
    std::string link;
    std::string log;
    bool verbose = false;
    bool interactive = false;
    bool baud_pacing = false;
    long exit_after_idle = 0;
};

// The console in interactive mode: raw keys, no echo, restored at exit.
class Console {
public:
    bool open() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return false;
        termios t = saved_;
        t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
        t.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON));
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
        return active_;
    }
    ~Console() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }

private:
    termios saved_{};
    bool active_ = false;
};

constexpr const char* kHelp =
    "keys: s swipe the stripe card, 0-9 Enter Backspace PIN keys, c insert/pull the contact card, "
    "p power the card on/off, q quit";

// One key of the operator; false to quit.
bool operator_key(Terminal& t, char k, Millis now) {
    switch (k) {
        case 'q':
        case 0x03:
        case 0x04: return false;
        case 's':
            say(t.swipe(now) ? "card swiped" : "no stripe command waits for a swipe");
            return true;
        case 'c':
            t.set_card_present(!t.contact().present);
            say(t.contact().present ? "contact card inserted" : "contact card pulled");
            return true;
        case 'p':
            if (!t.contact().present) {
                say("no contact card to power");
            } else {
                t.set_card_powered(!t.contact().powered);
                say(t.contact().powered ? "contact card powered" : "contact card not powered");
            }
            return true;
        case 'h':
        case '?': say(kHelp); return true;
        default: break;
    }
    std::uint8_t key = 0;
    if (k >= '0' && k <= '9') key = static_cast<std::uint8_t>(k);
    if (k == '\r' || k == '\n') key = 0x0D;
    if (k == 0x7F || k == 0x08) key = 0x08;
    if (key != 0 && !t.press_key(key, now)) say("no PIN entry is open");
    return true;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// What the host set on its end of the line. A pty keeps 8 data bits and no
// parity whatever the host asks for, so only the rate and the stop bits say
// anything.
std::string host_line(const LineFormat& f) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "host line: %u baud, %u stop bit%s (a pty hides data bits and parity; 8 and none assumed: "
                  "%u bits, %.3f ms a byte)",
                  f.baud, f.stop_bits, f.stop_bits == 1 ? "" : "s", f.bits_per_byte(),
                  static_cast<double>(f.byte_time()) / 1e6);
    return f.baud == 0 ? "host line: rate unknown (B0 or custom); bytes are not paced" : buf;
}

int run(const Options& opt) {
    Scenario scenario;
    if (!opt.scenario.empty()) {
        std::string text;
        if (!read_file(opt.scenario, text)) {
            say("cannot read the scenario " + opt.scenario + ": " + std::strerror(errno));
            return 2;
        }
        try {
            scenario = parse_scenario(text);
        } catch (const ScenarioError& e) {
            say("scenario " + opt.scenario + ": " + e.what());
            return 2;
        }
    }

    std::FILE* log_file = nullptr;
    if (!opt.log.empty()) {
        log_file = std::fopen(opt.log.c_str(), "w");
        if (!log_file) {
            say("cannot write the log " + opt.log + ": " + std::strerror(errno));
            return 2;
        }
    }
    const Nanos start = mono();
    const Trace trace(log_file ? log_file : opt.verbose ? stderr : nullptr, start);

    // The pty. Our own descriptor of the device end stays open for the whole
    // run: while nobody holds it the master reads EIO, and the host closes and
    // reopens the line before every command.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        say(std::string("cannot open a pty: ") + std::strerror(errno));
        return 1;
    }
    const char* name = ptsname(master);
    const std::string device = name ? name : "";
    const int held = device.empty() ? -1 : ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (held < 0) {
        say("cannot open the device end " + device + ": " + std::strerror(errno));
        return 1;
    }
    termios raw{};
    tcgetattr(held, &raw);
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    tcsetattr(held, TCSANOW, &raw);

    // The host's opens and closes of the device end, which the held
    // descriptor would otherwise hide. Without them the line counts as open.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    bool watching = watch >= 0 && inotify_add_watch(watch, device.c_str(), IN_OPEN | IN_CLOSE) >= 0;
    if (!watching) trace.line("cannot watch the host's opens of the line; every answer goes out");
    long host_opens = 0;

    if (!opt.link.empty()) {
        struct stat st{};
        if (lstat(opt.link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                say(opt.link + " exists and is not a symbolic link; not replaced");
                return 2;
            }
            unlink(opt.link.c_str());
        }
        if (symlink(device.c_str(), opt.link.c_str()) != 0) {
            say("cannot link " + opt.link + ": " + std::strerror(errno));
            return 1;
        }
    }
    auto remove_link = [&] {
        if (opt.link.empty()) return;
        char target[PATH_MAX];
        const ssize_t n = readlink(opt.link.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == device) unlink(opt.link.c_str());
    };

    Console console;
    if (opt.interactive && !console.open()) {
        remove_link();
        say("--interactive needs a terminal on standard input");
        return 2;
    }

    std::printf("moltera7-sim: %s\n", device.c_str());
    std::fflush(stdout);
    if (!scenario.description.empty()) trace.line("scenario: " + scenario.description);
    if (opt.interactive) say(kHelp);

    Terminal terminal(std::move(scenario), opt.interactive);
    if (trace.on()) terminal.set_log([&trace](const std::string& s) { trace.line(s); });

    LinePacer pacer;
    LineFormat seen{0, 0, false, 0};
    auto check_line = [&] {
        if (!opt.baud_pacing && !trace.on()) return;
        termios t{};
        if (tcgetattr(master, &t) != 0) return;  // the host's settings, seen from our end
        const LineFormat f = line_format(t);
        if (f == seen) return;
        seen = f;
        if (opt.baud_pacing) {
            pacer.set_format(f);
            say(host_line(f));
        }
        trace.line(host_line(f));
    };
    check_line();

    Bytes unsent;
    std::size_t unsent_at = 0;
    auto send = [&] {
        while (unsent_at < unsent.size()) {
            const ssize_t n = ::write(master, unsent.data() + unsent_at, unsent.size() - unsent_at);
            if (n <= 0) break;  // the host's queue is full: wait for POLLOUT
            unsent_at += static_cast<std::size_t>(n);
        }
        if (unsent_at == unsent.size()) {
            unsent.clear();
            unsent_at = 0;
        }
    };

    Nanos last_activity = start;
    bool console_open = opt.interactive;
    sigset_t wait_mask;
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGHUP);

    std::uint8_t buf[64u << 10];
    while (!g_stop) {
        Nanos now = mono();
        for (const Output& o : terminal.advance(to_ms(now))) pacer.push(o.bytes, o.due * kMs);
        Bytes due;
        pacer.take(now, due);
        if (!due.empty()) {
            last_activity = now;
            if (watching && host_opens <= 0) {
                trace.line("tx dropped " + std::to_string(due.size()) + " byte(s): the host has the line closed");
            } else if (unsent.size() + due.size() > kMaxUnsent) {
                trace.line("tx dropped " + std::to_string(due.size()) + " byte(s): the host does not read");
            } else {
                unsent.insert(unsent.end(), due.begin(), due.end());
                send();
            }
        }

        std::optional<Nanos> wake;
        auto consider = [&wake](Nanos t) { wake = wake ? std::min(*wake, t) : t; };
        if (auto t = terminal.next_event()) consider(*t * kMs);
        if (auto t = pacer.next_time()) consider(*t);
        if (opt.exit_after_idle > 0) consider(last_activity + opt.exit_after_idle * kMs);
        timespec ts{};
        if (wake) {
            const Nanos d = std::max<Nanos>(*wake - now, 0);
            ts.tv_sec = static_cast<time_t>(d / 1000000000);
            ts.tv_nsec = static_cast<long>(d % 1000000000);
        }

        pollfd fds[3] = {};
        nfds_t nfds = 0;
        const nfds_t watch_at = watching ? nfds++ : 0;
        if (watching) fds[watch_at] = pollfd{watch, POLLIN, 0};
        const nfds_t master_at = nfds++;
        fds[master_at] = pollfd{master, static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0};
        const nfds_t console_at = console_open ? nfds++ : 0;
        if (console_open) fds[console_at] = pollfd{STDIN_FILENO, POLLIN, 0};

        const int r = ppoll(fds, nfds, wake ? &ts : nullptr, &wait_mask);
        if (r < 0) {
            if (errno == EINTR) continue;
            say(std::string("poll: ") + std::strerror(errno));
            break;
        }
        now = mono();

        // The host's bytes are read before its opens are looked at, and fed to
        // the terminal after: an open seen now was queued after the previous
        // look, so the bytes fed before it are certainly older than it and
        // may be given up, while the bytes just read may be newer and are kept.
        std::size_t got = 0;
        if (fds[master_at].revents & POLLIN) {
            ssize_t n;
            while (got < sizeof buf && (n = ::read(master, buf + got, sizeof buf - got)) > 0) {
                got += static_cast<std::size_t>(n);
            }
        } else if (fds[master_at].revents & (POLLHUP | POLLERR)) {
            // Cannot happen while we hold the device end; never spin on it.
            struct timespec pause{0, 50 * kMs};
            nanosleep(&pause, nullptr);
        }
        if (watching && (fds[watch_at].revents & POLLIN)) {
            alignas(inotify_event) char events[4096];
            ssize_t n;
            while (watching && (n = ::read(watch, events, sizeof events)) > 0) {
                for (char* p = events; p < events + n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(p);
                    if (e->mask & IN_Q_OVERFLOW) {
                        watching = false;  // the count is lost: from now on every answer goes out
                        trace.line("lost track of the host's opens of the line; every answer goes out");
                        break;
                    }
                    if (e->mask & IN_OPEN) {
                        ++host_opens;
                        trace.line("host opened the line");
                        terminal.line_opened();
                    }
                    if ((e->mask & IN_CLOSE) && --host_opens <= 0) {
                        // As on a serial port, what the host left unread is
                        // gone once it has closed the line; our own descriptor
                        // would otherwise keep it for the next open. This runs
                        // before the bytes of a new open are fed, so it never
                        // takes an answer meant for them.
                        tcflush(held, TCIFLUSH);
                        unsent.clear();
                        unsent_at = 0;
                        trace.line("host closed the line; what it left unread is gone");
                    }
                    p += sizeof(inotify_event) + e->len;
                }
            }
        }
        if (got > 0) {
            check_line();  // the host set its line before it wrote
            terminal.receive(buf, got, to_ms(now));
            last_activity = now;
        }
        if (fds[master_at].revents & POLLOUT) send();
        if (console_open && (fds[console_at].revents & (POLLIN | POLLHUP))) {
            char keys[64];
            const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
            if (n <= 0) console_open = false;
            for (ssize_t i = 0; i < n; ++i) {
                if (!operator_key(terminal, keys[i], to_ms(now))) g_stop = 1;
            }
        }
        if (opt.exit_after_idle > 0 && now - last_activity >= opt.exit_after_idle * kMs) {
            trace.line("idle for " + std::to_string(opt.exit_after_idle) + " ms: exiting");
            break;
        }
    }

    remove_link();
    trace.line("exit");
    if (log_file) std::fclose(log_file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    CLI::App app{"moltera7-sim: a simulated card terminal on a pseudo-terminal"};
    app.add_option("--scenario", opt.scenario, "scenario file (JSON): cards, tracks, keys, delays, faults")
        ->check(CLI::ExistingFile);
    app.add_option("--link", opt.link, "place a symbolic link to the device end here");
    app.add_option("--log", opt.log, "write a trace of commands and answers to this file");
    app.add_flag("--verbose,-v", opt.verbose, "trace commands and answers on standard error");
    app.add_flag("--interactive,-i", opt.interactive, "swipe, type PIN keys and move the card from the console");
    app.add_flag("--baud-pacing", opt.baud_pacing, "send each byte at the rate the host set on the line");
    app.add_option("--exit-after-idle", opt.exit_after_idle, "exit after this many ms without traffic")
        ->check(CLI::PositiveNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    // SIGINT, SIGTERM and SIGHUP are taken only inside ppoll, so none is lost
    // between a check of the flag and the wait.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, nullptr);

    return run(opt);
}
