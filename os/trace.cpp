// The wire trace over the provider in force. Lines are formatted into fixed
// buffers, so tracing allocates nothing and cannot throw inside an export.
//
// The trace is a guest in its host's process: it must never be the reason
// the host hangs, dies or leaks. So the environment's sink opens without
// waiting and only onto a regular file it can trust, and every line goes
// out with one write that cannot wait; a line that cannot leave at once is
// dropped and counted, and the count goes out with the next line that can.
#include "os/trace.h"

#include "os/hex.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace m7 {
namespace {

// A run of writes being gathered into one line.
struct PendingLine {
    bool active = false;
    PortHandle handle = 0;
    bool secret = false;
    std::uint32_t ms = 0;
    std::uint8_t bytes[kTraceBytesPerLine] = {};
    std::size_t count = 0;
};

// Bytes a terminal sends late (a code after its read ended, the rest of a
// track, keys pressed after an entry) arrive during whatever command comes
// next, after that command's own first bytes have gone out. So once a secret
// has crossed the seam, what is received stays masked to the end of the
// next export call that sends the terminal something of its own; writes of
// the call that had the secret (the end byte after a PIN entry) do not count.
struct LateSecrets {
    bool masking = false;
    std::uint64_t secret_call = 0;  // the call of the latest secret exchange
    bool lifts_at_call_end = false;
};

}  // namespace

// What the trace keeps of one terminal: the writes it is gathering and
// whether what it receives must stay masked.
struct TraceSlot {
    PendingLine pending;
    LateSecrets late;
    std::uint64_t headed_call = 0;  // the last call whose header line went out
};

