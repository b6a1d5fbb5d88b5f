// The one seam between the commands and the operating system.
//
// Every serial, tick, sleep and key call the commands make goes through the
// table returned by m7::os(). A build links one default table (POSIX or
// Win32); tests install the fake with m7::set_os() and restore it afterwards.
// Nothing above this header includes an OS header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace m7 {

// Opaque handle of an open port. 0 is "no port" (the link is closed);
// kInvalidHandle is what a failed open returns.
using PortHandle = std::uintptr_t;
constexpr PortHandle kInvalidHandle = ~PortHandle{0};

// Parity values as the wire protocol and hosts know them.
constexpr std::uint8_t kNoParity = 0;
constexpr std::uint8_t kOddParity = 1;
constexpr std::uint8_t kEvenParity = 2;

// Stop-bit values.
constexpr std::uint8_t kOneStopBit = 0;
constexpr std::uint8_t kOnePointFiveStopBits = 1;
constexpr std::uint8_t kTwoStopBits = 2;

// Line settings of a port. The commands change only the four named fields;
// `native` carries the rest of the provider's own record so that it goes back
// to the port exactly as it was read.
struct LineSettings {
    std::uint32_t baud_rate = 0;
    std::uint8_t byte_size = 0;
    std::uint8_t parity = 0;
    std::uint8_t stop_bits = 0;
    alignas(8) unsigned char native[96] = {};
};

// Read and write time-outs in milliseconds. A read ends when the count has
// arrived, when two bytes are more than read_interval apart, or
// read_total_constant (+ multiplier * count) after it began; a zero field
// means that limit is off. Zero write fields: writes never time out.
struct Timeouts {
    std::uint32_t read_interval = 0;
    std::uint32_t read_total_multiplier = 0;
    std::uint32_t read_total_constant = 0;
    std::uint32_t write_total_multiplier = 0;
    std::uint32_t write_total_constant = 0;
};

// What a queue-status query reports.
struct QueueStatus {
    std::uint32_t in_queue = 0;   // received bytes waiting to be read
    std::uint32_t out_queue = 0;  // bytes not yet sent; 0 where counting them costs a call (POSIX)
};

// Purge flags: abort and clear both directions.
constexpr std::uint32_t kPurgeTxAbort = 0x01;
constexpr std::uint32_t kPurgeRxAbort = 0x02;
constexpr std::uint32_t kPurgeTxClear = 0x04;
constexpr std::uint32_t kPurgeRxClear = 0x08;
constexpr std::uint32_t kPurgeAll = 0x0F;

