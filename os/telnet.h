// The client side of a telnet connection that carries a serial line, with
// the COM-PORT-OPTION that lets the far end set rate, data bits, parity and
// stop bits, purge its buffers and drive the modem lines.
//
// No I/O here: bytes from the server go in, the line's data bytes and the
// protocol's state come out, and what the client must send back waits in a
// bounded queue for the caller to write. The server is untrusted: every
// buffer is fixed, an overlong subnegotiation is cut and ignored, and
// negotiation loops cannot make the client answer without end. Input may be
// split anywhere, a byte at a time included.
#pragma once

#include <cstddef>
#include <cstdint>

namespace m7::telnet {

constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;

constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kEcho = 1;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPortOption = 44;

// COM-PORT-OPTION commands as the client sends them; the server answers
// each with the same number plus 100.
constexpr std::uint8_t kSetBaudRate = 1;
constexpr std::uint8_t kSetDataSize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopSize = 4;
constexpr std::uint8_t kSetControl = 5;
constexpr std::uint8_t kPurgeData = 12;
constexpr std::uint8_t kServerOffset = 100;
constexpr std::uint8_t kLastCommand = 12;

// Values of those commands.
constexpr std::uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5;
constexpr std::uint8_t kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3;
constexpr std::uint8_t kControlRtsOn = 11, kControlRtsOff = 12;
constexpr std::uint8_t kPurgeReceive = 1, kPurgeBoth = 3;

// Doubles every 0xFF so that it travels as data: `out` needs 2 * n bytes.
// Returns the bytes written.
std::size_t escape(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

// Where the COM-PORT-OPTION stands.
enum class ComPort : std::uint8_t { NotAsked, Asked, Agreed, Refused };

class Client {
public:
    static constexpr std::size_t kSubnegotiationMax = 64;
    static constexpr std::size_t kOutputMax = 512;

    // Queues the client's opening offers: the COM-PORT-OPTION and binary
    // transmission both ways (so that no byte is ever translated).
    void begin();

    // Takes `n` bytes from the server; the data bytes among them go to
    // `data` (room for `n` is always enough). Returns how many.
    std::size_t feed(const std::uint8_t* in, std::size_t n, std::uint8_t* data);

    // Queues a COM-PORT-OPTION command with its value (escaped here). False,
    // with nothing queued, when the queue has no room for it.
    bool request(std::uint8_t command, const std::uint8_t* value, std::size_t size);

    // What waits to be sent, and how much of it went.
    const std::uint8_t* output() const { return out_; }
    std::size_t output_size() const { return out_size_; }
    void sent(std::size_t n);

    ComPort com_port() const { return com_port_; }
    // How many answers the server has given to `command` (1 to 12), and the
    // value of the latest: 4 bytes big-endian for the rate, 1 for the rest.
    std::uint32_t answers(std::uint8_t command) const {
        return command <= kLastCommand ? answers_[command] : 0;
    }
    std::uint32_t answer_value(std::uint8_t command) const {
        return command <= kLastCommand ? values_[command] : 0;
    }
    // The data bytes fed out so far, and how many of them came before the
    // latest answer to `command`: a confirmation such as PURGE-DATA's comes
    // behind every byte the server sent before it, so this is where the
    // stream divides into before and after.
    std::uint64_t data_bytes() const { return data_total_; }
    std::uint64_t answer_position(std::uint8_t command) const {
        return command <= kLastCommand ? positions_[command] : 0;
    }
    // Subnegotiations cut because they ran past kSubnegotiationMax, and
    // answers dropped because the output queue was full: a hostile server.
    std::uint32_t cut_subnegotiations() const { return cut_; }
    std::uint32_t dropped_answers() const { return dropped_; }

private:
    enum class State : std::uint8_t { Data, Iac, Verb, SbOption, Sb, SbIac };

    bool queue(const std::uint8_t* bytes, std::size_t n);
    void answer(std::uint8_t verb, std::uint8_t option);
    void negotiate(std::uint8_t verb, std::uint8_t option);
    void subnegotiation(std::uint64_t position);

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::uint8_t sb_option_ = 0;
    std::uint8_t sb_[kSubnegotiationMax] = {};
    std::size_t sb_size_ = 0;
    bool sb_cut_ = false;

    // Options in force on each side, and those the client has asked for
    // and not yet heard about (bit n: option n, for options below 64).
    std::uint64_t ours_ = 0, theirs_ = 0;
    std::uint64_t ours_asked_ = 0, theirs_asked_ = 0;
    // Options the client has already declined, once per side: a server that
    // repeats a request gets no second refusal.
    std::uint64_t declined_ours_ = 0, declined_theirs_ = 0;
    // Declines for options 64 to 255, which the client never supports.
    std::uint32_t high_declines_ = 0;

    ComPort com_port_ = ComPort::NotAsked;
    std::uint32_t answers_[kLastCommand + 1] = {};
    std::uint32_t values_[kLastCommand + 1] = {};
    std::uint64_t positions_[kLastCommand + 1] = {};
    std::uint64_t data_total_ = 0;
    std::uint32_t cut_ = 0;
    std::uint32_t dropped_ = 0;

    std::uint8_t out_[kOutputMax] = {};
    std::size_t out_size_ = 0;
};

}  // namespace m7::telnet
