// The Win32 provider: every operation goes straight to kernel32 (and USER32
// for the Escape key), synchronously, on the caller's thread.
#include <windows.h>

#include <cstring>

#include "os/ops.h"

namespace m7 {
namespace {

// The whole DCB rides along in LineSettings::native, so that every field but
// the four the commands change goes back to the port as GetCommState read it.
static_assert(sizeof(DCB) <= sizeof(LineSettings::native), "DCB does not fit LineSettings::native");
static_assert(alignof(DCB) <= alignof(LineSettings), "DCB needs a stricter alignment than LineSettings");
static_assert(sizeof(DWORD) == sizeof(std::uint32_t), "DWORD is not 32 bits");

HANDLE to_handle(PortHandle h) { return reinterpret_cast<HANDLE>(h); }

PortHandle w_open(const char* name) {
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kInvalidHandle;
    return reinterpret_cast<PortHandle>(h);
}

bool w_get_settings(PortHandle h, LineSettings* s) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(to_handle(h), &dcb)) return false;
    std::memcpy(s->native, &dcb, sizeof dcb);
    s->baud_rate = dcb.BaudRate;
    s->byte_size = dcb.ByteSize;
    s->parity = dcb.Parity;
    s->stop_bits = dcb.StopBits;
    return true;
}

bool w_set_settings(PortHandle h, const LineSettings* s) {
    DCB dcb;
    std::memcpy(&dcb, s->native, sizeof dcb);
    // A record that never came from GetCommState still needs its length.
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = s->baud_rate;
    dcb.ByteSize = s->byte_size;
    dcb.Parity = s->parity;
    dcb.StopBits = s->stop_bits;
    return SetCommState(to_handle(h), &dcb) != 0;
}

bool w_set_timeouts(PortHandle h, const Timeouts* t) {
    COMMTIMEOUTS ct;
    ct.ReadIntervalTimeout = t->read_interval;
    ct.ReadTotalTimeoutMultiplier = t->read_total_multiplier;
    ct.ReadTotalTimeoutConstant = t->read_total_constant;
    ct.WriteTotalTimeoutMultiplier = t->write_total_multiplier;
    ct.WriteTotalTimeoutConstant = t->write_total_constant;
    return SetCommTimeouts(to_handle(h), &ct) != 0;
}

bool w_write(PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written) {
    DWORD n = 0;
    const bool ok = WriteFile(to_handle(h), data, count, &n, nullptr) != 0;
    if (written) *written = n;
    return ok;
}

bool w_read(PortHandle h, void* data, std::uint32_t count, std::uint32_t* got) {
    DWORD n = 0;
    const bool ok = ReadFile(to_handle(h), data, count, &n, nullptr) != 0;
    if (got) *got = n;
    return ok;
}

// Writes are synchronous, so what the library wrote is already on its way:
// wait until it has left, then clear what waits to be read. Clearing the
// output side too would drop the tail of a command written just before a
// close (on a pty under Wine it discards what the other end has not read).
bool w_purge(PortHandle h, std::uint32_t flags) {
    const HANDLE port = to_handle(h);
    if (flags & (kPurgeTxAbort | kPurgeTxClear)) FlushFileBuffers(port);
    return PurgeComm(port, flags & (kPurgeRxAbort | kPurgeRxClear)) != 0;
}

bool w_clear_error(PortHandle h, std::uint32_t* errors, QueueStatus* status) {
    DWORD e = 0;
    COMSTAT cs;
    std::memset(&cs, 0, sizeof cs);
    const bool ok = ClearCommError(to_handle(h), &e, &cs) != 0;
    if (errors) *errors = e;
    if (status) *status = QueueStatus{cs.cbInQue, cs.cbOutQue};
    return ok;
}

bool w_flush(PortHandle h) { return FlushFileBuffers(to_handle(h)) != 0; }

bool w_clear_rts(PortHandle h) { return EscapeCommFunction(to_handle(h), CLRRTS) != 0; }

bool w_close(PortHandle h) { return CloseHandle(to_handle(h)) != 0; }

std::uint32_t w_tick() { return GetTickCount(); }

void w_sleep(std::uint32_t ms) { Sleep(ms); }

bool w_escape() { return GetAsyncKeyState(VK_ESCAPE) != 0; }

// A synchronous comm handle has no "a byte has come" wait that leaves the
// byte for the next ReadFile; the callers re-check the queue after each
// return, so a one-millisecond pause keeps them from spinning.
bool w_wait_readable(PortHandle, std::uint32_t ms) {
    Sleep(ms < 1 ? ms : 1);
    return true;
}

// A critical section is recursive, so an export that calls another on the
// same thread goes on. Made before any export can run (the DLL's load).
struct CallLockSection {
    CRITICAL_SECTION section;
    CallLockSection() { InitializeCriticalSection(&section); }
    ~CallLockSection() { DeleteCriticalSection(&section); }
} g_call_lock;
void w_lock() { EnterCriticalSection(&g_call_lock.section); }
void w_unlock() { LeaveCriticalSection(&g_call_lock.section); }

const OsOps kWin32 = {w_open,  w_get_settings, w_set_settings, w_set_timeouts, w_write,
                      w_read,  w_purge,        w_clear_error,  w_flush,        w_clear_rts,
                      w_close, w_tick,         w_sleep,        w_escape,       w_wait_readable,
                      w_lock,  w_unlock};

}  // namespace

const OsOps& default_os() { return kWin32; }

}  // namespace m7
