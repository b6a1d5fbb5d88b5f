// The load step: once the language run-time has started, the link is closed.
// Nothing runs when threads start or end, or when the library is unloaded: a
// port still open at unload is the host's to close with close_com first.
#include "moltera7.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) close_com();
    return TRUE;
}
#else
#include "../os/trace.h"

namespace {
// MOLTERA7_TRACE is read here, once: a host sets it before loading the library.
__attribute__((constructor)) void on_load() {
    close_com();
    m7::install_trace_from_environment();
}
}  // namespace
#endif
