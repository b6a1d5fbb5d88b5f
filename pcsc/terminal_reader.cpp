/*
 * Answers pcscd for the slots of one terminal from remembered state, and refreshes that state over
 * a line that serves one call at a time. One mutex guards the state; on_line() lets it go during a
 * line call, so presence() can answer meanwhile. In poll(), next_locked() picks a step and
 * run_locked() carries it out, and the outcome lands in link_ and the slots. Changes are announced
 * through changed_, on which poll(), shut() and callers waiting for the line sleep. power() and
 * transmit() do not open the line themselves: they fail until a polling step has.
 */
#include "terminal_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <debuglog.h>
}
// pcscd's own, where pcscd loaded the driver; missing in any other host.
#pragma weak log_msg

namespace m7pcsc {

Millis steady_ms() {
    using namespace std::chrono;
    // Unlike the wall clock, this one does not jump when the system's time is set, so retry times
    // and deadlines counted in it hold.
    return static_cast<Millis>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void note(int priority, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The weak symbol's address is null when no host defines it, so the choice is made at run
    // time.
    if (log_msg)
        log_msg(priority, "moltera7: %s", text);
    else
        std::fprintf(stderr, "moltera7: %s\n", text);
}

namespace {

// The terminal's answer when the slot holds no card: the status word 62 00
// alone (a card's own 62 00, "no information given", reads the same).
bool no_card_answer(const UCHAR* response, std::int32_t n) {
    return n == 2 && response[0] == 0x62 && response[1] == 0x00;
}

std::string hex(const UCHAR* bytes, DWORD n) {
    std::string text;
    char two[4];
    for (DWORD i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
        text += two;
    }
    return text;
}

// The results that say the terminal itself cannot be reached.
bool link_failure(std::int32_t result) { return result == -1 || result == -3 || result == -8; }

}  // namespace

Reader::Reader(std::unique_ptr<Line> line, std::string label, std::function<Millis()> clock)
    : line_(std::move(line)), label_(std::move(label)), clock_(std::move(clock)) {}

Reader::~Reader() { shut(); }

void Reader::open_channel(int slot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    slots_[slot].channel = true;
    // The next presence question counts as the channel's first again, and so cannot be answered
    // with an error.
    slots_[slot].asked = false;
}

bool Reader::close_channel(int slot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Slot& s = slots_[slot];
    s.channel = false;
    return std::none_of(slots_.begin(), slots_.end(), [](const Slot& x) { return x.channel; });
}

void Reader::shut() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The destructor calls this again after an explicit shut(); the second call ends here.
    if (shut_) return;
    shut_ = true;
    changed_.notify_all();
    // A check that runs now ends first: the line is not closed under it.
    changed_.wait(lock, [this] { return !line_busy_; });
    const bool was_open = line_->is_open();
    line_->close();
    if (was_open) note(PCSC_LOG_INFO, "%s: every channel closed, the line let go", label_.c_str());
}

RESPONSECODE Reader::presence_of(int slot) const {
    // Untried is no error: until the first opening has ended, a slot reads as empty. Down hides
    // all slots at once but leaves their card flags alone.
    if (link_ == Link::Down) return IFD_COMMUNICATION_ERROR;
    return slots_[slot].card ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

RESPONSECODE Reader::presence(int slot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Slot& s = slots_[slot];
    // What pcscd was told is kept, because next_locked() compares it with presence_of() and makes
    // poll() return when the two differ.
    s.reported = presence_of(slot);
    // The polling function then returns at once, and pcscd asks again.
    if (!s.asked && s.reported == IFD_COMMUNICATION_ERROR) s.reported = IFD_ICC_NOT_PRESENT;
    s.asked = true;
    return s.reported;
}

template <class F>
auto Reader::on_line(std::unique_lock<std::mutex>& lock, F f) {
    // Counts the callers queueing for the line. The polling function starts no check while it is
    // above zero, so a waiting power-up or exchange goes first. Slot state read before this call
    // may have changed by the time it returns.
    ++line_wanted_;
    changed_.wait(lock, [this] { return !line_busy_; });
    --line_wanted_;
    line_busy_ = true;
    lock.unlock();
    const auto result = f(*line_);
    lock.lock();
    line_busy_ = false;
    changed_.notify_all();
    return result;
}

void Reader::link_result(std::int32_t result, const char* call) {
    if (!link_failure(result)) {
        if (link_ != Link::Up) note(PCSC_LOG_INFO, "%s: the terminal answers", label_.c_str());
        link_ = Link::Up;
        return;
    }
    if (link_ != Link::Down) {
        // The mutex has been held since on_line() took it back, so no other call has used the line
        // and the reason is still this call's. Only the change to Down is logged, not each failed
        // retry.
        const std::string why = line_->why();
        const char* what = result == -3   ? "the line settings cannot be applied (RATE,PARITY,8,1)"
                           : result == -1 ? "the port cannot be opened"
                                          : "the terminal does not answer";
        note(PCSC_LOG_ERROR, "%s: %s: %s%s%s; trying again every %llu s", label_.c_str(), call, what,
             why.empty() ? "" : ": ", why.c_str(), static_cast<unsigned long long>(kRetryMs / 1000));
    }
    link_ = Link::Down;
}

void Reader::card_gone(int slot) {
    Slot& s = slots_[slot];
    if (s.card) note(PCSC_LOG_INFO, "%s: slot %d: the card is gone", label_.c_str(), slot + 1);
    // next_try is left as it is. With a last reset at 1000 it stands at 3000, so a card lost in an
    // exchange at 10000 is looked for as soon as the line is idle.
    s.card = false;
    s.fresh = false;
    s.atr_length = 0;
}

bool Reader::reset_locked(std::unique_lock<std::mutex>& lock, int slot) {
    std::array<UCHAR, kAtrMax> atr{};
    std::int32_t n = 0;
    const std::int32_t r = on_line(lock, [&](Line& line) {
        return line.reset(slot + 1, atr.data(), static_cast<std::int32_t>(atr.size()), &n);
    });
    Slot& s = slots_[slot];
    // Counted from the reset's end: one that starts at 5000 and takes 1200 ms allows the next at
    // 8200.
    s.next_try = clock_() + kRetryMs;
    link_result(r, "reset");
    // A dead link tells nothing about the card, so the slot's card state stays as it was.
    if (link_failure(r)) return false;
    if (r != 1 || n <= 0) {
        if (r == -6) note(PCSC_LOG_ERROR, "%s: slot %d: an answer to reset longer than %u bytes", label_.c_str(),
                          slot + 1, kAtrMax);
        card_gone(slot);
        return false;
    }
    // A further reset of the same card is not logged again.
    const bool same = s.card && s.atr_length == static_cast<DWORD>(n) && std::memcmp(s.atr.data(), atr.data(), n) == 0;
    s.card = true;
    s.fresh = true;
    s.atr = atr;
    s.atr_length = static_cast<DWORD>(n);
    if (!same)
        note(PCSC_LOG_INFO, "%s: slot %d: a card, ATR %s", label_.c_str(), slot + 1,
             hex(atr.data(), s.atr_length).c_str());
    return true;
}

RESPONSECODE Reader::power(int slot, DWORD action, PUCHAR atr, PDWORD atr_length) {
    // The length is the buffer's room on entry and the ATR's size on return, so it is read before
    // it is cleared; every failure leaves it at 0.
    const DWORD room = *atr_length;
    *atr_length = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& s = slots_[slot];
    switch (action) {
        case IFD_POWER_DOWN:
            // The terminal has no power switch for a CPU slot: the session
            // ends here, and the next power-up resets the card.
            s.fresh = false;
            return IFD_SUCCESS;
        case IFD_POWER_UP:
        case IFD_RESET:
            break;
        default:
            return IFD_NOT_SUPPORTED;
    }
    if (link_ != Link::Up) return IFD_COMMUNICATION_ERROR;
    // A card the polling function has just reset, and nothing has been
    // sent to since, is as a power-up leaves it: its answer stands.
    const bool cached = action == IFD_POWER_UP && s.card && s.fresh;
    if (!cached && !reset_locked(lock, slot)) {
        changed_.notify_all();
        return link_ == Link::Down ? IFD_COMMUNICATION_ERROR : IFD_ERROR_POWER_ACTION;
    }
    changed_.notify_all();
    // The slot keeps the answer and stays fresh, so a power-up repeated with a larger buffer
    // copies it without a second reset.
    if (room < s.atr_length) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(atr, s.atr.data(), s.atr_length);
    *atr_length = s.atr_length;
    return IFD_SUCCESS;
}

RESPONSECODE Reader::transmit(int slot, const UCHAR* command, DWORD length, PUCHAR response,
                              PDWORD response_length) {
    // The library takes the capacity as a signed 32-bit number; a room of 0x80000000 would turn
    // negative without this cap.
    const DWORD room = std::min<DWORD>(*response_length, 0x7FFFFFFF);
    *response_length = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& s = slots_[slot];
    if (link_ != Link::Up) return IFD_COMMUNICATION_ERROR;
    if (!s.card) return IFD_ICC_NOT_PRESENT;
    // Commands of 3 or 262 bytes are refused here, before the line is used and before the slot
    // loses its fresh mark.
    if (length < kApduMin || length > kApduMax) {
        note(PCSC_LOG_ERROR, "%s: slot %d: a command of %lu bytes; the terminal takes %u to %u", label_.c_str(),
             slot + 1, static_cast<unsigned long>(length), kApduMin, kApduMax);
        return IFD_COMMUNICATION_ERROR;
    }
    // Cleared before the exchange, because the mutex is free during it and a power-up arriving
    // then must not take the remembered ATR for a new one.
    s.fresh = false;
    std::int32_t n = 0;
    const std::int32_t r = on_line(lock, [&](Line& line) {
        return line.transmit(slot + 1, command, static_cast<std::int32_t>(length), response,
                             static_cast<std::int32_t>(room), &n);
    });
    RESPONSECODE result = IFD_COMMUNICATION_ERROR;
    if (r == 1 && no_card_answer(response, n)) {
        card_gone(slot);
        result = IFD_ICC_NOT_PRESENT;
    } else if (r == 1) {
        *response_length = static_cast<DWORD>(n);
        result = IFD_SUCCESS;
    } else if (r == 0) {
        // The terminal answered its handshake; the card said nothing.
        result = IFD_RESPONSE_TIMEOUT;
    } else if (r == -6) {
        result = IFD_ERROR_INSUFFICIENT_BUFFER;
    } else if (r == -4 || r == -2) {
        card_gone(slot);
        result = IFD_ICC_NOT_PRESENT;
    } else {
        link_result(r, "exchange");
    }
    changed_.notify_all();
    return result;
}

RESPONSECODE Reader::atr(int slot, PUCHAR value, PDWORD length) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const Slot& s = slots_[slot];
    // Without a card the call still succeeds, with a length of 0.
    const DWORD n = s.card ? s.atr_length : 0;
    if (*length < n) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(value, s.atr.data(), n);
    *length = n;
    return IFD_SUCCESS;
}

Step Reader::next_locked(int slot, Millis now) const {
    const Slot& s = slots_[slot];
    // Comes before any line work, so news for pcscd is not held up by a check. If a reset finds a
    // card while the slot was last reported empty, the next decision is Report.
    if (shut_ || s.wake || presence_of(slot) != s.reported) return {Step::Report};
    const bool idle = !line_busy_ && line_wanted_ == 0;
    if (link_ != Link::Up) {
        if (now < next_check_) return {Step::Wait, next_check_};
        // No time is needed here: on_line() notifies changed_ when the line falls free, and the
        // decision is made anew.
        if (!idle) return {Step::Wait};
        return {line_->is_open() ? Step::Probe : Step::Open};
    }
    // A slot with a card, and so every slot with a session, is left alone.
    if (s.card) return {Step::Wait};
    if (now < s.next_try) return {Step::Wait, s.next_try};
    if (!idle) return {Step::Wait};
    return {Step::Reset};
}

Step Reader::next(int slot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return next_locked(slot, clock_());
}

void Reader::run(int slot, const Step& step) {
    std::unique_lock<std::mutex> lock(mutex_);
    run_locked(lock, slot, step, clock_());
}

void Reader::run_locked(std::unique_lock<std::mutex>& lock, int slot, const Step& step, Millis now) {
    switch (step.kind) {
        case Step::Open:
        case Step::Probe: {
            // Set before on_line() lets the mutex go. All slots share this time, so the other
            // slots' polling functions see it and wait instead of each trying the same dead
            // terminal.
            next_check_ = now + kRetryMs;
            const bool open = step.kind == Step::Open;
            const std::int32_t r = on_line(lock, [open](Line& line) { return open ? line.open() : line.select(1); });
            // An opening's 0 is a handshake without answer.
            link_result(r == 0 ? -8 : r, open ? "open" : "handshake");
            break;
        }
        case Step::Reset:
            reset_locked(lock, slot);
            break;
        case Step::Wait:
        case Step::Report:
            return;
    }
    changed_.notify_all();
}

RESPONSECODE Reader::poll(int slot, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Millis deadline = clock_() + static_cast<Millis>(std::max(timeout_ms, 0));
    for (;;) {
        const Millis now = clock_();
        const Step step = next_locked(slot, now);
        if (step.kind == Step::Report) {
            // A wake that is pending when a presence change is reported is used up by the same
            // return.
            slots_[slot].wake = false;
            return IFD_SUCCESS;
        }
        if (step.kind != Step::Wait) {
            run_locked(lock, slot, step, now);
            continue;
        }
        // Looked at only when no step is due, so even a timeout of 0 does a check that has fallen
        // due.
        if (now >= deadline) return IFD_SUCCESS;
        // kNever is the largest Millis, so a step without a time waits for the deadline. With now
        // at 1000, a deadline of 6000 and a next try at 2400, the wait is 1400 ms.
        const Millis until = std::min(deadline, step.until);
        changed_.wait_for(lock, std::chrono::milliseconds(until - now));
    }
}

void Reader::wake(int slot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A flag and not just a notification: a wake that comes while no poll is waiting is kept for
    // the next one.
    slots_[slot].wake = true;
    changed_.notify_all();
}

}  // namespace m7pcsc
