// The terminal model: command parsing, the devices, faults and the timed
// output queue.
#include "model.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace m7::sim {
namespace {

// Card command frame: ESC % T C E, then the op code and its operands.
constexpr std::uint8_t kHeader[] = {0x1B, 0x25, 0x54, 0x43, 0x45};
// Ends a stripe write frame: GS ESC \ ESC j.
constexpr std::uint8_t kWriteTrailer[] = {0x1D, 0x1B, 0x5C, 0x1B, 0x6A};
constexpr std::size_t kMaxChunk = 256;  // data bytes of one read or write command
constexpr std::size_t kMaxCode = 8;
constexpr std::size_t kMaxApdu = 261;   // header, Lc, 255 data bytes, Le

constexpr std::uint16_t kOk = 0x9000;
constexpr std::uint16_t kNoCard = 0x6200;
constexpr std::uint16_t kNotPowered = 0x6201;
constexpr std::uint16_t kRefused = 0x6202;
constexpr std::uint16_t kLocked = 0x6C00;

std::size_t index(Cmd c) { return static_cast<std::size_t>(c); }

// --- parsing ----------------------------------------------------------------

enum class Scan { NeedMore, Complete, Invalid };
struct Match {
    Scan scan;
    Cmd cmd;             // also set for an unfinished command once it is known
    std::size_t length;  // of a complete command
};
Match need(Cmd cmd = Cmd::Count) { return {Scan::NeedMore, cmd, 0}; }
Match invalid() { return {Scan::Invalid, Cmd::Count, 0}; }
Match complete(Cmd cmd, std::size_t n) { return {Scan::Complete, cmd, n}; }

std::size_t u16(const Bytes& b, std::size_t at) { return (std::size_t{b[at]} << 8) | b[at + 1]; }

// `b` against a command of fixed bytes.
Match fixed(const Bytes& b, std::initializer_list<std::uint8_t> pattern, Cmd cmd) {
    std::size_t i = 0;
    for (std::uint8_t p : pattern) {
        if (i == b.size()) return need(cmd);
        if (b[i++] != p) return invalid();
    }
    return complete(cmd, pattern.size());
}

// A card command: the header, the op code, fixed operands, then for some op
// codes a two-byte count and that many bytes.
Match card_frame(const Bytes& b) {
    for (std::size_t i = 0; i < sizeof kHeader; ++i) {
        if (i == b.size()) return need();
        if (b[i] != kHeader[i]) return invalid();
    }
    if (b.size() < 6) return need();
    Cmd cmd;
    std::size_t operands = 0;   // fixed operand bytes after the op code
    std::size_t count_at = 0;   // offset of a count of further bytes; 0: none
    std::size_t max_count = 0;
    switch (b[5]) {
        case 'N': cmd = Cmd::Probe; break;
        case 'F': cmd = Cmd::SelectType; operands = 1; break;
        case 'M': cmd = Cmd::PowerOn; break;
        case '9': cmd = Cmd::PowerOff; break;
        case 'O': cmd = Cmd::SelectArea; operands = 1; break;
        case 'G': cmd = Cmd::Read; operands = 4; break;
        case 'H': cmd = Cmd::Write; operands = 4; count_at = 8; max_count = kMaxChunk; break;
        case 'I': cmd = Cmd::CheckCode; operands = 2; count_at = 6; max_count = kMaxCode; break;
        case 'J': cmd = Cmd::ReadCode; break;
        case 'K': cmd = Cmd::WriteCode; operands = 2; count_at = 6; max_count = kMaxCode; break;
        case 'L': cmd = Cmd::Erase; operands = 4; break;
        case '8': cmd = Cmd::ResetCpu; break;
        case 'A': cmd = Cmd::Apdu; operands = 2; count_at = 6; max_count = kMaxApdu; break;
        default:
            if (b[5] < '1' || b[5] > '6') return invalid();
            cmd = Cmd::SelectSlot;
    }
    std::size_t length = 6 + operands;
    if (count_at != 0) {
        if (b.size() < count_at + 2) return need(cmd);
        const std::size_t n = u16(b, count_at);
        if (n > max_count) return invalid();
        length += n;
    }
    return b.size() < length ? need(cmd) : complete(cmd, length);
}

// ESC w or ESC t, the track text, the trailer; the first trailer ends it.
Match stripe_write(const Bytes& b) {
    const auto end = std::search(b.begin() + 2, b.end(), std::begin(kWriteTrailer), std::end(kWriteTrailer));
    if (end != b.end()) return complete(Cmd::StripeWrite, static_cast<std::size_t>(end - b.begin()) + sizeof kWriteTrailer);
    return b.size() >= kMaxCommand ? invalid() : need(Cmd::StripeWrite);
}

Match scan(const Bytes& b) {
    switch (b[0]) {
        case 0x80: return complete(Cmd::PinMode3, 1);
        case 0x81:
        case 0x82: return complete(Cmd::PinStart, 1);
        case 0x83: return complete(Cmd::PinEnd, 1);
        case 0x1B: break;
        default: return invalid();
    }
    if (b.size() < 2) return need();
    switch (b[1]) {
        case 0x65: return complete(Cmd::Handshake, 2);
        case 0x30: return complete(Cmd::StripeAbort, 2);
        case 0x61: return complete(Cmd::StripeReset, 2);
        case 0x25:
            if (b.size() < 3) return need();
            if (b[2] == 'A' || b[2] == 'B' || b[2] == 'C' || b[2] == 'K') return complete(Cmd::ExtPort, 3);
            return card_frame(b);
        case 0x72: return fixed(b, {0x1B, 0x72, 0x1B, 0x6A}, Cmd::StripeRead);
        case 0x5D: return fixed(b, {0x1B, 0x5D, 0x1B, 0x6A}, Cmd::StripeRead);
        case 0x54: return fixed(b, {0x1B, 0x54, 0x5D, 0x1B, 0x6A}, Cmd::StripeRead);
        case 0x44: return fixed(b, {0x1B, 0x44, 0x5D, 0x1B, 0x6A}, Cmd::StripeRead);
        case 0x42: return fixed(b, {0x1B, 0x42, 0x5D, 0x1B, 0x6A}, Cmd::StripeRead);
        case 0x77:
        case 0x74: return stripe_write(b);
        default: return invalid();
    }
}

// The read type of a stripe read command, by its second byte.
int read_type(std::uint8_t second) {
    switch (second) {
        case 0x72: return 1;
        case 0x5D: return 2;
        case 0x54: return 3;
        case 0x44: return 4;
        default: return 5;  // 0x42
    }
}

// --- answers ----------------------------------------------------------------

// A status reply: 03, the length 00 02, the status word.
Bytes status(std::uint16_t sw) {
    return {0x03, 0x00, 0x02, static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
}
// A data reply: 02, the length (two bytes), the data.
Bytes data_reply(const std::uint8_t* data, std::size_t n) {
    // Sized once and filled in place: growing a three-byte vector trips a
    // false array-bounds warning of GCC 12 at -O3, which -Werror makes fatal.
    Bytes b(3 + n);
    b[0] = 0x02;
    b[1] = static_cast<std::uint8_t>(n >> 8);
    b[2] = static_cast<std::uint8_t>(n);
    std::copy(data, data + n, b.begin() + 3);
    return b;
}
// A CPU card's answer: its data, then the status word.
Bytes card_sw(Bytes data, std::uint16_t sw) {
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw));
    return data;
}

