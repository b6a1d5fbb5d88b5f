// The link to the terminal: the one process-wide record every command uses,
// and the pieces the command files share (opening, card frame, probe, waits).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "moltera7.h"
#include "os/fair_lock.h"
#include "os/ops.h"

namespace m7 {

// Result codes hosts see.
constexpr std::int32_t kOk = 1;
constexpr std::int32_t kRefused = 0;        // answer refused, missing or not recognised
constexpr std::int32_t kNoPort = -1;        // the port cannot be opened
constexpr std::int32_t kNotPowered = -2;    // card present, not powered
constexpr std::int32_t kBadSettings = -3;   // settings or time-outs cannot be read or applied
constexpr std::int32_t kNoCard = -4;
constexpr std::int32_t kEscape = -5;        // Escape pressed during a wait
constexpr std::int32_t kBadArgument = -6;   // argument out of range, or no answer in time
constexpr std::int32_t kTimedOut = -6;
constexpr std::int32_t kCodeBlocked = -7;
constexpr std::int32_t kNoHandshake = -8;

constexpr std::size_t kSettingsTextMax = 12;

// Read time-outs that Init_com sets.
constexpr std::uint32_t kInterByteMs = 100;
constexpr std::uint32_t kReplyTotalMs = 10000;

struct LinkState {
    PortHandle port_handle = 0;       // 0 while the link is closed
    std::uint32_t transfer_count = 0; // byte count of every write and read; never examined
    std::uint32_t error_word = 0;     // error mask of the queue query; never examined
    LineSettings line_settings;
    QueueStatus queue_status;
    Timeouts time_outs;
    char settings_text[kSettingsTextMax + 1] = {};
    // The line failed since the port was opened: a write whose bytes could
    // not leave, a read or queue query that failed, a wait that found the
    // line gone. Nothing more is sent or read on it, so the command ends at
    // once with the result it gives for a missing answer.
    bool line_lost = false;
    // Card frame bytes handed to the port whose leaving has not been waited
    // for yet: waited for once, before the next read, queue query or wait,
    // the close, or the end of the call (finish_sending).
    bool unsent = false;
};

// The line a terminal object names itself, and the settings it was opened
// with: any rate, parity none, odd or even, 8 data bits, one stop bit.
constexpr std::size_t kDeviceMax = 256;
struct OwnLine {
    char device[kDeviceMax] = {};
    std::uint32_t rate = 0;
    std::uint8_t parity = kNoParity;
};

using EscapeQuery = int(MOLTERA7_CALL*)(void* user);

// One terminal: its link and everything its calls keep between them. The
// exports serve one of them, the process's own; each terminal object of the
// host is another, with a lock of its own, so that calls on one terminal run
// one after another and calls on different ones side by side.
struct Terminal {
    LinkState link;
    bool object = false;  // false: the exports' own terminal
    OwnLine line;
    FairLock lock;
    CallContext context;
    char failure[kFailureTextMax] = {};
    // The host's Escape test and its pointer, read as one pair without a
    // lock on every pass of a wait. A pair once set stays until the
    // terminal goes (a wait may still hold it); setting a pair again reuses it.
    struct EscapeBinding {
        EscapeQuery query;
        void* user;
        EscapeBinding* older;
    };
    FairLock query_lock;  // the setters'
    std::atomic<const EscapeBinding*> escape{nullptr};
    EscapeBinding* bindings = nullptr;
    // Set from any thread: the wait that Escape ends ends at its next look.
    std::atomic<bool> cancel{false};
    // Sticky once the host closes the terminal: every wait ends at once.
    std::atomic<bool> closing{false};
    std::atomic<int> calls_running{0};
    // The APDU exchange's limits: the quiet gap that ends an answer (0: from
    // the line's rate and the port) and the wait for its first byte.
    std::uint32_t answer_gap_ms = 0;
    std::uint32_t first_byte_ms = 1000;
};

// The terminal of the call running on this thread; the exports' own one
// outside any call on a terminal object.
Terminal& current_terminal();
Terminal& exports_terminal();

// The link of the terminal in use: the exports' one, or that of the
// terminal object whose call runs on this thread.
LinkState& link_state();

// Every export begins with one, with its name. On the thread of a terminal
// object's call, the first export reached is that call's own (its lock and
// context are held already); any other export, also one that an Escape
// query makes from inside a wait, serves the exports' own terminal under
// its lock. The first export of an outermost call names the call (the
// trace's header line).
class ExportCall {
public:
    explicit ExportCall(const char* name);
    ~ExportCall();
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;

private:
    Terminal* previous_;
    std::optional<CallLock> exports_lock_;
};

// The next export this thread reaches is a call on terminal object `t`,
// whose lock and context its caller holds.
void enter_next_export(Terminal& t);

// Makes `t` the terminal of this thread's call for one scope, for the
// functions of terminal objects that are no export.
class CurrentTerminal {
public:
    explicit CurrentTerminal(Terminal& t);
    ~CurrentTerminal();
    CurrentTerminal(const CurrentTerminal&) = delete;
    CurrentTerminal& operator=(const CurrentTerminal&) = delete;

private:
    Terminal* previous_;
};

// The APDU exchange of a terminal object's CPU slot: the preamble, the slot
// selection, then `apdu` in the pass-through frame (or the reset command
// when `apdu` is null), and the whole answer: every byte that came until
// the line stayed quiet for the terminal's gap after at least two bytes, or
// its first-byte limit passed with fewer. At most `capacity` bytes go to
// `answer`; `*count` is how many came. 1 with two bytes or more, 0 with
// fewer, -6 when more came than `capacity` holds, or the preamble's result.
std::int32_t cpu_exchange(std::uint32_t slot, const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* answer,
                          std::uint32_t capacity, std::uint32_t* count);

// Whether Escape ends the wait now: for the exports' terminal the key of
// the platform or the host's query; for a terminal object its own query,
// a cancel, or its closing. The first look of a wait drops what came before.
bool escape_pressed();
// Whether escape_pressed must be asked while a wait blocks.
bool escape_polled();

// Init_com and close_com as the commands call them.
std::int32_t init_com(const char* settings);
void close_link();

// Init_com on the stored settings, with its results as a command reports
// them: 1 go on, -3, -1, or -8 for a missing handshake answer.
std::int32_t reopen_link();

// Looks for the rate words and parity letters anywhere in `text`; a later
// find wins. Fields not named in the text stay as they are.
void apply_rate_and_parity(const char* text, LineSettings& settings);

// Opens "com" + digit into the link's handle. Only '1' to '9' name a port;
// any other character opens nothing. Returns false when nothing was opened.
// A terminal object opens its own line whatever the digit.
bool open_named_port(char digit);

// Card frame: every byte in a write of its own. False once the line is lost
// (the write that failed, and every one after it, sends nothing).
bool send_bytes(const std::uint8_t* bytes, std::size_t count);
inline bool send_byte(std::uint8_t b) { return send_bytes(&b, 1); }
// CommandHeader (ESC % T C E) followed by the op code.
bool send_command_head(std::uint8_t op_code);
// A high-byte-first 16-bit field, low 16 bits of the value.
bool send_u16(std::uint32_t value);
// One write carrying the whole block (stripe and pad commands).
bool write_block(const void* data, std::uint32_t count);
// Waits for the card frame bytes sent so far to leave, within the write
// limit; a line that holds them is lost.
void finish_sending();

// Whether the line still works since the port was opened.
inline bool line_up() { return !link_state().line_lost; }

// Clears `count` bytes of `buffer` and reads up to `count` into it with one
// read under the link's time-outs. Missing bytes stay 0; the bytes that
// came are counted. Reads nothing on a lost line.
std::uint32_t read_cleared(std::uint8_t* buffer, std::uint32_t count);

// Reads the rest of an answer of which a first part has come, as one read
// of the whole would have gone on: each byte within the inter-byte limit of
// the one before, all within `total_ms` of `since` (the first part's start).
// The link's time-outs stand as before afterwards. The count that came.
std::uint32_t read_rest(std::uint8_t* buffer, std::uint32_t count, std::uint32_t since, std::uint32_t total_ms);

// The five-byte status reply's status word (offsets 3-4), 0x0000 when
// silent. Missing bytes read 00, except that a reply cut short never reads
// as 90 00: success needs every byte it is judged on.
std::uint16_t read_status_word();

constexpr std::uint16_t kSwSuccess = 0x9000;
constexpr std::uint16_t kSwNotPowered = 0x6201;
constexpr std::uint16_t kSwNoCard = 0x6200;
constexpr std::uint16_t kSwRefused = 0x6202;
constexpr std::uint16_t kSwCodeBlocked = 0x6C00;

enum class CardState { Powered, NotPowered, NoCard, Unrecognised };
CardState card_probe();
CardState card_state_of(std::uint16_t status_word);

// Reopen and probe: 1 go on, else the code that ends the command.
std::int32_t link_preamble();
// The probe's verdict as the preamble gives it: -4 no card, -2 not powered,
// else 1.
std::int32_t card_result(CardState state);

// Sets the read total time-out in the link and applies the time-outs.
bool apply_read_total(std::uint32_t ms);

// Waits `ms` on the tick counter (unsigned difference, so the wrap is safe).
void busy_wait(std::uint32_t ms);
// Waits, then reads what has arrived, at most `capacity` bytes; the count
// read. A lost line ends it at once with nothing.
std::uint32_t pending_read(std::uint32_t wait_ms, std::uint8_t* buffer, std::uint32_t capacity);

// Number of received bytes waiting on the link's port; 0 on a lost line.
std::uint32_t queued_bytes();
// Reads up to `count` waiting bytes; the count that came.
std::uint32_t read_waiting(std::uint8_t* buffer, std::uint32_t count);

// Where bytes may still be on their way when the line falls quiet (a
// network port), waits for them, kCatchUpMs at most: whether more came.
// A port that cannot make sure of it in time is a lost line.
constexpr std::uint32_t kCatchUpMs = 2000;
bool more_on_the_way();

// Elapsed ticks since `since`, as the waits compare them.
inline std::uint32_t ticks_since(std::uint32_t since) { return os().tick() - since; }

// Bytes of a host text before its 00, looked at no further than `limit`, so
// a text without its 00 is never read past what the caller may hand over.
inline std::size_t bounded_length(const char* text, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    return n;
}

// Whether an elapsed tick difference is more than `limit_ms`. The difference
// is compared as a signed number, as the terminal's waits always have been.
inline bool exceeds(std::uint32_t elapsed, std::uint32_t limit_ms) {
    return static_cast<std::int32_t>(elapsed) > static_cast<std::int32_t>(limit_ms);
}

// The longest one pass of a wait blocks: Escape is seen at least this often.
constexpr std::uint32_t kPassMs = 10;
// A terminal object's waits look for a cancel from another thread this often.
constexpr std::uint32_t kCancelPassMs = 4;

// Blocks one pass of a wait whose limit is "more than `limit_ms` since
// `since`": until a byte waits on the link's port, the first tick at which
// that limit holds, or (where Escape must be asked) kPassMs, whichever comes
// first. Returns at once when the limit already holds. False, at once, when
// the line is lost.
bool wait_pass(std::uint32_t since, std::uint32_t limit_ms);

}  // namespace m7
