// The Win32 provider's own pieces that its tests reach directly.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace m7 {
namespace win32 {

// The kernel32 calls behind the port operations whose logic is the
// provider's own (the line settings, the write bounds, the waits for output
// to leave, the waits for a byte and the reads after them), so that a test
// can stand in for a port and for the clock.
struct Kernel {
    bool (*get_state)(HANDLE, DCB*);
    bool (*set_state)(HANDLE, DCB*);
    bool (*get_timeouts)(HANDLE, COMMTIMEOUTS*);
    bool (*set_timeouts)(HANDLE, COMMTIMEOUTS*);
    bool (*write)(HANDLE, const void*, DWORD count, DWORD* written);
    bool (*read)(HANDLE, void*, DWORD count, DWORD* got);
    bool (*clear_error)(HANDLE, DWORD* errors, COMSTAT*);
    bool (*purge)(HANDLE, DWORD flags);
    bool (*flush)(HANDLE);
    bool (*close)(HANDLE);
    DWORD (*tick)();
    void (*sleep)(DWORD ms);
};

// Installs a stand-in (tests); nullptr restores kernel32 itself. What the
// provider knew of its ports (the time-outs on them, a byte taken ahead) goes:
// the ports of one kernel are not those of another.
void set_kernel(const Kernel* kernel);

// What every settings change does to the DCB besides the four line fields:
// binary mode, and nothing that takes, drops or replaces a data byte
// (XON/XOFF both ways, NUL stripping, error-character replacement, abort on
// error, DSR sensitivity). Hardware flow control and the rest stay as found.
void make_binary(DCB& dcb);

// The write fields of every time-out set on a port: the write limit of the
// seam (kWriteFloorMs plus write_byte_ms(rate) a byte).
void bound_writes(COMMTIMEOUTS& timeouts, std::uint32_t baud_rate);

// The system's words for an error number and the number, "The system cannot
// find the file specified (error 2)", into `text` (Winsock's numbers too).
void describe_error(DWORD error, char* text, std::size_t size);

}  // namespace win32
}  // namespace m7
