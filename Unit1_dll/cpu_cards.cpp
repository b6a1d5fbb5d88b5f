// CPU cards: the slot, the reset, and the two fixed card commands passed
// through to the card (PBOC directory selection, public-data read).
#include <cstring>

#include "Unit1_dll/link.h"
#include "moltera7.h"

namespace m7 {
namespace {

constexpr std::uint8_t kOpReset = 0x38;        // '8'
constexpr std::uint8_t kOpPassThrough = 0x41;  // 'A'
constexpr std::uint8_t kSlotDigitZero = 0x30;  // slot s goes out as the digit '0' + s
constexpr std::uint32_t kSlotCount = 6;

// The card answers within this time or not at all; nothing later is read.
constexpr std::uint32_t kAnswerWaitMs = 1000;

// Receive areas; the host's buffer must hold as many bytes.
constexpr std::uint32_t kResetArea = MOLTERA7_RESET_ANSWER_SIZE;
constexpr std::uint32_t kSelectArea = MOLTERA7_SELECT_ANSWER_SIZE;
constexpr std::uint32_t kPublicDataArea = MOLTERA7_PUBLIC_DATA_SIZE;

constexpr std::uint8_t kSw1Success = 0x90;
constexpr std::uint8_t kSw2Success = 0x00;

// Card commands, sent after the APDU length.
constexpr std::uint8_t kSelectPbocDirectory[] = {
    0x00,        // CLA
    0xA4,        // INS: SELECT
    0x00,        // P1: by file identifier
    0x00,        // P2
    0x02,        // Lc
    0x3F, 0x01,  // data: file identifier of the PBOC directory
};
constexpr std::uint8_t kReadPublicData[] = {
    0x00,  // CLA
    0xB0,  // INS: READ BINARY
    0x95,  // P1: bit 8 set, short file identifier 21
    0x00,  // P2: offset 0
    0x1E,  // Le: 30 bytes
};

// Accepts an answer that ends 90 00 and hands it over up to the first 90
// after its byte 0, closed with 90 00. Writes at most n bytes, and nothing
// on refusal.
std::int32_t answer_copy(const std::uint8_t* answer, std::uint32_t n, std::uint8_t* destination) {
    if (n < 2 || answer[n - 2] != kSw1Success || answer[n - 1] != kSw2Success) return kRefused;
    const std::uint32_t status_at = n - 2;
    std::uint32_t k = status_at < 1 ? status_at : 1;  // byte 0 goes over even when it is 90
    while (k < status_at && answer[k] != kSw1Success) ++k;
    std::memcpy(destination, answer, k);
    destination[k] = kSw1Success;
    destination[k + 1] = kSw2Success;
    return kOk;
}

// The command frame for a card command: op code, APDU length, APDU.
template <std::size_t N>
bool send_pass_through(const std::uint8_t (&apdu)[N]) {
    static_assert(N <= 0xFFFF, "the length field has 16 bits");
    return send_command_head(kOpPassThrough) && send_u16(N) && send_bytes(apdu, N);
}

// Opens the link, sends the command, and judges what the card answered
// within the wait, read into an area of `Capacity` bytes.
template <std::uint32_t Capacity, typename Send>
std::int32_t answered_command(std::uint8_t* destination, Send send) {
    if (!destination) return kBadArgument;
    if (std::int32_t r = link_preamble(); r != kOk) return r;
    send();
    // Cleared, so that a read that fails leaves zeros to judge (never a
    // success) rather than whatever the stack held.
    std::uint8_t area[Capacity] = {};
    const std::uint32_t n = pending_read(kAnswerWaitMs, area, Capacity);
    return answer_copy(area, n, destination);
}

// Answers longer than the longest a card gives (an extended Le of 65536 and
// its status word) are no answer: the rest is read and dropped, so that a
// terminal that never stops cannot hold the call for ever.
constexpr std::uint32_t kLongestAnswer = 65538;
constexpr std::uint32_t kGapByteTimes = 4;
constexpr std::uint32_t kLeastLocalGapMs = 10;

// The quiet time that ends an answer: the terminal's own setting, or a few
// byte times at the line's rate, and at least what the port may show
// inside one answer.
std::uint32_t answer_gap() {
    const Terminal& t = current_terminal();
    if (t.answer_gap_ms != 0) return t.answer_gap_ms;
    const LinkState& link = link_state();
    std::uint32_t gap = kGapByteTimes * write_byte_ms(link.line_settings.baud_rate);
    if (gap < kLeastLocalGapMs) gap = kLeastLocalGapMs;
    const std::uint32_t port = os().answer_gap_ms(link.port_handle);
    return port > gap ? port : gap;
}

}  // namespace

std::int32_t cpu_exchange(std::uint32_t slot, const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* answer,
                          std::uint32_t capacity, std::uint32_t* count) {
    *count = 0;
    if (std::int32_t r = link_preamble(); r != kOk) return r;
    // Whether the terminal keeps the slot across a reopening is not known.
    send_command_head(static_cast<std::uint8_t>(kSlotDigitZero + slot));
    if (apdu)
        send_command_head(kOpPassThrough) && send_u16(length) && send_bytes(apdu, length);
    else
        send_command_head(kOpReset);
    const std::uint32_t gap = answer_gap();
    const std::uint32_t first_byte = current_terminal().first_byte_ms;
    const std::uint32_t sent = os().tick();
    std::uint32_t last = sent;
    std::uint32_t came = 0;
    std::uint8_t chunk[256];
    bool whole = false;  // the quiet that ended it was the terminal's
    while (line_up()) {
        if (const std::uint32_t waiting = queued_bytes()) {
            const std::uint32_t n = read_waiting(chunk, waiting < sizeof chunk ? waiting : sizeof chunk);
            if (n == 0) continue;
            if (came < capacity) std::memcpy(answer + came, chunk, n < capacity - came ? n : capacity - came);
            came += n;
            last = os().tick();
            if (came > kLongestAnswer) {
                whole = true;
                break;
            }
            continue;
        }
        // Fewer than two bytes are no answer yet: they may be waited for up
        // to the first-byte limit; after that, quiet ends it, unless the
        // rest was still on its way.
        if (came >= 2 ? exceeds(ticks_since(last), gap) : exceeds(ticks_since(sent), first_byte)) {
            if (came >= 2 && more_on_the_way()) continue;
            whole = line_up();
            break;
        }
        if (came >= 2)
            wait_pass(last, gap);
        else
            wait_pass(sent, first_byte);
    }
    wipe(chunk, sizeof chunk);
    *count = came;
    if (came > capacity) return kBadArgument;
    // A line lost in the middle leaves an answer that may not be whole.
    return came >= 2 && whole ? kOk : kRefused;
}

}  // namespace m7

