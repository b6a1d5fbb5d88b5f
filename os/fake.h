// The fake provider: a virtual clock and a scripted terminal.
//
// Installing a Fake replaces the OS table until it is destroyed. Every call
// the commands make is recorded with its arguments; time moves only when a
// read waits, a sleep or wait passes, or the test advances it, so waits of
// many seconds cost nothing.
//
// The terminal answers by rules: when the bytes the host wrote on a port
// since the last match end with a rule's pattern, the rule's reply chunks are
// scheduled to arrive on that port, each after its own delay.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "os/ops.h"

namespace m7::fake {

using Bytes = std::vector<std::uint8_t>;

// "1B 25 54" or "1b2554" -> bytes. Spaces are ignored.
Bytes hex(const std::string& text);
// Bytes -> "1B 25 54".
std::string to_hex(const Bytes& bytes);
Bytes text_bytes(const std::string& text);

struct Chunk {
    std::uint32_t delay_ms = 0;  // from the moment the rule matched
    Bytes bytes;
    std::uint32_t gap_ms = 0;    // spacing between the chunk's bytes
};

struct Call {
    std::string op;    // open, get_settings, set_settings, set_timeouts, write, read,
                       // purge, clear_error, flush, clear_rts, close, sleep, escape, wait
    std::string port;  // the port's name, "" when the handle names none
    PortHandle handle = 0;
    Bytes data;                  // write: bytes written; read: bytes delivered
    std::uint32_t arg = 0;       // count (read/write), flags (purge), ms (sleep/wait)
    std::uint64_t time = 0;      // virtual time when the call began
    std::uint64_t end_time = 0;  // and when it returned
    bool ok = true;
    LineSettings settings;       // set_settings
    Timeouts timeouts;           // set_timeouts
    bool secret = false;         // made while the seam's bytes were marked secret
};

struct Rule {
    std::string port;  // "" matches any port
    Bytes pattern;
    std::vector<Chunk> reply;
    int times = 1;     // uses left; -1 for ever
};

class Fake {
public:
    Fake();
    ~Fake();
    Fake(const Fake&) = delete;
    Fake& operator=(const Fake&) = delete;

    static Fake& current();  // the installed one

    // --- the machine -------------------------------------------------------
    // Ports that exist; com1 to com4 by default.
    void add_port(const std::string& name);
    void remove_port(const std::string& name);
    // What get_settings reports for a port until the library changes it.
    LineSettings& port_settings(const std::string& name);

    // --- the clock ---------------------------------------------------------
    std::uint64_t now() const { return now_; }
    void advance(std::uint64_t ms) { now_ += ms; }
    // The tick counter reads (base + now) mod 2^32.
    void set_tick_base(std::uint32_t base) { tick_base_ = base; }
    // Every recorded call then costs `ms` of virtual time, as a slow machine
    // or a busy line would.
    void set_call_cost(std::uint32_t ms) { call_cost_ = ms; }

    // --- the terminal ------------------------------------------------------
    Rule& on(const Bytes& pattern, std::vector<Chunk> reply, int times = 1, const std::string& port = "");
    Rule& on(const Bytes& pattern, const Bytes& reply, int times = 1, const std::string& port = "") {
        return on(pattern, std::vector<Chunk>{Chunk{0, reply, 0}}, times, port);
    }
    // Answers every handshake 1B 65 with 1B 79 (or `answer`).
    void answer_handshake(int times = -1, const Bytes& answer = {0x1B, 0x79});
    // Answers the card probe 1B 25 54 43 45 4E with a status reply ending in `sw`.
    void answer_probe(std::uint16_t sw, int times = 1);
    // Bytes that arrive on `port` after `delay_ms`, unasked.
    void arrive(const Bytes& bytes, std::uint32_t delay_ms = 0, const std::string& port = "com1",
                std::uint32_t gap_ms = 0);

    // --- faults ------------------------------------------------------------
    // Makes the nth next call of `op` fail (open returns the invalid handle;
    // the others return false and do nothing); `persistent`: from then on.
    void fail(const std::string& op, int nth = 1, bool persistent = false);
    // Escape goes down `after_ms` from now and stays down for `hold_ms`.
    void press_escape(std::uint32_t after_ms, std::uint32_t hold_ms = 1);

