/*
 * Tells a lone press of Escape from the longer key sequences that begin with the same byte, and
 * decides how a countdown is shown. feed runs the bytes through a small state machine, and settle
 * ends the wait for a byte that did not come. Both share the state and the time of the last 1B, so
 * they must be called with times from one clock that does not run back.
 */
#include "keys.h"

#include <cstring>

namespace m7::cli {

namespace {
constexpr unsigned char kEsc = 0x1B;
}  // namespace

bool EscapeDecoder::feed(const unsigned char* bytes, std::size_t count, std::int64_t now_ms) {
    // Settled first, so that a 1B older than the gap counts as Escape before the new bytes are
    // looked at.
    bool escape = settle(now_ms);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        switch (state_) {
            case State::Plain:
                if (b == kEsc) {
                    state_ = State::Escaped;
                    escaped_at_ = now_ms;
                }
                break;
            case State::Escaped:
                if (b == '[') {
                    state_ = State::Csi;
                } else if (b == 'O') {
                    state_ = State::Ss3;
                } else if (b == kEsc) {
                    // Two presses of Escape, or Escape and then a sequence.
                    escape = true;
                    escaped_at_ = now_ms;
                } else {
                    state_ = State::Plain;  // Alt and a key
                }
                break;
            case State::Csi:
                // Parameters and intermediates (20-3F) until the final byte.
                if (b == kEsc) {
                    state_ = State::Escaped;
                    escaped_at_ = now_ms;
                } else if (b < 0x20 || b > 0x3F) {
                    state_ = State::Plain;
                }
                break;
            case State::Ss3:
                state_ = b == kEsc ? State::Escaped : State::Plain;
                escaped_at_ = now_ms;
                break;
        }
    }
    return escape;
}

bool EscapeDecoder::settle(std::int64_t now_ms) {
    if (state_ == State::Escaped && now_ms - escaped_at_ >= kGapMs) {
        state_ = State::Plain;
        return true;
    }
    return false;
}

bool countdown_in_place(bool stderr_is_terminal, const char* term) {
    if (!stderr_is_terminal) return false;
    // Without TERM nothing says what the terminal understands.
    return term && *term && std::strcmp(term, "dumb") != 0;
}

bool plain_countdown_line_due(unsigned seconds_left, unsigned total_seconds) {
    // With 15 seconds in all, lines come at 15, 10 and 5; with 8, at 8 and 5.
    return seconds_left == total_seconds || (seconds_left > 0 && seconds_left % kPlainStepSeconds == 0);
}

}  // namespace m7::cli
