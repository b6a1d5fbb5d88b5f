// What a verb prints: the data it got (hex with an ASCII column, or a text)
// and its result with the result's words; or all of it as one JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace m7::cli {

using Bytes = std::vector<std::uint8_t>;

// "3F 01", "3f01", "3F:01" -> bytes; nullopt for anything that is not pairs
// of hexadecimal digits.
std::optional<Bytes> parse_hex(const std::string& text);
// "3F 01 ..." lines of 16 bytes, each with the address of its first byte
// (counted from `origin`, the address of bytes[0]) and an ASCII column.
std::string hex_dump(const Bytes& bytes, std::size_t origin = 0);
// "3F01..." (the JSON form).
std::string hex_string(const Bytes& bytes);

// How many bytes a CPU card answer took in a destination that was cleared
// before the call: the answer ends with 90 00 and holds no 90 between its
// first byte and that end.
std::size_t cpu_answer_length(const Bytes& destination);

struct Report {
    std::string export_name;            // "rd_ic"; "Init_com" when the opening failed
    std::int32_t result = 0;
    bool has_result = true;             // false for close_com, which returns nothing
    std::optional<Bytes> data;          // shown in hex
    std::size_t origin = 0;             // the card address of data's first byte
    std::optional<std::string> text;    // shown as it is (tracks, PIN keys)
    std::string note;                   // one more line for people, not in JSON
    std::string warning;                // a call that went through, but not as asked
};

// Prints the report on standard output; returns the exit status of its result.
// A failure's reason (moltera7_last_error) and the warning go to standard
// error, or into the JSON object as "reason" and "warning".
int print_report(const Report& report, bool json);

// A command line that cannot run (kind "usage") or a tool that cannot go on
// ("tool"): "moltera7: REASON" on standard error, or under --json the object
// {"error": kind, "reason", "status", "verb"?} on standard output, so that a
// script reading the output always gets one object. Returns `status`.
int print_failure(const char* kind, const std::string& reason, int status, bool json,
                  const std::string& verb = "");

}  // namespace m7::cli