Bytes track_bytes(const std::optional<std::string>& t) {
    if (!t || t->empty()) return {0x7F};
    return Bytes(t->begin(), t->end());
}

// --- the trace --------------------------------------------------------------

constexpr std::size_t kShown = 24;  // bytes shown of a long command or answer

// Hex, with bytes [mask_from, mask_to) shown as ** and long runs cut.
std::string render(const Bytes& b, std::size_t mask_from = SIZE_MAX, std::size_t mask_to = SIZE_MAX) {
    std::string s;
    char cell[4];
    for (std::size_t i = 0; i < b.size() && i < kShown; ++i) {
        if (i) s += ' ';
        if (i >= mask_from && i < mask_to) {
            s += "**";
        } else {
            std::snprintf(cell, sizeof cell, "%02X", b[i]);
            s += cell;
        }
    }
    if (b.size() > kShown) s += " ... (" + std::to_string(b.size()) + " bytes)";
    return s;
}

// The secret part of a command from the host: codes and track texts.
std::pair<std::size_t, std::size_t> secret_part(Cmd cmd, const Bytes& c) {
    switch (cmd) {
        case Cmd::CheckCode:
        case Cmd::WriteCode: return {8, SIZE_MAX};
        case Cmd::StripeWrite: {
            const bool ends = c.size() >= 2 + sizeof kWriteTrailer &&
                              std::equal(c.end() - sizeof kWriteTrailer, c.end(), std::begin(kWriteTrailer));
            return {2, ends ? c.size() - sizeof kWriteTrailer : SIZE_MAX};
        }
        default: return {SIZE_MAX, SIZE_MAX};
    }
}

std::string describe(Cmd cmd, const Bytes& c) {
    std::string s = cmd_name(cmd);
    switch (cmd) {
        case Cmd::SelectType: return s + " " + std::to_string(c[6]);
        case Cmd::SelectArea: return s + " " + std::to_string(c[6]);
        case Cmd::Read:
        case Cmd::Write:
        case Cmd::Erase: return s + " at " + std::to_string(u16(c, 6)) + " count " + std::to_string(u16(c, 8));
        case Cmd::SelectSlot: return s + " " + std::string(1, static_cast<char>(c[5]));
        case Cmd::ExtPort: return s + " " + std::string(1, static_cast<char>(c[2]));
        case Cmd::StripeRead: return s + " type " + std::to_string(read_type(c[1]));
        case Cmd::PinStart: return s + (c[0] == 0x82 ? " mode 1" : " mode 2");
        default: return s;
    }
}

const char* fault_name(FaultKind k) {
    switch (k) {
        case FaultKind::Silence: return "silence";
        case FaultKind::Garbage: return "garbage";
        case FaultKind::Short: return "short";
        case FaultKind::Flood: return "flood";
        case FaultKind::Pause: return "pause";
        case FaultKind::PullCard: return "pull_card";
        case FaultKind::PullCpu: return "pull_cpu";
        default: return "push_cpu";
    }
}

