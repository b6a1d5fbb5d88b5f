// The library's table of result words, as moltera7_result_text hands it out,
// and the exit statuses the CLI derives from the results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "Unit1_dll/result_words.h"
#include "export_table.h"
#include "moltera7.h"
#include "moltera7_version.h"
#include "status.h"

namespace m7::words {
namespace {

// Exact set equality makes both a missing and an extra table entry fail, so an export added to the
// table must be added to this list too, spelled the same down to the case of its letters.
TEST(ResultWords, CoverEveryExportOfTheHeaderOnce) {
    const std::set<std::string> expected = {
        "Init_com", "close_com", "sele_exp_port", "sele_card", "power_on_off", "sele_area", "rd_ic",
        "wr_ic", "chk_pwd", "era_cmd", "rd_pwd", "wr_pwd", "sele_cpu_card", "restar_cpu_card",
        "sele_pboc_app", "r_pub_data", "Rcard", "Wcard", "Readkey"};
    std::set<std::string> names;
    // The table is a half-open range. A set would silently swallow a repeated name, so the
    // insert's own result is what reveals a duplicate.
    for (const ExportWords* e = exports_begin(); e != exports_end(); ++e)
        EXPECT_TRUE(names.insert(e->name).second) << e->name;
    EXPECT_EQ(names, expected);
}

TEST(ResultWords, EveryTableHasSuccessOnceAndEachCodeOnce) {
    for (const ExportWords* e = exports_begin(); e != exports_end(); ++e) {
        if (std::string(e->name) == "close_com") {
            // The empty table has no row for code 1, so without the continue the success check at
            // the end of the loop would fail for it.
            EXPECT_EQ(e->count, 0u);  // it returns nothing
            continue;
        }
        std::set<std::int32_t> codes;
        for (std::size_t i = 0; i < e->count; ++i) {
            EXPECT_TRUE(codes.insert(e->rows[i].code).second) << e->name << " " << e->rows[i].code;
            // An empty text is what result_words gives for a code with no row, so a row holding
            // one could not be told from a missing row.
            EXPECT_STRNE(e->rows[i].words, "") << e->name;
        }
        EXPECT_EQ(codes.count(1), 1u) << e->name;
    }
}

// The words and the tests' own table of what each export may answer agree:
// every possible result has words, and no words name an impossible one. The
// export hands out exactly those, and nothing for any other code.
TEST(ResultWords, NameExactlyTheResultsEachExportMayGive) {
    // The cast relies on the Export values running from 0 to kExportCount - 1 without a gap.
    for (int e = 0; e < reliability::kExportCount; ++e) {
        const reliability::ExportInfo& info = reliability::info(static_cast<reliability::Export>(e));
        const std::set<std::int32_t> possible(info.results.begin(), info.results.end());
        const ExportWords* words = find_export(info.name);
        // This has to stop the test, because the pointer is dereferenced just below.
        ASSERT_NE(words, nullptr) << info.name;
        std::set<std::int32_t> named;
        for (std::size_t i = 0; i < words->count; ++i) {
            named.insert(words->rows[i].code);
            // Both sides are plain C strings, so this compares addresses: the function must return
            // the table's own text, not a copy.
            EXPECT_EQ(moltera7_result_text(info.name, words->rows[i].code), words->rows[i].words) << info.name;
        }
        EXPECT_EQ(named, possible) << info.name;
        // Codes the export can give are skipped, so one list serves all exports. For example, 0 is
        // skipped for Init_com, which has words for it, but must give null for Rcard.
        for (std::int32_t code : {2, -9, -40, -44, INT_MIN, INT_MAX, 0, -2, -5, -7, -8, -41}) {
            if (possible.count(code)) continue;
            EXPECT_EQ(moltera7_result_text(info.name, code), nullptr) << info.name << " " << code;
        }
    }
}

// The lookup is exact: a hyphen, other case or a trailing space is enough to miss. Code 1 is asked
// because every export with results has words for it, so a null can only come from the name.
TEST(ResultText, IsNullForNamesThatAreNoExportThatReturnsAResult) {
    for (const char* name : {"", "rd-ic", "RD_IC", "rd_ic ", "moltera7_version", "moltera7_result_text",
                             "moltera7_set_escape_query"})
        EXPECT_EQ(moltera7_result_text(name, 1), nullptr) << '"' << name << '"';
    EXPECT_EQ(moltera7_result_text(nullptr, 1), nullptr);
}

// A terminal object's function has the words of the export it runs, and
// those of its own results; the object functions without a result have none.
TEST(ResultText, NamesTheResultsOfTerminalObjectFunctions) {
    EXPECT_STREQ(moltera7_result_text("moltera7_rd_ic", -4), moltera7_result_text("rd_ic", -4));
    EXPECT_STREQ(moltera7_result_text("moltera7_rcard", -41), moltera7_result_text("Rcard", -41));
    EXPECT_STREQ(moltera7_result_text("moltera7_sele_exp_port", 1), moltera7_result_text("sele_exp_port", 1));
    // The same code has other words elsewhere: -6 from Rcard means that no card was swiped in
    // time.
    EXPECT_STREQ(moltera7_result_text("moltera7_sele_card", -6), "no terminal");
    EXPECT_STREQ(moltera7_result_text("moltera7_open", -3),
                 "the settings are not RATE,PARITY,8,1, or the port does not take them");
    // None of these three names is an export name behind the prefix, so their words cannot come
    // from an export's table.
    EXPECT_NE(moltera7_result_text("moltera7_cpu_transmit", 1), nullptr);
    EXPECT_NE(moltera7_result_text("moltera7_cpu_reset", 0), nullptr);
    EXPECT_NE(moltera7_result_text("moltera7_set_cpu_timing", -6), nullptr);
    // The export Rcard is reached as moltera7_rcard, in lower case, so its own spelling behind the
    // prefix finds nothing. The bare prefix and a trailing underscore must miss as well.
    for (const char* name : {"moltera7_close", "moltera7_cancel", "moltera7_init_com", "moltera7_Rcard", "moltera7_",
                             "moltera7_rd_ic_"})
        EXPECT_EQ(moltera7_result_text(name, 1), nullptr) << name;
    EXPECT_EQ(moltera7_result_text("moltera7_rcard", 0), nullptr);
}

TEST(Version, IsTheProjectVersionTheHeaderNames) {
    ASSERT_NE(moltera7_version(), nullptr);
    EXPECT_STREQ(moltera7_version(), MOLTERA7_VERSION);
    EXPECT_EQ(moltera7_version(), moltera7_version());  // one constant text
}

}  // namespace
}  // namespace m7::words

