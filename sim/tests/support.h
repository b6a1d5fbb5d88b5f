// Shared helpers of the simulator's tests: hex bytes, and a terminal on a
// virtual clock that a test talks to the way the host does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model.h"

namespace m7::sim::test {

// "1B 25 54" -> bytes, and back.
inline Bytes hex(const std::string& s) {
    Bytes out;
    EXPECT_TRUE(parse_hex(s, out)) << s;
    return out;
}
inline std::string to_hex(const Bytes& b) { return hex_text(b); }

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A card command: ESC % T C E, the op code, the operands.
inline Bytes card(char op, const Bytes& operands = {}) {
    return cat({hex("1B 25 54 43 45"), Bytes{static_cast<std::uint8_t>(op)}, operands});
}

// The terminal, built from `scenario` on first use, at virtual time `now`.
class SimTest : public ::testing::Test {
protected:
    Terminal& term() {
        if (!terminal_) terminal_ = std::make_unique<Terminal>(scenario, manual);
        return *terminal_;
    }
    // The host's bytes, one write each, as card commands go out.
    void send(const Bytes& b) {
        for (std::uint8_t x : b) term().receive(&x, 1, now);
    }
    // Lets `ms` pass and returns every byte that fell due.
    Bytes collect(Millis ms = 0) {
        now += nanos(ms);
        Bytes out;
        for (const Output& o : term().advance(now)) out.insert(out.end(), o.bytes.begin(), o.bytes.end());
        return out;
    }
    Bytes ask(const Bytes& b, Millis ms = 0) {
        send(b);
        return collect(ms);
    }
    // A powered memory card of `type`.
    void card_of_type(int type) {
        scenario.contact.type = type;
        scenario.contact.powered = true;
    }

    Scenario scenario;
    bool manual = false;
    Nanos now = nanos(1000);

private:
    std::unique_ptr<Terminal> terminal_;
};

}  // namespace m7::sim::test
