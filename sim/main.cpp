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
#include <sys/prctl.h>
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
#include <functional>
#include <sstream>
#include <string>

#include "model.h"
#include "pacing.h"
#include "moltera7_version.h"

namespace {

using namespace m7::sim;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

Nanos mono() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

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
bool operator_key(Terminal& t, char k, Nanos now) {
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

// The host's side of the line: its bytes, and when it opens and closes the
// device end, told apart from each other.
//
// Whether any host holds the device end open is read from the master alone:
// it reports POLLHUP exactly while nobody does, and a read of it fails with
// EIO once the host's bytes are all read and nobody does. Those are states,
// not events: nothing can be counted twice or lost. A host that closes and
// reopens between two looks leaves no such state behind, though; inotify's
// open and close events on the device end fill that gap. They wake the loop
// while the line is closed, and show a close that an open follows. They are
// hints only: equal events not yet read merge into one, so the number of
// holders they add up to is an estimate, set back to the truth at every look
// that finds nobody holding the line, and never taken for more than whether
// the last holder left before the next open (a second opener that comes and
// goes while the host holds the line ends nothing).
//
// The order of the looks is what keeps the bytes apart: a host's open is
// queued as an event before it can write, and its close only after its last
// write. So the bytes are read first and the events after them: an open that
// came before one of those bytes is then seen before the bytes are fed, and
// whatever a host wrote before it closed is read before its close is acted
// on; a read that ends in EIO has taken every byte of the openings that are
// over. One thing no interface tells: where, within bytes read in one go, an
// earlier opening's last bytes end and a later one's begin, when the host
// closed, reopened and wrote again before the simulator could look. Such
// bytes all count as the later opening's (an earlier opening that closed
// without reading its answer has no use for it).
class HostLine {
public:
    // What the loop does when the host's side changes.
    struct Handlers {
        std::function<void()> ended;  // the opening is over: what waits to go out is dropped
        std::function<void()> began;  // a new opening: what the earlier one left is dropped
        std::function<void(const std::uint8_t*, std::size_t)> bytes;  // the host wrote these
    };

    // `watch`: inotify on the device end, set up before anyone could know the
    // device's name; -1 for none.
    HostLine(int master, std::string device, int watch, const Trace& trace, Handlers handlers)
        : master_(master), device_(std::move(device)), trace_(trace), on_(std::move(handlers)), watch_(watch) {
        if (watch_ < 0) {
            trace_.line("cannot watch the host's opens of the line; a close and reopen between two looks "
                        "may go unseen");
        }
    }
    static int watch_device(const std::string& device) {
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0 && inotify_add_watch(fd, device.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    ~HostLine() {
        if (watch_ >= 0) ::close(watch_);
    }
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    bool open() const { return open_; }
    int watch() const { return watch_; }
    // Set when the last look stopped before it had seen everything.
    bool look_again() const { return look_again_; }
    // Bytes went into the line: a close leaves them there unread.
    void sent() { unread_ = true; }

    // Everything the host did since the last look, in an order that never
    // feeds a byte to an opening it did not come from; called before
    // anything goes out.
    void look() {
        look_again_ = false;
        for (int round = 0; round < kRounds; ++round) {
            const bool hung = drain();
            const Hints h = hints();
            bool again = flushed_ || filled_;
            flushed_ = false;
            if (hung) {
                // Read to the end with nobody holding the line: these bytes
                // are all from openings that are over, the last of which has
                // only now ended if it still counted as open.
                if (open_) {
                    end("host closed the line");
                } else if (h.opened && got_ > 0) {
                    trace_.line("host opened the line, wrote and closed it again");
                    on_.began();
                }
                feed();
                holders_ = 0;
                emptied_ = false;
                owed_open_ = false;
                counting_ = true;
                if (!hung_up()) begin();  // opened since; its bytes are still to come
                // An open seen now may have written and closed after the read.
                again = again || h.opened;
            } else {
                if (!open_) {
                    begin();
                } else if (h.reopened) {
                    end("host closed and reopened the line");
                    begin();
                } else if (h.overflow) {
                    // Only a flood of opens and closes fills the queue: the
                    // work of another opener, as the host holds the line.
                    trace_.line("lost track of the opens and closes of the line; the host's opening goes on");
                }
                feed();
                if (hung_up()) {
                    // Closed since the read: what it wrote before closing
                    // comes in the next round, up to the EIO.
                    again = true;
                } else if (emptied_) {
                    // The last holder left, by the count, and yet somebody
                    // holds the line: its open may follow at once, so look
                    // once more; if nothing comes, the count was short (two
                    // opens merged) and the host's opening goes on.
                    if (h.quiet) {
                        emptied_ = false;
                        holders_ = 1;
                    } else {
                        again = true;
                    }
                }
            }
            if (!again) return;
        }
        look_again_ = true;
    }

private:
    static constexpr int kRounds = 8;

    struct Hints {
        bool opened = false;    // an open
        bool reopened = false;  // an open after the last holder had left
        bool overflow = false;  // events were lost
        bool quiet = false;     // no event at all
    };

    bool hung_up() const {
        pollfd p{master_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    }

    // Reads what the host wrote into buf_; true when the read ended because
    // every byte was read and nobody holds the line.
    bool drain() {
        got_ = 0;
        filled_ = false;
        for (;;) {
            if (got_ == sizeof buf_) {
                filled_ = true;
                return false;
            }
            const ssize_t n = ::read(master_, buf_ + got_, sizeof buf_ - got_);
            if (n > 0) {
                got_ += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return n < 0 && errno == EIO;
            }
        }
    }

    void feed() {
        if (got_ > 0) on_.bytes(buf_, got_);
        got_ = 0;
    }

    Hints hints() {
        Hints h;
        h.quiet = true;
        if (watch_ < 0) return h;
        alignas(inotify_event) char events[4096];
        ssize_t n;
        while ((n = ::read(watch_, events, sizeof events)) > 0) {
            h.quiet = false;
            for (char* p = events; p < events + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + e->len;
                if (e->mask & IN_Q_OVERFLOW) {
                    // What comes after the gap may begin with a close whose
                    // open was lost: no counting until the line is found
                    // closed.
                    h.overflow = true;
                    counting_ = false;
                    emptied_ = false;
                    owed_open_ = false;
                }
                if (!counting_) {
                    if (e->mask & IN_OPEN) h.opened = true;
                    continue;
                }
                if (e->mask & IN_OPEN) {
                    h.opened = true;
                    if (owed_open_) {
                        owed_open_ = false;  // the open of a holder already counted
                    } else {
                        ++holders_;
                        if (emptied_) h.reopened = true;
                        emptied_ = false;
                    }
                }
                if (e->mask & IN_CLOSE) {
                    // Any holder's open comes before its close: an open still
                    // owed now was made before the watch and never comes.
                    owed_open_ = false;
                    if (holders_ > 0) --holders_;
                    if (holders_ == 0) emptied_ = true;
                }
            }
        }
        return h;
    }

    void end(const char* why) {
        open_ = false;
        on_.ended();
        if (!unread_) {
            trace_.line(why);
            return;
        }
        // As on a serial port, what the host left unread is gone once it has
        // closed the line; the pty would keep it for the next opener. Only a
        // descriptor of the device end can clear it; that descriptor's own
        // open and close are read away with it, and an opening that began
        // meanwhile shows in the next round.
        const int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            tcflush(fd, TCIFLUSH);
            ::close(fd);
        }
        const int holders = holders_;
        const bool emptied = emptied_, owed = owed_open_;
        hints();
        holders_ = holders;
        emptied_ = emptied;
        owed_open_ = owed;
        unread_ = false;
        flushed_ = true;
        trace_.line(std::string(why) + "; what it left unread is gone");
    }

    void begin() {
        open_ = true;
        emptied_ = false;
        if (holders_ == 0) {  // its open event is still to be read
            holders_ = 1;
            owed_open_ = true;
        }
        trace_.line("host opened the line");
        on_.began();
    }

    int master_;
    std::string device_;
    const Trace& trace_;
    Handlers on_;
    int watch_ = -1;
    bool open_ = false;
    int holders_ = 0;         // by the events: an estimate, see above
    bool emptied_ = false;    // the count came to 0 with the line held, no open since
    bool owed_open_ = false;  // a holder counted before its open event was read
    bool counting_ = true;    // false from lost events until the line is found closed
    bool unread_ = false;
    bool flushed_ = false;
    bool filled_ = false;
    bool look_again_ = false;
    std::uint8_t buf_[64u << 10];
    std::size_t got_ = 0;
};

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

    // The pty. The device end is opened once here, to set it raw, and closed
    // again: from then on the master reports POLLHUP exactly while no host
    // holds the device end open, which is the one reliable word on whether
    // the line is open (a pty that was never opened reports nothing).
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        say(std::string("cannot open a pty: ") + std::strerror(errno));
        return 1;
    }
    const char* name = ptsname(master);
    const std::string device = name ? name : "";
    const int first = device.empty() ? -1 : ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (first < 0) {
        say("cannot open the device end " + device + ": " + std::strerror(errno));
        return 1;
    }
    termios raw{};
    tcgetattr(first, &raw);
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    tcsetattr(first, TCSANOW, &raw);
    ::close(first);
    // Watched before the device's name is out, so that no host's open can
    // come before the watch.
    const int watch = HostLine::watch_device(device);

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
    if (opt.baud_pacing) {
        // A byte may leave late, never early; the kernel's default slack of
        // 50 us on every wake would add up to that much to each of them.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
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
    Nanos now = start;
    Nanos last_activity = start;

    HostLine line(master, device, watch, trace,
                  HostLine::Handlers{
                      [&] {
                          unsent.clear();
                          unsent_at = 0;
                          pacer.clear(now);
                      },
                      [&] { terminal.line_opened(); },
                      [&](const std::uint8_t* data, std::size_t n) {
                          // Stamped after the read that took them: their
                          // answers are timed from here, and never from a
                          // moment before the last of them had come.
                          now = mono();
                          check_line();  // the host set its line before it wrote
                          terminal.receive(data, n, now);
                          last_activity = now;
                      }});

    auto send = [&] {
        while (unsent_at < unsent.size()) {
            const ssize_t n = ::write(master, unsent.data() + unsent_at, unsent.size() - unsent_at);
            if (n <= 0) break;  // the host's queue is full: wait for POLLOUT
            unsent_at += static_cast<std::size_t>(n);
            line.sent();
        }
        if (unsent_at == unsent.size()) {
            unsent.clear();
            unsent_at = 0;
        }
    };

    bool console_open = opt.interactive;
    sigset_t wait_mask;
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGHUP);

    // Without the watch nothing wakes the loop when the host opens a closed
    // line, so it looks again this often.
    constexpr Nanos kUnwatchedLook = nanos(10);

    while (!g_stop) {
        now = mono();
        // What the host did comes first: an answer goes out only to an
        // opening that is still the host's.
        line.look();
        Bytes due;
        take_answers(terminal, pacer, now, due);
        if (!due.empty()) {
            last_activity = now;
            if (!line.open()) {
                trace.line("tx dropped " + std::to_string(due.size()) + " byte(s): the host has the line closed");
            } else if (unsent.size() + due.size() > kMaxUnsent) {
                trace.line("tx dropped " + std::to_string(due.size()) + " byte(s): the host does not read");
            } else {
                unsent.insert(unsent.end(), due.begin(), due.end());
            }
        }
        if (!unsent.empty()) send();

        std::optional<Nanos> wake;
        auto consider = [&wake](Nanos t) { wake = wake ? std::min(*wake, t) : t; };
        if (auto t = next_answer_event(terminal, pacer)) consider(*t);
        if (opt.exit_after_idle > 0) consider(last_activity + nanos(opt.exit_after_idle));
        if (line.look_again()) consider(now);
        if (!line.open() && line.watch() < 0) consider(now + kUnwatchedLook);
        timespec ts{};
        if (wake) {
            const Nanos d = std::max<Nanos>(*wake - now, 0);
            ts.tv_sec = static_cast<time_t>(d / 1000000000);
            ts.tv_nsec = static_cast<long>(d % 1000000000);
        }

        // The master only while the line is open: while it is closed it
        // reports POLLHUP for ever, and the host's next open wakes the watch.
        pollfd fds[3] = {};
        nfds_t nfds = 0;
        const bool watching = line.watch() >= 0;
        if (watching) fds[nfds++] = pollfd{line.watch(), POLLIN, 0};
        if (line.open()) {
            fds[nfds++] = pollfd{master, static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0};
        }
        const nfds_t console_at = console_open ? nfds++ : 0;
        if (console_open) fds[console_at] = pollfd{STDIN_FILENO, POLLIN, 0};

        const int r = ppoll(fds, nfds, wake ? &ts : nullptr, &wait_mask);
        if (r < 0) {
            if (errno == EINTR) continue;
            say(std::string("poll: ") + std::strerror(errno));
            break;
        }
        now = mono();
        if (console_open && (fds[console_at].revents & (POLLIN | POLLHUP))) {
            char keys[64];
            const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
            if (n <= 0) console_open = false;
            for (ssize_t i = 0; i < n; ++i) {
                if (!operator_key(terminal, keys[i], now)) g_stop = 1;
            }
        }
        if (opt.exit_after_idle > 0 && now - last_activity >= nanos(opt.exit_after_idle)) {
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
    app.set_version_flag("--version", "moltera7-sim " MOLTERA7_VERSION, "print the version and exit");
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
