// Telling the Escape key from the keys that send a sequence starting with
// the same byte (arrows, function keys, Alt+letter): a terminal sends such a
// sequence in one go, so a 1B that is followed within a short gap starts a
// sequence, and only a 1B that stands alone for the gap is Escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace m7::cli {

class EscapeDecoder {
public:
    // Longer than the bytes of one key sequence take to arrive (even over a
    // remote login), shorter than a person notices.
    static constexpr std::int64_t kGapMs = 50;

    // Bytes read from the terminal at `now_ms`; true when they complete an
    // Escape press (a 1B that the next key showed to stand alone).
    bool feed(const unsigned char* bytes, std::size_t count, std::int64_t now_ms);
    // True once a 1B has waited kGapMs without a byte after it.
    bool settle(std::int64_t now_ms);

private:
    enum class State { Plain, Escaped, Csi, Ss3 };
    State state_ = State::Plain;
    std::int64_t escaped_at_ = 0;
};

// Whether the wait's countdown is drawn in place (a carriage return and an
// erase-line sequence) or written as plain lines: in place only on a
// terminal that understands it.
bool countdown_in_place(bool stderr_is_terminal, const char* term);

// The countdown as a plain line is written at the start and then every
// kPlainStepSeconds, so that a log gets a few lines rather than one a second.
constexpr unsigned kPlainStepSeconds = 5;
bool plain_countdown_line_due(unsigned seconds_left, unsigned total_seconds);

}  // namespace m7::cli
