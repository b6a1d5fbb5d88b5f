// The wire trace over the provider in force. Lines are formatted into fixed
// buffers, so tracing allocates nothing and cannot throw inside an export.
#include "os/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

struct TraceState {
    const OsOps* inner = nullptr;
    TraceSink sink = nullptr;
    void* context = nullptr;
    bool started = false;
    std::uint32_t first_tick = 0;
    PendingLine pending;
};

TraceState g_trace;

// Milliseconds since the first line; the first call starts the clock.
std::uint32_t since_first(std::uint32_t tick) {
    if (!g_trace.started) {
        g_trace.started = true;
        g_trace.first_tick = tick;
    }
    return tick - g_trace.first_tick;
}

void emit(std::uint32_t ms, bool sent, const std::uint8_t* bytes, std::size_t count, bool secret) {
    char line[kTraceLineMax];
    for (std::size_t at = 0; at < count; at += kTraceBytesPerLine) {
        const std::size_t n = count - at < kTraceBytesPerLine ? count - at : kTraceBytesPerLine;
        const std::size_t size = format_trace_line(line, ms, sent, bytes + at, n, secret);
        g_trace.sink(g_trace.context, line, size);
    }
}

void flush_pending() {
    PendingLine& p = g_trace.pending;
    if (!p.active) return;
    p.active = false;
    if (g_trace.sink) emit(p.ms, true, p.bytes, p.count, p.secret);
    std::memset(p.bytes, 0, sizeof p.bytes);  // secret bytes do not linger
    p.count = 0;
}

void record_write(PortHandle h, std::uint32_t tick, bool secret, const void* data, std::uint32_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    PendingLine& p = g_trace.pending;
    const bool joins = p.active && p.handle == h && p.secret == secret && p.count + count <= kTraceBytesPerLine;
    if (!joins) flush_pending();
    if (count >= kTraceBytesPerLine) {  // a block of its own
        emit(since_first(tick), true, bytes, count, secret);
        return;
    }
    if (!p.active) {
        p.active = true;
        p.handle = h;
        p.secret = secret;
        p.ms = since_first(tick);
    }
    std::memcpy(p.bytes + p.count, bytes, count);
    p.count += count;
    if (p.count == kTraceBytesPerLine) flush_pending();
}

// ---- The wrapping table ------------------------------------------------------
// Every call but write and tick first writes out the gathered line, so that
// lines come in the order of the calls.

const OsOps& inner() {
    flush_pending();
    return *g_trace.inner;
}

PortHandle t_open(const char* name) { return inner().open_port(name); }
bool t_get(PortHandle h, LineSettings* s) { return inner().get_settings(h, s); }
bool t_set(PortHandle h, const LineSettings* s) { return inner().set_settings(h, s); }
bool t_timeouts(PortHandle h, const Timeouts* t) { return inner().set_timeouts(h, t); }

bool t_write(PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written) {
    const OsOps& o = *g_trace.inner;
    const std::uint32_t tick = o.tick();
    const bool secret = wire_secret();
    std::uint32_t sent = 0;
    const bool ok = o.write(h, data, count, &sent);
    if (written) *written = sent;
    if (sent > 0 && data) record_write(h, tick, secret, data, sent > count ? count : sent);
    return ok;
}

bool t_read(PortHandle h, void* data, std::uint32_t count, std::uint32_t* got) {
    const OsOps& o = inner();
    const bool secret = wire_secret();
    std::uint32_t n = 0;
    const bool ok = o.read(h, data, count, &n);
    if (got) *got = n;
    if (n > 0 && data) emit(since_first(o.tick()), false, static_cast<const std::uint8_t*>(data), n > count ? count : n, secret);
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

const OsOps kTraceOps = {t_open,  t_get,       t_set,   t_timeouts, t_write, t_read,   t_purge, t_clear_error,
                         t_flush, t_clear_rts, t_close, t_tick,     t_sleep, t_escape, t_wait,  t_lock,
                         t_unlock};

// ---- Sinks -------------------------------------------------------------------

void fd_sink(void* context, const char* line, std::size_t size) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
    while (size > 0) {
        const ssize_t r = ::write(fd, line, size);
        if (r > 0) {
            line += r;
            size -= static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // a trace that cannot be written never stops a command
        }
    }
}

void* fd_context(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)); }

// One line on standard error.
void complain(const char* path, int error) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, "moltera7: no trace: %s: %s\n", path, std::strerror(error));
    if (n > 0) fd_sink(fd_context(2), line, std::strlen(line));
}

// Writes out the last gathered line when the process ends.
struct LastLine {
    ~LastLine() { flush_pending(); }
} g_last_line;

}  // namespace

std::size_t format_trace_line(char* out, std::uint32_t ms, bool sent, const std::uint8_t* bytes, std::size_t count,
                              bool secret) {
    if (count > kTraceBytesPerLine) count = kTraceBytesPerLine;
    int n = std::snprintf(out, kTraceLineMax, "%06u.%03u %s   ", static_cast<unsigned>(ms / 1000),
                          static_cast<unsigned>(ms % 1000), sent ? "TX" : "RX");
    std::size_t at = n > 0 ? static_cast<std::size_t>(n) : 0;
    static const char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < kTraceBytesPerLine; ++i) {
        if (i > 0) out[at++] = ' ';
        const bool here = i < count;
        out[at++] = !here ? ' ' : secret ? '*' : kDigits[bytes[i] >> 4];
        out[at++] = !here ? ' ' : secret ? '*' : kDigits[bytes[i] & 0x0F];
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

void install_trace(const OsOps& wrapped, TraceSink sink, void* context) {
    // Wrapping the trace itself would wrap what it wraps.
    const OsOps* target = &wrapped == &kTraceOps ? g_trace.inner : &wrapped;
    if (trace_installed()) remove_trace();
    g_trace = TraceState{};
    g_trace.inner = target;
    g_trace.sink = sink;
    g_trace.context = context;
    set_os(&kTraceOps);
}

void remove_trace() {
    if (!trace_installed()) return;
    flush_pending();
    const OsOps* wrapped = g_trace.inner;
    g_trace = TraceState{};
    set_os(wrapped == &default_os() ? nullptr : wrapped);
}

bool trace_installed() { return &os() == &kTraceOps; }

bool install_trace_from_environment() {
    const char* value = std::getenv("MOLTERA7_TRACE");
    if (!value || !*value || std::strcmp(value, "0") == 0) return false;
    int fd = 2;
    if (std::strcmp(value, "1") != 0 && std::strcmp(value, "stderr") != 0) {
        do {
            fd = ::open(value, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            complain(value, errno);
            return false;
        }
    }
    install_trace(os(), fd_sink, fd_context(fd));
    return true;
}

}  // namespace m7