namespace m7::cli {
namespace {

struct Described {
    const char* export_name;
    std::int32_t code;
    const char* text;
};
class Describe : public ::testing::TestWithParam<Described> {};

TEST_P(Describe, GivesTheCodeAndItsWords) {
    EXPECT_EQ(describe(GetParam().export_name, GetParam().code), GetParam().text);
}

// Words depend on the export as well as the code: -6 differs between Rcard and Readkey, while
// Init_com's 0 and sele_card's -8 share one text. The last two rows take the fallback, which names
// the export and still shows the code.
INSTANTIATE_TEST_SUITE_P(
    Table, Describe,
    ::testing::Values(Described{"rd_ic", -4, "-4 no card in the reader"},
                      Described{"Init_com", 0, "0 the terminal did not answer the handshake"},
                      Described{"sele_card", -8, "-8 the terminal did not answer the handshake"},
                      Described{"chk_pwd", -7, "-7 the security code is blocked: no attempts left"},
                      Described{"Rcard", -41, "-41 track 2 read, track 1 empty"},
                      Described{"Rcard", -6, "-6 no card swiped within 15 s"},
                      Described{"Readkey", -6, "-6 no key for more than 8 s, or mode not 1 to 3"},
                      Described{"r_pub_data", 1, "1 public data read"},
                      Described{"Rcard", 0, "0 a result Rcard does not give"},
                      Described{"sele_card", -4, "-4 a result sele_card does not give"}));

TEST(Words, AreEmptyForAResultTheExportDoesNotGive) {
    EXPECT_EQ(result_words("rd_ic", -4), "no card in the reader");
    EXPECT_EQ(result_words("Rcard", 0), "");
    EXPECT_EQ(result_words("close_com", 1), "");
}

// The values pinned below fit 10 minus the code: -4 gives 14 and -43 gives 53.
TEST(ExitStatus, IsZeroOnlyForSuccessAndDistinctPerResult) {
    EXPECT_EQ(exit_status(1), 0);
    std::set<int> seen;
    for (std::int32_t code : {0, -1, -2, -3, -4, -5, -6, -7, -8, -41, -42, -43}) {
        const int s = exit_status(code);
        EXPECT_GT(s, 0) << code;
        EXPECT_LT(s, 126) << code;  // above that the shell reserves statuses
        // A result must not share a status with the CLI's own outcomes, or a caller could not tell
        // them apart.
        EXPECT_NE(s, kUsageStatus);
        EXPECT_NE(s, kToolStatus);
        EXPECT_NE(s, kOtherResultStatus);
        EXPECT_TRUE(seen.insert(s).second) << code;
    }
    EXPECT_EQ(exit_status(-4), 14);
    EXPECT_EQ(exit_status(-43), 53);
    // Codes outside the known set, positive or negative, share one status; -9 does not become 19.
    EXPECT_EQ(exit_status(2), kOtherResultStatus);
    EXPECT_EQ(exit_status(-9), kOtherResultStatus);
}

}  // namespace
}  // namespace m7::cli