std::size_t total(const std::vector<Bytes>& parts) {
    std::size_t n = 0;
    for (const Bytes& p : parts) n += p.size();
    return n;
}

}  // namespace

// --- the terminal -----------------------------------------------------------

Terminal::Terminal(Scenario scenario, bool manual)
    : scenario_(std::move(scenario)), manual_(manual), rng_(scenario_.seed) {
    contact_ = scenario_.contact;
    contact_.memory.resize(memory_capacity(contact_.type), 0xFF);
    contact_.code.resize(code_length(contact_.type), 0xFF);
    slot_ = std::clamp(scenario_.slot, 1, 6);
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].present = scenario_.slots[i].present;
    stripe_ = scenario_.stripe;
}

namespace {
// Every opening of the host begins a command of its own: the handshake or a
// card, stripe or port command (1B ...) or a PIN pad byte (80 to 83).
bool opens_a_command(std::uint8_t b) { return b == 0x1B || (b >= 0x80 && b <= 0x83); }
}  // namespace

void Terminal::receive(const std::uint8_t* data, std::size_t count, Nanos now) {
    // A reopen seen while a command was unfinished: when the bytes of a
    // command and the host's close and reopen after it are all found at one
    // look, the rest of the command comes after the reopen. A byte that no
    // opening begins with is that rest; one that begins a command means the
    // earlier one was left unfinished, and it is given up.
    if (reopened_unfinished_ && count > 0) {
        reopened_unfinished_ = false;
        if (opens_a_command(data[0])) {
            trace_unfinished("dropped: the line was reopened");
            pending_.clear();
        }
    }
    // An unfinished command that stalled before these bytes is given up.
    if (!pending_.empty() && now - last_rx_ >= nanos(scenario_.frame_timeout_ms)) settle(now, true);
    for (std::size_t i = 0; i < count; ++i) {
        pending_.push_back(data[i]);
        settle(now, false);
    }
    last_rx_ = now;
    flush_ignored();
}

void Terminal::line_opened() {
    // Judged by the first byte of the new opening (receive).
    reopened_unfinished_ = !pending_.empty();
    if (!queue_.empty()) {
        log("answers dropped: " + std::to_string(queued_bytes_) + " byte(s) were for the line's earlier opening");
        queue_.clear();
        queued_bytes_ = 0;
    }
    if (swipe_.active) {
        log(std::string("stripe ") + (swipe_.write ? "write" : "read") + " cancelled: the line was reopened");
        swipe_ = Swipe{};
    }
    if (pin_active_) {
        log("PIN entry ended: the line was reopened");
        pin_active_ = false;
    }
}

// Traces the unfinished command held in pending_, its secrets masked.
void Terminal::trace_unfinished(const char* why) {
    if (!logging()) return;
    const Match m = scan(pending_);
    const auto secret = secret_part(m.cmd, pending_);
    flush_ignored();
    log("unfinished " + std::string(m.cmd == Cmd::Count ? "command" : cmd_name(m.cmd)) + " " + why + ": " +
        render(pending_, secret.first, secret.second));
}

// Runs every complete command held in pending_. With give_up, an unfinished
// command is dropped too, byte by byte, so that a complete command behind
// its first byte still runs.
void Terminal::settle(Nanos now, bool give_up) {
    bool told = false;
    while (!pending_.empty()) {
        const Match m = scan(pending_);
        if (m.scan == Scan::Complete) {
            const Bytes command(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(m.length));
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(m.length));
            execute(m.cmd, command, now);
            continue;
        }
        if (m.scan == Scan::NeedMore) {
            if (!give_up) return;
            if (!told) trace_unfinished("timed out");
            told = true;
        } else if (!told) {
            if (ignored_.size() < 16) ignored_.push_back(pending_.front());
            ++ignored_count_;
        }
        pending_.erase(pending_.begin());
    }
}

void Terminal::flush_ignored() {
    if (ignored_count_ == 0) return;
    std::string line = "rx ignored " + std::to_string(ignored_count_) + " byte(s): " + render(ignored_);
    if (ignored_count_ > ignored_.size()) line += " ...";
    ignored_.clear();
    ignored_count_ = 0;
    log(line);
}

void Terminal::execute(Cmd cmd, const Bytes& c, Nanos now) {
    flush_ignored();
    ++counts_[index(cmd)];
    if (logging()) {
        const auto secret = secret_part(cmd, c);
        log("rx " + describe(cmd, c) + ": " + render(c, secret.first, secret.second));
    }
    const std::vector<const Fault*> faults = faults_for(cmd);
    pull_card(faults, true);
    pull_cpu(faults, true);
    Answer a = run(cmd, c, now);
    pull_card(faults, false);
    pull_cpu(faults, false);
    if (cmd == Cmd::StripeRead || cmd == Cmd::StripeWrite) {
        swipe_.faults = faults;  // the answer waits for the swipe
        return;
    }
    delay(cmd, a);
    deliver(cmd, std::move(a), faults, now);
}

