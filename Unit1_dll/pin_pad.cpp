// PIN pad: one key entry read from the pad's own serial port.
//
// Readkey closes the link, opens the port its own settings text names into
// the link and leaves it open; the next card command reopens the port of the
// stored settings.
#include <cstring>

#include "Unit1_dll/link.h"
#include "moltera7.h"

namespace m7 {
namespace {

// Bytes to the pad, each in a write of its own.
constexpr std::uint8_t kStartMode1 = 0x82;
constexpr std::uint8_t kStartMode2 = 0x81;
constexpr std::uint8_t kMode3 = 0x80;  // nothing is read after it
constexpr std::uint8_t kEntryEnd = 0x83;

// Keys from the pad.
constexpr std::uint8_t kEnter = 0x0D;
constexpr std::uint8_t kBackspace = 0x08;
constexpr std::uint8_t kComma = 0x2C;  // deletes like backspace

constexpr std::uint32_t kKeyPauseMs = 8000;  // without a key that changes the entry: time-out
constexpr std::uint32_t kAfterEnterMs = 100; // without one after the 0D: the entry is complete
constexpr std::size_t kEntryMax = 128;       // the 0D counts among them
constexpr std::uint32_t kKeyBatch = 64;      // keys taken in one read

// Data and stop bits stand at fixed places after the first "00" (the one
// of the rate): 1-based positions p+5 and p+7, p = 0 when there is none.
void apply_frame_bits(const char* text, LineSettings& settings) {
    const std::size_t length = std::strlen(text);
    const char* zeros = std::strstr(text, "00");
    const std::size_t p = zeros ? static_cast<std::size_t>(zeros - text) + 1 : 0;
    const std::size_t data_bits_at = p + 4;  // 0-based
    const std::size_t stop_bits_at = p + 6;
    if (data_bits_at < length) {
        if (text[data_bits_at] == '8') settings.byte_size = 8;
        if (text[data_bits_at] == '7') settings.byte_size = 7;
    }
    if (stop_bits_at < length) {
        if (text[stop_bits_at] == '1') settings.stop_bits = kOneStopBit;
        if (text[stop_bits_at] == '2') settings.stop_bits = kTwoStopBits;
    }
}

// Opens the pad's port into the link. No time-outs, no purge, no handshake:
// the only reads take one byte that is already waiting.
std::int32_t open_pad_port(const char* settings) {
    close_link();
    LinkState& link = link_state();
    if (!open_named_port(settings[0])) {
        link.port_handle = 0;  // no port open, so close_com has nothing to do
        return kNoPort;
    }
    if (!os().get_settings(link.port_handle, &link.line_settings)) return kBadSettings;
    apply_rate_and_parity(settings, link.line_settings);
    apply_frame_bits(settings, link.line_settings);
    if (!os().set_settings(link.port_handle, &link.line_settings)) return kBadSettings;
    return kOk;
}

struct Entry {
    std::uint8_t keys[kEntryMax] = {};
    std::size_t size = 0;
    bool closed = false;  // a 0D has come
};

// Applies one key; false when it changed nothing (a delete on an empty
// entry, or a key that finds the entry full).
bool take_key(Entry& entry, std::uint8_t key) {
    if (key == kBackspace || key == kComma) {
        if (entry.size == 0) return false;
        --entry.size;
        return true;
    }
    if (entry.size == kEntryMax) return false;
    if (key == kEnter) entry.closed = true;
    entry.keys[entry.size++] = key;
    return true;
}

// The entry as text (it ends at a stored 00), less its last character.
void hand_over(const Entry& entry, char* destination) {
    const void* zero = std::memchr(entry.keys, 0, entry.size);
    const std::size_t text = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - entry.keys)
                                  : entry.size;
    const std::size_t count = text ? text - 1 : 0;
    std::memcpy(destination, entry.keys, count);
    destination[count] = '\0';
}

std::int32_t read_entry(char* destination, std::int32_t mode) {
    destination[0] = '\0';
    send_byte(mode == 1 ? kStartMode1 : mode == 2 ? kStartMode2 : kMode3);
    // A pad that never got its byte answers nothing: as a time-out.
    if (mode == 3) return line_up() ? kOk : kTimedOut;

    Entry entry;
    const Wiped<Entry> wiped_entry(entry);
    std::uint32_t since = os().tick();
    std::uint32_t elapsed = 0;
    std::int32_t result = kTimedOut;
    escape_pressed();  // a press from before the call does not count
    for (;;) {
        if (exceeds(elapsed, kKeyPauseMs)) {
            result = kTimedOut;
            break;
        }
        if (escape_pressed()) {
            result = kEscape;
            break;
        }
        if (const std::uint32_t waiting = queued_bytes()) {
            // The keys that wait are taken in one read and applied one by
            // one, as they came: a pad that floods the line costs a pass a
            // batch, not a pass a byte.
            std::uint8_t keys[kKeyBatch] = {};
            const Wiped<decltype(keys)> wiped_keys(keys);
            std::uint32_t got = 0;
            {
                SecretBytes mask;
                got = read_waiting(keys, waiting < kKeyBatch ? waiting : kKeyBatch);
            }
            bool changed = false;
            for (std::uint32_t i = 0; i < got; ++i) changed = take_key(entry, keys[i]) || changed;
            if (!changed) {
                // Measured all the same, so a pad that keeps sending keys
                // that change nothing still times out.
                elapsed = ticks_since(since);
                continue;
            }
            since = os().tick();
        } else {
            wait_pass(since, entry.closed ? kAfterEnterMs : kKeyPauseMs);
        }
        // Keys from a line that is gone are no entry, closed or not.
        if (!line_up()) {
            result = kTimedOut;
            break;
        }
        elapsed = ticks_since(since);
        if (entry.closed && exceeds(elapsed, kAfterEnterMs)) {
            hand_over(entry, destination);
            result = kOk;
            break;
        }
    }
    send_byte(kEntryEnd);
    return result;
}

}  // namespace
}  // namespace m7

extern "C" {

int32_t MOLTERA7_CALL Readkey(const char* settings, char* destination, int32_t mode) {
    const m7::ExportCall call("Readkey");
    // Refused before the link is touched: no start byte exists for another mode.
    if (!settings || !destination || mode < 1 || mode > 3) return m7::kBadArgument;
    if (const std::int32_t opened = m7::open_pad_port(settings); opened != m7::kOk) return opened;
    return m7::read_entry(destination, mode);
}

}  // extern "C"
