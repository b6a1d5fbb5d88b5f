// The POSIX provider: ports over termios, waits over poll, time from the
// monotonic clock.
//
// A port behaves as a Windows COM port opened for synchronous I/O: opened by
// one owner at a time, bytes passed unchanged both ways, reads ended by the
// last time-outs set, writes returning once their bytes have left.
#include "os/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/fair_lock.h"
#include "os/lock_owner.h"
#include "os/monotonic.h"
#include "os/ops.h"
#include "os/read_limits.h"
#include "os/uucp_lock.h"

namespace m7 {
namespace {

static_assert(sizeof(termios) <= sizeof(LineSettings::native), "the line record must hold a termios");

constexpr std::uint8_t kMarkParity = 3;
constexpr std::uint8_t kSpaceParity = 4;

struct Port {
    int fd;  // -1 once the line has hung up (let_go)
    Timeouts timeouts;  // as last set; all zero (reads wait for their count) until then
    std::uint32_t rate;  // the line's rate, for the limit of every write
    int timer;           // ends the long polls on their deadline; -1 when there is none
    char path[128];      // the device, for what a failure notes
    bool pty;            // no parity and 8 data bits, whatever is set
    UucpLock lock;       // the lock file this opening keeps, if any
};

constexpr const char* kHeldOff =
    "the bytes could not leave within the write limit (the line is held off: flow control, or the terminal is off)";

constexpr const char* kHungUp = "the line hung up (the device is gone, or its other end closed)";

// Notes a failed call on the port's device with the system's reason.
void note(const char* call, const char* subject, int error) { note_failure(call, subject, std::strerror(error)); }
void note(const char* call, const Port& p, const char* reason) { note_failure(call, p.path, reason); }

// A hung-up descriptor never works again: the kernel has swapped its file
// operations for ones that fail, and a new opening is the only way back. It
// is closed as soon as the hang-up is seen, so that the device is let go: a
// USB adapter unplugged while its tty stays open keeps its minor taken, and
// plugged back it comes up under the next name (ttyUSB1 for ttyUSB0), where
// the host's next opening of ttyUSB0 cannot find it. Every later operation
// on the port fails; the close only frees the record. The lock file goes
// with it, so the adapter plugged back is free to every program.
void let_go(Port& p) {
    if (p.fd < 0) return;
    flock(p.fd, LOCK_UN);
    ::close(p.fd);
    p.fd = -1;
    release_lock_file(p.lock);
}

Port* port_of(PortHandle h) {
    if (h == 0 || h == kInvalidHandle) return nullptr;
    return reinterpret_cast<Port*>(h);
}

// ---- Time ------------------------------------------------------------------

using namespace monotonic;

constexpr short kLineDown = POLLHUP | POLLERR | POLLNVAL;

// Polls the port until one of `events` or the deadline (poll_fd_until);
// POLLNVAL once the port has let its device go.
short poll_until(const Port& port, short events, Nanos deadline) {
    if (port.fd < 0) return POLLNVAL;
    return poll_fd_until(port.fd, port.timer, events, deadline);
}

// ---- Line settings ---------------------------------------------------------

struct Rate {
    std::uint32_t rate;
    speed_t code;
};
constexpr Rate kRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},
#if defined(B4000000)
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

bool speed_code(std::uint32_t rate, speed_t& code) {
    for (const Rate& r : kRates)
        if (r.rate == rate) {
            code = r.code;
            return true;
        }
    return false;
}

// 0 for a speed outside the table (hang-up, or a custom divisor): setting it
// back then fails instead of applying a rate nobody asked for.
std::uint32_t rate_of(speed_t code) {
    for (const Rate& r : kRates)
        if (r.code == code) return r.rate;
    return 0;
}

std::uint8_t byte_size_of(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

bool size_flag(std::uint8_t byte_size, tcflag_t& flag) {
    switch (byte_size) {
        case 5:
            flag = CS5;
            return true;
        case 6:
            flag = CS6;
            return true;
        case 7:
            flag = CS7;
            return true;
        case 8:
            flag = CS8;
            return true;
        default:
            return false;
    }
}

#if defined(CMSPAR)
constexpr tcflag_t kParityFlags = PARENB | PARODD | CMSPAR;
#else
constexpr tcflag_t kParityFlags = PARENB | PARODD;
#endif

std::uint8_t parity_of(tcflag_t cflag) {
    if (!(cflag & PARENB)) return kNoParity;
#if defined(CMSPAR)
    if (cflag & CMSPAR) return (cflag & PARODD) ? kMarkParity : kSpaceParity;
#endif
    return (cflag & PARODD) ? kOddParity : kEvenParity;
}

bool parity_flags(std::uint8_t parity, tcflag_t& flags) {
    switch (parity) {
        case kNoParity:
            flags = 0;
            return true;
        case kOddParity:
            flags = PARENB | PARODD;
            return true;
        case kEvenParity:
            flags = PARENB;
            return true;
#if defined(CMSPAR)
        case kMarkParity:
            flags = PARENB | PARODD | CMSPAR;
            return true;
        case kSpaceParity:
            flags = PARENB | CMSPAR;
            return true;
#endif
        default:
            return false;
    }
}

// A COM port hands over every byte as it came: no echo, no line editing, no
// CR/LF or case translation, no XON/XOFF, no signal characters, and reads
// that never wait inside the driver (the read loop does the waiting).
// Hardware flow control, input parity checking and the rest stay as found.
void make_raw(termios& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | IMAXBEL);
#if defined(IUCLC)
    t.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
#if defined(ECHOCTL)
    t.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
#endif
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

bool apply(int fd, const termios& t) { return tcsetattr(fd, TCSANOW, &t) == 0; }

bool drain(int fd) {
    while (tcdrain(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Waits until the driver's output queue is empty and the line has sent the
// last byte, or until `deadline`: then what could not leave (flow control
// holding the line, a terminal switched off) is dropped, so that neither a
// later write nor the close waits on it, and the wait fails. tcdrain alone
// would wait as long as the line is held; it is only called once the queue
// is empty, when all it waits for is the transmitter itself.
bool wait_sent(const Port& p, Nanos deadline) {
    for (;;) {
        int out = 0;
        if (ioctl(p.fd, TIOCOUTQ, &out) != 0) return drain(p.fd);
        if (out <= 0) return drain(p.fd);
        const Nanos now = now_ns();
        if (now >= deadline) {
            tcflush(p.fd, TCOFLUSH);
            return false;
        }
        // About the time the queued bytes need, between 1 and 10 ms.
        Nanos step = static_cast<Nanos>(out) * write_byte_ms(p.rate) * kNanosPerMs;
        if (step < kNanosPerMs) step = kNanosPerMs;
        if (step > 10 * kNanosPerMs) step = 10 * kNanosPerMs;
        sleep_until(now + step < deadline ? now + step : deadline);
    }
}

// ---- Operations ------------------------------------------------------------

// Why `path`, the device of port `name`, would not open, in words that say
// what to do about it.
void note_open_failure(const char* name, const char* path, int error) {
    char why[200];
    // A device the host named itself was mapped by no variable.
    const char variable[] = {'M', 'O', 'L', 'T', 'E', 'R', 'A', '7', '_', 'C', 'O', 'M', name ? name[3] : '\0', '\0'};
    const char* mapped = name ? std::getenv(variable) : path;
    struct stat st {};
    if (error == ENOENT && !(mapped && *mapped)) {
        std::snprintf(why, sizeof why, "%s not set and %s does not exist", variable, path);
        note_failure("open", name, why);
        return;
    }
    if (error == EACCES || error == EPERM) {
        const group* g = ::stat(path, &st) == 0 ? getgrgid(st.st_gid) : nullptr;
        if (g && st.st_gid != 0)
            std::snprintf(why, sizeof why, "%s (is the user in the %s group?)", std::strerror(error), g->gr_name);
        else
            std::snprintf(why, sizeof why, "%s (the device's owner and mode keep this user out)", std::strerror(error));
    } else if (error == ENOENT) {
        std::snprintf(why, sizeof why, "%s (no such device: is it plugged in, and is %s right?)", std::strerror(error),
                      name ? variable : "its name");
    } else if (error == ENXIO || error == ENODEV || error == EIO) {
        std::snprintf(why, sizeof why, "%s (no serial hardware answers behind this device)", std::strerror(error));
    } else {
        std::snprintf(why, sizeof why, "%s", std::strerror(error));
    }
    note_failure("open", path, why);
}

// Another program holds the device: name it, as far as its flock (in
// /proc/locks) or its lock file tells.
void note_locked(const LockHolder& holder, const char* path) {
    char why[kFailureTextMax];
    describe_holder(holder, why, sizeof why);
    note_failure("open", path, why);
}

void note_flock_refused(int fd, const char* path) {
    struct stat st {};
    note_locked(fstat(fd, &st) == 0 ? device_holder(path, st) : LockHolder{}, path);
}

// Unix98 pty slaves (majors 136 to 143) and the old BSD ones (3): the
// kernel drops parity and any byte size but 8 from what is set on them.
bool is_pty(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || m == 3;
}

// Opens `path`; `name` is the port it stands for ("com1"), or null when the
// host named the device itself.
PortHandle open_path(const char* path, const char* name) {
    // A device whose lock file another program keeps is not even opened:
    // the opening would raise its modem lines under the holder.
    if (const LockHolder kept = lock_file_holder(path); kept.held()) {
        note_locked(kept, path);
        return kInvalidHandle;
    }
    // Non-blocking so that a modem line without carrier cannot hang the open;
    // every wait afterwards goes through poll.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        note_open_failure(name, path, errno);
        return kInvalidHandle;
    }
    // The locks come first, so that a refused second opener never touches
    // the owner's line. The flock is held on the device itself, so another
    // path to the same device is refused too, and it binds root as well; the
    // lock file is for the programs that look for one instead.
    termios t{};
    bool ok = false;
    UucpLock lock;
    LockHolder holder;
    if (!isatty(fd))
        note_failure("open", path, "not a terminal (a serial port or a pty)");
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        errno == EWOULDBLOCK ? note_flock_refused(fd, path) : note("flock", path, errno);
    else if (take_lock_file(path, lock, holder) == LockFileTaken::Held)
        note_locked(holder, path);
    else if (tcgetattr(fd, &t) != 0)
        note("tcgetattr", path, errno);
    else
        ok = true;
    if (ok) {
        make_raw(t);  // a line may come up cooked; no byte is ever translated
        ok = apply(fd, t);
        if (!ok) note("tcsetattr", path, errno);
    }
    Port* port = ok ? new (std::nothrow) Port{fd, Timeouts{}, rate_of(cfgetospeed(&t)), -1, {}, is_pty(fd), lock}
                    : nullptr;
    if (!port) {
        ::close(fd);
        release_lock_file(lock);
        return kInvalidHandle;
    }
    // A longer path is cut short: it is only ever shown.
    const std::size_t n = std::min(std::strlen(path), sizeof port->path - 1);
    std::memcpy(port->path, path, n);
    port->path[n] = '\0';
    // Without a timer the long polls go in slices: slower, never wrong.
    port->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    return reinterpret_cast<PortHandle>(port);
}

PortHandle p_open(const char* name) {
    char path[PATH_MAX];
    if (!port_device_path(name, path, sizeof path)) {
        note_failure("open", name, "no device for this port (MOLTERA7_COMn too long, or no such port)");
        return kInvalidHandle;
    }
    return open_path(path, name);
}

PortHandle p_open_device(const char* device) {
    if (!device || !*device) {
        note_failure("open", "device", "no device named");
        return kInvalidHandle;
    }
    return open_path(device, nullptr);
}

bool p_get(PortHandle h, LineSettings* s) {
    const Port* p = port_of(h);
    termios t{};
    if (!p || !s || tcgetattr(p->fd, &t) != 0) return false;
    std::memset(s->native, 0, sizeof s->native);
    std::memcpy(s->native, &t, sizeof t);
    s->baud_rate = rate_of(cfgetospeed(&t));
    s->byte_size = byte_size_of(t.c_cflag);
    s->parity = parity_of(t.c_cflag);
    s->stop_bits = (t.c_cflag & CSTOPB) ? kTwoStopBits : kOneStopBit;
    return true;
}

bool p_set(PortHandle h, const LineSettings* s) {
    Port* p = port_of(h);
    if (!p || !s) return false;
    termios t{};
    std::memcpy(&t, s->native, sizeof t);
    speed_t speed{};
    tcflag_t size{};
    tcflag_t parity{};
    if (!speed_code(s->baud_rate, speed) || !size_flag(s->byte_size, size) || !parity_flags(s->parity, parity)) {
        char why[96];
        std::snprintf(why, sizeof why, "the line cannot be set to %u baud, %u data bits, parity %u", s->baud_rate,
                      s->byte_size, s->parity);
        note("set line", *p, why);
        return false;
    }
    tcflag_t stop{};
    switch (s->stop_bits) {
        case kOneStopBit:
            break;
        case kOnePointFiveStopBits:  // no such setting here; the nearest is two
        case kTwoStopBits:
            stop = CSTOPB;
            break;
        default:
            return false;
    }
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | kParityFlags | CSTOPB)) | size | parity | stop;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return false;
    // A pty has neither. Whether asking it for them fails depends on what
    // the line held before (the C library reports the bits the kernel drops
    // only when nothing else changed), so it is asked for what it keeps.
    if (p->pty) t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | kParityFlags)) | CS8;
    make_raw(t);
    if (!apply(p->fd, t)) {
        note("tcsetattr", p->path, errno);
        return false;
    }
    p->rate = s->baud_rate;
    return true;
}

