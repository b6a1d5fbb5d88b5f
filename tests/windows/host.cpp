// A small host that loads the library the way hosts do and runs a script of
// calls against it, one call per line, printing each call, its result and
// every buffer it wrote. The same source runs against MOLTERA7.dll under Wine
// (LoadLibraryA, every export looked up by name and by ordinal) and against
// libmoltera7.so on Linux (dlopen), so that two runs can be compared line by
// line.
//
//   m7host LIBRARY --exports          resolve the exports and stop
//   m7host LIBRARY SCRIPT             resolve them, then run the script
//
// Script lines: an export's name, then its arguments separated by blanks:
//   12 -1 0x41 'B'     32-bit integers
//   "1,9600,n,8,1"     a text in a writable buffer of its own (\xHH escapes)
//   out:300            a writable buffer of 300 bytes
// Blank lines and lines starting with # are skipped; "# say TEXT" prints TEXT;
// "# within MS" holds the next call to MS milliseconds: the time it took goes
// to standard error (it differs from run to run), and a call that took longer
// fails the run.
// Buffers are filled with CC beforehand and fenced by CC bytes behind them: a
// write past the end shows as OVERRUN and fails the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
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
};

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
    constexpr int kBeyond = static_cast<int>(sizeof g_exports / sizeof g_exports[0]) + 1;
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

// Calls one export with its arguments; false when the line does not fit it.
bool call(const std::string& name, std::vector<Arg>& a, std::int32_t& result) {
    auto I = [&](std::size_t i) { return a[i].value; };
    auto S = [&](std::size_t i) { return a[i].ptr(); };
    auto U = [&](std::size_t i) { return a[i].uptr(); };
    auto shape = [&](const char* s) {
        if (a.size() != std::strlen(s)) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].is_buffer != (s[i] == 'p')) return false;
        return true;
    };
    if (name == "Init_com" && shape("p")) return result = fn<decltype(&Init_com)>("Init_com")(S(0)), true;
    if (name == "close_com" && shape("")) return fn<decltype(&close_com)>("close_com")(), result = 0, true;
    if (name == "sele_exp_port" && shape("ii"))
        return result = fn<decltype(&sele_exp_port)>("sele_exp_port")(I(0), I(1)), true;
    if (name == "sele_card" && shape("i")) return result = fn<decltype(&sele_card)>("sele_card")(I(0)), true;
    if (name == "power_on_off" && shape("i"))
        return result = fn<decltype(&power_on_off)>("power_on_off")(I(0)), true;
    if (name == "sele_area" && shape("i")) return result = fn<decltype(&sele_area)>("sele_area")(I(0)), true;
    if (name == "rd_ic" && shape("iiip"))
        return result = fn<decltype(&rd_ic)>("rd_ic")(I(0), I(1), I(2), U(3)), true;
    if (name == "wr_ic" && shape("iiip"))
        return result = fn<decltype(&wr_ic)>("wr_ic")(I(0), I(1), I(2), S(3)), true;
    if (name == "chk_pwd" && shape("ip")) return result = fn<decltype(&chk_pwd)>("chk_pwd")(I(0), S(1)), true;
    if (name == "era_cmd" && shape("iii"))
        return result = fn<decltype(&era_cmd)>("era_cmd")(I(0), I(1), I(2)), true;
    if (name == "rd_pwd" && shape("p")) return result = fn<decltype(&rd_pwd)>("rd_pwd")(U(0)), true;
    if (name == "wr_pwd" && shape("ip")) return result = fn<decltype(&wr_pwd)>("wr_pwd")(I(0), S(1)), true;
    if (name == "sele_cpu_card" && shape("i"))
        return result = fn<decltype(&sele_cpu_card)>("sele_cpu_card")(I(0)), true;
    if (name == "restar_cpu_card" && shape("p"))
        return result = fn<decltype(&restar_cpu_card)>("restar_cpu_card")(U(0)), true;
    if (name == "sele_pboc_app" && shape("p"))
        return result = fn<decltype(&sele_pboc_app)>("sele_pboc_app")(U(0)), true;
    if (name == "r_pub_data" && shape("p")) return result = fn<decltype(&r_pub_data)>("r_pub_data")(U(0)), true;
    if (name == "Rcard" && shape("pi")) return result = fn<decltype(&Rcard)>("Rcard")(S(0), I(1)), true;
    if (name == "Wcard" && shape("pi")) return result = fn<decltype(&Wcard)>("Wcard")(S(0), I(1)), true;
    if (name == "Readkey" && shape("ppi"))
        return result = fn<decltype(&Readkey)>("Readkey")(S(0), S(1), I(2)), true;
    return false;
}

