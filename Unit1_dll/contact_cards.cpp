// Contact memory cards: card type, power and area; reading and writing memory;
// presenting, reading and changing the security code; erasing.
#include <cstring>
#include <iterator>
#include <limits>

#include "Unit1_dll/link.h"
#include "moltera7.h"

namespace m7 {
namespace {

constexpr std::uint8_t kOpSelectType = 0x46;  // 'F'
constexpr std::uint8_t kOpPowerOn = 0x4D;     // 'M'
constexpr std::uint8_t kOpPowerOff = 0x39;    // '9'
constexpr std::uint8_t kOpSelectArea = 0x4F;  // 'O'
constexpr std::uint8_t kOpReadMemory = 0x47;  // 'G'
constexpr std::uint8_t kOpWriteMemory = 0x48; // 'H'
constexpr std::uint8_t kOpPresentCode = 0x49; // 'I'
constexpr std::uint8_t kOpReadCode = 0x4A;    // 'J'
constexpr std::uint8_t kOpWriteCode = 0x4B;   // 'K'
constexpr std::uint8_t kOpErase = 0x4C;       // 'L'

constexpr std::int32_t kTypeCount = 12;  // sele_card knows types 1 to 12
constexpr std::int32_t kChunkMax = 256;
constexpr std::uint32_t kDataOffset = 3;  // data start here in a DataReply
constexpr std::uint8_t kDataMark = 0x02;  // offset 0 of a DataReply

// Cards answer writes and erases slowly, and the code read quickly.
constexpr std::uint32_t kSlowReplyMs = 15000;
constexpr std::uint32_t kCodeReplyMs = 1000;

constexpr std::uint8_t high(std::uint32_t v) { return static_cast<std::uint8_t>(v >> 8); }
constexpr std::uint8_t low(std::uint32_t v) { return static_cast<std::uint8_t>(v); }

// A range the terminal can be asked for: neither end negative and the sum
// within 32 bits. A wrapped sum would pass the capacity test and send an
// address or count that nobody asked for.
bool range_sound(std::int32_t start, std::int32_t length) {
    return start >= 0 && length >= 0 && std::int64_t{start} + length <= std::numeric_limits<std::int32_t>::max();
}

// start + length of a sound range.
std::int32_t end_of(std::int32_t start, std::int32_t length) { return start + length; }

// --- limits ------------------------------------------------------------------

constexpr std::int32_t kAnyStart = std::numeric_limits<std::int32_t>::min();

struct Capacity {
    std::int32_t read_end;     // start + length at most, reading
    std::int32_t write_end;    // start + length at most, writing
    std::int32_t write_start;  // start at least, writing
};

// Card types 1 to 11; other types are not tested at all.
constexpr Capacity kCapacityTable[] = {
    {128, 128, kAnyStart},   // 1
    {256, 256, kAnyStart},   // 2
    {512, 512, kAnyStart},   // 3
    {1024, 1024, kAnyStart}, // 4
    {2048, 2048, kAnyStart}, // 5
    {8192, 8192, kAnyStart}, // 6
    {176, 178, 32},          // 7: writes two bytes further than it reads
    {2006, 2006, 32},        // 8
    {256, 256, kAnyStart},   // 9
    {1020, 1020, 32},        // 10
    {256, 256, 32},          // 11
};

// Types outside 1 to 11, negative ones included, have no entry.
const Capacity* capacity_of(std::int32_t card_type) {
    const std::uint32_t t = static_cast<std::uint32_t>(card_type);
    if (t == 0 || t > std::size(kCapacityTable)) return nullptr;
    return &kCapacityTable[t - 1];
}

bool read_fits(std::int32_t card_type, std::int32_t start, std::int32_t length) {
    if (!range_sound(start, length)) return false;
    const Capacity* c = capacity_of(card_type);
    return !c || end_of(start, length) <= c->read_end;
}

bool write_fits(std::int32_t card_type, std::int32_t start, std::int32_t length) {
    if (!range_sound(start, length)) return false;
    const Capacity* c = capacity_of(card_type);
    return !c || (end_of(start, length) <= c->write_end && start >= c->write_start);
}

bool erase_fits(std::int32_t card_type, std::int32_t start, std::int32_t count) {
    if (!range_sound(start, count)) return false;
    switch (card_type) {
        case 7:
            return start >= 14 && end_of(start, count) <= 178;
        case 8:
            return start >= 13 && end_of(start, count) <= 2048;
        default:
            return true;
    }
}

// --- commands ------------------------------------------------------------------

// Read, write and erase share their operands: where, then how many.
bool send_range_command(std::uint8_t op_code, std::uint32_t address, std::uint32_t count) {
    const std::uint8_t operands[] = {
        high(address), low(address),  // address, low 16 bits
        high(count), low(count),      // byte count
    };
    return send_command_head(op_code) && send_bytes(operands, sizeof operands);
}

std::int32_t success_or_refused(std::uint16_t status_word) { return status_word == kSwSuccess ? kOk : kRefused; }

std::int32_t power_on() {
    send_command_head(kOpPowerOn);
    switch (read_status_word()) {
        case kSwSuccess:
            return kOk;
        case kSwNoCard:
            return kNoCard;
        default:
            return kRefused;
    }
}

std::int32_t power_off() {
    send_command_head(kOpPowerOff);
    // The terminal needs a moment before the card shows as off.
    os().sleep_ms(100);
    switch (card_probe()) {
        case CardState::NotPowered:
            return kOk;
        case CardState::NoCard:
            return kNoCard;
        default:
            return kRefused;
    }
}

// --- security codes -------------------------------------------------------------

// How a card type takes its code: the count field, the CodeText's length, and
// the extras around the code bytes.
struct CodeForm {
    std::uint16_t count;
    std::uint32_t characters;
    bool marker_07;    // a byte 07 before the code bytes
    bool erase_first;  // the code area is erased before it is written
};

// Card types 7 to 11 carry a code.
constexpr std::int32_t kFirstCodeType = 7;
constexpr std::int32_t kLastCodeType = 11;

constexpr CodeForm kPresentForms[] = {
    {0x0002, 4, false, false},  // 7
    {0x0002, 4, false, false},  // 8
    {0x0004, 6, true, false},   // 9: count 4 covers the 07 and three code bytes
    {0x0002, 4, false, false},  // 10
    {0x0003, 6, false, false},  // 11
};

constexpr CodeForm kWriteForms[] = {
    {0x0002, 4, false, true},   // 7
    {0x0002, 4, false, true},   // 8
    {0x0002, 4, false, false},  // 9: written with two bytes, presented with three
    {0x0002, 4, false, false},  // 10
    {0x0003, 6, false, false},  // 11
};

const CodeForm* code_form(const CodeForm (&forms)[5], std::int32_t card_type) {
    if (card_type < kFirstCodeType || card_type > kLastCodeType) return nullptr;
    return &forms[card_type - kFirstCodeType];
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Exactly `characters` hexadecimal digits, then the 00. Stops at the first
// character that is not a digit, so it never reads past the text's end.
bool code_text_fits(const char* text, std::uint32_t characters) {
    for (std::uint32_t i = 0; i < characters; ++i)
        if (hex_value(text[i]) < 0) return false;
    return text[characters] == '\0';
}

// The code bytes, one pair of characters each, high digit first.
void send_code_bytes(const char* text, std::uint32_t characters) {
    SecretBytes secret;
    for (std::uint32_t i = 0; i + 1 < characters; i += 2)
        send_byte(static_cast<std::uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
}

// Erases the two bytes of the code area before a new code goes in; true when
// the card confirmed it. A failed opening counts as a failed erase.
bool erase_code_area() {
    if (link_preamble() != kOk) return false;
    send_range_command(kOpErase, 10, 2);
    return read_status_word() == kSwSuccess;
}

}  // namespace
}  // namespace m7

using namespace m7;

extern "C" {

int32_t MOLTERA7_CALL sele_card(int32_t card_type) {
    const m7::ExportCall call("sele_card");
    if (std::int32_t r = reopen_link(); r != kOk) return r;
    // Any other type is quietly not sent.
    if (static_cast<std::uint32_t>(card_type) - 1u < static_cast<std::uint32_t>(kTypeCount)) {
        send_command_head(kOpSelectType);
        send_byte(static_cast<std::uint8_t>(card_type));  // card type 01 to 0C
    }
    // Nothing is read after it; a command that could not leave was not taken.
    return line_up() ? kOk : kRefused;
}

int32_t MOLTERA7_CALL power_on_off(int32_t mode) {
    const m7::ExportCall call("power_on_off");
    if (std::int32_t r = reopen_link(); r != kOk) return r;
    const CardState state = card_probe();
    if (state == CardState::NoCard) return kNoCard;
    switch (mode) {
        case 1:
            return state == CardState::Powered ? kOk : power_on();
        case 2:
            return state == CardState::NotPowered ? kOk : power_off();
        default:
            return kBadArgument;
    }
}

int32_t MOLTERA7_CALL sele_area(int32_t area) {
    const m7::ExportCall call("sele_area");
    if (std::int32_t r = reopen_link(); r != kOk) return r;
    if (area < 0 || area > 8) return kBadArgument;
    send_command_head(kOpSelectArea);
    send_byte(static_cast<std::uint8_t>(area));  // area 00 to 08
    // Whatever the terminal said to the area command is what this probe reads.
    return card_result(card_probe());
}

int32_t MOLTERA7_CALL rd_ic(int32_t card_type, int32_t start, int32_t length, unsigned char* destination) {
    const m7::ExportCall call("rd_ic");
    if (!destination) return kBadArgument;
    if (std::int32_t r = link_preamble(); r != kOk) return r;
    if (length <= 0 || !read_fits(card_type, start, length)) return kBadArgument;

    std::int32_t remaining = length;
    std::uint32_t address = static_cast<std::uint32_t>(start);
    unsigned char* position = destination;
    bool refused = false;
    while (remaining > 0) {
        const std::uint32_t n = static_cast<std::uint32_t>(remaining > kChunkMax ? kChunkMax : remaining);
        if (std::int32_t r = link_preamble(); r != kOk) return r;
        os().purge(link_state().port_handle, kPurgeAll);
        send_range_command(kOpReadMemory, address, n);
        *position = 0;

        std::uint8_t reply[kDataOffset + kChunkMax];
        const std::uint32_t got = read_cleared(reply, kDataOffset + n);
        // Offset 4 is the second data byte, or, in the reply to a read of a
        // single byte, no byte of it at all: only what came can hold the pair.
        const bool refusal = got > 4 && reply[3] == high(kSwRefused) && reply[4] == low(kSwRefused);
        // Only bytes that came are data: a reply cut short is refused
        // without a cause, like any other that is not data.
        if (reply[0] == kDataMark && !refusal && got == kDataOffset + n) {
            std::memcpy(position, reply + kDataOffset, n);
            position += n;
        } else if (refusal) {
            // The terminal gives no reason; a fresh opening finds whether the
            // card is gone or off, and the read stops either way.
            const std::int32_t r = link_preamble();
            return r != kOk ? r : kRefused;
        } else {
            refused = true;
        }
        address += kChunkMax;
        remaining -= kChunkMax;
    }
    return refused ? kRefused : kOk;
}

int32_t MOLTERA7_CALL wr_ic(int32_t card_type, int32_t start, int32_t length, const char* data) {
    const m7::ExportCall call("wr_ic");
    if (!data) return kBadArgument;
    if (std::int32_t r = link_preamble(); r != kOk) return r;
    // The count fields and the bytes sent must agree, so the text must hold
    // at least `length` bytes before its 00.
    if (length <= 0 || !write_fits(card_type, start, length)) return kBadArgument;
    const std::uint32_t total = static_cast<std::uint32_t>(length);
    if (bounded_length(data, total) < total) return kBadArgument;
    if ((card_type == 7 || card_type == 8) && !apply_read_total(kSlowReplyMs)) return kBadSettings;

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    for (std::uint32_t done = 0; done < total; done += kChunkMax) {
        const std::uint32_t n = total - done < kChunkMax ? total - done : kChunkMax;
        send_range_command(kOpWriteMemory, static_cast<std::uint32_t>(start) + done, n);
        send_bytes(bytes + done, n);
        if (read_status_word() != kSwSuccess) return kRefused;
    }
    return kOk;
}

int32_t MOLTERA7_CALL chk_pwd(int32_t card_type, const char* code_text) {
    const m7::ExportCall call("chk_pwd");
    if (!code_text) return kBadArgument;
    if (std::int32_t r = link_preamble(); r != kOk) return r;
    // Kept as the terminal has always seen it: the head goes out before the
    // type is looked at.
    send_command_head(kOpPresentCode);
    const CodeForm* form = code_form(kPresentForms, card_type);
    if (!form) return kBadArgument;
    send_u16(form->count);
    if (!code_text_fits(code_text, form->characters)) return kBadArgument;
    if (form->marker_07) send_byte(0x07);
    send_code_bytes(code_text, form->characters);
    switch (read_status_word()) {
        case kSwSuccess:
            return kOk;
        case kSwCodeBlocked:
            return kCodeBlocked;
        default:
            return kRefused;  // 62 02, any other word, or silence
    }
}

int32_t MOLTERA7_CALL rd_pwd(unsigned char* destination) {
    const m7::ExportCall call("rd_pwd");
    if (!destination) return kBadArgument;
    if (std::int32_t r = link_preamble(); r != kOk) return r;
    if (!apply_read_total(kCodeReplyMs)) return kBadSettings;
    send_command_head(kOpReadCode);

    std::uint8_t reply[6] = {};  // 02, any byte, count 2 or 3, the code bytes
    const Wiped<decltype(reply)> wiped_reply(reply);
    std::uint32_t got = 0;
    {
        SecretBytes secret;
        // The header says how many code bytes follow; read no more than
        // that, so a whole answer is taken as soon as it is in instead of
        // after the gap that would end a longer read.
        const std::uint32_t since = os().tick();
        got = read_cleared(reply, kDataOffset);
        const std::uint8_t count = reply[2];
        if (got == kDataOffset && reply[0] == kDataMark && (count == 2 || count == 3))
            got += read_rest(reply + kDataOffset, count, since, kCodeReplyMs);
    }
    if (reply[0] != kDataMark) return kRefused;
    const std::uint8_t count = reply[2];
    // The caller's buffer holds three bytes; any other count is no code,
    // and neither is a code whose bytes did not all come.
    if (count != 2 && count != 3) return kRefused;
    if (got < kDataOffset + count) return kRefused;
    std::memcpy(destination, reply + kDataOffset, count);
    return kOk;
}

int32_t MOLTERA7_CALL wr_pwd(int32_t card_type, const char* code_text) {
    const m7::ExportCall call("wr_pwd");
    if (!code_text) return kBadArgument;
    if (std::int32_t r = link_preamble(); r != kOk) return r;
    // Checked in full before anything goes out, so the code area is never
    // erased without a new code written after it.
    const CodeForm* form = code_form(kWriteForms, card_type);
    if (!form || !code_text_fits(code_text, form->characters)) return kBadArgument;
    if (form->erase_first && !erase_code_area()) return kRefused;
    send_command_head(kOpWriteCode);
    send_u16(form->count);
    send_code_bytes(code_text, form->characters);
    return success_or_refused(read_status_word());
}

int32_t MOLTERA7_CALL era_cmd(int32_t card_type, int32_t start, int32_t count) {
    const m7::ExportCall call("era_cmd");
    if (std::int32_t r = link_preamble(); r != kOk) return r;
    if (!erase_fits(card_type, start, count)) return kBadArgument;
    send_range_command(kOpErase, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(count));
    // The command is already out when the longer wait is set; a failure
    // leaves its answer unread.
    if (!apply_read_total(kSlowReplyMs)) return kBadSettings;
    return success_or_refused(read_status_word());
}

}  // extern "C"
