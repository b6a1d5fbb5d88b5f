// Result words: what every result of every export means, in words. The one
// table of them in the project: moltera7_result_text hands them to hosts,
// and the CLI, the bindings and the documentation's test all read them
// through it or through this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace m7::words {

struct ResultWord {
    std::int32_t code;
    const char* words;  // "no card in the reader"
};

struct ExportWords {
    const char* name;  // the export: "rd_ic"
    const ResultWord* rows;
    std::size_t count;  // 0 for close_com, which returns nothing
};

// Every export that returns a result or none, in the order of the public
// header (the library's own words and version are not among them).
const ExportWords* exports_begin() noexcept;
const ExportWords* exports_end() noexcept;

// The table of an export by its exact name; nullptr for no export or NULL.
const ExportWords* find_export(const char* name) noexcept;

// The words of a result of an export; nullptr when the export never gives
// it, or when `export_name` names no export (or is NULL).
const char* result_words(const char* export_name, std::int32_t code) noexcept;

}  // namespace m7::words
