// docs/api.md and the library's result words agree: each export's row in the
// function table gives exactly the codes its words table has, and every code
// has a row in the table of result codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Unit1_dll/result_words.h"

namespace m7::words {
namespace {

std::vector<std::string> doc_lines() {
    std::ifstream in(M7_API_DOC);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The cells of a table row "| a | b |" without the outer bars.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::stringstream s(row.substr(1));
    for (std::string c; std::getline(s, c, '|');) out.push_back(c);
    return out;
}

// The function table's row of an export: its second cell starts "`name(".
std::string function_row(const std::string& name) {
    for (const std::string& l : doc_lines()) {
        if (l.rfind("| ", 0) != 0) continue;
        const std::vector<std::string> c = cells(l);
        if (c.size() >= 5 && c[1].find(" `" + name + "(") == 0) return l;
    }
    return {};
}

// Results are written in bold: "**-4** no card".
std::set<std::int32_t> bold_codes(const std::string& text) {
    static const std::regex code(R"(\*\*(-?[0-9]+)\*\*)");
    std::set<std::int32_t> out;
    for (std::sregex_iterator i(text.begin(), text.end(), code), end; i != end; ++i)
        out.insert(std::stoi((*i)[1].str()));
    return out;
}

std::set<std::int32_t> word_codes(const ExportWords& e) {
    std::set<std::int32_t> out;
    for (std::size_t i = 0; i < e.count; ++i) out.insert(e.rows[i].code);
    return out;
}

std::vector<const ExportWords*> all_exports() {
    std::vector<const ExportWords*> out;
    for (const ExportWords* e = exports_begin(); e != exports_end(); ++e) out.push_back(e);
    return out;
}

class ApiDoc : public ::testing::TestWithParam<const ExportWords*> {};

TEST_P(ApiDoc, FunctionRowGivesTheCodesOfTheResultWords) {
    const ExportWords& e = *GetParam();
    const std::string row = function_row(e.name);
    ASSERT_FALSE(row.empty()) << "docs/api.md has no row for " << e.name;
    const std::vector<std::string> c = cells(row);
    ASSERT_GE(c.size(), 5u) << row;
    EXPECT_EQ(bold_codes(c[4]), word_codes(e)) << e.name << ": " << c[4];
}

INSTANTIATE_TEST_SUITE_P(Exports, ApiDoc, ::testing::ValuesIn(all_exports()),
                         [](const ::testing::TestParamInfo<const ExportWords*>& i) { return std::string(i.param->name); });

TEST(ApiDocCodes, EveryCodeHasARowInTheTableOfResultCodes) {
    std::set<std::int32_t> documented;
    static const std::regex row(R"(^\| (-?[0-9]+) \| )");
    bool in_section = false;
    for (const std::string& l : doc_lines()) {
        if (l.rfind("## ", 0) == 0) in_section = l == "## Result codes";
        std::smatch m;
        if (in_section && std::regex_search(l, m, row)) documented.insert(std::stoi(m[1].str()));
    }
    ASSERT_FALSE(documented.empty()) << "docs/api.md has no section \"## Result codes\"";
    for (const ExportWords* e : all_exports())
        for (std::int32_t code : word_codes(*e)) EXPECT_EQ(documented.count(code), 1u) << e->name << " " << code;
}

}  // namespace
}  // namespace m7::words