Terminal::Answer Terminal::run(Cmd cmd, const Bytes& c, Nanos now) {
    switch (cmd) {
        case Cmd::Handshake: return Answer{{Chunk{0, {0x1B, 0x79}}}, Source::Card, SIZE_MAX};
        case Cmd::ExtPort: external_port_ = static_cast<char>(c[2]); return {};
        case Cmd::SelectSlot:
        case Cmd::ResetCpu:
        case Cmd::Apdu: return cpu_command(cmd, c);
        case Cmd::StripeRead:
        case Cmd::StripeWrite:
        case Cmd::StripeAbort:
        case Cmd::StripeReset: stripe_command(cmd, c, now); return {};
        case Cmd::PinStart:
            cancel(Source::Pin);
            pin_active_ = true;
            return manual_ ? Answer{{}, Source::Pin, 0} : pin_sequence();
        case Cmd::PinEnd:
            pin_active_ = false;
            cancel(Source::Pin);
            return {};
        case Cmd::PinMode3: return {};
        default: return card_command(cmd, c);
    }
}

// --- the contact reader -----------------------------------------------------

Terminal::Answer Terminal::card_command(Cmd cmd, const Bytes& c) {
    ContactCard& k = contact_;
    const std::uint16_t state = !k.present ? kNoCard : !k.powered ? kNotPowered : kOk;
    auto reply = [](Bytes b, std::size_t secret_from = SIZE_MAX) {
        return Answer{{Chunk{0, std::move(b)}}, Source::Card, secret_from};
    };
    switch (cmd) {
        case Cmd::Probe: return reply(status(state));
        case Cmd::SelectType: selected_type_ = c[6]; return {};
        case Cmd::PowerOn:
            if (!k.present) return reply(status(kNoCard));
            k.powered = true;
            return reply(status(kOk));
        case Cmd::PowerOff: k.powered = false; return {};
        case Cmd::SelectArea: area_ = c[6]; return {};
        case Cmd::Read: {
            // Every refusal of a read is 62 02: the host then asks the probe why.
            const std::size_t at = u16(c, 6), n = u16(c, 8);
            if (state != kOk || at + n > k.memory.size()) return reply(status(kRefused));
            return reply(data_reply(k.memory.data() + at, n));
        }
        case Cmd::Write:
        case Cmd::Erase: {
            const std::size_t at = u16(c, 6), n = u16(c, 8);
            if (state != kOk) return reply(status(state));
            if (at + n > k.memory.size()) return reply(status(kRefused));
            if (cmd == Cmd::Write) {
                std::copy(c.begin() + 10, c.end(), k.memory.begin() + static_cast<std::ptrdiff_t>(at));
            } else {
                std::fill_n(k.memory.begin() + static_cast<std::ptrdiff_t>(at), n, std::uint8_t{0xFF});
            }
            return reply(status(kOk));
        }
        case Cmd::CheckCode: {
            if (state != kOk) return reply(status(state));
            if (k.code.empty()) return reply(status(kRefused));
            Bytes presented(c.begin() + 8, c.end());
            // Type 9 presents its code behind the byte 07.
            if (k.type == 9 && presented.size() == k.code.size() + 1 && presented[0] == 0x07) {
                presented.erase(presented.begin());
            }
            if (k.retries <= 0) return reply(status(kLocked));
            if (presented == k.code) {
                k.retries = k.max_retries;
                return reply(status(kOk));
            }
            --k.retries;
            log("wrong code: " + std::to_string(k.retries) + " attempt(s) left");
            return reply(status(k.retries == 0 ? kLocked : kRefused));
        }
        case Cmd::ReadCode:
            if (state != kOk) return reply(status(state));
            if (k.code.empty()) return reply(status(kRefused));
            return reply(data_reply(k.code.data(), k.code.size()), 3);
        case Cmd::WriteCode: {
            if (state != kOk) return reply(status(state));
            const std::size_t n = c.size() - 8;
            if (k.code.empty() || n == 0 || n > k.code.size()) return reply(status(kRefused));
            // A shorter code than the card's (type 9 writes two of its three
            // bytes) replaces the leading bytes.
            std::copy(c.begin() + 8, c.end(), k.code.begin());
            return reply(status(kOk));
        }
        default: return {};
    }
}

// --- CPU cards --------------------------------------------------------------

namespace {
constexpr std::uint16_t kWrongLength = 0x6700;
constexpr std::uint16_t kEndReached = 0x6282;
constexpr std::uint16_t kWrongStructure = 0x6981;
constexpr std::uint16_t kNoCurrentEf = 0x6986;
constexpr std::uint16_t kNoResponse = 0x6985;
constexpr std::uint16_t kWrongP1P2 = 0x6A86;
constexpr std::uint16_t kNotFound = 0x6A82;
constexpr std::uint16_t kNoRecord = 0x6A83;
constexpr std::uint16_t kWrongOffset = 0x6B00;
constexpr std::uint16_t kUnknownIns = 0x6D00;
constexpr std::uint16_t kUnknownCla = 0x6E00;
constexpr std::size_t kMaxChallenge = 256;

std::uint16_t sw_with(std::uint8_t sw1, std::size_t n) { return static_cast<std::uint16_t>(sw1 << 8 | (n & 0xFF)); }
}  // namespace

