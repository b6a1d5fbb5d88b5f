// A result as the CLI shows it: its words, from the library's own table
// (moltera7_result_text), and the exit status the CLI gives it.
#pragma once

#include <cstdint>
#include <string>

namespace m7::cli {

// The words of a result of an export; "" when the export never gives it.
std::string result_words(const std::string& export_name, std::int32_t code);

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

}  // namespace m7::cli