bool p_timeouts(PortHandle h, const Timeouts* t) {
    Port* p = port_of(h);
    if (!p || !t) return false;
    p->timeouts = *t;
    return true;
}

// Reads until the count has come or a limit has passed. False only when the
// line failed (a hang-up, an I/O error); a short count is no error.
bool read_timed(Port& p, unsigned char* buffer, std::uint32_t count, std::uint32_t& got) {
    got = 0;
    if (count == 0) return true;
    const ReadLimits limits = read_limits(p.timeouts, count, now_ns());
    Nanos last_byte = 0;
    bool line_down = false;
    for (;;) {
        const ssize_t r = ::read(p.fd, buffer + got, count - got);
        if (r > 0) {
            got += static_cast<std::uint32_t>(r);
            last_byte = now_ns();
            if (got == count || limits.first_byte_ends) return true;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            note("read", p.path, errno);
            if (errno == EIO || errno == EBADF) let_go(p);
            return false;
        }
        // A hung-up line reads as "nothing" for ever while poll keeps
        // reporting it: once it has been reported and nothing followed, the
        // read is over.
        if (line_down) {
            note("read", p, kHungUp);
            let_go(p);
            return false;
        }
        Nanos due = limits.deadline;
        // The gap timer only runs once a byte has come.
        if (got > 0 && limits.interval != kForever && last_byte + limits.interval < due)
            due = last_byte + limits.interval;
        if (now_ns() >= due) return true;
        line_down = (poll_until(p, POLLIN, due) & kLineDown) != 0;
    }
}

