// Writes fuzz inputs in the form the harness reads them (harness.h): the
// terminal first, then the calls. Used to make the seed corpora.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace m7::fuzz::seed {

using Bytes = std::vector<std::uint8_t>;

struct Chunk {
    std::uint16_t delay = 0;
    Bytes bytes;           // at most 255; `repeat` makes floods
    std::uint8_t gap = 0;
    int repeat = 1;        // 1, or 2 to 65
};

struct Rule {
    int trigger = 0;       // index into the target's triggers; -1: `raw`
    std::vector<Chunk> chunks;
    int times = 0;         // 0: for ever, else 1 to 3
    Bytes raw;
};

struct Press {
    std::uint16_t after = 0;
    std::uint16_t hold = 1;
};

struct Arrival {
    int port = 0;          // com1 to com4
    Chunk chunk;
};

struct Terminal {
    std::uint32_t tick_base = 0;
    bool silent_handshake = false;  // no default answer to 1B 65
    bool card_powered = false;      // every probe answered 90 00
    bool no_com1 = false;
    std::vector<Press> presses;
    std::vector<Rule> rules;
    std::vector<Arrival> arrivals;
};

class Encoder {
public:
    Encoder& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    Encoder& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
    Encoder& u32(std::uint32_t v) {
        return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16));
    }
    Encoder& bytes(const Bytes& b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    // A number within the range that Input::number(lo, hi) reads.
    Encoder& number(std::int32_t v, std::int32_t lo) {
        return u8(4).u16(static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(lo)));
    }
    // Any 32-bit number, INT_MIN and INT_MAX included.
    Encoder& raw_number(std::int32_t v) { return u8(3).u32(static_cast<std::uint32_t>(v)); }
    Encoder& text(const std::string& s) {
        u16(static_cast<std::uint16_t>(s.size()));
        return bytes(Bytes(s.begin(), s.end()));
    }
    Encoder& chunk_bytes(const Chunk& c) {
        if (c.bytes.size() > 255) throw std::length_error("a seed chunk holds at most 255 bytes; use repeat");
        u8(static_cast<std::uint8_t>(c.bytes.size())).bytes(c.bytes);
        return u8(c.repeat <= 1 ? 0 : static_cast<std::uint8_t>(c.repeat + 190));
    }
    Encoder& terminal(const Terminal& t, std::size_t triggers) {
        u32(t.tick_base);
        u8(static_cast<std::uint8_t>((t.silent_handshake ? 1 : 0) | (t.card_powered ? 2 : 0) | (t.no_com1 ? 4 : 0)));
        u8(0);  // no faults: the fuzzer adds them
        u8(static_cast<std::uint8_t>(t.presses.size()));
        for (const Press& p : t.presses) u16(p.after).u16(static_cast<std::uint16_t>(p.hold - 1));
        u8(static_cast<std::uint8_t>(t.rules.size()));
        for (const Rule& r : t.rules) {
            if (r.trigger < 0) {
                u8(static_cast<std::uint8_t>(triggers));
                u8(static_cast<std::uint8_t>(r.raw.size() - 1)).bytes(r.raw);
            } else {
                u8(static_cast<std::uint8_t>(r.trigger));
            }
            u8(static_cast<std::uint8_t>(r.times));
            u8(static_cast<std::uint8_t>(r.chunks.size() - 1));
            for (const Chunk& c : r.chunks) {
                u16(c.delay).u8(c.gap);
                chunk_bytes(c);
            }
        }
        u8(static_cast<std::uint8_t>(t.arrivals.size()));
        for (const Arrival& a : t.arrivals) {
            u8(static_cast<std::uint8_t>(a.port)).u16(a.chunk.delay).u8(a.chunk.gap);
            chunk_bytes(a.chunk);
        }
        return *this;
    }
    const Bytes& data() const { return out_; }

private:
    Bytes out_;
};

}  // namespace m7::fuzz::seed
