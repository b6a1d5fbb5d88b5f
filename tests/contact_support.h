// Commands, replies and a readable trace for the contact-card tests.
#pragma once

#include <string>
#include <vector>

#include "support.h"

namespace m7::test {

inline Bytes status(std::uint16_t sw) {
    return {0x00, 0x00, 0x00, static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
}
inline Bytes head(std::uint8_t op_code) { return cat({hex("1B 25 54 43 45"), {op_code}}); }
// Read, write and erase commands: op code, address, count.
inline Bytes range_command(std::uint8_t op_code, std::uint16_t address, std::uint16_t count) {
    return cat({head(op_code),
                {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                 static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)}});
}
inline Bytes read_command(std::uint16_t address, std::uint16_t count) { return range_command(0x47, address, count); }
inline Bytes erase_command(std::uint16_t address, std::uint16_t count) { return range_command(0x4C, address, count); }
inline Bytes pre_write_erase() { return erase_command(10, 2); }
// A DataReply: 02, two bytes never looked at, the data.
inline Bytes data_reply(const Bytes& data) { return cat({hex("02 00 00"), data}); }
// `count` bytes that tell their position: 00 01 02 ... from `first`.
inline Bytes counting(std::size_t count, std::uint8_t first = 0) {
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}
// The opening every command but sele_card starts with.
inline Bytes preamble() { return cat({handshake(), probe()}); }

// A limit test: card type, start, length or count, and whether it passes.
struct RangeCase {
    std::int32_t type;
    std::int32_t start;
    std::int32_t length;
    bool passes;
};
inline std::ostream& operator<<(std::ostream& o, const RangeCase& c) {
    return o << "type " << c.type << " start " << c.start << " length " << c.length;
}

// A reply that carries data, what the command returns for it, and the
// caller's buffer afterwards (it starts filled with EE).
struct ReplyCase {
    const char* name;
    Bytes reply;  // empty for silence
    std::int32_t result;
    Bytes destination;
};
inline std::ostream& operator<<(std::ostream& o, const ReplyCase& c) { return o << c.name; }

class ContactTest : public LinkTest {
protected:
    // The link is open and the terminal answers every handshake.
    void SetUp() override { open_link(); }

    // Every probe from now on answers `sw` (rules already set go first).
    void card(std::uint16_t sw = kSwSuccess) { fake().answer_probe(sw, -1); }

    std::uint32_t read_total() const { return link_state().time_outs.read_total_constant; }

    // The calls since open_link, one word each, runs of writes merged:
    // "> 1B 25 ..." for bytes out, "< 5" for a read of five, "purge 0F",
    // "timeouts 15000" (the read total set), "sleep 100", "open com1" ...
    std::vector<std::string> trace() {
        std::vector<std::string> out;
        const auto& calls = fake().calls();
        for (std::size_t i = start_; i < calls.size(); ++i) {
            const fake::Call& c = calls[i];
            if (c.op == "write") {
                if (out.empty() || out.back().rfind("> ", 0) != 0) out.push_back(">");
                out.back() += " " + fake::to_hex(c.data);
            } else if (c.op == "read") {
                out.push_back("< " + std::to_string(c.arg));
            } else if (c.op == "purge") {
                out.push_back("purge " + fake::to_hex({static_cast<std::uint8_t>(c.arg)}));
            } else if (c.op == "set_timeouts") {
                out.push_back("timeouts " + std::to_string(c.timeouts.read_total_constant));
            } else if (c.op == "sleep") {
                out.push_back("sleep " + std::to_string(c.arg));
            } else if (c.op == "open") {
                out.push_back("open " + c.port);
            } else {
                out.push_back(c.op);
            }
        }
        return out;
    }

    // How often the trace holds `run` as consecutive entries.
    std::size_t runs(const std::vector<std::string>& run) {
        const std::vector<std::string> t = trace();
        std::size_t n = 0;
        for (std::size_t i = 0; i + run.size() <= t.size(); ++i)
            n += std::equal(run.begin(), run.end(), t.begin() + static_cast<std::ptrdiff_t>(i));
        return n;
    }

    // "> 1B 25 ..." as the trace shows those bytes going out.
    static std::string out(const Bytes& bytes) { return "> " + fake::to_hex(bytes); }

    // How many commands with this op code went out.
    std::size_t commands(std::uint8_t op_code) {
        const std::string prefix = out(head(op_code));
        std::size_t n = 0;
        for (const std::string& entry : trace()) n += entry.rfind(prefix, 0) == 0;
        return n;
    }

    // Writes since open_link made while the seam's bytes were marked secret.
    Bytes secret_bytes() {
        Bytes b;
        const auto& calls = fake().calls();
        for (std::size_t i = start_; i < calls.size(); ++i)
            if (calls[i].op == "write" && calls[i].secret) b.insert(b.end(), calls[i].data.begin(), calls[i].data.end());
        return b;
    }
    bool every_write_single() {
        for (const Bytes& w : fake().writes(start_))
            if (w.size() != 1) return false;
        return true;
    }
};

}  // namespace m7::test