bool p_read(PortHandle h, void* data, std::uint32_t count, std::uint32_t* got) {
    if (got) *got = 0;
    Port* p = port_of(h);
    if (!p || (!data && count != 0)) return false;
    std::uint32_t n = 0;
    const bool ok = read_timed(*p, static_cast<unsigned char*>(data), count, n);
    if (got) *got = n;
    return ok;
}

// Hands every byte to the driver within `deadline`: a line held off (flow
// control, a terminal switched off) fails the write instead of holding the
// host for ever, and what was queued of it is dropped.
bool queue_bytes(Port& p, const unsigned char* bytes, std::uint32_t count, std::uint32_t& done, Nanos deadline) {
    bool ok = true;
    while (ok && done < count) {
        const ssize_t r = ::write(p.fd, bytes + done, count - done);
        if (r > 0) {
            done += static_cast<std::uint32_t>(r);
        } else if (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            const short seen = poll_until(p, POLLOUT, deadline);
            ok = seen != 0 && (seen & kLineDown) == 0;
            if (seen == 0) note("write", p, kHeldOff);
            if (seen & kLineDown) {
                note("write", p, kHungUp);
                let_go(p);
            }
        } else {
            ok = errno == EINTR;
            if (!ok) note("write", p.path, errno);
            if (errno == EIO || errno == EBADF) let_go(p);  // a hung-up tty refuses every write with EIO
        }
    }
    if (!ok) tcflush(p.fd, TCOFLUSH);  // what was queued of it cannot be trusted to leave
    return ok;
}

