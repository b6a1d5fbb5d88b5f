#include "os/telnet.h"

#include <cstring>

namespace m7::telnet {
namespace {

// Options from 64 up give 0, since a shift by 64 or more is undefined; negotiate takes a zero mask
// as the sign to use the shared counter instead.
constexpr std::uint64_t bit(std::uint8_t option) { return option < 64 ? std::uint64_t{1} << option : 0; }

// The options the client takes on its own side, and those it lets the
// server take on the server's side. Everything else is declined.
bool ours_supported(std::uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead || option == kComPortOption;
}
bool theirs_supported(std::uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

// Declines of options above 63 are not tracked one by one; this many in all
// are answered, the rest ignored.
constexpr std::uint32_t kHighDeclinesMax = 16;

}  // namespace

// The bytes 01 FF 02 become 01 FF FF 02 and the result is 4. The buffers must not overlap, because
// output can run ahead of input.
std::size_t escape(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[k++] = in[i];
        if (in[i] == kIac) out[k++] = kIac;
    }
    return k;
}

// All or nothing, so a command is never cut in the middle. The subtraction cannot wrap because
// out_size_ never exceeds kOutputMax.
bool Client::queue(const std::uint8_t* bytes, std::size_t n) {
    if (n > kOutputMax - out_size_) {
        ++dropped_;
        return false;
    }
    std::memcpy(out_ + out_size_, bytes, n);
    out_size_ += n;
    return true;
}

// After a partial write the rest moves to the front: with 9 bytes queued, sent(3) leaves 6. The
// ranges may overlap, hence memmove.
void Client::sent(std::size_t n) {
    if (n >= out_size_) {
        out_size_ = 0;
        return;
    }
    std::memmove(out_, out_ + n, out_size_ - n);
    out_size_ -= n;
}

void Client::answer(std::uint8_t verb, std::uint8_t option) {
    const std::uint8_t bytes[] = {kIac, verb, option};
    queue(bytes, sizeof bytes);
}

void Client::begin() {
    answer(kWill, kComPortOption);
    answer(kWill, kBinary);
    answer(kDo, kBinary);
    // Marked as asked so that negotiate takes the server's agreement as the reply to these offers
    // and does not answer it again.
    ours_asked_ |= bit(kComPortOption) | bit(kBinary);
    theirs_asked_ |= bit(kBinary);
    com_port_ = ComPort::Asked;
}

// Answers only what changes a side's state, so two ends can never keep each
// other answering (RFC 854); and a request the client turns down is turned
// down once.
void Client::negotiate(std::uint8_t verb, std::uint8_t option) {
    const std::uint64_t b = bit(option);
    // DO and DONT speak of the client's side, WILL and WONT of the server's; the references below
    // pick that side's state.
    const bool on_our_side = verb == kDo || verb == kDont;
    std::uint64_t& in_force = on_our_side ? ours_ : theirs_;
    std::uint64_t& asked = on_our_side ? ours_asked_ : theirs_asked_;
    std::uint64_t& declined = on_our_side ? declined_ours_ : declined_theirs_;
    const bool enable = verb == kDo || verb == kWill;
    const bool supported = on_our_side ? ours_supported(option) : theirs_supported(option);
    const std::uint8_t yes = on_our_side ? kWill : kDo;
    const std::uint8_t no = on_our_side ? kWont : kDont;

    if (enable) {
        if (!supported) {
            const bool first = b ? (declined & b) == 0 : high_declines_ < kHighDeclinesMax;
            if (first) {
                if (b)
                    declined |= b;
                else
                    ++high_declines_;
                answer(no, option);
            }
            return;
        }
        if (on_our_side && option == kComPortOption) com_port_ = ComPort::Agreed;
        if (in_force & b) return;
        in_force |= b;
        if (asked & b)
            asked &= ~b;  // the answer to the client's own offer
        else
            answer(yes, option);
        return;
    }
    if (on_our_side && option == kComPortOption) com_port_ = ComPort::Refused;
    // A refused offer was never in force, so it ends here without a reply. With the asked bit
    // gone, a later DO or WILL counts as a new request and is answered.
    asked &= ~b;
    if (!(in_force & b)) return;
    in_force &= ~b;
    answer(no, option);
}

void Client::subnegotiation(std::uint64_t position) {
    if (sb_cut_) {
        ++cut_;
        return;
    }
    if (sb_option_ != kComPortOption || sb_size_ == 0 || sb_[0] < kServerOffset) return;
    const unsigned command = sb_[0] - kServerOffset;
    if (command > kLastCommand) return;
    std::uint32_t value = 0;
    if (command == kSetBaudRate) {
        if (sb_size_ < 5) return;  // a rate is four bytes
        value = (std::uint32_t{sb_[1]} << 24) | (std::uint32_t{sb_[2]} << 16) | (std::uint32_t{sb_[3]} << 8) | sb_[4];
    } else if (sb_size_ >= 2) {
        value = sb_[1];
    }
    ++answers_[command];
    values_[command] = value;
    positions_[command] = position;
}

std::size_t Client::feed(const std::uint8_t* in, std::size_t n, std::uint8_t* data) {
    std::size_t got = 0;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = in[i];
        switch (state_) {
            case State::Data:
                if (b == kIac)
                    state_ = State::Iac;
                else
                    data[got++] = b;
                break;
            case State::Iac:
                if (b == kIac) {
                    data[got++] = kIac;
                    state_ = State::Data;
                } else if (b >= kWill && b <= kDont) {
                    verb_ = b;
                    state_ = State::Verb;
                } else if (b == kSb) {
                    state_ = State::SbOption;
                } else {
                    state_ = State::Data;  // NOP, GA, a stray SE and the rest carry nothing here
                }
                break;
            case State::Verb:
                negotiate(verb_, b);
                state_ = State::Data;
                break;
            case State::SbOption:
                sb_option_ = b;
                sb_size_ = 0;
                sb_cut_ = false;
                state_ = State::Sb;
                break;
            case State::Sb:
                if (b == kIac) {
                    state_ = State::SbIac;
                } else if (sb_size_ < kSubnegotiationMax) {
                    sb_[sb_size_++] = b;
                } else {
                    sb_cut_ = true;
                }
                break;
            case State::SbIac:
                if (b == kSe) {
                    subnegotiation(data_total_ + got);
                    state_ = State::Data;
                } else if (b == kIac) {
                    if (sb_size_ < kSubnegotiationMax)
                        sb_[sb_size_++] = kIac;
                    else
                        sb_cut_ = true;
                    state_ = State::Sb;
                } else {
                    // A command inside a subnegotiation ends it unfinished;
                    // the byte is read again as the command it is.
                    state_ = State::Iac;
                    continue;
                }
                break;
        }
        ++i;
    }
    data_total_ += got;
    return got;
}

bool Client::request(std::uint8_t command, const std::uint8_t* value, std::size_t size) {
    // Four header bytes, up to four value bytes each doubled by escape, and the closing IAC SE: 14
    // at most.
    std::uint8_t bytes[4 + 2 * 4 + 2];
    if (size > 4 || (size > 0 && !value)) return false;
    std::size_t k = 0;
    bytes[k++] = kIac;
    bytes[k++] = kSb;
    bytes[k++] = kComPortOption;
    bytes[k++] = command;
    k += escape(value, size, bytes + k);
    bytes[k++] = kIac;
    bytes[k++] = kSe;
    return queue(bytes, k);
}

}  // namespace m7::telnet
