// The Win32 provider: every operation goes to kernel32 (and USER32 for the
// Escape key), synchronously, on the caller's thread.
//
// A port passes every byte unchanged both ways, whatever another program
// left in its DCB, and no write, flush or close waits for ever on a line
// held off by flow control.
#include "os/win32.h"

#include <cstring>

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
    [](HANDLE h, DWORD* errors, COMSTAT* status) { return ClearCommError(h, errors, status) != 0; },
    [](HANDLE h, DWORD flags) { return PurgeComm(h, flags) != 0; },
    [](HANDLE h) { return FlushFileBuffers(h) != 0; },
    [](HANDLE h) { return CloseHandle(h) != 0; },
    []() { return GetTickCount(); },
    [](DWORD ms) { Sleep(ms); },
};

const Kernel* g_kernel = nullptr;

const Kernel& kernel() { return g_kernel ? *g_kernel : kKernel32; }

}  // namespace

void set_kernel(const Kernel* k) { g_kernel = k; }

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

namespace {

HANDLE to_handle(PortHandle h) { return reinterpret_cast<HANDLE>(h); }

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

PortHandle w_open(const char* name) {
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kInvalidHandle;
    return reinterpret_cast<PortHandle>(h);
}

bool w_get_settings(PortHandle h, LineSettings* s) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!kernel().get_state(to_handle(h), &dcb)) return false;
    std::memcpy(s->native, &dcb, sizeof dcb);
    s->baud_rate = dcb.BaudRate;
    s->byte_size = dcb.ByteSize;
    s->parity = dcb.Parity;
    s->stop_bits = dcb.StopBits;
    return true;
}

// The port's write time-outs follow the new rate at once: a port whose
// time-outs the commands never set (the PIN pad's) has writes bounded too.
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
    if (!k.set_state(port, &dcb)) return false;
    COMMTIMEOUTS ct;
    if (!k.get_timeouts(port, &ct)) return false;
    bound_writes(ct, dcb.BaudRate);
    return k.set_timeouts(port, &ct);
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
    return kernel().set_timeouts(port, &ct);
}

// A write that ran into its time-out returns with fewer bytes than asked:
// it failed. What it left in the driver's queue goes too, so that it cannot
// leave later in the middle of another command.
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

bool w_read(PortHandle h, void* data, std::uint32_t count, std::uint32_t* got) {
    DWORD n = 0;
    const bool ok = ReadFile(to_handle(h), data, count, &n, nullptr) != 0;
    if (got) *got = n;
    return ok;
}

// Writes are synchronous, so what the library wrote is already on its way:
// wait (bounded) until it has left, then clear what waits to be read.
// Clearing the output side at once would drop the tail of a command written
// just before a close (on a pty under Wine it discards what the other end
// has not read).
bool w_purge(PortHandle h, std::uint32_t flags) {
    const HANDLE port = to_handle(h);
    if (flags & (kPurgeTxAbort | kPurgeTxClear)) drain(port);
    return kernel().purge(port, flags & (kPurgeRxAbort | kPurgeRxClear));
}

bool w_clear_error(PortHandle h, std::uint32_t* errors, QueueStatus* status) {
    DWORD e = 0;
    COMSTAT cs;
    std::memset(&cs, 0, sizeof cs);
    const bool ok = kernel().clear_error(to_handle(h), &e, &cs);
    if (errors) *errors = e;
    if (status) *status = QueueStatus{cs.cbInQue, cs.cbOutQue};
    return ok;
}

bool w_flush(PortHandle h) { return drain(to_handle(h)); }

bool w_clear_rts(PortHandle h) { return EscapeCommFunction(to_handle(h), CLRRTS) != 0; }

// A driver's close may wait a long time for output that cannot leave: what
// is left goes within the limit, then the handle.
bool w_close(PortHandle h) {
    const HANDLE port = to_handle(h);
    drain(port);
    return kernel().close(port);
}

std::uint32_t w_tick() { return GetTickCount(); }

void w_sleep(std::uint32_t ms) { Sleep(ms); }

bool w_escape() { return GetAsyncKeyState(VK_ESCAPE) != 0; }

// The key state has nothing to wait on: it is asked as the waits go.
bool w_escape_polled() { return true; }

// A synchronous comm handle has no "a byte has come" wait that leaves the
// byte for the next ReadFile; the callers re-check the queue after each
// return, so a one-millisecond pause keeps them from spinning. A port whose
// queue cannot be read any more (unplugged, failed) is gone: nothing will
// come on it, and the wait still takes its time.
bool w_wait_readable(PortHandle h, std::uint32_t ms) {
    const Kernel& k = kernel();
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    if (!k.clear_error(to_handle(h), &errors, &status)) {
        k.sleep(ms);
        return false;
    }
    k.sleep(ms < 1 ? ms : 1);
    return true;
}

// The call lock: a critical section (recursive, so that an export called
// on a thread that holds it goes on), made on first use and never deleted.
// Plain zeroed storage has no constructor to wait for, so the lock works for
// an export called from a host's static constructor or DllMain; and none is
// torn down at exit, while another thread may still be inside an export or
// a host's exit handler may call one.
CRITICAL_SECTION g_call_section;
volatile LONG g_call_state = 0;  // 0 not made, 1 being made, 2 ready

CRITICAL_SECTION& call_section() {
    for (;;) {
        const LONG state = InterlockedCompareExchange(&g_call_state, 1, 0);
        if (state == 2) return g_call_section;
        if (state == 0) {
            // Fails only short of memory (before Vista): the next use tries again.
            const bool made = InitializeCriticalSectionAndSpinCount(&g_call_section, 0) != 0;
            InterlockedExchange(&g_call_state, made ? 2 : 0);
            if (made) return g_call_section;
        }
        Sleep(state == 1 ? 0 : 1);
    }
}

void w_lock() { EnterCriticalSection(&call_section()); }
void w_unlock() { LeaveCriticalSection(&call_section()); }

const OsOps kWin32 = {w_open,  w_get_settings, w_set_settings, w_set_timeouts, w_write,
                      w_read,  w_purge,        w_clear_error,  w_flush,        w_clear_rts,
                      w_close, w_tick,         w_sleep,        w_escape,       w_wait_readable,
                      w_lock,  w_unlock,       w_escape_polled};

}  // namespace
}  // namespace win32

const OsOps& default_os() { return win32::kWin32; }

}  // namespace m7
