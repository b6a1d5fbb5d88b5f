// Sending at the line's own rate: each byte leaves when its stop bit would
// have gone out on a real line at the rate the host set.
#pragma once

#include <termios.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "model.h"
#include "scenario.h"

namespace m7::sim {

// The character format that a termios record describes.
struct LineFormat {
    unsigned baud = 0;       // 0: not a rate we know (B0 or a custom one)
    unsigned data_bits = 8;
    bool parity = false;
    unsigned stop_bits = 1;

    // Start bit, data bits, parity bit, stop bits.
    unsigned bits_per_byte() const { return 1 + data_bits + (parity ? 1 : 0) + stop_bits; }
    // Rounded up, as every time on the line: never shorter than the line's.
    // 0 when the rate is unknown: no pacing.
    Nanos byte_time() const;
    // "9600 baud, 8 data bits, no parity, 1 stop bit (10 bits, 1.042 ms a byte)".
    std::string describe() const;
    bool operator==(const LineFormat& o) const {
        return baud == o.baud && data_bits == o.data_bits && parity == o.parity && stop_bits == o.stop_bits;
    }
    bool operator!=(const LineFormat& o) const { return !(*this == o); }
};

LineFormat line_format(const termios& t);
// The number behind a speed_t constant; 0 for B0 and unknown values.
unsigned baud_of(speed_t speed);

// Bytes waiting for the line, each with the time it is due to leave. Times
// lie on one absolute timeline: a byte queued behind others starts when the
// previous one has ended, however late the caller comes to take it, so the
// rate holds over any length of run. Every due time is rounded up to the
// next nanosecond, so that no byte is ever there before the line could have
// carried it.
class LinePacer {
public:
    // The rate to pace at; a format of unknown rate sends bytes as they fall due.
    void set_format(const LineFormat& f);
    const LineFormat& format() const { return format_; }

    // Bytes whose first may start no earlier than `ready`: it is there a byte
    // time after `ready`, or after the line comes free if that is later, and
    // each next one a byte time after the one before.
    void push(const Bytes& bytes, Nanos ready);
    // When the next byte is due; none when empty.
    std::optional<Nanos> next_time() const;
    // Appends the bytes due by `now` to `out`; returns how many.
    std::size_t take(Nanos now, Bytes& out);
    std::size_t queued() const { return queue_.size(); }
    // Drops every queued byte; the line is free from `now` on.
    void clear(Nanos now);

private:
    // The end of the last queued byte: origin_ plus the bits sent since, at
    // the rate, computed afresh each time so that no rounding accumulates.
    Nanos line_free() const;

    struct Slot {
        Nanos due;
        std::uint8_t byte;
    };
    std::deque<Slot> queue_;
    LineFormat format_{0, 8, false, 1};
    Nanos origin_ = 0;
    std::int64_t bits_ = 0;  // sent since origin_
};

// The terminal's answers onto the line. An answer goes to the pacer at the
// moment the terminal begins to send it, which is the moment its command's
// last byte was read plus the scenario's delay, never the moment the caller
// came to take it; then the bytes the line has carried by `now` are appended
// to `out`. Returns how many.
std::size_t take_answers(Terminal& terminal, LinePacer& pacer, Nanos now, Bytes& out);
// When take_answers next has something to do; none while only input can.
std::optional<Nanos> next_answer_event(const Terminal& terminal, const LinePacer& pacer);

}  // namespace m7::sim
