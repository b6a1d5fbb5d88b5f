// A small host that loads the library the way hosts do and runs a script of
// calls against it, one call per line, printing each call, its result and
// every buffer it wrote. The same source runs against MOLTERA7.dll under Wine
// (LoadLibraryA, every export looked up by name and by ordinal) and against
// libmoltera7.so on Linux (dlopen), so that two runs can be compared line by
// line.
//
//   m7host LIBRARY --exports          resolve the exports and stop
//   m7host LIBRARY SCRIPT             resolve them, then run the script
//   m7host LIBRARY --terminals SCRIPT DEVICE...
//                                     open a terminal object on each device
//                                     (COM1 on Windows, a pty path on Linux)
//                                     and run the script on each from a
//                                     thread of its own, all at once
//
// Script lines: an export's name, then its arguments separated by blanks:
//   12 -1 0x41 'B'     32-bit integers
//   "1,9600,n,8,1"     a text in a writable buffer of its own (\xHH escapes)
//   out:300            a writable buffer of 300 bytes
// Blank lines and lines starting with # are skipped; "# say TEXT" prints TEXT;
// "# within MS" holds the next call to MS milliseconds: the time it took goes
// to standard error (it differs from run to run), and a call that took longer
// fails the run. "# error" prints moltera7_last_error (the exports' own
// calls); "# pause" prints PAUSE and waits for a line on standard input, so
// that the one who runs the host can change the world between two calls (a
// server stopped, started again).
// Buffers are filled with CC beforehand and fenced by CC bytes behind them: a
// write past the end shows as OVERRUN and fails the run.
// With --terminals each line calls the export's terminal-object function
// (rd_ic: moltera7_rd_ic on that thread's terminal; Init_com and close_com
// have none). Each thread keeps what it prints; once all have closed their
// terminals, the output goes out terminal by terminal, so that it reads the
// same whatever order the threads' calls took.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "moltera7.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>

#include <thread>
#endif

namespace {

constexpr unsigned char kFill = 0xCC;
constexpr std::size_t kFence = 32;

struct Export {
    const char* name;
    int ordinal;
    void* address;
};

Export g_exports[] = {
    {"Readkey", 1, nullptr},        {"Wcard", 2, nullptr},           {"Rcard", 3, nullptr},
    {"r_pub_data", 4, nullptr},     {"sele_pboc_app", 5, nullptr},   {"restar_cpu_card", 6, nullptr},
    {"sele_area", 7, nullptr},      {"sele_cpu_card", 8, nullptr},   {"wr_pwd", 9, nullptr},
    {"rd_pwd", 10, nullptr},        {"era_cmd", 11, nullptr},        {"chk_pwd", 12, nullptr},
    {"wr_ic", 13, nullptr},         {"rd_ic", 14, nullptr},          {"power_on_off", 15, nullptr},
    {"close_com", 16, nullptr},     {"sele_card", 17, nullptr},      {"sele_exp_port", 18, nullptr},
    {"Init_com", 19, nullptr},
    {"moltera7_version", 20, nullptr}, {"moltera7_result_text", 21, nullptr},
    {"moltera7_last_error", 22, nullptr},
    {"moltera7_open", 23, nullptr},            {"moltera7_close", 24, nullptr},
    {"moltera7_sele_card", 25, nullptr},       {"moltera7_power_on_off", 26, nullptr},
    {"moltera7_sele_area", 27, nullptr},       {"moltera7_rd_ic", 28, nullptr},
    {"moltera7_wr_ic", 29, nullptr},           {"moltera7_chk_pwd", 30, nullptr},
    {"moltera7_rd_pwd", 31, nullptr},          {"moltera7_wr_pwd", 32, nullptr},
    {"moltera7_era_cmd", 33, nullptr},         {"moltera7_sele_cpu_card", 34, nullptr},
    {"moltera7_restar_cpu_card", 35, nullptr}, {"moltera7_sele_pboc_app", 36, nullptr},
    {"moltera7_r_pub_data", 37, nullptr},      {"moltera7_rcard", 38, nullptr},
    {"moltera7_wcard", 39, nullptr},           {"moltera7_readkey", 40, nullptr},
    {"moltera7_sele_exp_port", 41, nullptr},
};
// The DLL's exports, as many as MOLTERA7.def lists (the build counts them).
#ifndef M7_EXPORT_COUNT
#define M7_EXPORT_COUNT 0
#endif

// Resolves every export; on Windows the name and the ordinal must give the
// same address. Returns false (and says why) when one does not resolve.
bool resolve(const char* library) {
#if defined(_WIN32)
    HMODULE lib = LoadLibraryA(library);
    if (!lib) {
        std::printf("FAIL cannot load %s (error %lu)\n", library, GetLastError());
        return false;
    }
    for (Export& e : g_exports) {
        FARPROC by_name = GetProcAddress(lib, e.name);
        FARPROC by_ordinal = GetProcAddress(lib, MAKEINTRESOURCEA(e.ordinal));
        if (!by_name || by_name != by_ordinal) {
            std::printf("FAIL export %s: by name %p, by ordinal %d %p\n", e.name, reinterpret_cast<void*>(by_name),
                        e.ordinal, reinterpret_cast<void*>(by_ordinal));
            return false;
        }
        e.address = reinterpret_cast<void*>(by_name);
    }
    // Nothing may answer at an ordinal beyond the table.
    constexpr int kBeyond = M7_EXPORT_COUNT + 1;
    if (GetProcAddress(lib, MAKEINTRESOURCEA(kBeyond))) {
        std::printf("FAIL something is exported at ordinal %d\n", kBeyond);
        return false;
    }
#else
    void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::printf("FAIL cannot load %s: %s\n", library, dlerror());
        return false;
    }
    for (Export& e : g_exports) {
        e.address = dlsym(lib, e.name);
        if (!e.address) {
            std::printf("FAIL export %s not found\n", e.name);
            return false;
        }
    }
#endif
    return true;
}

