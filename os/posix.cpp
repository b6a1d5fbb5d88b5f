// Placeholder until the termios provider lands.
#include "os/ops.h"
#include "moltera7.h"

namespace m7 {
namespace {
PortHandle p_open(const char*) { return kInvalidHandle; }
bool p_get(PortHandle, LineSettings*) { return false; }
bool p_set(PortHandle, const LineSettings*) { return false; }
bool p_timeouts(PortHandle, const Timeouts*) { return false; }
bool p_write(PortHandle, const void*, std::uint32_t, std::uint32_t*) { return false; }
bool p_read(PortHandle, void*, std::uint32_t, std::uint32_t*) { return false; }
bool p_purge(PortHandle, std::uint32_t) { return false; }
bool p_clear_error(PortHandle, std::uint32_t*, QueueStatus*) { return false; }
bool p_handle(PortHandle) { return false; }
std::uint32_t p_tick() { return 0; }
void p_sleep(std::uint32_t) {}
bool p_escape() { return false; }
void p_wait(PortHandle, std::uint32_t) {}
const OsOps kPosix = {p_open, p_get, p_set, p_timeouts, p_write, p_read, p_purge, p_clear_error,
                      p_handle, p_handle, p_handle, p_tick, p_sleep, p_escape, p_wait};
}  // namespace
const OsOps& default_os() { return kPosix; }
}  // namespace m7

extern "C" void moltera7_set_escape_query(moltera7_escape_query) {}
