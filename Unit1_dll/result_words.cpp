/*
 * Turns an export's name and a result code into a fixed English phrase by searching constant
 * tables. Each table lists the codes one function can give, and two indexes pair function names
 * with their tables: one for the exports, one for the functions of terminal objects that have
 * results of their own. A lookup tries the exports, then the terminal functions, then strips the
 * prefix of a terminal function to reach the export it runs. Nothing is written after load and
 * nothing is allocated, so the pointers handed out stay valid while the library is loaded and are
 * not the caller's to free.
 */
#include "Unit1_dll/result_words.h"

#include <cstring>
#include <iterator>

namespace m7::words {
namespace {

// Words several exports share.
constexpr const char* kNoPort = "the serial port cannot be opened";
constexpr const char* kBadSettings = "the port's line settings or time-outs cannot be applied";
// The same words go with two codes: Init_com gives 0 for a handshake not answered, while
// reopen_link turns that 0 into -8 for the commands that reopen the line. Their own 0 is thus left
// for a refusal or a missing answer.
constexpr const char* kNoHandshake = "the terminal did not answer the handshake";
constexpr const char* kNoCard = "no card in the reader";
constexpr const char* kNotPowered = "the card is in the reader but not powered";
// escape_pressed also reports a terminal object's cancel or closing as Escape.
constexpr const char* kEscape = "Escape was pressed during the wait";
constexpr const char* kNoCpuAnswer = "no answer within 1 s, or the answer did not end 90 00";
constexpr const char* kNotSent = "the command could not be sent: the line is held off or gone";

// -6 is for a null pointer only. A text that does not begin with a port number 1 to 9 comes back
// as -1, since open_named_port refuses it before any port is opened.
constexpr ResultWord kInitCom[] = {
    {1, "the terminal answered"},
    {0, kNoHandshake},
    {-1, kNoPort},
    {-3, kBadSettings},
    {-6, "no settings text"},
};
// No -8 here, because this selection opens a port and sends its letter without a handshake.
constexpr ResultWord kSeleExpPort[] = {
    {1, "external port selected"},
    {0, kNotSent},
    {-1, "port number not 1 to 4, or the serial port cannot be opened"},
    {-3, kBadSettings},
};
constexpr ResultWord kSeleCard[] = {
    {1, "card type selected"},
    {0, kNotSent},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kPowerOnOff[] = {
    {1, "the card is in the requested state"},
    {0, "the card did not switch: answer refused or missing"},
    {-4, kNoCard},
    {-6, "mode is neither 1 (on) nor 2 (off)"},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
// link_preamble reopens the line before it probes the card, so a -1, -3 or -8 from it says nothing
// about the card, while -4 and -2 mean that the terminal answered.
constexpr ResultWord kSeleArea[] = {
    {1, "area selected"},
    {-6, "area outside 0 to 8"},
    {-4, kNoCard}, {-2, kNotPowered},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kRdIc[] = {
    {1, "every chunk read"},
    {0, "a chunk was refused or not answered"},
    {-6, "no buffer, or the range lies outside the card type's read limit"},
    {-4, kNoCard}, {-2, kNotPowered},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kWrIc[] = {
    {1, "every chunk written"},
    {0, "a chunk was refused or not answered"},
    {-6, "no data, or the range lies outside the card type's write limits"},
    {-4, kNoCard}, {-2, kNotPowered},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kChkPwd[] = {
    {1, "the card took the security code"},
    {0, "the card refused the security code, or did not answer"},
    {-7, "the security code is blocked: no attempts left"},
    {-6, "card type not 7 to 11, or a code of the wrong length"},
    {-4, kNoCard}, {-2, kNotPowered},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kEraCmd[] = {
    {1, "erased"},
    {0, "the erase was refused or not answered"},
    {-6, "the range lies outside the card type's erase limits"},
    {-4, kNoCard}, {-2, kNotPowered},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kRdPwd[] = {
    {1, "security code read"},
    {0, "no security code in the answer, or no answer within 1 s"},
    {-6, "no buffer"},
    {-4, kNoCard}, {-2, kNotPowered},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kWrPwd[] = {
    {1, "new security code written"},
    {0, "the card refused the new code or the erase before it, or did not answer"},
    {-6, "card type not 7 to 11, or a code of the wrong length"},
    {-4, kNoCard}, {-2, kNotPowered},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kSeleCpuCard[] = {
    {1, "CPU card slot selected"},
    {0, kNotSent},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kRestarCpuCard[] = {
    {1, "the CPU card answered the reset"},
    {0, kNoCpuAnswer},
    {-6, "no buffer"},
    {-4, kNoCard}, {-2, kNotPowered},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kSelePbocApp[] = {
    {1, "PBOC application directory selected"},
    {0, kNoCpuAnswer},
    {-6, "no buffer"},
    {-4, kNoCard}, {-2, kNotPowered},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kRPubData[] = {
    {1, "public data read"},
    {0, kNoCpuAnswer},
    {-6, "no buffer"},
    {-4, kNoCard}, {-2, kNotPowered},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
// -4 and -6 mean something else here than in the chip card tables, so a code has words only
// together with its export's name.
constexpr ResultWord kRcard[] = {
    {1, "the card was read"},
    {-4, "the card was not read, or its tracks are empty"},
    {-41, "track 2 read, track 1 empty"},
    {-42, "track 2 empty, the other track read"},
    {-43, "track 2 read, track 3 empty"},
    {-5, kEscape},
    {-6, "no card swiped within 15 s"},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kWcard[] = {
    {1, "the write was confirmed, or the stripe unit reset"},
    {-4, "the terminal did not confirm the write"},
    {-5, kEscape},
    {-6, "no card swiped within 15 s, or a text too long for the write frame"},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
constexpr ResultWord kReadkey[] = {
    {1, "entry complete"},
    {-5, kEscape},
    {-6, "no key for more than 8 s, or mode not 1 to 3"},
    {-1, kNoPort},
    {-3, "the PIN pad port's line settings cannot be applied"},
};

// The functions of terminal objects that no export runs.
constexpr ResultWord kOpen[] = {
    {1, "the terminal answered"},
    {0, kNoHandshake},
    {-1, "the device cannot be opened"},
    {-3, "the settings are not RATE,PARITY,8,1, or the port does not take them"},
    {-6, "no device, settings or place for the terminal"},
};
// -6 can come before or after the exchange: an APDU of 3 bytes is turned away with nothing sent,
// but a response too long for the buffer is found only once the card has answered.
constexpr ResultWord kCpuTransmit[] = {
    {1, "the card answered: its response and status word are handed over"},
    {0, "no answer from the card within the first-byte limit"},
    {-6, "an argument out of range, or a response longer than the room for it"},
    {-4, kNoCard}, {-2, kNotPowered},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
// 0 also covers an answer that does not end in 90 00. With -6 the buffer may hold a cut answer:
// for 20 bytes and a capacity of 16, 16 are copied and the length reported is 20.
constexpr ResultWord kCpuReset[] = {
    {1, "the card answered the reset"},
    {0, "no card in the slot, or no answer to the reset"},
    {-6, "an argument out of range, or an answer to reset longer than the room for it"},
    {-4, kNoCard}, {-2, kNotPowered},
    {-1, kNoPort}, {-3, kBadSettings}, {-8, kNoHandshake},
};
// Setting the timing only stores two numbers under the terminal's lock, so no line or card codes
// can occur.
constexpr ResultWord kSetCpuTiming[] = {
    {1, "timing set"},
    {-6, "a value out of range, or no terminal"},
};

// N is deduced from the array, so the count follows when a row is added or removed. An export
// without rows cannot pass through here, which is why close_com is written out with a null pointer
// and 0.
template <std::size_t N>
constexpr ExportWords table(const char* name, const ResultWord (&rows)[N]) {
    return ExportWords{name, rows, N};
}

// Constant from load to unload: the exports read it without the call lock.
constexpr ExportWords kExports[] = {
    table("Init_com", kInitCom),
    ExportWords{"close_com", nullptr, 0},
    table("sele_exp_port", kSeleExpPort),
    table("sele_card", kSeleCard),
    table("power_on_off", kPowerOnOff),
    table("sele_area", kSeleArea),
    table("rd_ic", kRdIc),
    table("wr_ic", kWrIc),
    table("chk_pwd", kChkPwd),
    table("era_cmd", kEraCmd),
    table("rd_pwd", kRdPwd),
    table("wr_pwd", kWrPwd),
    table("sele_cpu_card", kSeleCpuCard),
    table("restar_cpu_card", kRestarCpuCard),
    table("sele_pboc_app", kSelePbocApp),
    table("r_pub_data", kRPubData),
    table("Rcard", kRcard),
    table("Wcard", kWcard),
    table("Readkey", kReadkey),
};

// These names must be listed in full, as the prefix rule in export_run_by would find no export for
// them.
constexpr ExportWords kTerminalFunctions[] = {
    table("moltera7_open", kOpen),
    table("moltera7_cpu_transmit", kCpuTransmit),
    table("moltera7_cpu_reset", kCpuReset),
    table("moltera7_set_cpu_timing", kSetCpuTiming),
};

// The export a terminal object's function runs: "moltera7_rd_ic" runs
// rd_ic, "moltera7_rcard" Rcard.
const ExportWords* export_run_by(const char* name) {
    constexpr char kPrefix[] = "moltera7_";
    // sizeof counts the closing null, so 1 is taken off: 10 - 1 = 9 characters are compared, and
    // the rest of the name starts at index 9.
    if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return nullptr;
    const char* rest = name + sizeof kPrefix - 1;
    for (const ExportWords& e : kExports) {
        // close_com has no rows to look in. Init_com is run by moltera7_open, which has its own
        // table, so "moltera7_init_com" must not match.
        if (!e.rows || std::strcmp(e.name, "Init_com") == 0) continue;
        std::size_t i = 0;
        // Only the export's letters are lowered, so "moltera7_rcard" finds Rcard but
        // "moltera7_Rcard" finds nothing.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        while (e.name[i] && rest[i] && lower(e.name[i]) == rest[i]) ++i;
        // Both names must end together; otherwise "moltera7_rd_icx" would pass for rd_ic.
        if (!e.name[i] && !rest[i]) return &e;
    }
    return nullptr;
}

const char* words_in(const ExportWords& e, std::int32_t code) {
    // With a count of 0 the loop never touches the null rows of close_com. Row order does not
    // matter as long as no code stands twice in a table, since the first match wins.
    for (std::size_t i = 0; i < e.count; ++i)
        if (e.rows[i].code == code) return e.rows[i].words;
    return nullptr;
}

}  // namespace

const ExportWords* exports_begin() noexcept { return std::begin(kExports); }
const ExportWords* exports_end() noexcept { return std::end(kExports); }

const ExportWords* find_export(const char* name) noexcept {
    if (!name) return nullptr;
    // The comparison is case-sensitive: "Rcard" is found, "rcard" is not.
    for (const ExportWords& e : kExports)
        if (std::strcmp(name, e.name) == 0) return &e;
    return nullptr;
}

const char* result_words(const char* export_name, std::int32_t code) noexcept {
    if (!export_name) return nullptr;
    // A known export ends the search here, even when its table lacks the code.
    if (const ExportWords* e = find_export(export_name)) return words_in(*e, code);
    for (const ExportWords& e : kTerminalFunctions)
        if (std::strcmp(export_name, e.name) == 0) return words_in(e, code);
    const ExportWords* run = export_run_by(export_name);
    if (!run) return nullptr;
    if (const char* words = words_in(*run, code)) return words;
    // on_terminal gives -6 for a null terminal whatever the export. The export's own words for -6
    // come first, so moltera7_rd_ic speaks of the buffer or range, while moltera7_sele_card, whose
    // table has no -6, gets these words.
    return code == -6 ? "no terminal" : nullptr;
}

}  // namespace m7::words