template <typename F>
F fn(const char* name) {
    for (const Export& e : g_exports)
        if (std::strcmp(e.name, name) == 0) return reinterpret_cast<F>(e.address);
    return nullptr;
}

// One argument of a call: an integer, or a buffer with a fence behind it.
struct Arg {
    bool is_buffer = false;
    std::int32_t value = 0;
    std::size_t size = 0;               // usable bytes of the buffer
    std::vector<unsigned char> bytes;   // size + kFence
    std::vector<unsigned char> before;  // the buffer as handed over
    char* ptr() { return reinterpret_cast<char*>(bytes.data()); }
    unsigned char* uptr() { return bytes.data(); }
};

bool parse_text(const std::string& token, Arg& a) {
    std::string text;
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        if (token[i] == '\\' && i + 3 < token.size() && token[i + 1] == 'x') {
            text += static_cast<char>(std::strtol(token.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            text += token[i];
        }
    }
    a.is_buffer = true;
    a.size = text.size() + 1;
    a.bytes.assign(a.size + kFence, kFill);
    std::memcpy(a.bytes.data(), text.c_str(), a.size);
    return true;
}

bool parse_arg(const std::string& token, Arg& a) {
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"') return parse_text(token, a);
    if (token.rfind("out:", 0) == 0) {
        a.is_buffer = true;
        a.size = std::strtoul(token.c_str() + 4, nullptr, 10);
        a.bytes.assign(a.size + kFence, kFill);
        return a.size > 0;
    }
    if (token.size() == 3 && token.front() == '\'' && token.back() == '\'') {
        a.value = static_cast<unsigned char>(token[1]);
        return true;
    }
    char* end = nullptr;
    const long long v = std::strtoll(token.c_str(), &end, 0);
    a.value = static_cast<std::int32_t>(v);
    return end && *end == '\0';
}

// Splits a line into tokens; a quoted text may hold blanks.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::size_t j = i + 1;
        if (line[i] == '"') {
            while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
            ++j;
        } else {
            while (j < line.size() && line[j] != ' ') ++j;
        }
        out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string hex(const unsigned char* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// The export `name` (type F) or, on a terminal object, its function on the
// terminal (type G): "moltera7_" and the export's name in lower case.
template <class F, class G, class... A>
std::int32_t on(moltera7_terminal* t, const char* name, A... a) {
    if (!t) return fn<F>(name)(a...);
    std::string object = "moltera7_";
    for (const char* p = name; *p; ++p) object += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return fn<G>(object.c_str())(t, a...);
}

// Calls one export with its arguments, on terminal `t` unless it is null;
// false when the line does not fit it.
bool call(const std::string& name, std::vector<Arg>& a, std::int32_t& result, moltera7_terminal* t) {
    auto I = [&](std::size_t i) { return a[i].value; };
    auto S = [&](std::size_t i) { return a[i].ptr(); };
    auto U = [&](std::size_t i) { return a[i].uptr(); };
    auto shape = [&](const char* s) {
        if (a.size() != std::strlen(s)) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].is_buffer != (s[i] == 'p')) return false;
        return true;
    };
    // A terminal object is opened and closed by the host, not by the script.
    if (name == "Init_com" && !t && shape("p")) return result = fn<decltype(&Init_com)>("Init_com")(S(0)), true;
    if (name == "close_com" && !t && shape("")) return fn<decltype(&close_com)>("close_com")(), result = 0, true;
    if (name == "sele_exp_port" && shape("ii"))
        return result = on<decltype(&sele_exp_port), decltype(&moltera7_sele_exp_port)>(t, "sele_exp_port", I(0), I(1)),
               true;
    if (name == "sele_card" && shape("i"))
        return result = on<decltype(&sele_card), decltype(&moltera7_sele_card)>(t, "sele_card", I(0)), true;
    if (name == "power_on_off" && shape("i"))
        return result = on<decltype(&power_on_off), decltype(&moltera7_power_on_off)>(t, "power_on_off", I(0)), true;
    if (name == "sele_area" && shape("i"))
        return result = on<decltype(&sele_area), decltype(&moltera7_sele_area)>(t, "sele_area", I(0)), true;
    if (name == "rd_ic" && shape("iiip"))
        return result = on<decltype(&rd_ic), decltype(&moltera7_rd_ic)>(t, "rd_ic", I(0), I(1), I(2), U(3)), true;
    if (name == "wr_ic" && shape("iiip"))
        return result = on<decltype(&wr_ic), decltype(&moltera7_wr_ic)>(t, "wr_ic", I(0), I(1), I(2), S(3)), true;
    if (name == "chk_pwd" && shape("ip"))
        return result = on<decltype(&chk_pwd), decltype(&moltera7_chk_pwd)>(t, "chk_pwd", I(0), S(1)), true;
    if (name == "era_cmd" && shape("iii"))
        return result = on<decltype(&era_cmd), decltype(&moltera7_era_cmd)>(t, "era_cmd", I(0), I(1), I(2)), true;
    if (name == "rd_pwd" && shape("p"))
        return result = on<decltype(&rd_pwd), decltype(&moltera7_rd_pwd)>(t, "rd_pwd", U(0)), true;
    if (name == "wr_pwd" && shape("ip"))
        return result = on<decltype(&wr_pwd), decltype(&moltera7_wr_pwd)>(t, "wr_pwd", I(0), S(1)), true;
    if (name == "sele_cpu_card" && shape("i"))
        return result = on<decltype(&sele_cpu_card), decltype(&moltera7_sele_cpu_card)>(t, "sele_cpu_card", I(0)), true;
    if (name == "restar_cpu_card" && shape("p"))
        return result = on<decltype(&restar_cpu_card), decltype(&moltera7_restar_cpu_card)>(t, "restar_cpu_card", U(0)),
               true;
    if (name == "sele_pboc_app" && shape("p"))
        return result = on<decltype(&sele_pboc_app), decltype(&moltera7_sele_pboc_app)>(t, "sele_pboc_app", U(0)), true;
    if (name == "r_pub_data" && shape("p"))
        return result = on<decltype(&r_pub_data), decltype(&moltera7_r_pub_data)>(t, "r_pub_data", U(0)), true;
    if (name == "Rcard" && shape("pi"))
        return result = on<decltype(&Rcard), decltype(&moltera7_rcard)>(t, "Rcard", S(0), I(1)), true;
    if (name == "Wcard" && shape("pi"))
        return result = on<decltype(&Wcard), decltype(&moltera7_wcard)>(t, "Wcard", S(0), I(1)), true;
    if (name == "Readkey" && shape("ppi"))
        return result = on<decltype(&Readkey), decltype(&moltera7_readkey)>(t, "Readkey", S(0), S(1), I(2)), true;
    return false;
}