struct OsOps {
    // Opens "comN" for reading and writing, exclusively, synchronous I/O.
    // Returns kInvalidHandle on failure.
    PortHandle (*open_port)(const char* name);
    // Nonzero results mean success, as the platform's own calls do.
    bool (*get_settings)(PortHandle, LineSettings*);
    bool (*set_settings)(PortHandle, const LineSettings*);
    bool (*set_timeouts)(PortHandle, const Timeouts*);
    // Returns once the bytes have left (a synchronous write). A write never
    // waits for ever: bytes that have not left within write_limit_ms() of
    // the call (a line held off by flow control, a terminal switched off)
    // are dropped from the output and the write fails.
    bool (*write)(PortHandle, const void* data, std::uint32_t count, std::uint32_t* written);
    // Follows the time-outs last set on the port; a short count is no error.
    bool (*read)(PortHandle, void* data, std::uint32_t count, std::uint32_t* got);
    bool (*purge)(PortHandle, std::uint32_t flags);
    bool (*clear_error)(PortHandle, std::uint32_t* errors, QueueStatus*);
    // Waits, within write_limit_ms() of what is queued, until the written
    // bytes have left; what is still queued then is dropped and it fails.
    bool (*flush)(PortHandle);
    bool (*clear_rts)(PortHandle);
    bool (*close_port)(PortHandle);
    // Milliseconds, unsigned 32 bits; elapsed time is the unsigned difference.
    std::uint32_t (*tick)();
    void (*sleep_ms)(std::uint32_t ms);
    // Nonzero when Escape is down or was pressed since the previous query.
    bool (*escape_pressed)();
    // Blocks until a received byte is waiting on the port or the tick counter
    // has advanced by ms, whichever comes first. Lets the waits sleep instead
    // of spinning. False when the line is gone (hung up, unplugged, failed):
    // nothing will ever arrive on it, though the call still took its time.
    bool (*wait_readable)(PortHandle, std::uint32_t ms);
    // The lock of the exports' own terminal, held by every export for its
    // whole call, so that calls from several threads run one after another,
    // served in the order they came. Recursive: a thread that holds it may
    // take it again. Terminal objects have locks of their own.
    void (*lock)();
    void (*unlock)();
    // Whether escape_pressed must be asked while a wait goes on (a key state
    // with nothing to wait on). When not, Escape can never be pressed, and
    // a wait may block until a byte comes or its limit is due.
    bool (*escape_polled)();
    // Opens a line the host names itself, as open_port opens "comN": a
    // device path, a network URL where the provider serves them, COMn or
    // \\.\COMn on Windows. No variable maps it. kInvalidHandle on failure.
    PortHandle (*open_device)(const char* device);
    // The longest pause between two bytes of one answer that this port may
    // show while more of the answer is still on its way, beyond the line's
    // own byte times: 0 for a local line, more where an answer crosses a
    // network in segments.
    std::uint32_t (*answer_gap_ms)(PortHandle);
    // Optional (null: the caller uses write). Hands the bytes to the port as
    // write does, within the same limit, but may return before they have
    // left; the caller calls flush before it next reads, queries or waits on
    // the port, and before its call returns. A command of many one-byte
    // writes so waits once for its bytes to leave instead of once a byte.
    bool (*write_queued)(PortHandle, const void* data, std::uint32_t count, std::uint32_t* written);
    // Optional (null where nothing is kept). A provider may keep what a
    // close let go of for the next opening of the same line (a network
    // connection, so that the server sees one connection for a host's
    // session, as a local port simply opened again); this lets go for good
    // of everything kept for the terminal whose call runs on this thread.
    // The host's close_com.
    void (*let_go)();
    // Optional (null: a read that ends early leaves nothing behind). The
    // answer just read came short of its count, its bytes paused longer
    // than the read's interval or none came: where the rest may still be on
    // its way (segments a network sends again), what of it comes later is
    // dropped, so that no later read takes it for an answer of its own.
    void (*drop_late)(PortHandle);
    // Optional (null: what the line has brought is all there is). Waits at
    // most limit_ms until every byte that the far end had taken from the
    // line when it was called is waiting to be read, so that a quiet ends
    // an answer only where the terminal's line was quiet, not where the
    // network held bytes back. `more` says whether bytes came meanwhile.
    // False when it could not be made sure of in time: the port is then
    // given up, as a line that failed.
    bool (*catch_up)(PortHandle, std::uint32_t limit_ms, bool* more);
};

// The longest a write of `count` bytes may take at `baud_rate`: one second,
// plus for each byte the time the line needs for the longest frame (start
// bit, 8 data bits, parity, two stop bits: 12 bits), rounded up to whole
// milliseconds. The Win32 provider hands the same figures to the driver as
// its write time-outs. A rate below 50 (or unknown) counts as 50.
constexpr std::uint32_t kWriteFloorMs = 1000;
constexpr std::uint32_t kBitsPerByteMax = 12;
constexpr std::uint32_t write_byte_ms(std::uint32_t baud_rate) {
    return (kBitsPerByteMax * 1000 + (baud_rate < 50 ? 50 : baud_rate) - 1) / (baud_rate < 50 ? 50 : baud_rate);
}
constexpr std::uint64_t write_limit_ms(std::uint64_t count, std::uint32_t baud_rate) {
    return kWriteFloorMs + count * write_byte_ms(baud_rate);
}

// While set, the bytes that cross the seam are secret (security codes, PIN
// keys, track data): a trace shows them masked, keeping only their length.
// One flag a thread: a call runs on one thread from start to end.
void set_wire_secret(bool on);
bool wire_secret();