namespace {

struct TraceState {
    const OsOps* inner = nullptr;
    TraceSink sink = nullptr;
    void* context = nullptr;
    bool started = false;
    std::uint32_t first_tick = 0;
};

TraceState g_trace;
// The exports' terminal's slot; a terminal object's is made on its first
// traced call and freed when it goes away.
TraceSlot g_exports_slot;
// Lines of several terminals go out one whole line at a time, and the
// sink's own state (what it dropped, what it could not write yet) is shared.
pthread_mutex_t g_sink_lock = PTHREAD_MUTEX_INITIALIZER;

class SinkHeld {
public:
    SinkHeld() { pthread_mutex_lock(&g_sink_lock); }
    ~SinkHeld() { pthread_mutex_unlock(&g_sink_lock); }
    SinkHeld(const SinkHeld&) = delete;
    SinkHeld& operator=(const SinkHeld&) = delete;
};

// The slot of the terminal whose call runs on this thread; none when no
// slot can be had (short of memory): such a terminal goes untraced.
TraceSlot* slot_of(CallContext& c) {
    if (&c == &exports_context()) return &g_exports_slot;
    if (!c.trace) c.trace = new (std::nothrow) TraceSlot;
    return c.trace;
}
TraceSlot* current_slot() { return slot_of(current_context()); }

// Milliseconds since the first line; the first call starts the clock.
// Under the sink lock.
std::uint32_t since_first(std::uint32_t tick) {
    if (!g_trace.started) {
        g_trace.started = true;
        g_trace.first_tick = tick;
    }
    return tick - g_trace.first_tick;
}

void emit(std::uint32_t terminal, std::uint32_t tick, bool sent, const std::uint8_t* bytes, std::size_t count,
          bool secret) {
    char line[kTraceLineMax];
    const SinkHeld held;
    const std::uint32_t ms = since_first(tick);
    for (std::size_t at = 0; at < count; at += kTraceBytesPerLine) {
        const std::size_t n = count - at < kTraceBytesPerLine ? count - at : kTraceBytesPerLine;
        const std::size_t size = format_trace_line(line, ms, sent, bytes + at, n, secret, terminal);
        if (g_trace.sink) g_trace.sink(g_trace.context, line, size);
    }
    std::memset(line, 0, sizeof line);
}

void flush_pending(TraceSlot& slot, std::uint32_t terminal) {
    PendingLine& p = slot.pending;
    if (!p.active) return;
    p.active = false;
    emit(terminal, p.ms, true, p.bytes, p.count, p.secret);
    std::memset(p.bytes, 0, sizeof p.bytes);  // secret bytes do not linger
    p.count = 0;
}

// Before the first line of each outermost call on a terminal: one line that
// says when the call began on the wall clock, in which process, and which
// export it runs, so that a file several runs appended to reads as their
// calls one after another. A line gathered in an earlier call goes out
// first. Nothing of the bytes is in it, so masking is as it was.
void head_call(CallContext& c, TraceSlot& slot) {
    if (c.depth == 0 || slot.headed_call == c.calls) return;
    slot.headed_call = c.calls;
    flush_pending(slot, c.terminal);
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    char line[kTraceLineMax];
    const SinkHeld held;
    const std::size_t size =
        format_trace_header(line, since_first(g_trace.inner->tick()), c.terminal, wall, getpid(), c.call);
    if (g_trace.sink) g_trace.sink(g_trace.context, line, size);
}

// Writes out the gathered line, after the header when a call begins here.
void flush_current() {
    CallContext& c = current_context();
    if (TraceSlot* slot = slot_of(c)) {
        flush_pending(*slot, c.terminal);
        head_call(c, *slot);
    }
}

void record_write(PortHandle h, std::uint32_t tick, bool secret, const void* data, std::uint32_t count) {
    CallContext& c = current_context();
    TraceSlot* slot = slot_of(c);
    if (!slot) return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    PendingLine& p = slot->pending;
    const bool joins = p.active && p.handle == h && p.secret == secret && p.count + count <= kTraceBytesPerLine;
    if (!joins) flush_pending(*slot, c.terminal);
    if (count >= kTraceBytesPerLine) {  // a block of its own
        emit(c.terminal, tick, true, bytes, count, secret);
        return;
    }
    if (!p.active) {
        p.active = true;
        p.handle = h;
        p.secret = secret;
        p.ms = tick;  // the tick; made relative as the line goes out
        const SinkHeld held;
        since_first(tick);  // a line gathered first starts the clock
    }
    std::memcpy(p.bytes + p.count, bytes, count);
    p.count += count;
    if (p.count == kTraceBytesPerLine) flush_pending(*slot, c.terminal);
}

void secret_exchanged() {
    CallContext& c = current_context();
    TraceSlot* slot = slot_of(c);
    if (!slot) return;
    LateSecrets& l = slot->late;
    l.masking = true;
    l.secret_call = c.calls;
    l.lifts_at_call_end = false;
}

// A write outside any call belongs to no later call.
void plain_write() {
    CallContext& c = current_context();
    TraceSlot* slot = slot_of(c);
    if (!slot) return;
    LateSecrets& l = slot->late;
    if (l.masking && c.depth > 0 && c.calls != l.secret_call) l.lifts_at_call_end = true;
}

bool masking_now() {
    const TraceSlot* slot = current_slot();
    return !slot || slot->late.masking;
}

void call_ended(CallContext& c) {
    TraceSlot* slot = slot_of(c);
    if (slot && slot->late.lifts_at_call_end) slot->late = LateSecrets{};
}

void released(CallContext& c) {
    if (!c.trace) return;
    flush_pending(*c.trace, c.terminal);
    delete c.trace;
    c.trace = nullptr;
}

const ContextHooks kHooks = {call_ended, released};

// ---- The wrapping table ------------------------------------------------------
// Every call but write, tick and the lock first writes out the gathered
// line, so that lines come in the order of the calls; the first of a call
// (writes included) puts its header line before it.

const OsOps& inner() {
    flush_current();
    return *g_trace.inner;
}

PortHandle t_open(const char* name) { return inner().open_port(name); }
PortHandle t_open_device(const char* device) { return inner().open_device(device); }
bool t_get(PortHandle h, LineSettings* s) { return inner().get_settings(h, s); }
bool t_set(PortHandle h, const LineSettings* s) { return inner().set_settings(h, s); }
bool t_timeouts(PortHandle h, const Timeouts* t) { return inner().set_timeouts(h, t); }

// A write of either kind, gathered into the line of the writes around it.
template <class Write>
bool traced_write(Write write, PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written) {
    CallContext& c = current_context();
    if (TraceSlot* slot = slot_of(c)) head_call(c, *slot);
    const OsOps& o = *g_trace.inner;
    const std::uint32_t tick = o.tick();
    const bool secret = wire_secret();
    if (secret)
        secret_exchanged();
    else
        plain_write();
    std::uint32_t sent = 0;
    const bool ok = write(h, data, count, &sent);
    if (written) *written = sent;
    if (sent > 0 && data) record_write(h, tick, secret, data, sent > count ? count : sent);
    return ok;
}

bool t_write(PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written) {
    return traced_write(g_trace.inner->write, h, data, count, written);
}
bool t_write_queued(PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written) {
    return traced_write(g_trace.inner->write_queued, h, data, count, written);
}

bool t_read(PortHandle h, void* data, std::uint32_t count, std::uint32_t* got) {
    const OsOps& o = inner();
    const bool secret = wire_secret();
    // Marked before the read: a secret read that gets nothing is the one
    // whose bytes come late.
    if (secret) secret_exchanged();
    std::uint32_t n = 0;
    const bool ok = o.read(h, data, count, &n);
    if (got) *got = n;
    if (n > 0 && data)
        emit(current_context().terminal, o.tick(), false, static_cast<const std::uint8_t*>(data),
             n > count ? count : n, secret || masking_now());
    return ok;
}

bool t_purge(PortHandle h, std::uint32_t flags) { return inner().purge(h, flags); }
bool t_clear_error(PortHandle h, std::uint32_t* e, QueueStatus* q) { return inner().clear_error(h, e, q); }
bool t_flush(PortHandle h) { return inner().flush(h); }
bool t_clear_rts(PortHandle h) { return inner().clear_rts(h); }
bool t_close(PortHandle h) { return inner().close_port(h); }
std::uint32_t t_tick() { return g_trace.inner->tick(); }
void t_sleep(std::uint32_t ms) { inner().sleep_ms(ms); }
bool t_escape() { return inner().escape_pressed(); }
bool t_wait(PortHandle h, std::uint32_t ms) { return inner().wait_readable(h, ms); }
void t_lock() { g_trace.inner->lock(); }
void t_unlock() { g_trace.inner->unlock(); }
bool t_escape_polled() { return g_trace.inner->escape_polled(); }
std::uint32_t t_answer_gap(PortHandle h) { return g_trace.inner->answer_gap_ms(h); }
void t_let_go() { inner().let_go(); }
void t_drop_late(PortHandle h) { inner().drop_late(h); }
bool t_catch_up(PortHandle h, std::uint32_t limit_ms, bool* more) { return inner().catch_up(h, limit_ms, more); }

// The optional entries are those of the wrapped table, so that the calls
// the commands make are the same traced or not (install_trace).
OsOps kTraceOps = {t_open,  t_get,       t_set,   t_timeouts, t_write, t_read,   t_purge, t_clear_error,
                   t_flush, t_clear_rts, t_close, t_tick,     t_sleep, t_escape, t_wait,  t_lock,
                   t_unlock, t_escape_polled, t_open_device, t_answer_gap, t_write_queued, t_let_go,
                   t_drop_late, t_catch_up};

// ---- Writing without harm ----------------------------------------------------

// Signals a write may raise in the writing thread: a pipe without a reader,
// a file past the size limit, a terminal owned by another process group.
// Blocked around the write (a blocked SIGTTOU lets the write through); a
// SIGPIPE or SIGXFSZ the write raised is taken back before they are
// unblocked, so the host's dispositions never come into play.
class QuietSignals {
public:
    QuietSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigaddset(&set_, SIGXFSZ);
        sigaddset(&set_, SIGTTOU);
        blocked_ = pthread_sigmask(SIG_BLOCK, &set_, &old_) == 0;
        if (!blocked_ || sigpending(&before_) != 0) sigemptyset(&before_);
    }
    ~QuietSignals() {
        if (!blocked_) return;
        take_back(SIGPIPE);
        take_back(SIGXFSZ);
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    QuietSignals(const QuietSignals&) = delete;
    QuietSignals& operator=(const QuietSignals&) = delete;

private:
    // Only one that was not pending already: those are the host's.
    void take_back(int signal) {
        sigset_t now;
        if (sigismember(&before_, signal) || sigpending(&now) != 0 || !sigismember(&now, signal)) return;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        const timespec none = {0, 0};
        while (sigtimedwait(&one, nullptr, &none) < 0 && errno == EINTR) {
        }
    }

    sigset_t set_;
    sigset_t old_;
    sigset_t before_;
    bool blocked_ = false;
};

// The host may look at errno after a call; the trace's own writes leave it be.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

private:
    int saved_;
};

