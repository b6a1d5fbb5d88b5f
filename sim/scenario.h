// What a simulated terminal holds and how it misbehaves: the contact card,
// the CPU cards, the stripe card, the PIN entry, the answer delays and the
// faults to inject. A scenario is plain data; parse_scenario reads one from
// its JSON text (the format is described in sim/README.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace m7::sim {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::int64_t;

// Every command the terminal understands. Faults and delays name them by
// cmd_name().
enum class Cmd : std::uint8_t {
    Handshake,    // 1B 65
    ExtPort,      // 1B 25 41/42/43/4B
    Probe,        // card frame 'N'
    SelectType,   // 'F' t
    PowerOn,      // 'M'
    PowerOff,     // '9'
    SelectArea,   // 'O' a
    Read,         // 'G' address count
    Write,        // 'H' address count data
    CheckCode,    // 'I' count code
    ReadCode,     // 'J'
    WriteCode,    // 'K' count code
    Erase,        // 'L' address count
    SelectSlot,   // '1' to '6'
    ResetCpu,     // '8'
    Apdu,         // 'A' length command
    StripeRead,   // 1B 72 1B 6A and its siblings
    StripeWrite,  // 1B 77 / 1B 74 ... 1D 1B 5C 1B 6A
    StripeAbort,  // 1B 30
    StripeReset,  // 1B 61
    PinStart,     // 82 or 81
    PinEnd,       // 83
    PinMode3,     // 80
    Count
};
constexpr std::size_t kCmdCount = static_cast<std::size_t>(Cmd::Count);

const char* cmd_name(Cmd cmd);
std::optional<Cmd> cmd_from_name(const std::string& name);

// Bytes of memory of a memory card type (1 to 11); 0 for any other type.
std::size_t memory_capacity(int type);
// Length of the security code of a card type: 2 or 3 bytes, 0 without one.
std::size_t code_length(int type);

struct ContactCard {
    bool present = true;
    bool powered = false;
    int type = 1;    // memory card type 1 to 11
    Bytes memory;    // memory_capacity(type) bytes
    Bytes code;      // code_length(type) bytes
    int retries = 3;         // attempts a wrong code may still use
    int max_retries = 3;     // what a right code restores
};

struct ElementaryFile {
    ElementaryFile() = default;
    ElementaryFile(int short_id, Bytes bytes) : sfi(short_id), data(std::move(bytes)) {}

    int sfi = 0;     // short file identifier, 1 to 30; 0: none
    Bytes data;      // a transparent file's bytes
    std::uint16_t fid = 0;       // selected by SELECT with P1 00; 0: none
    bool record = false;         // a record file: `records`, read by READ RECORD
    std::vector<Bytes> records;  // records 1 to n
};

struct DedicatedFile {
    std::uint16_t fid = 0;  // selected by SELECT with P1 00
    Bytes name;             // selected by SELECT with P1 04, when not empty
    Bytes fci;              // answered to its selection, before 90 00
    std::vector<ElementaryFile> files;
};

// A CPU card as ISO 7816-4 describes one: the master file 3F00 with its
// elementary files and dedicated files, each with elementary files of its
// own, transparent or of records.
struct CpuCard {
    bool present = false;
    Bytes atr;  // answer to reset, without the status word; at most 33 bytes
    std::vector<DedicatedFile> dfs;
    std::vector<ElementaryFile> mf_files;  // elementary files of the master file
    // T=0 answers a command that brings data with 61 xx and hands the data
    // to GET RESPONSE, and a wrong Le with 6C xx; T=1 answers the data at once.
    int protocol = 1;
    Millis delay_ms = 0;  // the card's own processing time before its first byte
};

struct StripeCard {
    bool auto_swipe = true;       // the card is swiped by itself after swipe_delay_ms
    Millis swipe_delay_ms = 500;  // from the read or write command
    std::array<std::optional<std::string>, 3> tracks;  // tracks 1 to 3; none: empty (7F)
    bool write_ok = true;         // a write succeeds ('p') or fails
};

struct PinKey {
    std::uint8_t key = 0;
    Millis delay_ms = 0;  // after the previous key, or after the start byte
};

enum class FaultKind : std::uint8_t {
    Silence,   // no answer
    Garbage,   // other bytes instead of the answer
    Short,     // the answer cut to `bytes` bytes
    Flood,     // `bytes` bytes in one write instead of the answer
    Pause,     // a pause of `ms` before byte `at` of the answer
    PullCard,  // the contact card leaves the reader
    PullCpu,   // the CPU card of `slot` leaves its slot
    PushCpu,   // and is put back
};

struct Fault {
    std::array<bool, kCmdCount> on{};  // the commands it applies to
    int nth = 1;    // the first matching command it hits, counted from 1
    int times = 1;  // matching commands hit from the nth on; -1: all of them
    FaultKind kind = FaultKind::Silence;
    std::size_t bytes = 0;  // garbage (0: as long as the answer), flood, short
    Bytes fixed;            // garbage: these bytes instead of random ones
    std::optional<std::uint8_t> fill;  // flood: this byte repeated, else random
    Millis ms = 0;          // pause
    std::size_t at = 0;     // pause: before this byte of the answer
    bool before = false;    // pull_card, pull_cpu, push_cpu: before the command runs, not after
    int slot = 1;           // pull_cpu, push_cpu
};

struct Scenario {
    std::string description;
    std::uint32_t seed = 1;           // random garbage and floods
    Millis frame_timeout_ms = 250;    // an unfinished command older than this is dropped
    std::array<Millis, kCmdCount> delay_ms{};  // from a command to its answer
    ContactCard contact;
    std::array<CpuCard, 6> slots;     // CPU card slots 1 to 6
    int slot = 1;                     // selected until a slot command comes
    StripeCard stripe;
    std::vector<PinKey> pin_keys;     // sent after every start byte
    std::vector<Fault> faults;
};

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "3B 02 14 50" or "3b021450" (spaces and colons are ignored); false, with
// the reason in `why`, when it is not whole bytes of hex digits.
bool parse_hex(const std::string& text, Bytes& out, std::string* why = nullptr);
// Bytes as "1B 25 54".
std::string hex_text(const Bytes& bytes);

// Reads a scenario from its JSON text; throws ScenarioError naming the key
// at fault. Anything the text leaves out keeps the default above (a type 1
// card, present and not powered, no CPU cards, an empty stripe card).
Scenario parse_scenario(const std::string& json_text);

}  // namespace m7::sim
