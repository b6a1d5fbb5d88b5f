// moltera7-sim: the terminal on a pseudo-terminal.
//
// The transport loop only: it owns the pty, the clock, the console and the
// trace, and hands every byte to the terminal model. It blocks in ppoll until
// the host writes, the model or the line pacer has something due, the host
// opens the line, the operator presses a key or a signal comes.
#include <dirent.h>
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

#include "line.h"
#include "os/monotonic.h"
#include "model.h"
#include "pacing.h"
#include "moltera7_version.h"

namespace {

using namespace m7::sim;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The library's clock: one timeline with the host's stamps.
Nanos mono() { return m7::monotonic::now_ns(); }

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
    "p power the card on/off, x pull/put back the CPU card of the selected slot, q quit";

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
        case 'x':
            t.set_cpu_present(!t.cpu_present());
            say(std::string("CPU card ") + (t.cpu_present() ? "put back in" : "pulled from") + " slot " +
                std::to_string(t.slot()));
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

// What the kernel shows of the host's side: the bytes and the hang-up on the
// master, and inotify's events on the device end (see line.h).
class PtyView : public LineView {
public:
    // Watches the device end at once: built before anyone could know the
    // device's name, so that no host's open comes before the watch.
    PtyView(int master, std::string device) : master_(master), device_(std::move(device)) { watch_device(); }
    ~PtyView() override {
        if (watch_ >= 0) ::close(watch_);
    }
    PtyView(const PtyView&) = delete;
    PtyView& operator=(const PtyView&) = delete;

    int watch() const { return watch_; }

    std::size_t read(std::uint8_t* to, std::size_t room, bool& hung) override {
        std::size_t got = 0;
        hung = false;
        while (got < room) {
            const ssize_t n = ::read(master_, to + got, room - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                hung = n < 0 && errno == EIO;
                break;
            }
        }
        return got;
    }

    bool hung_up() override {
        pollfd p{master_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    }

    void events(std::vector<LineEvent>& out) override {
        if (watch_ < 0) return;
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = ::read(watch_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                p += sizeof(inotify_event) + e->len;
                if (e->mask & IN_Q_OVERFLOW) {
                    out.push_back(LineEvent::Overflow);
                } else if (e->wd == device_watch_) {
                    if (e->mask & IN_OPEN) out.push_back(LineEvent::Open);
                    if (e->mask & IN_CLOSE_WRITE) out.push_back(LineEvent::Close);
                    if (e->mask & IN_CLOSE_NOWRITE) out.push_back(LineEvent::CloseRead);
                    if (e->mask & (IN_MODIFY | IN_ACCESS)) out.push_back(LineEvent::Activity);
                }
            }
        }
    }

    // Only a descriptor of the device end can clear what the host left
    // unread (a flush through the master's settings would hold off the
    // host's writes meanwhile). Opened for reading only, so that its close
    // tells itself apart from the hosts'.
    bool flush_unread() override {
        const int fd = ::open(device_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        tcflush(fd, TCIFLUSH);
        ::close(fd);
        return watch_ >= 0;
    }

    int descriptors() override {
        DIR* proc = opendir("/proc");
        if (!proc) return 0;
        int held = 0;
        char link[PATH_MAX];
        while (const dirent* p = readdir(proc)) {
            if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
            const std::string fds = std::string("/proc/") + p->d_name + "/fd";
            DIR* dir = opendir(fds.c_str());
            if (!dir) continue;  // gone, or another user's
            while (const dirent* f = readdir(dir)) {
                if (f->d_name[0] == '.') continue;
                const ssize_t n = readlinkat(dirfd(dir), f->d_name, link, sizeof link);
                if (n == static_cast<ssize_t>(device_.size()) && device_.compare(0, device_.size(), link, n) == 0) {
                    ++held;  // once a process: two of its descriptors may be one opening
                    break;
                }
            }
            closedir(dir);
        }
        closedir(proc);
        return held;
    }

private:
    // The device end for its opens, closes, reads and writes, and its folder
    // for opens and closes alone. The folder's event of each open or close
    // stands between two equal events of the device's own, which would
    // otherwise merge while unread: two opens one after the other then count
    // as two. Without the folder's watch (no right to read the folder) the
    // device's own events still count, and merge more often.
    void watch_device() {
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ < 0) return;
        device_watch_ = inotify_add_watch(watch_, device_.c_str(), IN_OPEN | IN_CLOSE | IN_MODIFY | IN_ACCESS);
        if (device_watch_ < 0) {
            ::close(watch_);
            watch_ = -1;
            return;
        }
        const std::string folder = device_.substr(0, device_.rfind('/'));
        inotify_add_watch(watch_, folder.empty() ? "/" : folder.c_str(), IN_OPEN | IN_CLOSE | IN_ONLYDIR);
    }

    int master_;
    std::string device_;
    int watch_ = -1;
    int device_watch_ = -1;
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
    PtyView view(master, device);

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

    HostLine line(view, view.watch() >= 0, [&trace](const std::string& s) { trace.line(s); },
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
        if (line.open() && !line.may_send()) {
            const auto next = next_answer_event(terminal, pacer);
            if (!unsent.empty() || (next && *next <= now)) line.ask_holders();
        }
        // While it is in doubt whether the opening still holds the line,
        // its answers wait: the one that settles it may show it over.
        const bool answering = line.may_send() || !line.open();
        if (answering) {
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
        }
        if (!unsent.empty() && line.may_send()) {
            send();
            // The host may have closed, and the next opener opened, between
            // the look and the write: a look at once clears what they left
            // unread before that opener is likely to read.
            line.look();
        }

        std::optional<Nanos> wake;
        auto consider = [&wake](Nanos t) { wake = wake ? std::min(*wake, t) : t; };
        if (answering) {
            if (auto t = next_answer_event(terminal, pacer)) consider(*t);
        }
        if (opt.exit_after_idle > 0) consider(last_activity + nanos(opt.exit_after_idle));
        if (line.look_again()) consider(now);
        if (!line.open() && view.watch() < 0) consider(now + kUnwatchedLook);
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
        if (view.watch() >= 0) fds[nfds++] = pollfd{view.watch(), POLLIN, 0};
        if (line.open()) {
            const bool writing = !unsent.empty() && line.may_send();
            fds[nfds++] = pollfd{master, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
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
    app.add_flag("--interactive,-i", opt.interactive, "swipe, type PIN keys and move the cards from the console");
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
