// The Win32 provider: every operation goes to kernel32 (and USER32 for the
// Escape key), synchronously, on the caller's thread.
//
// A port passes every byte unchanged both ways, whatever another program
// left in its DCB, and no write, flush or close waits for ever on a line
// held off by flow control. A wait for a byte blocks in the driver instead
// of polling, and keeps the byte it woke for until the next read.
#include "os/win32.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "os/fair_lock.h"
#include "os/net.h"
#include "os/ops.h"

namespace m7 {
namespace win32 {
namespace {

// The whole DCB rides along in LineSettings::native, so that every field but
// the four the commands change, and those make_binary sets, goes back to the
// port as GetCommState read it.
static_assert(sizeof(DCB) <= sizeof(LineSettings::native), "DCB does not fit LineSettings::native");
static_assert(alignof(DCB) <= alignof(LineSettings), "DCB needs a stricter alignment than LineSettings");
static_assert(sizeof(DWORD) == sizeof(std::uint32_t), "DWORD is not 32 bits");

// Captureless lambdas, so that the table is constant-initialised and in
// place before any code of the process runs.
constexpr Kernel kKernel32 = {
    [](HANDLE h, DCB* dcb) { return GetCommState(h, dcb) != 0; },
    [](HANDLE h, DCB* dcb) { return SetCommState(h, dcb) != 0; },
    [](HANDLE h, COMMTIMEOUTS* t) { return GetCommTimeouts(h, t) != 0; },
    [](HANDLE h, COMMTIMEOUTS* t) { return SetCommTimeouts(h, t) != 0; },
    [](HANDLE h, const void* data, DWORD count, DWORD* written) {
        return WriteFile(h, data, count, written, nullptr) != 0;
    },
    [](HANDLE h, void* data, DWORD count, DWORD* got) { return ReadFile(h, data, count, got, nullptr) != 0; },
    [](HANDLE h, DWORD* errors, COMSTAT* status) { return ClearCommError(h, errors, status) != 0; },
    [](HANDLE h, DWORD flags) { return PurgeComm(h, flags) != 0; },
    [](HANDLE h) { return FlushFileBuffers(h) != 0; },
    [](HANDLE h) { return CloseHandle(h) != 0; },
    []() { return GetTickCount(); },
    [](DWORD ms) { Sleep(ms); },
};

const Kernel* g_kernel = nullptr;

const Kernel& kernel() { return g_kernel ? *g_kernel : kKernel32; }

void forget_all_ports();

}  // namespace

void set_kernel(const Kernel* k) {
    forget_all_ports();
    g_kernel = k;
}

void make_binary(DCB& dcb) {
    // Non-binary mode ends the input at the EOF character.
    dcb.fBinary = TRUE;
    // 11 and 13 are data: as XON/XOFF they would be taken from the input
    // and stop the output (a command that never leaves).
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    // NUL bytes are data, and so is a byte the line marked as bad: it is
    // handed over as it came, not replaced and not fatal to the next call.
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    // Bytes that come while DSR is low would be dropped.
    dcb.fDsrSensitivity = FALSE;
}

void bound_writes(COMMTIMEOUTS& t, std::uint32_t baud_rate) {
    t.WriteTotalTimeoutMultiplier = write_byte_ms(baud_rate);
    t.WriteTotalTimeoutConstant = kWriteFloorMs;
}

void describe_error(DWORD error, char* text, std::size_t size) {
    char words[200] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                   words, sizeof words, nullptr);
    std::size_t end = n < sizeof words ? n : sizeof words - 1;
    while (end > 0 && (words[end - 1] == '\r' || words[end - 1] == '\n' || words[end - 1] == ' ' ||
                       words[end - 1] == '.'))
        --end;
    words[end] = '\0';
    std::snprintf(text, size, "%s (error %lu)", end ? words : "failed", static_cast<unsigned long>(error));
}

namespace {

HANDLE to_handle(PortHandle h) { return reinterpret_cast<HANDLE>(h); }

// The records below are the provider's own state, shared by every port:
// this lock covers finding, taking and freeing one, never a call into the
// driver, so that the waits and reads of several terminals run side by
// side. A record is used only by the calls on its own port, which run one
// after another. Made on first use and never deleted, as the call lock:
// plain zeroed storage has no constructor to wait for, so it works from a
// host's static constructor or DllMain, and nothing is torn down at exit.
CRITICAL_SECTION g_records_section;
volatile LONG g_records_state = 0;  // 0 not made, 1 being made, 2 ready

CRITICAL_SECTION& records_section() {
    for (;;) {
        const LONG state = InterlockedCompareExchange(&g_records_state, 1, 0);
        if (state == 2) return g_records_section;
        if (state == 0) {
            // Fails only short of memory (before Vista): the next use tries again.
            const bool made = InitializeCriticalSectionAndSpinCount(&g_records_section, 0) != 0;
            InterlockedExchange(&g_records_state, made ? 2 : 0);
            if (made) return g_records_section;
        }
        Sleep(state == 1 ? 0 : 1);
    }
}

class Held {
public:
    Held() { EnterCriticalSection(&records_section()); }
    ~Held() { LeaveCriticalSection(&records_section()); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// ---- Port records ----------------------------------------------------------
//
// A synchronous comm handle has no "a byte has come" wait that leaves the
// byte in the driver, so the wait for a byte is a one-byte read that ends at
// the first byte or at the end of the pass. The byte it gets is taken ahead:
// counted in the queue, handed out first by the next read, dropped by a
// clear of the receive side and by the close. A read made with the wait's
// time-outs would not follow the link's, so the port's own are put back
// before the next read, and only when the port does not have them already.

struct PortRecord {
    HANDLE port = nullptr;  // nullptr: a free record
    // The time-outs the port is to read with: the last the commands set,
    // with the write fields the provider gives them, or what the port had.
    bool own_known = false;
    COMMTIMEOUTS own{};
    // What the port has now, as last set or read here.
    bool now_known = false;
    COMMTIMEOUTS now{};
    // The byte a wait took ahead.
    bool ahead = false;
    unsigned char byte = 0;
};

// More ports than a host has terminals. A port that finds no record waits
// as a port without a look-ahead would.
constexpr std::size_t kPortRecords = 64;
PortRecord g_ports[kPortRecords];

void forget_all_ports() {
    const Held held;
    for (PortRecord& r : g_ports) r = PortRecord{};
}

PortRecord* find_port(HANDLE port) {
    for (PortRecord& r : g_ports)
        if (r.port == port) return &r;
    return nullptr;
}

PortRecord* port_record(HANDLE port) {
    const Held held;
    if (PortRecord* r = find_port(port)) return r;
    PortRecord* r = find_port(nullptr);
    if (r) r->port = port;
    return r;
}

PortRecord* known_port(HANDLE port) {
    const Held held;
    return find_port(port);
}

void forget_port(HANDLE port) {
    const Held held;
    if (PortRecord* r = find_port(port)) *r = PortRecord{};
}

bool same(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b) {
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
           a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
           a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

// Sets `t` on the port unless it has it already. After a failure nothing is
// known of what the port has.
bool put_timeouts(PortRecord* r, HANDLE port, const COMMTIMEOUTS& t) {
    if (r && r->now_known && same(r->now, t)) return true;
    COMMTIMEOUTS copy = t;
    const bool ok = kernel().set_timeouts(port, &copy);
    if (r) {
        r->now_known = ok;
        r->now = t;
    }
    return ok;
}

// Whether the port may read with time-outs other than its own: a wait's, or
// whatever a failed SetCommTimeouts left.
bool may_hold_other_timeouts(const PortRecord* r) {
    return r && r->own_known && !(r->now_known && same(r->now, r->own));
}

// The port's own time-outs, read from the port when nothing has set them.
bool learn_own(PortRecord& r, HANDLE port) {
    if (r.own_known) return true;
    COMMTIMEOUTS t;
    if (!kernel().get_timeouts(port, &t)) return false;
    r.own = r.now = t;
    r.own_known = r.now_known = true;
    return true;
}

// The port's own write fields with read fields of the provider's choosing.
COMMTIMEOUTS with_reads(const COMMTIMEOUTS& own, DWORD interval, DWORD multiplier, DWORD constant) {
    COMMTIMEOUTS t = own;
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    return t;
}

// A read of what is queued, without waiting.
COMMTIMEOUTS at_once(const COMMTIMEOUTS& own) { return with_reads(own, MAXDWORD, 0, 0); }

// A read that returns at the first byte or after `ms` without one (`ms`
// between 1 and MAXDWORD - 1). Only one-byte reads go with it: Wine keeps
// to neither half of the rule for longer ones.
COMMTIMEOUTS first_byte_within(const COMMTIMEOUTS& own, DWORD ms) { return with_reads(own, MAXDWORD, MAXDWORD, ms); }

bool kernel_read(HANDLE port, unsigned char* data, DWORD count, DWORD& got) {
    DWORD n = 0;
    const bool ok = kernel().read(port, data, count, &n);
    got += n;
    return ok;
}

// The rest of a read of `count` whose first byte was taken ahead, so that it
// returns what a read of `count` would have: one that finds a byte already
// queued and follows the port's own time-outs. `got` is 1 on entry.
bool read_after_byte_ahead(PortRecord& r, HANDLE port, unsigned char* data, DWORD count, DWORD& got) {
    const COMMTIMEOUTS own = r.own;
    const DWORD interval = own.ReadIntervalTimeout;
    const DWORD multiplier = own.ReadTotalTimeoutMultiplier;
    const DWORD constant = own.ReadTotalTimeoutConstant;
    const bool returns_at_once =
        interval == MAXDWORD && ((multiplier == 0 && constant == 0) ||
                                 (multiplier == MAXDWORD && constant != 0 && constant != MAXDWORD));
    if (returns_at_once) {
        // A byte is there: such a read takes what is queued and returns.
        return put_timeouts(&r, port, at_once(own)) && kernel_read(port, data + got, count - got, got);
    }
    if (interval == 0 || interval == MAXDWORD) {
        // Only the total counts: the same limit over the bytes still to come.
        // The constant takes the multiplier of the byte already there.
        const std::uint64_t total = std::uint64_t{constant} + multiplier;
        const DWORD rest_constant = total < MAXDWORD ? static_cast<DWORD>(total) : MAXDWORD - 1;
        return put_timeouts(&r, port, with_reads(own, 0, multiplier, rest_constant)) &&
               kernel_read(port, data + got, count - got, got);
    }
    // Between bytes the interval counts from the byte already there, which a
    // read of the rest would not do before its own first byte: what is queued
    // goes at once, then each next byte is waited for within the interval,
    // and within what is left of the total.
    const Kernel& k = kernel();
    const DWORD start = k.tick();
    const bool total_on = multiplier != 0 || constant != 0;
    const std::uint64_t total = std::uint64_t{multiplier} * count + constant;
    for (;;) {
        if (!put_timeouts(&r, port, at_once(own)) || !kernel_read(port, data + got, count - got, got)) return false;
        if (got == count) return true;
        std::uint64_t wait = interval;
        if (total_on) {
            const DWORD elapsed = k.tick() - start;
            if (elapsed >= total) return true;
            if (total - elapsed < wait) wait = total - elapsed;
        }
        const DWORD before = got;
        if (!put_timeouts(&r, port, first_byte_within(own, static_cast<DWORD>(wait))) ||
            !kernel_read(port, data + got, 1, got))
            return false;
        if (got == before) return true;
    }
}

// The rate the port runs at; 0 (counted as the slowest) when it cannot be
// read, so that a limit made from it is the longest, never a short one.
std::uint32_t rate_of(HANDLE port) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    return kernel().get_state(port, &dcb) ? dcb.BaudRate : 0;
}

constexpr DWORD kPurgeOutput = PURGE_TXABORT | PURGE_TXCLEAR;

// Waits until what is queued for output has left, within the write limit of
// what was queued when the wait began; what is still queued then (a line held
// off by flow control, a terminal switched off) is dropped and the wait
// fails. FlushFileBuffers alone would wait as long as the line is held: it
// comes only once the queue is empty, when nothing is left for it to wait on
// but the transmitter.
bool drain(HANDLE port) {
    const Kernel& k = kernel();
    const std::uint32_t rate = rate_of(port);
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    if (!k.clear_error(port, &errors, &status)) return false;
    const DWORD start = k.tick();
    const std::uint64_t limit = write_limit_ms(status.cbOutQue, rate);
    while (status.cbOutQue != 0) {
        const DWORD elapsed = k.tick() - start;
        if (elapsed >= limit) {
            k.purge(port, kPurgeOutput);
            return false;
        }
        // About the time the queued bytes need, between 1 and 10 ms, and
        // never past the limit.
        std::uint64_t step = std::uint64_t{status.cbOutQue} * write_byte_ms(rate);
        if (step > 10) step = 10;
        if (step > limit - elapsed) step = limit - elapsed;
        k.sleep(static_cast<DWORD>(step));
        if (!k.clear_error(port, &errors, &status)) return false;
    }
    return k.flush(port);
}

// Notes the failed call with the system's words for GetLastError and its
// number, e.g. "CreateFileA COM7: The system cannot find the file specified
// (error 2)".
void note_system(const char* call, const char* subject) {
    char why[260];
    describe_error(GetLastError(), why, sizeof why);
    note_failure(call, subject, why);
}

PortHandle w_open(const char* name) {
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        note_system("CreateFileA", name);
        return kInvalidHandle;
    }
    // A handle closed behind the provider's back may come again: its record
    // is not this port's.
    forget_port(h);
    return reinterpret_cast<PortHandle>(h);
}

// COM1 to COM9 open by their names alone; COM10 and above, and every name
// when the host gives it in that form, through the device namespace.
PortHandle w_open_device(const char* device) {
    if (!device || !*device) {
        note_failure("open", "device", "no device named");
        return kInvalidHandle;
    }
    if (std::strncmp(device, "\\\\.\\", 4) == 0) return w_open(device);
    char name[260];
    const int n = std::snprintf(name, sizeof name, "\\\\.\\%s", device);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof name) {
        note_failure("open", device, "the name is too long");
        return kInvalidHandle;
    }
    return w_open(name);
}

bool w_get_settings(PortHandle h, LineSettings* s) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!kernel().get_state(to_handle(h), &dcb)) {
        note_system("GetCommState", "port");
        return false;
    }
    std::memcpy(s->native, &dcb, sizeof dcb);
    s->baud_rate = dcb.BaudRate;
    s->byte_size = dcb.ByteSize;
    s->parity = dcb.Parity;
    s->stop_bits = dcb.StopBits;
    return true;
}