// Where a run's lines go: straight to standard output (a run that hangs
// shows how far it came), or kept for later.
class Out {
public:
    explicit Out(bool keep) : keep_(keep) {}
    void line(const std::string& text) {
        if (!keep_) {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        } else {
            text_ += text + "\n";
        }
    }
    const std::string& kept() const { return text_; }

private:
    bool keep_;
    std::string text_;
};

// Runs the script, on terminal `t` unless it is null; returns the number of
// lines that went wrong. `who` starts the lines that go to standard error.
int run(const char* path, moltera7_terminal* t, Out& out, const std::string& who) {
    std::ifstream in(path);
    if (!in) {
        out.line(std::string("FAIL cannot read ") + path);
        return 1;
    }
    int bad = 0;
    std::string line;
    int number = 0;
    long within_ms = -1;  // the limit of the next call; -1: none
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("# say ", 0) == 0) out.line(line.substr(6));
        if (line.rfind("# within ", 0) == 0) within_ms = std::strtol(line.c_str() + 9, nullptr, 10);
        if (line == "# error") {
            char text[400] = {};
            fn<decltype(&moltera7_last_error)>("moltera7_last_error")(text, sizeof text);
            out.line(std::string("  error: ") + text);
        }
        if (line == "# pause") {
            out.line("PAUSE");
            char go[16];
            if (!std::fgets(go, sizeof go, stdin)) {
                out.line("line " + std::to_string(number) + ": FAIL nobody let the run go on");
                return bad + 1;
            }
        }
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> tokens_of_line = tokens(line);
        std::vector<Arg> args(tokens_of_line.size() - 1);
        bool ok = true;
        for (std::size_t i = 1; i < tokens_of_line.size(); ++i) ok = ok && parse_arg(tokens_of_line[i], args[i - 1]);
        for (Arg& a : args) a.before = a.bytes;
        std::int32_t result = 0;
        const std::string& name = tokens_of_line[0];
        const auto start = std::chrono::steady_clock::now();
        if (!ok || !call(name, args, result, t)) {
            out.line("line " + std::to_string(number) + ": FAIL cannot call: " + line);
            ++bad;
            continue;
        }
        const long took = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        out.line(name == "close_com" ? line : line + " = " + std::to_string(result));
        if (within_ms >= 0) {
            std::fprintf(stderr, "TIME %sline %d: %s took %ld ms (limit %ld)\n", who.c_str(), number, name.c_str(), took,
                         within_ms);
            if (took > within_ms) {
                out.line("  FAIL took " + std::to_string(took) + " ms, more than " + std::to_string(within_ms));
                ++bad;
            }
            within_ms = -1;
        }
        for (std::size_t i = 0; i < args.size(); ++i) {
            Arg& a = args[i];
            if (!a.is_buffer) continue;
            const std::string arg = "  arg " + std::to_string(i + 1) + ": ";
            for (std::size_t k = a.size; k < a.bytes.size(); ++k)
                if (a.bytes[k] != kFill) {
                    out.line(arg + "FAIL OVERRUN at byte " + std::to_string(k));
                    ++bad;
                    break;
                }
            if (a.bytes == a.before) continue;
            // Up to the last byte the call wrote; the CC fill behind it is noise.
            std::size_t n = a.size;
            while (n > 0 && a.bytes[n - 1] == kFill && a.before[n - 1] == kFill) --n;
            out.line(arg + hex(a.uptr(), n));
        }
    }
    return bad;
}