// Runs the script; returns the number of lines that went wrong.
int run(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::printf("FAIL cannot read %s\n", path);
        return 1;
    }
    int bad = 0;
    std::string line;
    int number = 0;
    long within_ms = -1;  // the limit of the next call; -1: none
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("# say ", 0) == 0) std::printf("%s\n", line.c_str() + 6);
        if (line.rfind("# within ", 0) == 0) within_ms = std::strtol(line.c_str() + 9, nullptr, 10);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> t = tokens(line);
        std::vector<Arg> args(t.size() - 1);
        bool ok = true;
        for (std::size_t i = 1; i < t.size(); ++i) ok = ok && parse_arg(t[i], args[i - 1]);
        for (Arg& a : args) a.before = a.bytes;
        std::int32_t result = 0;
        const auto start = std::chrono::steady_clock::now();
        if (!ok || !call(t[0], args, result)) {
            std::printf("line %d: FAIL cannot call: %s\n", number, line.c_str());
            ++bad;
            continue;
        }
        const long took = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        std::printf("%s", line.c_str());
        if (t[0] != "close_com") std::printf(" = %d", static_cast<int>(result));
        std::printf("\n");
        if (within_ms >= 0) {
            std::fprintf(stderr, "TIME line %d: %s took %ld ms (limit %ld)\n", number, t[0].c_str(), took, within_ms);
            if (took > within_ms) {
                std::printf("  FAIL took %ld ms, more than %ld\n", took, within_ms);
                ++bad;
            }
            within_ms = -1;
        }
        for (std::size_t i = 0; i < args.size(); ++i) {
            Arg& a = args[i];
            if (!a.is_buffer) continue;
            for (std::size_t k = a.size; k < a.bytes.size(); ++k)
                if (a.bytes[k] != kFill) {
                    std::printf("  arg %u: FAIL OVERRUN at byte %u\n", unsigned(i + 1), unsigned(k));
                    ++bad;
                    break;
                }
            if (a.bytes == a.before) continue;
            // Up to the last byte the call wrote; the CC fill behind it is noise.
            std::size_t n = a.size;
            while (n > 0 && a.bytes[n - 1] == kFill && a.before[n - 1] == kFill) --n;
            std::printf("  arg %u: %s\n", unsigned(i + 1), hex(a.uptr(), n).c_str());
        }
        std::fflush(stdout);
    }
    return bad;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Plain \n line ends, so that the two runs' outputs compare byte for byte.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIBRARY --exports | SCRIPT\n", argv[0]);
        return 2;
    }
    if (!resolve(argv[1])) return 1;
    if (std::strcmp(argv[2], "--exports") == 0) {
        std::printf("PASS exports: %u names resolve%s\n", static_cast<unsigned>(sizeof g_exports / sizeof g_exports[0]),
#if defined(_WIN32)
                    " and agree with their ordinals"
#else
                    ""
#endif
        );
        return 0;
    }
    const int bad = run(argv[2]);
    std::printf("%s script: %d line(s) went wrong\n", bad ? "FAIL" : "DONE", bad);
    return bad ? 1 : 0;
}