// The port's write time-outs follow the new rate at once: a port whose
// time-outs the commands never set (the PIN pad's) has writes bounded too.
// The read fields stay the port's own, also while a wait's are on it.
bool w_set_settings(PortHandle h, const LineSettings* s) {
    const Kernel& k = kernel();
    const HANDLE port = to_handle(h);
    DCB dcb;
    std::memcpy(&dcb, s->native, sizeof dcb);
    // A record that never came from GetCommState still needs its length.
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = s->baud_rate;
    dcb.ByteSize = s->byte_size;
    dcb.Parity = s->parity;
    dcb.StopBits = s->stop_bits;
    make_binary(dcb);
    if (!k.set_state(port, &dcb)) {
        note_system("SetCommState", "port");
        return false;
    }
    PortRecord* r = port_record(port);
    COMMTIMEOUTS ct;
    if (may_hold_other_timeouts(r))
        ct = r->own;
    else if (!k.get_timeouts(port, &ct))
        return false;
    bound_writes(ct, dcb.BaudRate);
    const bool ok = put_timeouts(r, port, ct);
    if (r) {
        r->own_known = ok;
        r->own = ct;
    }
    return ok;
}

// The read fields as the commands give them; the write fields always bound
// the write at the port's present rate (the commands ask for none).
bool w_set_timeouts(PortHandle h, const Timeouts* t) {
    const HANDLE port = to_handle(h);
    COMMTIMEOUTS ct;
    ct.ReadIntervalTimeout = t->read_interval;
    ct.ReadTotalTimeoutMultiplier = t->read_total_multiplier;
    ct.ReadTotalTimeoutConstant = t->read_total_constant;
    bound_writes(ct, rate_of(port));
    PortRecord* r = port_record(port);
    const bool ok = put_timeouts(r, port, ct);
    if (r) {
        r->own_known = ok;
        r->own = ct;
    }
    return ok;
}