// Marks the bytes of one scope as secret.
class SecretBytes {
public:
    SecretBytes() : previous_(wire_secret()) { set_wire_secret(true); }
    ~SecretBytes() { set_wire_secret(previous_); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

private:
    bool previous_;
};

// Clears memory that held a code, PIN keys or a track, as stores the
// compiler may not drop although nothing reads the memory again.
void wipe(void* bytes, std::size_t count);

// Wipes one object (a buffer, an entry) when its scope ends, on every path.
template <class T>
class Wiped {
public:
    explicit Wiped(T& object) : object_(object) {}
    ~Wiped() { wipe(&object_, sizeof object_); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    T& object_;
};

// The last failure of an OS call behind a result: the call, what it was on
// (a device path, a port name) and the system's reason. It goes where the
// call running on this thread keeps it: a terminal object's own record, or
// the thread's (the exports, and an opening of a terminal object). Each
// outermost call starts with none.
void note_failure(const char* call, const char* subject, const char* reason);
constexpr std::size_t kFailureTextMax = 320;
// "open /dev/ttyUSB0: Permission denied (is the user in the dialout
// group?)" into `text` (at most size - 1 characters and a zero; nothing
// when size is 0); the whole line's length, 0 when nothing failed. The
// thread's own record; failure_text reads any.
std::size_t last_failure(char* text, std::size_t size);
std::size_t failure_text(const char* record, char* text, std::size_t size);
// The calling thread's own record.
char* thread_failure();

struct TraceSlot;  // the trace's own state of one terminal

// What the calls on one terminal share with the layers below: the number
// the trace tags its lines with (0 for the exports' own terminal), the calls
// begun on it, how deep the one running now is nested, the export the
// outermost one runs (its first, "rd_ic"; null until one is reached), and
// the trace's gathering state for it.
struct CallContext {
    std::uint32_t terminal = 0;
    std::uint64_t calls = 0;
    int depth = 0;
    const char* call = nullptr;
    TraceSlot* trace = nullptr;
};

// The context of the call running on this thread; the exports' own one
// outside any call.
CallContext& current_context();
CallContext& exports_context();

// What a layer below (the trace) must hear of a terminal's calls: the end
// of each outermost one, and that its context goes away.
struct ContextHooks {
    void (*call_ended)(CallContext&) = nullptr;
    void (*released)(CallContext&) = nullptr;
};
void set_context_hooks(const ContextHooks* hooks);
// The terminal whose context this is is going away.
void release_context(CallContext& context);

// Sends the failures noted on this thread to `record` (kFailureTextMax
// characters, cleared here) for one scope.
class FailureSink {
public:
    explicit FailureSink(char* record);
    ~FailureSink();
    FailureSink(const FailureSink&) = delete;
    FailureSink& operator=(const FailureSink&) = delete;

private:
    char* previous_;
};

// One call on a terminal, for one scope, its lock already held: makes
// `context` current on this thread, counts the call and sends failures to
// `failure` (kFailureTextMax characters), cleared when the outermost call on
// the context begins.
class CallScope {
public:
    CallScope(CallContext& context, char* failure);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallContext& context_;
    CallContext* previous_context_;
    char* previous_failure_;
};

// Holds the lock of the table in force for one scope; the table that took
// it releases it, even when a test swaps tables within the call.
class OpsLock {
public:
    OpsLock();
    ~OpsLock();
    OpsLock(const OpsLock&) = delete;
    OpsLock& operator=(const OpsLock&) = delete;

private:
    const OsOps* ops_;
};

// An export's call: the lock of the table in force and the exports' own
// context, with failures in the thread's record. The scope ends before the
// lock is let go.
class CallLock {
public:
    CallLock();

private:
    OpsLock held_;
    CallScope scope_;
};

// The table in force. Never null.
const OsOps& os();
// Installs a table (tests, tools); nullptr restores the build's default.
void set_os(const OsOps* ops);
// The build's default provider.
const OsOps& default_os();

}  // namespace m7
