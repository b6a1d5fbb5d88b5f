// The silent waits of the Windows DLL, for scripts/bench to measure under
// Wine: a small host that loads MOLTERA7.dll by name as hosts do, opens the
// link once (so the settings are stored), then runs one wait and prints a
// line before and after it, so that the caller can read the CPU time of
// this process and of the wine server around the wait itself.
//
//   moltera7_winwait.exe rcard          Rcard(buffer, 2) on a terminal nobody swipes (15 s)
//   moltera7_winwait.exe readkey        Readkey on a pad nobody types on (8 s)
//   moltera7_winwait.exe floor MS       one WaitForSingleObject of MS on an event never set
//   moltera7_winwait.exe passes MS      the same time in waits of 10 ms on that event
//   moltera7_winwait.exe sleeps MS      the same time in Sleep(10) passes
//
// Prints "begin" and then "end result=R wall_ms=W cpu_ms=C passes=P" (the
// CPU time as the process itself reads it, GetProcessTimes), and then waits
// for a line (or the end) of its standard input before it exits, so that
// the caller reads this process's CPU time while it is still there.
//
// Built by scripts/bench with the cross compiler; COM1 must lead to the
// simulator (scripts/bench maps it in a Wine prefix of its own).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "moltera7.h"

namespace {

double now_ms() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

double cpu_ms() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    const auto ticks = [](const FILETIME& f) {
        return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e4;  // 100 ns units
}

template <class F>
F export_of(HMODULE lib, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

int usage() {
    std::fprintf(stderr, "usage: moltera7_winwait.exe rcard|readkey|floor MS|passes MS|sleeps MS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* what = argv[1];
    const double ms = argc > 2 ? std::atof(argv[2]) : 0;
    const bool library = std::strcmp(what, "rcard") == 0 || std::strcmp(what, "readkey") == 0;
    const bool bare = std::strcmp(what, "floor") == 0 || std::strcmp(what, "passes") == 0 ||
                      std::strcmp(what, "sleeps") == 0;
    if (!library && !(ms > 0 && bare)) return usage();

    decltype(&Init_com) init = nullptr;
    decltype(&close_com) close = nullptr;
    decltype(&Rcard) rcard = nullptr;
    decltype(&Readkey) readkey = nullptr;
    if (library) {
        HMODULE lib = LoadLibraryA("MOLTERA7.dll");
        if (!lib) {
            std::printf("error cannot load MOLTERA7.dll (%lu)\n", GetLastError());
            return 1;
        }
        init = export_of<decltype(&Init_com)>(lib, "Init_com");
        close = export_of<decltype(&close_com)>(lib, "close_com");
        rcard = export_of<decltype(&Rcard)>(lib, "Rcard");
        readkey = export_of<decltype(&Readkey)>(lib, "Readkey");
        if (!init || !close || !rcard || !readkey) {
            std::printf("error an export is missing\n");
            return 1;
        }
        if (init("1,9600,n,8,1") != 1) {
            std::printf("error no handshake on COM1\n");
            return 1;
        }
        close();
    }
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buffer[300] = {};
    std::printf("begin\n");
    std::fflush(stdout);
    const double cpu0 = cpu_ms();
    const double t0 = now_ms();
    long passes = 0;
    int result = 0;
    if (std::strcmp(what, "rcard") == 0) {
        result = rcard(buffer, 2);
    } else if (std::strcmp(what, "readkey") == 0) {
        result = readkey("1,9600,n,8,1", buffer, 1);
    } else if (std::strcmp(what, "floor") == 0) {
        WaitForSingleObject(never, static_cast<DWORD>(ms));
        passes = 1;
    } else {
        const bool sleeps = std::strcmp(what, "sleeps") == 0;
        while (now_ms() - t0 < ms) {
            if (sleeps)
                Sleep(10);
            else
                WaitForSingleObject(never, 10);
            ++passes;
        }
    }
    const double t1 = now_ms();
    const double cpu1 = cpu_ms();
    if (library) close();
    std::printf("end result=%d wall_ms=%.3f cpu_ms=%.3f passes=%ld\n", result, t1 - t0, cpu1 - cpu0, passes);
    std::fflush(stdout);
    CloseHandle(never);
    char line[8];
    (void)std::fgets(line, sizeof line, stdin);
    return 0;
}