// Queues every byte and then waits until the line has sent them, so that a
// purge or close right after cannot lose what was written; within the
// write limit.
bool p_write(PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written) {
    if (written) *written = 0;
    Port* p = port_of(h);
    if (!p || (!data && count != 0)) return false;
    const Nanos deadline = after(now_ns(), write_limit_ms(count, p->rate));
    std::uint32_t done = 0;
    const bool ok = queue_bytes(*p, static_cast<const unsigned char*>(data), count, done, deadline);
    if (written) *written = done;
    if (!ok) return false;
    if (wait_sent(*p, deadline)) return true;
    note("write", *p, kHeldOff);
    return false;
}

// Only queues: the caller's flush waits for the bytes of a whole command at
// once. Each drain of a UART driver sleeps in steps of a clock tick (4 ms at
// the usual 250 Hz), far longer than a byte takes at 9600 baud.
bool p_write_queued(PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written) {
    if (written) *written = 0;
    Port* p = port_of(h);
    if (!p || (!data && count != 0)) return false;
    std::uint32_t done = 0;
    const bool ok = queue_bytes(*p, static_cast<const unsigned char*>(data), count, done,
                                after(now_ns(), write_limit_ms(count, p->rate)));
    if (written) *written = done;
    return ok;
}

// What waits in the output queue, and the limit for it to leave from now.
Nanos queue_deadline(const Port& p) {
    int out = 0;
    if (ioctl(p.fd, TIOCOUTQ, &out) != 0 || out < 0) out = 0;
    return after(now_ns(), write_limit_ms(static_cast<std::uint64_t>(out), p.rate));
}

