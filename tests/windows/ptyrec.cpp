// ptyrec: a pty of its own between a host and a terminal's pty, forwarding
// every byte both ways and writing each one, unmasked, to a record.
//
//   ptyrec [--held] TERMINAL_DEVICE RECORD
//
// Prints the path of its own device end on its first line. That end is left
// in the kernel's default mode (echo, line editing, CR to LF, XON/XOFF), as a
// port may be when the host opens it: every byte reaches the terminal and
// back unchanged only if the host's library makes the line pass them so.
// With --held its output is held off from the start (tcflow TCOOFF), as a
// line held by flow control: nothing the host writes ever leaves.
//
// The terminal's device is held open from start to end, as a serial line
// that never closes:
// the order of a pty's bytes against the opens and closes seen by inotify
// depends on when each is looked at, and passing the host's closes on would
// let the terminal cut a command in two by chance. Bytes the terminal sends
// while the host has the line closed are dropped, as they would be (and said
// on stderr). The record has one line per run of bytes in one direction:
// "> 1B 65" from the host, "< 1B 79" to it. It holds no times, so two runs
// that put the same bytes on the wire leave the same record.
// Ends on SIGTERM, SIGINT or SIGHUP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
}

class Record {
public:
    explicit Record(std::FILE* f) : f_(f) {}
    // A run of bytes in one direction continues the current line.
    void bytes(char dir, const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (dir_ != dir) {
                end_line();
                std::fprintf(f_, "%c", dir);
                dir_ = dir;
            }
            std::fprintf(f_, " %02X", p[i]);
        }
        std::fflush(f_);
    }
    void end_line() {
        if (dir_) std::fprintf(f_, "\n");
        dir_ = 0;
    }

private:
    std::FILE* f_;
    char dir_ = 0;
};

bool write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd pf{fd, POLLOUT, 0};
            poll(&pf, 1, 100);
            continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool held_off = argc == 4 && std::strcmp(argv[1], "--held") == 0;
    if (argc != 3 && !held_off) {
        std::fprintf(stderr, "usage: %s [--held] TERMINAL_DEVICE RECORD\n", argv[0]);
        return 2;
    }
    const char* terminal_path = argv[argc - 2];
    const char* record_path = argv[argc - 1];
    std::FILE* rf = std::fopen(record_path, "w");
    if (!rf) {
        std::fprintf(stderr, "ptyrec: cannot write %s: %s\n", record_path, std::strerror(errno));
        return 2;
    }
    Record record(rf);

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master)) {
        std::fprintf(stderr, "ptyrec: cannot open a pty: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string device = ptsname(master);
    // Held for the whole run, so the master never reads EIO between the
    // host's opens; opened before the watch, so it is not counted.
    const int kept_open = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (kept_open < 0) {
        std::fprintf(stderr, "ptyrec: cannot open %s: %s\n", device.c_str(), std::strerror(errno));
        return 1;
    }
    // Stays held whatever the host sets: a stop by tcflow is not undone by
    // clearing IXON.
    if (held_off && tcflow(kept_open, TCOOFF) != 0) {
        std::fprintf(stderr, "ptyrec: cannot hold %s off: %s\n", device.c_str(), std::strerror(errno));
        return 1;
    }
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, device.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        std::fprintf(stderr, "ptyrec: cannot watch %s: %s\n", device.c_str(), std::strerror(errno));
        return 1;
    }

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    // The terminal's device stays open for the whole run, like a serial
    // line, which has no opens or closes the far end could see: the terminal
    // sees exactly the bytes, in the order the host wrote them, however the
    // host's closes and opens fall between them.
    const int term = ::open(terminal_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (term < 0) {
        std::fprintf(stderr, "ptyrec: cannot open %s: %s\n", terminal_path, std::strerror(errno));
        return 1;
    }
    make_raw(term);

    std::printf("%s\n", device.c_str());
    std::fflush(stdout);

    long opens = 0;  // the host's descriptors of our device end
    auto take_events = [&] {
        alignas(inotify_event) char events[4096];
        ssize_t n;
        while ((n = ::read(watch, events, sizeof events)) > 0) {
            for (char* p = events; p < events + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->mask & IN_OPEN) ++opens;
                if ((e->mask & IN_CLOSE) && opens > 0) --opens;
                p += sizeof(inotify_event) + e->len;
            }
        }
    };

    unsigned char buf[4096];
    int rc = 0;
    while (!g_stop) {
        pollfd fds[3] = {{watch, POLLIN, 0}, {master, POLLIN, 0}, {term, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            rc = 1;
            break;
        }
        take_events();
        if (fds[1].revents & POLLIN) {
            ssize_t n;
            while ((n = ::read(master, buf, sizeof buf)) > 0) {
                record.bytes('>', buf, static_cast<std::size_t>(n));
                if (!write_all(term, buf, static_cast<std::size_t>(n))) rc = 1;
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            usleep(20000);  // cannot happen while `kept_open` is open; never spin on it
        }
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n;
            while ((n = ::read(term, buf, sizeof buf)) > 0) {
                if (opens > 0) {
                    record.bytes('<', buf, static_cast<std::size_t>(n));
                    write_all(master, buf, static_cast<std::size_t>(n));
                } else {
                    std::fprintf(stderr, "ptyrec: %zd byte(s) dropped: the host has the line closed\n", n);
                }
            }
            // The terminal's end is gone (its program ended): nothing more
            // can come, and polling a hung-up device would only spin.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                std::fprintf(stderr, "ptyrec: the terminal's device hung up\n");
                rc = 1;
                break;
            }
        }
    }
    record.end_line();
    ::close(term);
    std::fclose(rf);
    return rc;
}