#if defined(_WIN32)
DWORD WINAPI thread_main(LPVOID job) {
    (*static_cast<std::function<void()>*>(job))();
    return 0;
}
#endif

// Runs every job on a thread of its own, all at once, and waits for them.
// The 32-bit and 64-bit cross compilers' C++ library has no std::thread.
void side_by_side(std::vector<std::function<void()>>& jobs) {
#if defined(_WIN32)
    std::vector<HANDLE> threads;
    for (std::function<void()>& job : jobs) {
        HANDLE h = CreateThread(nullptr, 0, thread_main, &job, 0, nullptr);
        if (h) {
            threads.push_back(h);
        } else {
            job();  // no thread to be had: at least the calls run
        }
    }
    for (HANDLE h : threads) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
#else
    std::vector<std::thread> threads;
    for (std::function<void()>& job : jobs) threads.emplace_back(job);
    for (std::thread& t : threads) t.join();
#endif
}

// A terminal object on each device, the script run on each from its own
// thread; the output of terminal 1, then of terminal 2, and so on.
int run_on_terminals(const char* script, const std::vector<const char*>& devices) {
    const auto open = fn<decltype(&moltera7_open)>("moltera7_open");
    const auto close = fn<decltype(&moltera7_close)>("moltera7_close");
    std::vector<Out> outs(devices.size(), Out(true));
    std::vector<int> bad(devices.size(), 0);
    // When each thread's calls began and ended, in ms from the start: that
    // they overlap shows on standard error (it differs from run to run).
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto ms_since_start = [start] {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    std::vector<long> began(devices.size(), 0);
    std::vector<long> ended(devices.size(), 0);
    std::vector<std::function<void()>> jobs;
    // One terminal's opening, script and close; the count of lines that went wrong.
    const auto on_terminal = [&](std::size_t i) {
        const std::string who = "terminal " + std::to_string(i + 1);
        moltera7_terminal* t = nullptr;
        const std::int32_t opened = open(devices[i], "9600,n,8,1", &t);
        outs[i].line("== " + who + ": moltera7_open = " + std::to_string(opened));
        if (opened != 1 || !t) {
            outs[i].line("FAIL " + who + ": no terminal");
            return 1;
        }
        const int wrong = run(script, t, outs[i], who + ": ");
        close(t);
        outs[i].line("== " + who + ": moltera7_close");
        return wrong;
    };
    for (std::size_t i = 0; i < devices.size(); ++i)
        jobs.emplace_back([&, i] {
            began[i] = ms_since_start();
            bad[i] = on_terminal(i);
            ended[i] = ms_since_start();
        });
    side_by_side(jobs);
    int total = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        std::fputs(outs[i].kept().c_str(), stdout);
        std::fprintf(stderr, "TIME terminal %u: its calls ran from %ld ms to %ld ms\n", static_cast<unsigned>(i + 1),
                     began[i], ended[i]);
        total += bad[i];
    }
    return total;
}

