// Hexadecimal text for bytes, both ways: what the trace, the fake terminal,
// the simulator's scenarios and the CLI read and write. No OS, no
// allocation of its own beyond the caller's containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace m7::hex {

// The upper-case digit of the low four bits of `v`.
constexpr char digit(unsigned v) { return "0123456789ABCDEF"[v & 0x0F]; }

// The value of a hexadecimal digit, either case; -1 for any other character.
constexpr int value(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
}

// Pairs of digits into `out` (cleared first); every character of
// `separators` is passed over wherever it stands. False for any other
// character, with `*bad` set to it, or for an odd number of digits, with
// `*bad` set to 0.
inline bool parse(const std::string& text, std::vector<std::uint8_t>& out, const char* separators, char* bad) {
    out.clear();
    int high = -1;
    for (char c : text) {
        bool skip = false;
        for (const char* s = separators; *s && !skip; ++s) skip = c == *s;
        if (skip) continue;
        const int d = value(c);
        if (d < 0) {
            if (bad) *bad = c;
            return false;
        }
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0 && bad) *bad = '\0';
    return high < 0;
}

// "1B 25 54": each byte as two upper-case digits, `separator` between them
// ('\0' for none).
inline std::string text(const std::uint8_t* bytes, std::size_t count, char separator = ' ') {
    std::string s;
    s.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && separator) s += separator;
        s += digit(bytes[i] >> 4);
        s += digit(bytes[i]);
    }
    return s;
}
inline std::string text(const std::vector<std::uint8_t>& bytes, char separator = ' ') {
    return text(bytes.data(), bytes.size(), separator);
}

}  // namespace m7::hex