ssize_t write_retrying(int fd, const char* data, std::size_t size) {
    ssize_t r;
    do {
        r = ::write(fd, data, size);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Standard error, while it is still `pinned` (the object it was when the
// trace began: a descriptor 2 the host closed and reused for something else,
// such as a serial port, must not get trace lines). A regular file takes the
// bytes at once; a socket is sent to without waiting. A pipe or terminal
// gets a description of its own, opened without waiting (which also fails
// at once on a pipe without a reader) and set not to wait, so the host's
// own description keeps its flags. It is opened anew for each write, so the
// trace never holds the host's pipe open after the host has closed it.
bool same_object(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev &&
           (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

ssize_t write_stderr_at_once(const char* data, std::size_t size, const struct stat* pinned) {
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0 || (pinned && !same_object(st, *pinned))) return -1;
    if (S_ISREG(st.st_mode)) return write_retrying(STDERR_FILENO, data, size);
    if (S_ISSOCK(st.st_mode)) {
        ssize_t r;
        do {
            r = ::send(STDERR_FILENO, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (r < 0 && errno == EINTR);
        return r;
    }
    if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && isatty(STDERR_FILENO))) return -1;
    int fd;
    do {
        fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat again {};
    ssize_t r = -1;
    // Still the same pipe or terminal, not whatever took descriptor 2 between the two calls.
    if (fstat(fd, &again) == 0 && same_object(again, st)) r = write_retrying(fd, data, size);
    ::close(fd);
    return r;
}

enum class SinkKind { Closed, File, StandardError };

// Notice plus line, with room to spare.
constexpr std::size_t kNoticeMax = 64;
constexpr std::size_t kOutMax = kNoticeMax + kTraceLineMax;

// The sink of install_trace_from_environment.
struct FdSink {
    SinkKind kind = SinkKind::Closed;
    int fd = -1;
    struct stat stderr_object {};  // what standard error was when the trace began
    unsigned long long dropped = 0;  // lines lost since the last one that went out
    // What a terminal (or a full disk) took only part of: finished before
    // anything else goes out, so no line is ever cut or mixed with another.
    char rest[kOutMax] = {};
    std::size_t rest_size = 0;
};

FdSink g_fd_sink;

ssize_t sink_write(const FdSink& s, const char* data, std::size_t size) {
    const QuietSignals quiet;
    return s.kind == SinkKind::File ? write_retrying(s.fd, data, size)
                                    : write_stderr_at_once(data, size, &s.stderr_object);
}

// Writes what it can at once; keeps the unwritten end. True when all went.
bool write_keeping_rest(FdSink& s, const char* data, std::size_t size) {
    const ssize_t r = sink_write(s, data, size);
    const std::size_t done = r > 0 ? static_cast<std::size_t>(r) : 0;
    if (done == size) return true;
    if (done == 0) return false;
    s.rest_size = size - done;
    std::memmove(s.rest, data + done, s.rest_size);
    return true;  // begun: it will be finished before the next line
}

void fd_sink(void* context, const char* line, std::size_t size) {
    const KeepErrno keep;
    FdSink& s = *static_cast<FdSink*>(context);
    if (s.kind == SinkKind::Closed || size > kTraceLineMax) return;
    if (s.rest_size > 0) {
        const ssize_t r = sink_write(s, s.rest, s.rest_size);
        const std::size_t done = r > 0 ? static_cast<std::size_t>(r) : 0;
        std::memmove(s.rest, s.rest + done, s.rest_size - done);
        s.rest_size -= done;
        if (s.rest_size > 0) {
            ++s.dropped;
            return;
        }
    }
    char out[kOutMax];
    std::size_t n = 0;
    if (s.dropped > 0) {
        const int k = std::snprintf(out, kNoticeMax, "moltera7: %llu trace lines dropped\n", s.dropped);
        n = k > 0 && static_cast<std::size_t>(k) < kNoticeMax ? static_cast<std::size_t>(k) : 0;
    }
    std::memcpy(out + n, line, size);
    n += size;
    if (write_keeping_rest(s, out, n))
        s.dropped = 0;
    else
        ++s.dropped;
}

void close_fd_sink() {
    if (g_fd_sink.kind == SinkKind::File) ::close(g_fd_sink.fd);
    g_fd_sink = FdSink{};
}

// One line on standard error, under the same care as the trace's own.
void complain(const char* what, const char* why) {
    const KeepErrno keep;
    char text[160];
    std::size_t k = 0;
    // The value is the user's: cut short and shown without control characters.
    for (const char* c = what; *c && k + 1 < sizeof text; ++c)
        text[k++] = (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) ? '?' : *c;
    text[k] = '\0';
    char line[kOutMax + sizeof text];
    const int n = std::snprintf(line, sizeof line, "moltera7: no trace: %s: %s\n", text, why);
    if (n <= 0) return;
    const QuietSignals quiet;
    write_stderr_at_once(line, std::strlen(line), nullptr);
}

// Standard error as the host has it, when it is something lines can go to.
bool stderr_takes_lines(struct stat& st) {
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
           (S_ISCHR(st.st_mode) && isatty(STDERR_FILENO));
}

// A regular file with no other name, opened for appending without following
// a symbolic link and without waiting; created for its owner alone. Looked
// at before the open, so that a FIFO or device is never opened at all, and
// again after it, so that nothing swapped in between gets the lines.
int open_trace_file(const char* path, const char** why) {
    struct stat before {};
    const bool existed = lstat(path, &before) == 0;
    if (existed) {
        if (S_ISLNK(before.st_mode)) {
            *why = "a symbolic link is not followed";
            return -1;
        }
        if (!S_ISREG(before.st_mode)) {
            *why = "not a regular file";
            return -1;
        }
        if (before.st_nlink > 1) {
            *why = "a file with other names (hard links) is not written";
            return -1;
        }
    }
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *why = errno == ELOOP ? "a symbolic link is not followed" : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    const bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink <= 1 &&
                      (!existed || (st.st_dev == before.st_dev && st.st_ino == before.st_ino));
    if (!same) {
        ::close(fd);
        *why = "the file changed while it was opened";
        return -1;
    }
    return fd;
}

// Writes out the last gathered line when the process ends.
struct LastLine {
    ~LastLine() { flush_pending(g_exports_slot, 0); }
} g_last_line;

}  // namespace

std::size_t format_trace_line(char* out, std::uint32_t ms, bool sent, const std::uint8_t* bytes, std::size_t count,
                              bool secret, std::uint32_t terminal) {
    if (count > kTraceBytesPerLine) count = kTraceBytesPerLine;
    char tag[16] = "";
    if (terminal != 0) std::snprintf(tag, sizeof tag, "#%u ", static_cast<unsigned>(terminal));
    int n = std::snprintf(out, kTraceLineMax, "%06u.%03u %s%s   ", static_cast<unsigned>(ms / 1000),
                          static_cast<unsigned>(ms % 1000), tag, sent ? "TX" : "RX");
    std::size_t at = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (std::size_t i = 0; i < kTraceBytesPerLine; ++i) {
        if (i > 0) out[at++] = ' ';
        const bool here = i < count;
        out[at++] = !here ? ' ' : secret ? '*' : hex::digit(bytes[i] >> 4);
        out[at++] = !here ? ' ' : secret ? '*' : hex::digit(bytes[i]);
    }
    out[at++] = ' ';
    out[at++] = ' ';
    out[at++] = ' ';
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        out[at++] = secret ? '*' : (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    out[at++] = '\n';
    out[at] = '\0';
    return at;
}

std::size_t format_trace_header(char* out, std::uint32_t ms, std::uint32_t terminal, const timespec& wall, long pid,
                                const char* call) {
    char tag[16] = "";
    if (terminal != 0) std::snprintf(tag, sizeof tag, "#%u ", static_cast<unsigned>(terminal));
    // UTC: no time zone to look up (which could read files inside a call),
    // and one clock for runs on machines of different zones.
    tm t{};
    const time_t seconds = wall.tv_sec;
    gmtime_r(&seconds, &t);
    const int n = std::snprintf(out, kTraceLineMax,
                                "%06u.%03u %sCALL %04d-%02d-%02d %02d:%02d:%02d.%03dZ pid %ld%s%.40s\n",
                                static_cast<unsigned>(ms / 1000), static_cast<unsigned>(ms % 1000), tag,
                                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                                static_cast<int>(wall.tv_nsec / 1000000), pid, call ? " " : "", call ? call : "");
    if (n <= 0) {
        out[0] = '\0';
        return 0;
    }
    if (static_cast<std::size_t>(n) < kTraceLineMax) return static_cast<std::size_t>(n);
    out[kTraceLineMax - 2] = '\n';  // a clock past any sense: cut, still one line
    return kTraceLineMax - 1;
}

void install_trace(const OsOps& wrapped, TraceSink sink, void* context) {
    // Wrapping the trace itself would wrap what it wraps.
    const OsOps* target = &wrapped == &kTraceOps ? g_trace.inner : &wrapped;
    if (trace_installed()) remove_trace();
    g_trace = TraceState{};
    g_exports_slot = TraceSlot{};
    g_trace.inner = target;
    kTraceOps.write_queued = target->write_queued ? t_write_queued : nullptr;
    kTraceOps.let_go = target->let_go ? t_let_go : nullptr;
    kTraceOps.drop_late = target->drop_late ? t_drop_late : nullptr;
    kTraceOps.catch_up = target->catch_up ? t_catch_up : nullptr;
    g_trace.sink = sink;
    g_trace.context = context;
    set_context_hooks(&kHooks);
    set_os(&kTraceOps);
}

void remove_trace() {
    if (!trace_installed()) return;
    flush_current();
    flush_pending(g_exports_slot, 0);
    set_context_hooks(nullptr);
    const bool owned_sink = g_trace.sink == fd_sink;
    const OsOps* wrapped = g_trace.inner;
    g_trace = TraceState{};
    set_os(wrapped == &default_os() ? nullptr : wrapped);
    if (owned_sink) close_fd_sink();
}

bool trace_installed() { return &os() == &kTraceOps; }

bool install_trace_from_environment() {
    const char* value = std::getenv("MOLTERA7_TRACE");
    if (!value || !*value || std::strcmp(value, "0") == 0) return false;
    FdSink s;
    if (std::strcmp(value, "1") == 0 || std::strcmp(value, "stderr") == 0) {
        if (!stderr_takes_lines(s.stderr_object)) {
            complain("standard error", "neither a file, a pipe, a socket nor a terminal");
            return false;
        }
        s.kind = SinkKind::StandardError;
        s.fd = STDERR_FILENO;
    } else if (std::strchr(value, '/')) {
        const char* why = "";
        s.fd = open_trace_file(value, &why);
        if (s.fd < 0) {
            complain(value, why);
            return false;
        }
        s.kind = SinkKind::File;
    } else {
        // A word such as "yes" is no file name: a file here would be a surprise.
        complain(value, "MOLTERA7_TRACE takes 1, stderr, 0 or a path with a '/' (./name for a file here)");
        return false;
    }
    if (trace_installed()) remove_trace();
    close_fd_sink();
    g_fd_sink.kind = s.kind;
    g_fd_sink.fd = s.fd;
    g_fd_sink.stderr_object = s.stderr_object;
    install_trace(os(), fd_sink, &g_fd_sink);
    return true;
}

}  // namespace m7
