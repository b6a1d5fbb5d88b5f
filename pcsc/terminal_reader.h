// One terminal as a PC/SC reader of six slots: what the driver knows of
// each slot, the calls pcscd makes on it, and the polling function's checks.
//
// The terminal cannot say whether a CPU slot holds a card without a reset,
// and a reset ends the card's session. So a slot whose last reset or
// exchange worked holds a card until an exchange shows otherwise; presence
// is answered from that knowledge alone, never from the line; and the
// polling function resets only slots without a card, only while nothing
// else uses the line, at most every kRetryMs each. A slot that pcscd
// powered up is never reset but on pcscd's own request.
#pragma once

// The API headers are C without a C++ guard.
extern "C" {
#include <ifdhandler.h>
}

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "line.h"

namespace m7pcsc {

constexpr int kSlots = 6;
// The polling function's rate: a reset of a slot without a card, or a new
// try at a terminal that does not answer.
constexpr std::uint64_t kRetryMs = 2000;
// The longest command the terminal takes (a short APDU).
constexpr std::uint32_t kApduMin = 4;
constexpr std::uint32_t kApduMax = 261;
constexpr std::uint32_t kAtrMax = MAX_ATR_SIZE;

using Millis = std::uint64_t;
constexpr Millis kNever = ~Millis{0};

// What a slot's polling function does next.
struct Step {
    enum Kind {
        Wait,    // until `until`, or until the reader's state changes
        Report,  // return to pcscd: its presence is out of date, or it asked to be woken
        Open,    // moltera7_open: the terminal has no object yet
        Probe,   // the terminal does not answer: does it now?
        Reset,   // the slot has no card: is there one now?
    } kind;
    Millis until = kNever;
};

class Reader {
public:
    // `clock` gives the milliseconds the rates are counted in; `label`
    // names the reader in the log.
    Reader(std::unique_ptr<Line> line, std::string label, std::function<Millis()> clock);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // pcscd opens a channel for each slot, and closes each: the line is let
    // go at the last close. True when that close was the last.
    void open_channel(int slot);
    bool close_channel(int slot);
    // The last channel went: no call waits any more, the line is let go.
    void shut();

    // IFDHICCPresence: IFD_ICC_PRESENT, IFD_ICC_NOT_PRESENT, or
    // IFD_COMMUNICATION_ERROR while the terminal does not answer, except
    // at the first question on a channel: pcscd drops a reader whose first
    // answer is an error, and at its start exits with it.
    RESPONSECODE presence(int slot);
    RESPONSECODE power(int slot, DWORD action, PUCHAR atr, PDWORD atr_length);
    RESPONSECODE transmit(int slot, const UCHAR* command, DWORD length, PUCHAR response, PDWORD response_length);
    // The slot's answer to reset while it holds a card.
    RESPONSECODE atr(int slot, PUCHAR value, PDWORD length);

    // The polling function: returns once presence has changed since pcscd
    // last asked, on a wake, or after `timeout_ms`; meanwhile does the checks
    // that fall due.
    RESPONSECODE poll(int slot, int timeout_ms);
    // One wake of the slot's polling function (pcscd asks for it at every
    // last disconnect, and at its shutdown): consumed by the one return.
    void wake(int slot);

    // The polling function's decision and its work, one step at a time:
    // for tests on a virtual clock.
    Step next(int slot);
    void run(int slot, const Step& step);

private:
    enum class Link { Untried, Up, Down };
    struct Slot {
        bool channel = false;
        bool card = false;
        bool fresh = false;    // nothing went to the card since the reset that gave `atr`
        std::array<UCHAR, kAtrMax> atr{};
        DWORD atr_length = 0;
        Millis next_try = 0;
        RESPONSECODE reported = IFD_ICC_NOT_PRESENT;
        bool asked = false;  // pcscd has asked for presence since the channel opened
        bool wake = false;
    };

    RESPONSECODE presence_of(int slot) const;
    Step next_locked(int slot, Millis now) const;
    void run_locked(std::unique_lock<std::mutex>& lock, int slot, const Step& step, Millis now);
    // A reset of the slot, pcscd's or the polling function's: what it tells
    // of the card and of the terminal. True when it gave a card.
    bool reset_locked(std::unique_lock<std::mutex>& lock, int slot);
    void card_gone(int slot);
    void link_result(std::int32_t result, const char* call);
    // Runs `f` on the line with the reader's lock let go, once no other
    // call uses the line.
    template <class F>
    auto on_line(std::unique_lock<std::mutex>& lock, F f);

    std::unique_ptr<Line> line_;
    const std::string label_;
    const std::function<Millis()> clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::array<Slot, kSlots> slots_{};
    Link link_ = Link::Untried;
    Millis next_check_ = 0;
    bool line_busy_ = false;
    int line_wanted_ = 0;
    bool shut_ = false;
};

// Milliseconds of the steady clock.
Millis steady_ms();

// A line in pcscd's log (its log_msg where pcscd has loaded the driver,
// standard error elsewhere), as "moltera7: ...".
void note(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace m7pcsc
