/*
 * Turns a result code into text and an exit status: the text comes from the library's table for
 * the named export, the status from the code alone.
 */
#include "status.h"

#include "moltera7.h"

namespace m7::cli {

std::string result_words(const std::string& export_name, std::int32_t code) {
    const char* w = moltera7_result_text(export_name.c_str(), code);
    return w ? w : "";
}

std::string describe(const std::string& export_name, std::int32_t code) {
    const char* w = moltera7_result_text(export_name.c_str(), code);
    return std::to_string(code) + " " + (w ? w : "a result " + export_name + " does not give");
}

int exit_status(std::int32_t code) {
    if (code == 1) return 0;
    // Code -6 leaves as 16 and -41 as 51, while -9 falls in neither range.
    if ((code <= 0 && code >= -8) || (code <= -41 && code >= -43)) return 10 - code;
    return kOtherResultStatus;
}

}  // namespace m7::cli
