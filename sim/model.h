// The terminal as a device model: bytes from the host in, timed answers out.
//
// No I/O and no clock of its own: the caller passes the time (nanoseconds
// on any monotonic timeline, virtual in tests) with every call, and takes the
// answers that have fallen due. The host's bytes may arrive in pieces of any
// size (card commands come one byte per write); whatever does not form a
// command is dropped, and no input can grow a buffer beyond a fixed bound.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "scenario.h"

namespace m7::sim {

// The terminal's timeline: nanoseconds on any monotonic clock. A command is
// stamped when its last byte was read and its answer is timed from there, so
// that no answer gains the part of a millisecond that had passed; the
// scenario's times are whole milliseconds on it.
using Nanos = std::int64_t;
constexpr Nanos kNanosPerMs = 1000000;
constexpr Nanos nanos(Millis ms) { return ms * kNanosPerMs; }

// The longest command the terminal takes: a stripe write frame. Longer
// frames are refused, so the bytes held for an unfinished command never
// exceed this.
constexpr std::size_t kMaxCommand = 600;
// Answers waiting to go out are capped in total; beyond, answers are dropped.
constexpr std::size_t kMaxQueued = 4u << 20;

struct Output {
    Nanos due = 0;  // when the terminal begins to send the bytes
    Bytes bytes;
};

class Terminal {
public:
    // `manual`: the operator swipes and types (interactive mode), so the
    // scenario's automatic swipe and key sequence are off.
    explicit Terminal(Scenario scenario, bool manual = false);
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Readable trace lines (commands, answers, faults, operator actions),
    // with codes, keys and tracks masked. Off until set.
    using LogFn = std::function<void(const std::string&)>;
    void set_log(LogFn log) { log_ = std::move(log); }

    // Bytes the host wrote.
    void receive(const std::uint8_t* data, std::size_t count, Nanos now);
    // The host opened the line anew. What belonged to its earlier opening
    // is given up: a command it left unfinished, answers still to go out, a
    // stripe command waiting for its swipe, an open PIN entry. None of them
    // may reach the new opening.
    void line_opened();
    // Runs what has fallen due by `now` and returns the answers due, in order.
    std::vector<Output> advance(Nanos now);
    // When advance() next has something to do; none while only input can.
    std::optional<Nanos> next_event() const;

    // --- the operator (interactive mode) -------------------------------------
    bool swipe(Nanos now);                         // false: no stripe command waits
    bool press_key(std::uint8_t key, Nanos now);   // false: no PIN entry is open
    void set_card_present(bool present);
    void set_card_powered(bool powered);
    // The CPU card of the selected slot leaves it, or is put back (a card
    // put back answers anew from its reset on).
    void set_cpu_present(bool present);
    bool cpu_present() const { return slots_[static_cast<std::size_t>(slot_ - 1)].present; }

    // --- inspection ----------------------------------------------------------
    const ContactCard& contact() const { return contact_; }
    int selected_type() const { return selected_type_; }  // 0 until selected
    int area() const { return area_; }                    // -1 until selected
    char external_port() const { return external_port_; } // 0 until selected
    int slot() const { return slot_; }
    const std::array<std::optional<std::string>, 3>& tracks() const { return stripe_.tracks; }
    bool swipe_pending() const { return swipe_.active; }
    bool pin_active() const { return pin_active_; }
    std::size_t queued_bytes() const { return queued_bytes_; }
    // How many of each command have been received.
    int received(Cmd cmd) const { return counts_[static_cast<std::size_t>(cmd)]; }

private:
    enum class Source : std::uint8_t { Card, Stripe, Pin };
    struct Chunk {
        Millis delay = 0;  // after the previous chunk, or after the command
        Bytes bytes;
    };
    struct Answer {
        std::vector<Chunk> chunks;
        Source source = Source::Card;
        std::size_t secret_from = SIZE_MAX;  // bytes from here on are masked in the trace
    };
    struct Queued {
        Nanos due;
        Bytes bytes;
        Source source;
    };
    struct Swipe {
        bool active = false;
        bool write = false;
        int read_type = 0;
        std::array<std::optional<std::string>, 3> write_tracks;
        std::optional<Nanos> at;  // automatic swipe
        std::vector<const Fault*> faults;
    };

    // Command parsing.
    void settle(Nanos now, bool give_up);
    void execute(Cmd cmd, const Bytes& command, Nanos now);
    void flush_ignored();
    void trace_unfinished(const char* why);

    // The devices.
    Answer run(Cmd cmd, const Bytes& c, Nanos now);
    Answer card_command(Cmd cmd, const Bytes& c);
    Answer cpu_command(Cmd cmd, const Bytes& c);
    Bytes apdu(const Bytes& command);
    Bytes select(const Bytes& a, std::size_t lc);
    Bytes read_binary(const Bytes& a, std::size_t le);
    Bytes read_record(const Bytes& a, std::size_t le);
    Bytes get_response(std::size_t le);
    Bytes respond(Bytes data, std::size_t le, bool le_given);
    void stripe_command(Cmd cmd, const Bytes& c, Nanos now);
    Answer swipe_answer();
    Answer pin_sequence() const;

    // Faults and the output queue.
    std::vector<const Fault*> faults_for(Cmd cmd);
    void pull_card(const std::vector<const Fault*>& faults, bool before);
    void apply(const Fault& f, Answer& a);
    void delay(Cmd cmd, Answer& a) const;
    void deliver(Cmd cmd, Answer a, const std::vector<const Fault*>& faults, Nanos now);
    void do_swipe(Nanos now);
    void cancel(Source source);
    Bytes random_bytes(std::size_t n, std::optional<std::uint8_t> fill);

    void log(const std::string& line) const {
        if (log_) log_(line);
    }
    bool logging() const { return static_cast<bool>(log_); }

    Scenario scenario_;
    bool manual_;
    LogFn log_;
    std::mt19937 rng_;

    Bytes pending_;        // an unfinished command
    // The line was reopened while a command was unfinished: the first byte
    // that comes tells whether it is the rest of that command.
    bool reopened_unfinished_ = false;
    Nanos last_rx_ = 0;
    Bytes ignored_;        // dropped bytes not yet traced (first few only)
    std::size_t ignored_count_ = 0;
    std::array<int, kCmdCount> counts_{};

    ContactCard contact_;
    int selected_type_ = 0;
    int area_ = -1;
    char external_port_ = 0;
    int slot_ = 1;
    // What each slot's card holds now and where it stands: the selected
    // directory (-1: the master file) and elementary file, and under T=0
    // the data that waits for GET RESPONSE.
    struct CardState {
        bool present = false;
        int df = -1;
        const ElementaryFile* ef = nullptr;
        Bytes waiting;
    };
    std::array<CardState, 6> slots_{};
    CardState& state() { return slots_[static_cast<std::size_t>(slot_ - 1)]; }
    const CpuCard& card() const { return scenario_.slots[static_cast<std::size_t>(slot_ - 1)]; }
    void pull_cpu(const std::vector<const Fault*>& faults, bool before);
    StripeCard stripe_;
    Swipe swipe_;
    bool pin_active_ = false;

    std::deque<Queued> queue_;  // sorted by due time
    std::size_t queued_bytes_ = 0;
};

}  // namespace m7::sim