// Only the receive side is ever cleared. Every write has been drained before
// it returned, so on a real line nothing is left to send; and on a pty the
// "output queue" is the other end's unread input, so clearing it would drop
// the bytes just written (a command written right before close_com).
bool p_purge(PortHandle h, std::uint32_t flags) {
    const Port* p = port_of(h);
    if (!p || (flags & ~kPurgeAll) != 0) return false;
    if (flags & (kPurgeRxAbort | kPurgeRxClear)) return tcflush(p->fd, TCIFLUSH) == 0;
    return true;
}

// The waits ask this every pass, so it costs one system call: the output
// side, which no command reads, is not counted (reported 0).
bool p_clear_error(PortHandle h, std::uint32_t* errors, QueueStatus* status) {
    if (errors) *errors = 0;
    const Port* p = port_of(h);
    int in = 0;
    if (!p) return false;
    if (p->fd < 0) {
        note("queue query", *p, kHungUp);
        return false;
    }
    if (ioctl(p->fd, FIONREAD, &in) != 0) {
        note("queue query", p->path, errno);
        return false;
    }
    if (status) {
        status->in_queue = in > 0 ? static_cast<std::uint32_t>(in) : 0;
        status->out_queue = 0;
    }
    return true;
}

bool p_flush(PortHandle h) {
    const Port* p = port_of(h);
    return p && wait_sent(*p, queue_deadline(*p));
}

// A pty has no modem lines: the call fails there, harmlessly, since nobody
// examines its result.
bool p_clear_rts(PortHandle h) {
    const Port* p = port_of(h);
    int bits = TIOCM_RTS;
    return p && ioctl(p->fd, TIOCMBIC, &bits) == 0;
}

