/*
 * Turns the outcome of a verb into output, either lines for people or one JSON object, and reads
 * hex typed by a user. Data bytes reach the text form through hex_dump and the JSON form through
 * hex_string, while card text passes shown_text in both. print_report derives its exit status from
 * the result, whereas print_failure hands back the one it was given.
 */
#include "report.h"

#include <cctype>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "moltera7.h"
#include "os/hex.h"
#include "status.h"

namespace m7::cli {
namespace {

bool printable(std::uint8_t b) { return b >= 0x20 && b < 0x7F; }

// Printable ASCII as it is, every other byte as \xNN: the text stays plain
// ASCII, readable on any terminal and valid in JSON.
std::string shown_text(const std::string& s) {
    std::string out;
    // Unsigned matters here: a byte E9 held in a negative char would widen to FFFFFFE9 under %02X.
    for (unsigned char c : s) {
        if (printable(c)) {
            out += static_cast<char>(c);
        } else {
            char e[8];
            std::snprintf(e, sizeof e, "\\x%02X", c);
            out += e;
        }
    }
    return out;
}

}  // namespace

std::optional<Bytes> parse_hex(const std::string& text) {
    Bytes out;
    if (!m7::hex::parse(text, out, " :\t", nullptr)) return std::nullopt;
    return out;
}

std::string hex_dump(const Bytes& bytes, std::size_t origin) {
    std::string out;
    char cell[32];
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        // Rows start at the first byte, not at a multiple of 16: origin 0x1E gives the labels 001E
        // and 002E.
        std::snprintf(cell, sizeof cell, "%04zX  ", origin + at);
        out += cell;
        std::string ascii;
        for (std::size_t i = at; i < at + 16; ++i) {
            if (i < bytes.size()) {
                std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
                out += cell;
                ascii += printable(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
            } else {
                // Three blanks stand for each absent byte, so the ASCII column of a short last row
                // stays aligned.
                out += "   ";
            }
        }
        out += "  " + ascii + "\n";
    }
    return out;
}

std::string hex_string(const Bytes& bytes) { return m7::hex::text(bytes, '\0'); }

// Takes the first 90 after byte 0 that has a byte behind it: 3B 02 14 50 90 00 stops at i = 4 and
// gives 6. A 90 at byte 0 counts only when no later one is found, and 0 means no end was found.
std::size_t cpu_answer_length(const Bytes& d) {
    for (std::size_t i = 1; i + 1 < d.size(); ++i)
        if (d[i] == 0x90) return i + 2;
    return d.size() >= 2 && d[0] == 0x90 ? 2 : 0;
}

int print_report(const Report& r, bool json) {
    const int status = r.has_result ? exit_status(r.result) : 0;
    // What the system said behind a failure, when it said anything.
    char cause[400] = {};
    const bool has_cause = r.has_result && r.result != 1 && moltera7_last_error(cause, sizeof cause) > 0;
    if (json) {
        nlohmann::json j;
        j["export"] = r.export_name;
        if (r.has_result) {
            j["result"] = r.result;
            j["words"] = result_words(r.export_name, r.result);
        }
        j["status"] = status;
        if (r.data) j["data"] = hex_string(*r.data);
        if (r.text) j["text"] = shown_text(*r.text);
        if (has_cause) j["reason"] = shown_text(cause);
        if (!r.warning.empty()) j["warning"] = r.warning;
        std::cout << j.dump() << std::endl;
        return status;
    }
    if (!r.warning.empty()) std::cerr << "moltera7: warning: " << r.warning << std::endl;
    // Empty data prints no rows here, while the JSON form still carries "data" as an empty string.
    if (r.data && !r.data->empty()) std::cout << hex_dump(*r.data, r.origin);
    if (r.text) std::cout << "text: " << shown_text(*r.text) << "\n";
    if (!r.note.empty()) std::cout << r.note << "\n";
    if (!r.has_result) {
        std::cout.flush();
        return status;
    }
    std::cout << r.export_name << ": " << describe(r.export_name, r.result) << std::endl;
    if (has_cause) std::cerr << "moltera7: " << cause << std::endl;
    return status;
}

int print_failure(const char* kind, const std::string& reason, int status, bool json, const std::string& verb) {
    if (!json) {
        std::cerr << "moltera7: " << reason << std::endl;
        return status;
    }
    nlohmann::json j = {{"error", kind}, {"reason", shown_text(reason)}, {"status", status}};
    if (!verb.empty()) j["verb"] = verb;
    std::cout << j.dump() << std::endl;
    return status;
}

}  // namespace m7::cli