Terminal::Answer Terminal::cpu_command(Cmd cmd, const Bytes& c) {
    if (cmd == Cmd::SelectSlot) {
        slot_ = c[5] - '0';
        return {};
    }
    CardState& st = state();
    Bytes answer;
    if (!st.present) {
        answer = card_sw({}, kNoCard);
    } else if (cmd == Cmd::ResetCpu) {
        st = CardState{true, -1, nullptr, {}};
        answer = card_sw(card().atr, kOk);
    } else {
        answer = apdu(Bytes(c.begin() + 8, c.end()));
    }
    Millis delay = st.present ? card().delay_ms : 0;
    return Answer{{Chunk{delay, std::move(answer)}}, Source::Card, SIZE_MAX};
}

// One command APDU to the card in the selected slot. Its case (header
// alone; Le; Lc and data; Lc, data and Le) comes from its length.
Bytes Terminal::apdu(const Bytes& a) {
    if (a.size() < 4) return card_sw({}, kWrongLength);
    std::size_t lc = 0, le = 0;
    bool le_given = false;
    if (a.size() == 5) {
        le = a[4] == 0 ? 256 : a[4];
        le_given = true;
    } else if (a.size() > 5) {
        lc = a[4];
        if (lc == 0 || a.size() < 5 + lc || a.size() > 6 + lc) return card_sw({}, kWrongLength);
        if (a.size() == 6 + lc) {
            le = a[5 + lc] == 0 ? 256 : a[5 + lc];
            le_given = true;
        }
    }
    if (a[0] != 0x00) return card_sw({}, kUnknownCla);
    CardState& st = state();
    // Under T=0 only GET RESPONSE takes what waits; any other command drops it.
    Bytes waiting;
    waiting.swap(st.waiting);
    switch (a[1]) {
        case 0xA4: return respond(select(a, lc), le, le_given);
        case 0xB0: return read_binary(a, le_given ? le : 256);
        case 0xB2: return read_record(a, le_given ? le : 0);
        case 0x84: {  // GET CHALLENGE
            if (!le_given || lc != 0) return card_sw({}, kWrongLength);
            if (a[2] != 0 || a[3] != 0) return card_sw({}, kWrongP1P2);
            return card_sw(random_bytes(std::min(le, kMaxChallenge), {}), kOk);
        }
        case 0xC0:  // GET RESPONSE
            st.waiting.swap(waiting);
            if (!le_given || lc != 0) return card_sw({}, kWrongLength);
            return get_response(le);
        default: return card_sw({}, kUnknownIns);
    }
}

// The data a command brings, with its status word: under T=0 the data wait
// for GET RESPONSE behind 61 xx; under T=1 they come at once. `data` holds
// them and ends with the status word.
Bytes Terminal::respond(Bytes answer, std::size_t le, bool le_given) {
    const std::size_t n = answer.size() - 2;
    const bool ok = answer[n] == 0x90 && answer[n + 1] == 0x00;
    if (!ok || n == 0) return answer;
    if (card().protocol == 0) {
        answer.resize(n);
        state().waiting = std::move(answer);
        return card_sw({}, sw_with(0x61, n));
    }
    if (le_given && le < n) {
        answer.erase(answer.begin() + static_cast<std::ptrdiff_t>(le), answer.end() - 2);
    }
    return answer;
}

Bytes Terminal::get_response(std::size_t le) {
    Bytes& w = state().waiting;
    if (w.empty()) return card_sw({}, kNoResponse);
    if (le > w.size()) {
        const std::size_t n = w.size();
        return card_sw({}, sw_with(0x6C, n));
    }
    Bytes out(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(le));
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(le));
    const std::size_t left = w.size();
    return card_sw(std::move(out), left == 0 ? kOk : sw_with(0x61, left));
}

namespace {
const ElementaryFile* find_ef(const std::vector<ElementaryFile>& files, bool by_sfi, int id) {
    const auto f = std::find_if(files.begin(), files.end(), [&](const ElementaryFile& e) {
        return by_sfi ? e.sfi != 0 && e.sfi == id : e.fid != 0 && e.fid == id;
    });
    return f == files.end() ? nullptr : &*f;
}
}  // namespace

