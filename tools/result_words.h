// Result words: what every result of every export means, in words, and the
// exit status the CLI gives it. One table per export; the CLI, the demo and
// the documentation all read these tables and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace m7::words {

struct ResultWord {
    std::int32_t code;
    const char* words;  // "no card in the reader"
};

struct ExportWords {
    const char* name;      // the export: "rd_ic"
    const char* verb;      // the CLI's verb: "rd-ic"
    const ResultWord* rows;
    std::size_t count;     // 0 for close_com, which returns nothing
};

// Every export, in the order of the public header.
const ExportWords* exports_begin();
const ExportWords* exports_end();

// The table of an export, by its name or by its verb; nullptr for neither.
const ExportWords* find_export(const std::string& name_or_verb);

// The words of a result of an export; nullptr when the export never gives it.
const char* result_words(const std::string& export_name, std::int32_t code);

// "-4 no card in the reader"; a result outside the table reads
// "-99 a result rd_ic does not give".
std::string describe(const std::string& export_name, std::int32_t code);

// The CLI's exit status for a result: 0 for 1 (success), 10 - code for the
// results 0 to -8 and -41 to -43 (10 to 18, 51 to 53), 9 for any other.
int exit_status(std::int32_t code);

// Exit statuses of the CLI's own failures.
constexpr int kUsageStatus = 2;   // the command line is wrong
constexpr int kToolStatus = 3;    // no code could be read, the simulator did not start, ...
constexpr int kOtherResultStatus = 9;

}  // namespace m7::words