// A write that ran into its time-out returns with fewer bytes than asked:
// it failed. What it left in the driver's queue goes too, so that it cannot
// leave later in the middle of another command. A wait's time-outs carry
// the port's own write fields, so a write needs none put back.
bool w_write(PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written) {
    const Kernel& k = kernel();
    const HANDLE port = to_handle(h);
    DWORD n = 0;
    const bool ok = k.write(port, data, count, &n);
    if (written) *written = n;
    if (ok && n == count) return true;
    k.purge(port, kPurgeOutput);
    return false;
}

// The byte a wait took ahead comes first; the rest follows the port's own
// time-outs as a read of the whole count would.
bool w_read(PortHandle h, void* data, std::uint32_t count, std::uint32_t* got) {
    const HANDLE port = to_handle(h);
    auto* bytes = static_cast<unsigned char*>(data);
    DWORD n = 0;
    bool ok = true;
    PortRecord* r = known_port(port);
    if (r && r->ahead && count > 0) {
        bytes[0] = r->byte;
        r->ahead = false;
        n = 1;
        if (count > 1) ok = read_after_byte_ahead(*r, port, bytes, count, n);
    } else {
        // A read that cannot have its own time-outs back would end where
        // they do not: it fails.
        if (may_hold_other_timeouts(r)) ok = put_timeouts(r, port, r->own);
        if (ok) ok = kernel_read(port, bytes, count, n);
    }
    if (got) *got = n;
    return ok;
}