    // --- the record --------------------------------------------------------
    const std::vector<Call>& calls() const { return calls_; }
    std::vector<Call> calls(const std::string& op) const;
    std::size_t mark() const { return calls_.size(); }
    // Every byte the host wrote (on `port`, or any), from call index `from`.
    Bytes written(std::size_t from = 0, const std::string& port = "") const;
    // Each write's bytes, in order.
    std::vector<Bytes> writes(std::size_t from = 0, const std::string& port = "") const;
    // Every byte the host read.
    Bytes read_bytes(std::size_t from = 0) const;
    // Ops of the calls from `from`, in order ("open com1", "write", ...).
    std::vector<std::string> ops(std::size_t from = 0) const;
    // Bytes that have arrived on `port` and wait unread.
    std::size_t waiting(const std::string& port = "com1") const;
    // Handles that are open now.
    std::size_t open_handles() const { return handles_.size(); }
    // Set when a read had no time-out and nothing more could ever arrive.
    bool blocked_forever() const { return blocked_forever_; }
    std::uint64_t tick_reads() const { return tick_reads_; }

    // The table this fake installs.
    static const OsOps& ops_table();

    // --- provider entry points (called through the table) -------------------
    PortHandle do_open(const char* name);
    bool do_get_settings(PortHandle, LineSettings*);
    bool do_set_settings(PortHandle, const LineSettings*);
    bool do_set_timeouts(PortHandle, const Timeouts*);
    bool do_write(PortHandle, const void*, std::uint32_t, std::uint32_t*);
    bool do_read(PortHandle, void*, std::uint32_t, std::uint32_t*);
    bool do_purge(PortHandle, std::uint32_t);
    bool do_clear_error(PortHandle, std::uint32_t*, QueueStatus*);
    bool do_flush(PortHandle);
    bool do_clear_rts(PortHandle);
    bool do_close(PortHandle);
    std::uint32_t do_tick();
    void do_sleep(std::uint32_t);
    bool do_escape();
    bool do_wait(PortHandle, std::uint32_t);
    void do_lock();
    void do_unlock();
    bool do_escape_polled();
    // Whether the waits must ask for Escape every pass; as a Windows host or
    // a host with an Escape query, by default.
    void set_escape_polled(bool polled) { escape_polled_ = polled; }
    // How deep the export lock is held now, and the most calls that took it.
    int lock_depth() const { return lock_depth_; }
    std::uint64_t locks_taken() const { return locks_taken_; }

private:
    struct Arrival {
        std::uint64_t time;
        std::uint8_t byte;
    };
    struct Port {
        bool exists = false;
        LineSettings settings;
        Timeouts timeouts;
        std::deque<Arrival> incoming;   // sorted by time
        Bytes stream;                   // host bytes since the last rule matched
    };
    struct Failure {
        int countdown;
        bool persistent;
    };

    Port& port(const std::string& name);
    const std::string* name_of(PortHandle h) const;
    bool should_fail(const std::string& op);
    Call& record(const std::string& op, PortHandle h);
    void schedule(Port& p, const std::vector<Chunk>& chunks);
    void drop_arrived(Port& p);
    std::size_t arrived(const Port& p) const;

    std::uint64_t now_ = 0;
    std::uint32_t tick_base_ = 0;
    std::uint32_t call_cost_ = 0;
    std::uint64_t tick_reads_ = 0;
    std::map<std::string, Port> ports_;
    std::map<PortHandle, std::string> handles_;
    PortHandle next_handle_ = 0x100;
    std::vector<Rule> rules_;
    std::map<std::string, Failure> failures_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> escape_presses_;  // [down, up)
    bool escape_queried_ = false;
    std::uint64_t last_escape_query_ = 0;
    std::vector<Call> calls_;
    bool blocked_forever_ = false;
    int lock_depth_ = 0;
    bool escape_polled_ = true;
    std::uint64_t locks_taken_ = 0;
};

}  // namespace m7::fake