#if defined(_WIN32)
bool winsock_loaded() { return GetModuleHandleA("ws2_32.dll") != nullptr; }
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Plain \n line ends, so that the two runs' outputs compare byte for byte.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const bool terminals = argc >= 5 && std::strcmp(argv[2], "--terminals") == 0;
    if (argc != 3 && !terminals) {
        std::fprintf(stderr, "usage: %s LIBRARY --exports | SCRIPT | --terminals SCRIPT DEVICE...\n", argv[0]);
        return 2;
    }
    if (!resolve(argv[1])) return 1;
    if (std::strcmp(argv[2], "--exports") == 0) {
#if defined(_WIN32)
        // The library loads Winsock at its first network opening, not with
        // itself.
        if (winsock_loaded()) {
            std::printf("FAIL ws2_32.dll came with %s\n", argv[1]);
            return 1;
        }
#endif
        std::printf("PASS exports: %u names resolve%s\n", static_cast<unsigned>(sizeof g_exports / sizeof g_exports[0]),
#if defined(_WIN32)
                    " and agree with their ordinals, and no Winsock is loaded"
#else
                    ""
#endif
        );
        return 0;
    }
    Out out(false);
    const int bad = terminals ? run_on_terminals(argv[3], std::vector<const char*>(argv + 4, argv + argc))
                              : run(argv[2], nullptr, out, "");
#if defined(_WIN32)
    // Whether the run's calls made the library load Winsock (standard error:
    // the Linux run has none to load).
    std::fprintf(stderr, "WINSOCK %s\n", winsock_loaded() ? "loaded" : "not loaded");
#endif
    std::printf("%s script: %d line(s) went wrong\n", bad ? "FAIL" : "DONE", bad);
    return bad ? 1 : 0;
}
