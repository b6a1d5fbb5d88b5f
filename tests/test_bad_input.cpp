// Every export with the arguments a careless or hostile host may pass: NULL
// pointers, negative and huge integers, texts that are not hexadecimal or
// too long, settings texts with odd first characters. Each gives its
// documented code and sends exactly the bytes listed, nothing else.
#include <climits>
#include <cstring>
#include <string>

#include "export_table.h"
#include "support.h"

namespace m7::test {
namespace {

using namespace reliability;

// The value is negative as an int32 while its low byte is 0x41. The exp_selector_high_bits row
// expects 1B 25 41, so the selector is judged by its low byte and the upper bits are ignored.
constexpr std::int32_t kHighBitA = static_cast<std::int32_t>(0x80000041u);  // 0x80000000 with 'A' below
// Here the low bits read 3, yet the rows using it expect the same code and bytes as their INT_MIN
// rows. A card type cut down to its low byte before the check would be taken for type 3.
constexpr std::int32_t kHighBitThree = static_cast<std::int32_t>(0x80000003u);

// One row of the table. Rows are plain aggregates, and their calls are lambdas without captures,
// which convert to a bare function pointer. Any buffer a call needs must therefore have static
// storage, as g_destination and the locals of track_text and long_settings do.
struct BadInput {
    const char* name;
    Export e;
    // Runs inside the test body, after the link is open, so arguments are built at that moment.
    // This matters for track_text, whose single buffer is rewritten by each row that uses it.
    std::int32_t (*call)();
    std::int32_t result;
    // An empty string is weaker than nullptr: no bytes may be written, but other OS calls are
    // allowed. Init_com("") has the empty string, Init_com(nullptr) has nullptr.
    const char* wire;  // hex of every byte the call writes; nullptr: it makes no OS call at all
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadInput. Without it, a failing row would be printed as the raw bytes of the struct.
std::ostream& operator<<(std::ostream& o, const BadInput& c) { return o << c.name; }

// Texts longer than anything the library takes.
const std::string& long_settings() {
    // 13 + 300 = 313 characters. The first twelve are valid settings, so the call is expected to
    // succeed. Being a function static, the string outlives the call and its c_str() stays valid.
    static const std::string s = "1,9600,n,8,1," + std::string(300, '7');
    return s;
}
// A writable track text of `n` characters (with an 'a' for the two-track types).
char* track_text(std::size_t n) {
    // Holds at most 699 characters plus the terminator; the longest text asked for is 650. It is
    // not const because Wcard may change the separator in place. A second call overwrites the text
    // returned by the first.
    static char text[700];
    std::memset(text, '5', n);
    // The separator goes at index 2, so track_text(4) gives "55a5". Shorter texts have no
    // character there and get none.
    if (n > 2) text[2] = 'a';
    // memset writes no terminator, and an earlier, longer text may still fill the rest of the
    // buffer.
    text[n] = '\0';
    return text;
}
// Shared by all rows that need somewhere to write, whether as char or, through destination(), as
// unsigned char. The test refills it before each call, so nothing carries over from one row to the
// next.
char g_destination[400];
unsigned char* destination() { return reinterpret_cast<unsigned char*>(g_destination); }

// Macros, because the compiler joins adjacent literals and not named constants. The trailing space
// keeps byte pairs apart: HS PROBE "1B 25" becomes one well-formed hex list.
#define HS "1B 65 "
#define PROBE "1B 25 54 43 45 4E "

// The wire column shows how far a call gets before it refuses. nullptr means it stops before the
// port, HS after the handshake, HS PROBE after the card probe; the chk_pwd rows send one further
// command first. In rd_ic_type_12_sum_wraps the end would be 2147483643 + 16 = 2147483659, which
// as a 32-bit int wraps to -2147483637. Wcard takes a null text for type 6 but refuses it for type
// 1.
const BadInput kCases[] = {
    // --- opening the link
    {"Init_com_null", kInitCom, [] { return Init_com(nullptr); }, -6, nullptr},
    {"Init_com_empty", kInitCom, [] { return Init_com(""); }, -1, ""},
    {"Init_com_letter", kInitCom, [] { return Init_com("x,9600,n,8,1"); }, -1, ""},
    {"Init_com_zero", kInitCom, [] { return Init_com("0,9600,n,8,1"); }, -1, ""},
    {"Init_com_colon", kInitCom, [] { return Init_com(":,9600,n,8,1"); }, -1, ""},
    {"Init_com_high_bit", kInitCom, [] { return Init_com("\xB1,9600,n,8,1"); }, -1, ""},
    {"Init_com_space", kInitCom, [] { return Init_com(" 1,9600,n,8,1"); }, -1, ""},
    {"Init_com_no_such_port", kInitCom, [] { return Init_com("7,9600,n,8,1"); }, -1, ""},
    {"Init_com_overlong", kInitCom, [] { return Init_com(long_settings().c_str()); }, 1, HS},
    // --- external port
    {"exp_port_0", kSeleExpPort, [] { return sele_exp_port(0, 'A'); }, -1, ""},
    {"exp_port_5", kSeleExpPort, [] { return sele_exp_port(5, 'A'); }, -1, ""},
    {"exp_port_minus_1", kSeleExpPort, [] { return sele_exp_port(-1, 'A'); }, -1, ""},
    {"exp_port_int_min", kSeleExpPort, [] { return sele_exp_port(INT_MIN, 'A'); }, -1, ""},
    {"exp_port_int_max", kSeleExpPort, [] { return sele_exp_port(INT_MAX, 'A'); }, -1, ""},
    {"exp_selector_high_bits", kSeleExpPort, [] { return sele_exp_port(1, kHighBitA); }, 1, "1B 25 41"},
    {"exp_selector_int_min", kSeleExpPort, [] { return sele_exp_port(1, INT_MIN); }, 1, ""},
    {"exp_selector_minus_1", kSeleExpPort, [] { return sele_exp_port(1, -1); }, 1, ""},
    // --- contact cards: card type, power, area
    {"sele_card_0", kSeleCard, [] { return sele_card(0); }, 1, HS},
    {"sele_card_13", kSeleCard, [] { return sele_card(13); }, 1, HS},
    {"sele_card_minus_1", kSeleCard, [] { return sele_card(-1); }, 1, HS},
    {"sele_card_int_min", kSeleCard, [] { return sele_card(INT_MIN); }, 1, HS},
    {"sele_card_int_max", kSeleCard, [] { return sele_card(INT_MAX); }, 1, HS},
    {"sele_card_high_bit", kSeleCard, [] { return sele_card(kHighBitThree); }, 1, HS},
    {"power_mode_0", kPowerOnOff, [] { return power_on_off(0); }, -6, HS PROBE},
    {"power_mode_3", kPowerOnOff, [] { return power_on_off(3); }, -6, HS PROBE},
    {"power_mode_int_min", kPowerOnOff, [] { return power_on_off(INT_MIN); }, -6, HS PROBE},
    {"power_mode_int_max", kPowerOnOff, [] { return power_on_off(INT_MAX); }, -6, HS PROBE},
    {"sele_area_9", kSeleArea, [] { return sele_area(9); }, -6, HS},
    {"sele_area_minus_1", kSeleArea, [] { return sele_area(-1); }, -6, HS},
    {"sele_area_int_min", kSeleArea, [] { return sele_area(INT_MIN); }, -6, HS},
    {"sele_area_int_max", kSeleArea, [] { return sele_area(INT_MAX); }, -6, HS},
    // --- memory read and write
    {"rd_ic_null", kRdIc, [] { return rd_ic(1, 0, 16, nullptr); }, -6, nullptr},
    {"rd_ic_length_0", kRdIc, [] { return rd_ic(1, 0, 0, destination()); }, -6, HS PROBE},
    {"rd_ic_length_minus_1", kRdIc, [] { return rd_ic(1, 0, -1, destination()); }, -6, HS PROBE},
    {"rd_ic_length_int_min", kRdIc, [] { return rd_ic(0, 0, INT_MIN, destination()); }, -6, HS PROBE},
    {"rd_ic_length_int_max", kRdIc, [] { return rd_ic(6, 0, INT_MAX, destination()); }, -6, HS PROBE},
    // A negative end, or start + length past INT_MAX, never wraps into an
    // address that was not asked for: refused on every card type.
    {"rd_ic_start_int_max", kRdIc, [] { return rd_ic(6, INT_MAX, 16, destination()); }, -6, HS PROBE},
    {"rd_ic_start_int_min", kRdIc, [] { return rd_ic(7, INT_MIN, 16, destination()); }, -6, HS PROBE},
    {"rd_ic_type_0_start_minus_1", kRdIc, [] { return rd_ic(0, -1, 16, destination()); }, -6, HS PROBE},
    {"rd_ic_type_12_sum_wraps", kRdIc, [] { return rd_ic(12, INT_MAX - 4, 16, destination()); }, -6, HS PROBE},
    {"wr_ic_null", kWrIc, [] { return wr_ic(1, 0, 4, nullptr); }, -6, nullptr},
    {"wr_ic_length_0", kWrIc, [] { return wr_ic(1, 0, 0, "1234"); }, -6, HS PROBE},
    {"wr_ic_length_int_min", kWrIc, [] { return wr_ic(0, 0, INT_MIN, "1234"); }, -6, HS PROBE},
    {"wr_ic_length_int_max", kWrIc, [] { return wr_ic(0, 0, INT_MAX, "1234"); }, -6, HS PROBE},
    {"wr_ic_text_shorter", kWrIc, [] { return wr_ic(1, 0, 8, "1234"); }, -6, HS PROBE},
    {"wr_ic_start_int_min", kWrIc, [] { return wr_ic(7, INT_MIN, 4, "1234"); }, -6, HS PROBE},
    {"wr_ic_type_0_start_minus_1", kWrIc, [] { return wr_ic(0, -1, 4, "1234"); }, -6, HS PROBE},
    {"wr_ic_type_2_sum_wraps", kWrIc, [] { return wr_ic(2, INT_MAX, 4, "1234"); }, -6, HS PROBE},
    // --- security codes and erase
    {"chk_pwd_null", kChkPwd, [] { return chk_pwd(9, nullptr); }, -6, nullptr},
    {"chk_pwd_type_int_min", kChkPwd, [] { return chk_pwd(INT_MIN, "1234"); }, -6, HS PROBE "1B 25 54 43 45 49"},
    {"chk_pwd_not_hex", kChkPwd, [] { return chk_pwd(9, "12345G"); }, -6, HS PROBE "1B 25 54 43 45 49 00 04"},
    {"chk_pwd_spaces", kChkPwd, [] { return chk_pwd(7, "12 4"); }, -6, HS PROBE "1B 25 54 43 45 49 00 02"},
    {"chk_pwd_overlong", kChkPwd, [] { return chk_pwd(11, "1234567"); }, -6, HS PROBE "1B 25 54 43 45 49 00 03"},
    {"chk_pwd_empty", kChkPwd, [] { return chk_pwd(8, ""); }, -6, HS PROBE "1B 25 54 43 45 49 00 02"},
    {"era_cmd_type_7_start_int_min", kEraCmd, [] { return era_cmd(7, INT_MIN, 10); }, -6, HS PROBE},
    {"era_cmd_type_8_count_int_min", kEraCmd, [] { return era_cmd(8, 13, INT_MIN); }, -6, HS PROBE},
    {"era_cmd_type_7_count_minus_1", kEraCmd, [] { return era_cmd(7, 14, -1); }, -6, HS PROBE},
    {"era_cmd_type_7_both_int_max", kEraCmd, [] { return era_cmd(7, INT_MAX, INT_MAX); }, -6, HS PROBE},
    {"era_cmd_type_3_start_minus_1", kEraCmd, [] { return era_cmd(3, -1, 4); }, -6, HS PROBE},
    {"rd_pwd_null", kRdPwd, [] { return rd_pwd(nullptr); }, -6, nullptr},
    {"wr_pwd_null", kWrPwd, [] { return wr_pwd(7, nullptr); }, -6, nullptr},
    {"wr_pwd_not_hex", kWrPwd, [] { return wr_pwd(7, "12G4"); }, -6, HS PROBE},
    {"wr_pwd_overlong", kWrPwd, [] { return wr_pwd(7, "123456"); }, -6, HS PROBE},
    {"wr_pwd_type_int_max", kWrPwd, [] { return wr_pwd(INT_MAX, "1234"); }, -6, HS PROBE},
    {"wr_pwd_type_0", kWrPwd, [] { return wr_pwd(0, "1234"); }, -6, HS PROBE},
    // --- CPU cards
    {"sele_cpu_card_0", kSeleCpuCard, [] { return sele_cpu_card(0); }, 1, HS},
    {"sele_cpu_card_7", kSeleCpuCard, [] { return sele_cpu_card(7); }, 1, HS},
    {"sele_cpu_card_minus_1", kSeleCpuCard, [] { return sele_cpu_card(-1); }, 1, HS},
    {"sele_cpu_card_int_min", kSeleCpuCard, [] { return sele_cpu_card(INT_MIN); }, 1, HS},
    {"sele_cpu_card_high_bit", kSeleCpuCard, [] { return sele_cpu_card(kHighBitThree); }, 1, HS},
    {"restar_cpu_card_null", kRestarCpuCard, [] { return restar_cpu_card(nullptr); }, -6, nullptr},
    {"sele_pboc_app_null", kSelePbocApp, [] { return sele_pboc_app(nullptr); }, -6, nullptr},
    {"r_pub_data_null", kRPubData, [] { return r_pub_data(nullptr); }, -6, nullptr},
    // --- magnetic stripe: a terminal that stays silent
    {"Rcard_null", kRcard, [] { return Rcard(nullptr, 2); }, -6, ""},
    {"Rcard_type_0", kRcard, [] { return Rcard(g_destination, 0); }, -6, HS "1B 30"},
    {"Rcard_type_int_min", kRcard, [] { return Rcard(g_destination, INT_MIN); }, -6, HS "1B 30"},
    {"Rcard_type_int_max", kRcard, [] { return Rcard(g_destination, INT_MAX); }, -6, HS "1B 30"},
    {"Wcard_null", kWcard, [] { return Wcard(nullptr, 1); }, -6, ""},
    {"Wcard_null_reset", kWcard, [] { return Wcard(nullptr, 6); }, 1, HS "1B 61"},
    {"Wcard_type_int_min", kWcard, [] { return Wcard(track_text(4), INT_MIN); }, -6, HS "1B 30"},
    {"Wcard_type_high_bit", kWcard, [] { return Wcard(track_text(4), kHighBitThree); }, -6, HS "1B 30"},
    {"Wcard_text_493_type_1", kWcard, [] { return Wcard(track_text(493), 1); }, -6, HS},
    {"Wcard_text_494_type_4", kWcard, [] { return Wcard(track_text(494), 4); }, -6, HS},
    {"Wcard_text_650_type_2", kWcard, [] { return Wcard(track_text(650), 2); }, -6, HS},
    // --- PIN pad
    {"Readkey_null_settings", kReadkey, [] { return Readkey(nullptr, g_destination, 1); }, -6, nullptr},
    {"Readkey_null_destination", kReadkey, [] { return Readkey("1,9600,n,8,1", nullptr, 1); }, -6, nullptr},
    {"Readkey_mode_0", kReadkey, [] { return Readkey("1,9600,n,8,1", g_destination, 0); }, -6, nullptr},
    {"Readkey_mode_4", kReadkey, [] { return Readkey("1,9600,n,8,1", g_destination, 4); }, -6, nullptr},
    {"Readkey_mode_int_min", kReadkey, [] { return Readkey("1,9600,n,8,1", g_destination, INT_MIN); }, -6, nullptr},
    {"Readkey_mode_int_max", kReadkey, [] { return Readkey("1,9600,n,8,1", g_destination, INT_MAX); }, -6, nullptr},
    {"Readkey_empty_settings", kReadkey, [] { return Readkey("", g_destination, 1); }, -1, ""},
    {"Readkey_letter", kReadkey, [] { return Readkey("x,9600,n,8,1", g_destination, 1); }, -1, ""},
    {"Readkey_zero", kReadkey, [] { return Readkey("0,9600,n,8,1", g_destination, 1); }, -1, ""},
    {"Readkey_high_bit", kReadkey, [] { return Readkey("\xB2,9600", g_destination, 1); }, -1, ""},
    {"Readkey_overlong", kReadkey, [] { return Readkey(long_settings().c_str(), g_destination, 3); }, 1, "80"},
};

#undef HS
#undef PROBE

// LinkTest supplies a fresh fake terminal and a reset link state for each row, so rows do not
// depend on their order; WithParamInterface supplies GetParam().
class BadInputTable : public LinkTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTable, GivesItsCodeAndSendsOnlyWhatIsListed) {
    const BadInput& c = GetParam();
    // The link is already open when the call under test runs, so the Init_com rows exercise a
    // second opening. The handshake in the other rows' wire is one the call sends itself.
    open_link();
    // Set before the call so that rows listing PROBE get a successful answer, leaving the
    // arguments as the reason for the refusal.
    fake().answer_probe(kSwSuccess, -1);
    // The fill character is the sentinel for the last check, which looks for it in the first byte
    // after an early refusal.
    std::memset(g_destination, 'x', sizeof g_destination);
    // Taken after the setup, so the handshake sent by open_link does not count as the row's
    // output.
    const std::size_t mark = fake().mark();
    const std::int32_t r = c.call();
    EXPECT_EQ(r, c.result);
    // Separate from the comparison with c.result: a row that expects a code outside the export's
    // documented set fails here even when the call returns it. For kCloseCom the lookup is
    // skipped.
    EXPECT_TRUE(c.e == kCloseCom || documented(c.e, r)) << r;
    EXPECT_TRUE(port_after_ok(c.e, r, link_state()));
    EXPECT_TRUE(handles_accounted(fake(), link_state()));
    EXPECT_FALSE(fake().blocked_forever());
    if (c.wire) {
        // Both sides pass through to_hex, so spacing in the table, such as the trailing space of a
        // lone HS, does not matter, and a mismatch prints as readable bytes.
        EXPECT_EQ(fake::to_hex(fake().written(mark)), fake::to_hex(hex(c.wire)));
    } else {
        // The mark is a position in the fake's list of recorded calls, so an unchanged mark rules
        // out every recorded call, not just writes.
        EXPECT_EQ(fake().mark(), mark) << "a refused call touched the port";
    }
    // No buffer is written on a refusal before the port is opened.
    EXPECT_TRUE(r != -6 || c.wire || g_destination[0] == 'x');
}

// The row's name becomes the last part of the test name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryExport, BadInputTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadInput>& i) { return std::string(i.param.name); });

// A refused text is left as the host gave it: the two-track separator is
// changed only once the frame goes out.
class BadText : public LinkTest {};

// The table row with the same length and type checks code and bytes; this test checks the caller's
// buffer, which Wcard receives as writable.
TEST_F(BadText, AnOverlongTrackTextIsNotChanged) {
    open_link();
    char* text = track_text(494);
    // Stops the test if the separator was never there, since the final comparison would then say
    // nothing about Wcard.
    ASSERT_EQ(text[2], 'a');
    EXPECT_EQ(Wcard(text, 4), -6);
    EXPECT_EQ(text[2], 'a');
}

// The settings text kept is its first twelve characters, however long it was.
TEST_F(BadText, AnOverlongSettingsTextIsCutToTwelve) {
    // open_link is avoided on purpose: its default settings are the same twelve characters, so the
    // text would already be stored and the last check would pass without any cutting.
    fake().answer_handshake();
    EXPECT_EQ(Init_com(long_settings().c_str()), 1);
    // Compares up to the terminator, so keeping a thirteenth character, here a comma, would fail
    // as surely as keeping too few.
    EXPECT_STREQ(link_state().settings_text, "1,9600,n,8,1");
}

}  // namespace
}  // namespace m7::test