extern "C" {

int32_t MOLTERA7_CALL sele_cpu_card(int32_t slot) {
    const m7::ExportCall call("sele_cpu_card");
    if (std::int32_t r = m7::reopen_link(); r != m7::kOk) return r;
    // Negative numbers count as large ones: outside 1 to 6 nothing is sent.
    const auto s = static_cast<std::uint32_t>(slot);
    if (s - 1 < m7::kSlotCount) m7::send_command_head(static_cast<std::uint8_t>(m7::kSlotDigitZero + s));
    // Nothing is read after it; a command that could not leave was not taken.
    return m7::line_up() ? m7::kOk : m7::kRefused;
}

int32_t MOLTERA7_CALL restar_cpu_card(unsigned char* destination) {
    const m7::ExportCall call("restar_cpu_card");
    return m7::answered_command<m7::kResetArea>(destination, [] { m7::send_command_head(m7::kOpReset); });
}

int32_t MOLTERA7_CALL sele_pboc_app(unsigned char* destination) {
    const m7::ExportCall call("sele_pboc_app");
    return m7::answered_command<m7::kSelectArea>(destination,
                                                 [] { m7::send_pass_through(m7::kSelectPbocDirectory); });
}

int32_t MOLTERA7_CALL r_pub_data(unsigned char* destination) {
    const m7::ExportCall call("r_pub_data");
    return m7::answered_command<m7::kPublicDataArea>(destination,
                                                     [] { m7::send_pass_through(m7::kReadPublicData); });
}

}  // extern "C"