// Writes are synchronous, so what the library wrote is already on its way:
// wait (bounded) until it has left, then clear what waits to be read.
// Clearing the output side at once would drop the tail of a command written
// just before a close (on a pty under Wine it discards what the other end
// has not read). A byte taken ahead goes with what the receive side drops;
// an abort of reads alone drops nothing received.
bool w_purge(PortHandle h, std::uint32_t flags) {
    const HANDLE port = to_handle(h);
    if (flags & (kPurgeTxAbort | kPurgeTxClear)) drain(port);
    const bool ok = kernel().purge(port, flags & (kPurgeRxAbort | kPurgeRxClear));
    if (ok && (flags & kPurgeRxClear)) {
        if (PortRecord* r = known_port(port)) r->ahead = false;
    }
    return ok;
}

bool w_clear_error(PortHandle h, std::uint32_t* errors, QueueStatus* status) {
    const HANDLE port = to_handle(h);
    DWORD e = 0;
    COMSTAT cs;
    std::memset(&cs, 0, sizeof cs);
    const bool ok = kernel().clear_error(port, &e, &cs);
    if (errors) *errors = e;
    if (status) {
        const PortRecord* r = known_port(port);
        *status = QueueStatus{cs.cbInQue + (r && r->ahead ? 1u : 0u), cs.cbOutQue};
    }
    return ok;
}