bool p_close(PortHandle h) {
    Port* p = port_of(h);
    if (!p) return false;
    // A serial driver's close waits up to half a minute for output that
    // cannot leave; bounded here, and dropped after.
    const int fd = p->fd;
    if (fd >= 0) wait_sent(*p, queue_deadline(*p));
    if (p->timer >= 0) ::close(p->timer);
    UucpLock lock = p->lock;
    delete p;
    if (fd < 0) return true;  // let go when it hung up, its lock file with it
    // The descriptor is gone even when close reports EINTR; retrying could
    // close one that another thread has just been given.
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    // Only once the device is let go, so that no program opens it under us.
    release_lock_file(lock);
    return closed;
}

std::uint32_t p_tick() { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now_ns() / kNanosPerMs)); }

void p_sleep(std::uint32_t ms) { sleep_until(after(now_ns(), ms)); }

// A local line delivers an answer at its own pace.
std::uint32_t p_answer_gap(PortHandle) { return 0; }

// No key of its own: the host's Escape query is asked above the seam.
bool p_escape() { return false; }
bool p_escape_polled() { return false; }

enum class Arrival { Byte, None, LineDown };

// Whether a byte waits by `deadline`. A hung-up line polls as readable with
// nothing to read; only bytes actually waiting count, and bytes that came
// before the hang-up are still read first.
Arrival received_by(const Port& p, Nanos deadline) {
    const short seen = poll_until(p, POLLIN, deadline);
    if (!(seen & kLineDown)) return (seen & POLLIN) ? Arrival::Byte : Arrival::None;
    int waiting = 0;
    return ioctl(p.fd, FIONREAD, &waiting) == 0 && waiting > 0 ? Arrival::Byte : Arrival::LineDown;
}

bool p_wait(PortHandle h, std::uint32_t ms) {
    // The waits' limits are counted on the tick, so the wait ends on the
    // boundary where the tick has advanced by `ms`; ms from this moment,
    // somewhere inside a tick, would fire a limit up to a millisecond late.
    const Nanos now = now_ns();
    const Nanos deadline = after(now - now % kNanosPerMs, ms);
    Port* p = port_of(h);
    if (!p) {
        sleep_until(deadline);
        return false;
    }
    switch (received_by(*p, deadline)) {
        case Arrival::Byte:
            return true;
        case Arrival::None:
            return true;
        case Arrival::LineDown:
            note("wait", *p, kHungUp);
            let_go(*p);
            break;
    }
    // A line that cannot become readable (hung up, failed) still takes its
    // time up to one slice, so a caller that goes on waiting keeps a pace
    // instead of spinning; the library's own waits end the command there
    // rather than sit out a 15 s swipe wait on an adapter that is gone.
    const Nanos paced = after(now_ns(), kPollSlice / kNanosPerMs);
    sleep_until(paced < deadline ? paced : deadline);
    return false;
}

// Recursive, so that an Escape hook that calls back into the library on the
// waiting thread runs instead of locking itself out; fair, so that a thread
// calling in a loop cannot starve the others.
FairLock g_call_lock;
void p_lock() { g_call_lock.lock(); }
void p_unlock() { g_call_lock.unlock(); }

const OsOps kPosix = {p_open,  p_get,       p_set,   p_timeouts, p_write, p_read,   p_purge, p_clear_error,
                      p_flush, p_clear_rts, p_close, p_tick,     p_sleep, p_escape, p_wait,  p_lock,
                      p_unlock, p_escape_polled, p_open_device, p_answer_gap, p_write_queued, nullptr,
                      nullptr, nullptr};

}  // namespace

bool port_device_path(const char* name, char* path, std::size_t size) {
    if (!name || std::strncmp(name, "com", 3) != 0 || name[3] < '1' || name[3] > '9' || name[4] != '\0')
        return false;
    const char variable[] = {'M', 'O', 'L', 'T', 'E', 'R', 'A', '7', '_', 'C', 'O', 'M', name[3], '\0'};
    const char* chosen = std::getenv(variable);
    int n = 0;
    if (chosen && *chosen)
        n = std::snprintf(path, size, "%s", chosen);
    else
        n = std::snprintf(path, size, "/dev/ttyS%d", name[3] - '1');
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// Ports mapped to a network URL are served beside the local ones (os/net.h).
const OsOps& network_over(const OsOps& local);
const OsOps& default_os() { return network_over(kPosix); }

}  // namespace m7