// SELECT by file identifier (P1 00: the master file, a directory under it,
// or an elementary file of the current directory) or by directory name
// (P1 04). P2 0C asks for no FCI.
Bytes Terminal::select(const Bytes& a, std::size_t lc) {
    const CpuCard& k = card();
    CardState& st = state();
    if (lc == 0) return card_sw({}, kWrongLength);
    const Bytes id(a.begin() + 5, a.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    const bool fci = (a[3] & 0x0C) != 0x0C;
    auto done = [&](const Bytes& f) { return card_sw(fci ? f : Bytes{}, kOk); };
    auto dir = k.dfs.end();
    if (a[2] == 0x00) {
        if (id.size() != 2) return card_sw({}, kWrongLength);
        const int fid = id[0] << 8 | id[1];
        if (fid == 0x3F00) {
            st.df = -1;
            st.ef = nullptr;
            return done({});
        }
        const auto& here = st.df < 0 ? k.mf_files : k.dfs[static_cast<std::size_t>(st.df)].files;
        if (const ElementaryFile* ef = find_ef(here, false, fid)) {
            st.ef = ef;
            return done({});
        }
        dir = std::find_if(k.dfs.begin(), k.dfs.end(), [&](const DedicatedFile& d) { return d.fid == fid; });
    } else if (a[2] == 0x04) {
        dir = std::find_if(k.dfs.begin(), k.dfs.end(), [&](const DedicatedFile& d) { return !d.name.empty() && d.name == id; });
    } else {
        return card_sw({}, kWrongP1P2);
    }
    if (dir == k.dfs.end()) return card_sw({}, kNotFound);
    st.df = static_cast<int>(dir - k.dfs.begin());
    st.ef = nullptr;
    return done(dir->fci);
}

namespace {
// The elementary file a read names: by short identifier in the current
// directory (which it then selects), or the current one.
const ElementaryFile* named_ef(const CpuCard& k, int df, int sfi) {
    return find_ef(df < 0 ? k.mf_files : k.dfs[static_cast<std::size_t>(df)].files, true, sfi);
}
}  // namespace

// Data of `n` bytes where Le asked for `le`: under T=0 a wrong Le is
// answered 6C with the right one; under T=1 fewer bytes than asked end
// with 62 82.
Bytes Terminal::read_binary(const Bytes& a, std::size_t le) {
    CardState& st = state();
    const ElementaryFile* ef = st.ef;
    std::size_t offset = 0;
    if (a[2] & 0x80) {
        if (a[2] & 0x60) return card_sw({}, kWrongP1P2);
        ef = named_ef(card(), st.df, a[2] & 0x1F);
        if (!ef) return card_sw({}, kNotFound);
        offset = a[3];
    } else {
        if (!ef) return card_sw({}, kNoCurrentEf);
        offset = static_cast<std::size_t>(a[2] << 8 | a[3]);
    }
    if (ef->record) return card_sw({}, kWrongStructure);
    st.ef = ef;
    if (offset > ef->data.size()) return card_sw({}, kWrongOffset);
    const std::size_t n = std::min(le, ef->data.size() - offset);
    if (card().protocol == 0 && n != le) return card_sw({}, sw_with(0x6C, n));
    const auto from = ef->data.begin() + static_cast<std::ptrdiff_t>(offset);
    return card_sw(Bytes(from, from + static_cast<std::ptrdiff_t>(n)), n < le ? kEndReached : kOk);
}

// READ RECORD: P1 the record's number, P2 the short identifier in bits 8
// to 4 (0: the current file) and 100 in bits 3 to 1.
Bytes Terminal::read_record(const Bytes& a, std::size_t le) {
    CardState& st = state();
    if ((a[3] & 0x07) != 0x04) return card_sw({}, kWrongP1P2);
    const int sfi = a[3] >> 3;
    const ElementaryFile* ef = sfi == 0 ? st.ef : named_ef(card(), st.df, sfi);
    if (!ef) return card_sw({}, sfi == 0 ? kNoCurrentEf : kNotFound);
    if (!ef->record) return card_sw({}, kWrongStructure);
    st.ef = ef;
    if (a[2] == 0 || a[2] > ef->records.size()) return card_sw({}, kNoRecord);
    const Bytes& r = ef->records[a[2] - 1u];
    if (le != 0 && le != r.size() && (card().protocol == 0 || le < r.size())) return card_sw({}, sw_with(0x6C, r.size()));
    return card_sw(r, kOk);
}

void Terminal::set_cpu_present(bool present) {
    CardState& st = state();
    st = CardState{present, -1, nullptr, {}};
    log(std::string("operator: CPU card ") + (present ? "put back in" : "pulled from") + " slot " + std::to_string(slot_));
}

void Terminal::pull_cpu(const std::vector<const Fault*>& faults, bool before) {
    for (const Fault* f : faults) {
        const bool pull = f->kind == FaultKind::PullCpu;
        if ((!pull && f->kind != FaultKind::PushCpu) || f->before != before) continue;
        CardState& st = slots_[static_cast<std::size_t>(f->slot - 1)];
        st = CardState{!pull && scenario_.slots[static_cast<std::size_t>(f->slot - 1)].present, -1, nullptr, {}};
        log(std::string("fault: CPU card ") + (pull ? "pulled from" : "put back in") + " slot " + std::to_string(f->slot));
    }
}

// --- the stripe unit --------------------------------------------------------

void Terminal::stripe_command(Cmd cmd, const Bytes& c, Nanos now) {
    if (cmd == Cmd::StripeAbort || cmd == Cmd::StripeReset) {
        if (swipe_.active) log(std::string("stripe ") + (swipe_.write ? "write" : "read") + " cancelled");
        swipe_ = Swipe{};
        cancel(Source::Stripe);
        return;
    }
    if (swipe_.active) log("a new stripe command replaces the one waiting for its swipe");
    cancel(Source::Stripe);
    swipe_ = Swipe{};
    swipe_.active = true;
    if (cmd == Cmd::StripeRead) {
        swipe_.read_type = read_type(c[1]);
    } else {
        // ESC w carries track 2, then 02 and track 1; ESC t carries track 2,
        // then 'A' and track 3. A text right behind the marker is the other
        // track alone; a text without the marker is track 2 alone.
        swipe_.write = true;
        const auto body = c.begin() + 2, end = c.end() - sizeof kWriteTrailer;
        const std::uint8_t marker = c[1] == 0x77 ? 0x02 : 0x41;
        const std::size_t other = c[1] == 0x77 ? 0 : 2;
        const auto sep = std::find(body, end, marker);
        if (sep == end) {
            swipe_.write_tracks[1] = std::string(body, end);
        } else {
            if (sep != body) swipe_.write_tracks[1] = std::string(body, sep);
            swipe_.write_tracks[other] = std::string(sep + 1, end);
        }
    }
    if (!manual_ && stripe_.auto_swipe) swipe_.at = now + nanos(stripe_.swipe_delay_ms);
    log(manual_ || !stripe_.auto_swipe ? "waiting for a swipe (press s)"
                                      : "card swiped in " + std::to_string(stripe_.swipe_delay_ms) + " ms");
}

// What the unit answers once the card has gone through.
Terminal::Answer Terminal::swipe_answer() {
    Answer a{{}, Source::Stripe, SIZE_MAX};
    if (swipe_.write) {
        if (!stripe_.write_ok) {
            a.chunks.push_back(Chunk{0, {0x1B, 0x45}});
            return a;
        }
        for (std::size_t t = 0; t < 3; ++t) {
            if (!swipe_.write_tracks[t]) continue;
            stripe_.tracks[t] = swipe_.write_tracks[t]->empty() ? std::nullopt : swipe_.write_tracks[t];
        }
        a.chunks.push_back(Chunk{0, {0x1B, 0x70}});
        return a;
    }
    // ESC 's', the tracks (track 1 behind 02, track 3 behind 'A'), then '?'.
    std::vector<Bytes> parts{{0x1B, 0x73}};
    const Bytes t1 = track_bytes(stripe_.tracks[0]), t2 = track_bytes(stripe_.tracks[1]),
                t3 = track_bytes(stripe_.tracks[2]);
    switch (swipe_.read_type) {
        case 1: parts.insert(parts.end(), {{0x02}, t1}); break;
        case 2: parts.push_back(t2); break;
        case 3: parts.insert(parts.end(), {{0x41}, t3}); break;
        case 4: parts.insert(parts.end(), {t2, {0x02}, t1}); break;
        default: parts.insert(parts.end(), {t2, {0x41}, t3}); break;
    }
    parts.push_back({0x3F});
    Bytes b;
    b.reserve(total(parts));
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    a.chunks.push_back(Chunk{0, std::move(b)});
    a.secret_from = 2;
    return a;
}

void Terminal::do_swipe(Nanos now) {
    Answer a = swipe_answer();
    const Cmd cmd = swipe_.write ? Cmd::StripeWrite : Cmd::StripeRead;
    const std::vector<const Fault*> faults = swipe_.faults;
    swipe_ = Swipe{};
    delay(cmd, a);
    deliver(cmd, std::move(a), faults, now);
}

bool Terminal::swipe(Nanos now) {
    if (!swipe_.active) return false;
    log("operator: swipe");
    do_swipe(now);
    return true;
}

// --- the PIN pad ------------------------------------------------------------

Terminal::Answer Terminal::pin_sequence() const {
    Answer a{{}, Source::Pin, 0};
    for (const PinKey& k : scenario_.pin_keys) a.chunks.push_back(Chunk{k.delay_ms, {k.key}});
    return a;
}

bool Terminal::press_key(std::uint8_t key, Nanos now) {
    if (!pin_active_) return false;
    log("operator: key **");
    deliver(Cmd::PinStart, Answer{{Chunk{0, {key}}}, Source::Pin, 0}, {}, now);
    return true;
}

void Terminal::set_card_present(bool present) {
    contact_.present = present;
    if (!present) contact_.powered = false;
    log(present ? "operator: card inserted" : "operator: card pulled");
}

void Terminal::set_card_powered(bool powered) {
    contact_.powered = powered && contact_.present;
    log(contact_.powered ? "operator: card powered" : "operator: card not powered");
}

// --- faults and the output queue ---------------------------------------------

std::vector<const Fault*> Terminal::faults_for(Cmd cmd) {
    const int n = counts_[index(cmd)];
    std::vector<const Fault*> hits;
    for (const Fault& f : scenario_.faults) {
        if (f.on[index(cmd)] && n >= f.nth && (f.times < 0 || n < f.nth + f.times)) hits.push_back(&f);
    }
    return hits;
}

void Terminal::pull_card(const std::vector<const Fault*>& faults, bool before) {
    for (const Fault* f : faults) {
        if (f->kind != FaultKind::PullCard || f->before != before) continue;
        contact_.present = false;
        contact_.powered = false;
        log(std::string("fault: card pulled ") + (before ? "before" : "after") + " the command");
    }
}

Bytes Terminal::random_bytes(std::size_t n, std::optional<std::uint8_t> fill) {
    if (fill) return Bytes(n, *fill);
    Bytes b(n);
    for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(rng_() & 0xFF);
    return b;
}

void Terminal::apply(const Fault& f, Answer& a) {
    std::size_t size = 0;
    for (const Chunk& c : a.chunks) size += c.bytes.size();
    const Millis first = a.chunks.empty() ? 0 : a.chunks.front().delay;
    switch (f.kind) {
        case FaultKind::Silence: a.chunks.clear(); break;
        case FaultKind::Garbage: {
            // Garbage of the answer's own length leaves a command that gets no
            // answer without one; given bytes go out even there.
            const std::size_t n = !f.fixed.empty() ? f.fixed.size() : f.bytes ? f.bytes : size;
            if (n == 0) break;
            a.chunks = {Chunk{first, !f.fixed.empty() ? f.fixed : random_bytes(n, {})}};
            break;
        }
        case FaultKind::Flood: a.chunks = {Chunk{first, random_bytes(f.bytes, f.fill)}}; break;
        case FaultKind::Short: {
            std::size_t keep = f.bytes;
            for (Chunk& c : a.chunks) {
                const std::size_t n = std::min(keep, c.bytes.size());
                c.bytes.resize(n);
                keep -= n;
            }
            break;
        }
        case FaultKind::Pause: {
            // Before byte `at`; an answer shorter than that has no such byte.
            std::size_t at = f.at;
            for (std::size_t i = 0; i < a.chunks.size(); ++i) {
                Chunk& c = a.chunks[i];
                if (at > 0 && at >= c.bytes.size()) {
                    at -= c.bytes.size();
                    continue;
                }
                if (at == 0) {
                    c.delay += f.ms;
                } else {
                    Chunk rest{f.ms, Bytes(c.bytes.begin() + static_cast<std::ptrdiff_t>(at), c.bytes.end())};
                    c.bytes.resize(at);
                    a.chunks.insert(a.chunks.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(rest));
                }
                break;
            }
            break;
        }
        case FaultKind::PullCard:
        case FaultKind::PullCpu:
        case FaultKind::PushCpu: break;
    }
}

void Terminal::delay(Cmd cmd, Answer& a) const {
    if (!a.chunks.empty()) a.chunks.front().delay += scenario_.delay_ms[index(cmd)];
}

void Terminal::deliver(Cmd cmd, Answer a, const std::vector<const Fault*>& faults, Nanos now) {
    for (const Fault* f : faults) {
        if (f->kind == FaultKind::PullCard || f->kind == FaultKind::PullCpu || f->kind == FaultKind::PushCpu) continue;
        log(std::string("fault: ") + fault_name(f->kind) + " on " + cmd_name(cmd) + " #" +
            std::to_string(counts_[index(cmd)]));
        apply(*f, a);
    }
    Nanos due = now;
    std::size_t offset = 0;  // of the chunk within the answer, for the mask
    for (Chunk& c : a.chunks) {
        due += nanos(c.delay);
        if (c.bytes.empty()) continue;
        if (queued_bytes_ + c.bytes.size() > kMaxQueued) {
            log("answer dropped: " + std::to_string(queued_bytes_) + " bytes already wait to go out");
            return;
        }
        if (logging()) {
            const std::size_t from = a.secret_from > offset ? a.secret_from - offset : 0;
            log("tx " + std::string(cmd_name(cmd)) + (due > now ? " in " + std::to_string((due - now) / kNanosPerMs) + " ms" : "") +
                ": " + render(c.bytes, from));
        }
        offset += c.bytes.size();
        queued_bytes_ += c.bytes.size();
        const auto pos = std::upper_bound(queue_.begin(), queue_.end(), due,
                                          [](Nanos t, const Queued& q) { return t < q.due; });
        queue_.insert(pos, Queued{due, std::move(c.bytes), a.source});
    }
}

void Terminal::cancel(Source source) {
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->source == source) {
            queued_bytes_ -= it->bytes.size();
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<Output> Terminal::advance(Nanos now) {
    if (!pending_.empty() && now - last_rx_ >= nanos(scenario_.frame_timeout_ms)) settle(now, true);
    if (swipe_.active && swipe_.at && now >= *swipe_.at) do_swipe(*swipe_.at);
    std::vector<Output> out;
    while (!queue_.empty() && queue_.front().due <= now) {
        queued_bytes_ -= queue_.front().bytes.size();
        out.push_back(Output{queue_.front().due, std::move(queue_.front().bytes)});
        queue_.pop_front();
    }
    flush_ignored();
    return out;
}

std::optional<Nanos> Terminal::next_event() const {
    std::optional<Nanos> t;
    auto consider = [&t](Nanos n) { t = t ? std::min(*t, n) : n; };
    if (!queue_.empty()) consider(queue_.front().due);
    if (swipe_.active && swipe_.at) consider(*swipe_.at);
    if (!pending_.empty()) consider(last_rx_ + nanos(scenario_.frame_timeout_ms));
    return t;
}

}  // namespace m7::sim