bool w_flush(PortHandle h) { return drain(to_handle(h)); }

bool w_clear_rts(PortHandle h) { return EscapeCommFunction(to_handle(h), CLRRTS) != 0; }

// A driver's close may wait a long time for output that cannot leave: what
// is left goes within the limit, then the handle, and what the provider
// knew of the port.
bool w_close(PortHandle h) {
    const HANDLE port = to_handle(h);
    drain(port);
    forget_port(port);
    return kernel().close(port);
}

std::uint32_t w_tick() { return GetTickCount(); }

void w_sleep(std::uint32_t ms) { Sleep(ms); }

bool w_escape() { return GetAsyncKeyState(VK_ESCAPE) != 0; }

// A COM port delivers an answer at the line's pace.
std::uint32_t w_answer_gap(PortHandle) { return 0; }

// The key state has nothing to wait on: it is asked as the waits go.
bool w_escape_polled() { return true; }

// The wait of a port that cannot block in a read (no record, time-outs that
// cannot be read or set, a wait of nothing): a one-millisecond pause keeps
// the callers, who re-check the queue after each return, from spinning. A
// port whose queue cannot be read any more (unplugged, failed) is gone:
// nothing will come on it, and the wait still takes its time.
bool pause_a_moment(HANDLE port, std::uint32_t ms) {
    const Kernel& k = kernel();
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    if (!k.clear_error(port, &errors, &status)) {
        k.sleep(ms);
        return false;
    }
    k.sleep(ms < 1 ? ms : 1);
    return true;
}

// One read of one byte that returns at the first byte or at the end of the
// wait: a silent pass is one wake-up. The callers have just asked the
// queue, so nothing is asked again before the read. A read that fails is a
// line gone: the rest of the wait is slept out.
bool w_wait_readable(PortHandle h, std::uint32_t ms) {
    const Kernel& k = kernel();
    const HANDLE port = to_handle(h);
    PortRecord* r = port_record(port);
    if (r && r->ahead) return true;
    if (ms == 0 || !r || !learn_own(*r, port)) return pause_a_moment(port, ms);
    const DWORD pass = ms < MAXDWORD ? ms : MAXDWORD - 1;
    if (!put_timeouts(r, port, first_byte_within(r->own, pass))) return pause_a_moment(port, ms);
    const DWORD start = k.tick();
    unsigned char byte = 0;
    DWORD got = 0;
    if (!k.read(port, &byte, 1, &got)) {
        const DWORD spent = k.tick() - start;
        if (spent < ms) k.sleep(ms - spent);
        return false;
    }
    if (got == 1) {
        r->ahead = true;
        r->byte = byte;
    }
    return true;
}

// Fair, so that a thread calling in a loop cannot starve the others;
// constant-initialised, so it works before main and in DllMain.
FairLock g_call_lock;
void w_lock() { g_call_lock.lock(); }
void w_unlock() { g_call_lock.unlock(); }

const OsOps kWin32 = {w_open,  w_get_settings, w_set_settings, w_set_timeouts, w_write,
                      w_read,  w_purge,        w_clear_error,  w_flush,        w_clear_rts,
                      w_close, w_tick,         w_sleep,        w_escape,       w_wait_readable,
                      w_lock,  w_unlock,       w_escape_polled, w_open_device,
                      w_answer_gap,   nullptr,        nullptr,        nullptr,
                      nullptr};

}  // namespace
}  // namespace win32

// Ports mapped to a network URL are served beside the COM ports (os/net.h).
const OsOps& default_os() { return network_over(win32::kWin32); }

}  // namespace m7
