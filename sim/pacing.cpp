/*
 * Turns a terminal's character format into byte times and holds outgoing bytes until a serial line
 * at that rate would have carried them. take_answers moves the terminal's outputs into a
 * LinePacer, which stamps the bytes with due times in push and releases them in take;
 * next_answer_event tells the caller when to come back. Due times in the queue do not decrease, so
 * looking at its front is enough. A baud of 0 switches the pacing off.
 */
#include "pacing.h"

#include <algorithm>
#include <cstdio>

namespace m7::sim {
namespace {

constexpr Nanos kNanosPerSecond = 1000000000;

// The time `bits` take at `baud`, rounded up; split so that the product
// stays in range over any length of run.
Nanos bits_time(std::int64_t bits, unsigned baud) {
    const std::int64_t whole = bits / baud, rest = bits % baud;
    // Ten bits at 9600 baud: whole is 0, rest is 10, and 10000000000 / 9600 rounds up to 1041667
    // ns.
    return whole * kNanosPerSecond + (rest * kNanosPerSecond + baud - 1) / baud;
}

}  // namespace

unsigned baud_of(speed_t speed) {
    struct Rate {
        speed_t constant;
        unsigned baud;
    };
    static constexpr Rate kRates[] = {
        {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
        {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    for (const Rate& r : kRates) {
        if (r.constant == speed) return r.baud;
    }
    return 0;
}

LineFormat line_format(const termios& t) {
    LineFormat f;
    f.baud = baud_of(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
        case CS5: f.data_bits = 5; break;
        case CS6: f.data_bits = 6; break;
        case CS7: f.data_bits = 7; break;
        default: f.data_bits = 8; break;
    }
    // PARODD is not looked at: odd or even, the parity bit takes the same time.
    f.parity = (t.c_cflag & PARENB) != 0;
    f.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return f;
}

Nanos LineFormat::byte_time() const {
    return baud == 0 ? 0 : bits_time(bits_per_byte(), baud);
}

std::string LineFormat::describe() const {
    char buf[160];
    if (baud == 0) {
        std::snprintf(buf, sizeof buf, "unknown rate, %u stop bit%s (not paced)", stop_bits, stop_bits == 1 ? "" : "s");
    } else {
        std::snprintf(buf, sizeof buf, "%u baud, %u data bits, %s, %u stop bit%s (%u bits, %.3f ms a byte)", baud,
                      data_bits, parity ? "parity" : "no parity", stop_bits, stop_bits == 1 ? "" : "s",
                      bits_per_byte(), static_cast<double>(byte_time()) / 1e6);
    }
    return buf;
}

void LinePacer::set_format(const LineFormat& f) {
    // Must run before format_ changes: the bits so far are timed at the old rate, and bytes
    // already queued keep their due times.
    origin_ = line_free();
    bits_ = 0;
    format_ = f;
}

Nanos LinePacer::line_free() const {
    return format_.baud == 0 ? origin_ : origin_ + bits_time(bits_, format_.baud);
}

void LinePacer::push(const Bytes& bytes, Nanos ready) {
    if (bytes.empty()) return;
    if (ready > line_free()) {  // the line was idle: a new run begins
        origin_ = ready;
        bits_ = 0;
    }
    for (std::uint8_t b : bytes) {
        // At 9600 baud with 10 bits a byte, a run from 0 is due at 1041667, 2083334 and 3125000
        // ns; adding up rounded byte times would give 3125001 for the third.
        bits_ += format_.baud == 0 ? 0 : format_.bits_per_byte();  // there once its stop bit has gone out
        queue_.push_back(Slot{line_free(), b});
    }
}

std::optional<Nanos> LinePacer::next_time() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.front().due;
}

void LinePacer::clear(Nanos now) {
    queue_.clear();
    if (line_free() > now) {  // the dropped bytes no longer hold the line
        origin_ = now;
        bits_ = 0;
    }
}

std::size_t LinePacer::take(Nanos now, Bytes& out) {
    std::size_t n = 0;
    while (!queue_.empty() && queue_.front().due <= now) {
        out.push_back(queue_.front().byte);
        queue_.pop_front();
        ++n;
    }
    return n;
}

std::size_t take_answers(Terminal& terminal, LinePacer& pacer, Nanos now, Bytes& out) {
    // Pushing comes first, so that bytes already due by `now` leave in this same call.
    for (const Output& o : terminal.advance(now)) pacer.push(o.bytes, o.due);
    return pacer.take(now, out);
}

std::optional<Nanos> next_answer_event(const Terminal& terminal, const LinePacer& pacer) {
    const std::optional<Nanos> model = terminal.next_event(), line = pacer.next_time();
    if (model && line) return std::min(*model, *line);
    return model ? model : line;
}

}  // namespace m7::sim
