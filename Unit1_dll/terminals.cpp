// Terminal objects: a terminal on a line the host names, with a lock, an
// Escape test and a failure record of its own, so that a host drives as
// many terminals as it likes, each from its own thread.
//
// Each function runs the export of the same name on the object: the export
// finds the object's link current on its thread (ExportCall), so the bytes,
// results and buffers are the export's own.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Unit1_dll/link.h"
#include "moltera7.h"

struct moltera7_terminal {
    m7::Terminal terminal;
};

namespace m7 {
namespace {

std::atomic<std::uint32_t> g_terminal_numbers{0};

// "RATE,PARITY,8,1": a rate of decimal digits without sign or leading zero,
// n, o or e, and exactly ",8,1" after them. False, with the reason noted,
// for anything else.
bool parse_line_settings(const char* text, OwnLine& line) {
    const char* why = nullptr;
    const char* p = text;
    std::uint64_t rate = 0;
    if (*p < '1' || *p > '9') why = "it must begin with the rate, e.g. 9600,n,8,1";
    while (!why && *p >= '0' && *p <= '9') {
        rate = rate * 10 + static_cast<unsigned>(*p++ - '0');
        if (rate > 100000000) why = "the rate is out of range";
    }
    if (!why && *p++ != ',') why = "a comma must follow the rate, e.g. 9600,n,8,1";
    if (!why) {
        switch (*p++) {
            case 'n':
                line.parity = kNoParity;
                break;
            case 'o':
                line.parity = kOddParity;
                break;
            case 'e':
                line.parity = kEvenParity;
                break;
            default:
                why = "the parity must be n, o or e";
        }
    }
    if (!why && std::strcmp(p, ",8,1") != 0) why = "8 data bits and 1 stop bit must end it: RATE,PARITY,8,1";
    if (why) {
        note_failure("settings", text, why);
        return false;
    }
    line.rate = static_cast<std::uint32_t>(rate);
    return true;
}

// Holds the terminal's lock and its context for one call, and counts the
// call, so that a close from another thread knows to wait for it.
class TerminalCall {
public:
    explicit TerminalCall(Terminal& t) : t_(t) {
        t_.calls_running.fetch_add(1);
        t_.lock.lock();
        scope_.emplace(t_.context, t_.failure);
    }
    ~TerminalCall() {
        scope_.reset();
        t_.lock.unlock();
        t_.calls_running.fetch_sub(1);
    }
    TerminalCall(const TerminalCall&) = delete;
    TerminalCall& operator=(const TerminalCall&) = delete;

private:
    Terminal& t_;
    std::optional<CallScope> scope_;
};

// Runs `export_call` on the terminal; -6 for no terminal.
// A call that comes after the host closed the terminal (the host's error)
// does not open the line again.
template <class Export>
std::int32_t on_terminal(moltera7_terminal* handle, Export export_call) {
    if (!handle) return kBadArgument;
    const TerminalCall call(handle->terminal);
    if (handle->terminal.closing.load()) return kNoPort;
    enter_next_export(handle->terminal);
    return export_call();
}

// Runs `body`, a function of terminal objects that is no export, on the
// terminal; `name` names the call as an export's name does.
template <class Body>
std::int32_t on_terminal_itself(moltera7_terminal* handle, const char* name, Body body) {
    const TerminalCall call(handle->terminal);
    if (handle->terminal.closing.load()) return kNoPort;
    const CurrentTerminal current(handle->terminal);
    handle->terminal.context.call = name;
    return body();
}

void free_terminal(moltera7_terminal* handle) {
    Terminal& t = handle->terminal;
    release_context(t.context);
    t.lock.dispose();
    t.query_lock.dispose();
    while (Terminal::EscapeBinding* b = t.bindings) {
        t.bindings = b->older;
        delete b;
    }
    wipe(t.failure, sizeof t.failure);
    delete handle;
}

}  // namespace
}  // namespace m7

using namespace m7;

extern "C" {

int32_t MOLTERA7_CALL moltera7_open(const char* device, const char* settings, moltera7_terminal** terminal) {
    if (terminal) *terminal = nullptr;
    // The thread's record holds why an opening failed, as for the exports.
    const FailureSink thread_record(thread_failure());
    if (!device || !settings || !terminal) return kBadArgument;
    auto* handle = new (std::nothrow) moltera7_terminal;
    if (!handle) {
        note_failure("open", device, "out of memory");
        return kNoPort;
    }
    Terminal& t = handle->terminal;
    t.object = true;
    const std::size_t n = bounded_length(device, kDeviceMax);
    if (n == 0 || n >= kDeviceMax) {
        note_failure("open", "device", n == 0 ? "no device named" : "the name is too long");
        free_terminal(handle);
        return kNoPort;
    }
    std::memcpy(t.line.device, device, n);
    if (!parse_line_settings(settings, t.line)) {
        free_terminal(handle);
        return kBadSettings;
    }
    t.context.terminal = g_terminal_numbers.fetch_add(1) + 1;
    std::int32_t result = kRefused;
    {
        const TerminalCall call(t);
        enter_next_export(t);
        result = Init_com(t.link.settings_text);
        // The opening's reason belongs to the thread that asked for it.
        std::memcpy(thread_failure(), t.failure, sizeof t.failure);
    }
    if (result != kOk) {
        free_terminal(handle);
        return result;
    }
    *terminal = handle;
    return kOk;
}

void MOLTERA7_CALL moltera7_close(moltera7_terminal* handle) {
    if (!handle) return;
    Terminal& t = handle->terminal;
    t.closing.store(true);
    // From inside a call on this very terminal (its Escape test) there is
    // no waiting for that call to end: it is ended, and the object stays
    // (freeing it would pull it from under the call).
    if (t.lock.held_here()) return;
    {
        // Served after the call that runs now: its waits end at their next look.
        const TerminalCall call(t);
        enter_next_export(t);
        close_com();
    }
    // A call that came in beside this one still holds the lock it took.
    while (t.calls_running.load() != 0) os().sleep_ms(1);
    free_terminal(handle);
}

int32_t MOLTERA7_CALL moltera7_sele_card(moltera7_terminal* t, int32_t card_type) {
    return on_terminal(t, [&] { return sele_card(card_type); });
}
int32_t MOLTERA7_CALL moltera7_power_on_off(moltera7_terminal* t, int32_t mode) {
    return on_terminal(t, [&] { return power_on_off(mode); });
}
int32_t MOLTERA7_CALL moltera7_sele_area(moltera7_terminal* t, int32_t area) {
    return on_terminal(t, [&] { return sele_area(area); });
}
int32_t MOLTERA7_CALL moltera7_rd_ic(moltera7_terminal* t, int32_t card_type, int32_t start, int32_t length,
                                     unsigned char* destination) {
    return on_terminal(t, [&] { return rd_ic(card_type, start, length, destination); });
}
int32_t MOLTERA7_CALL moltera7_wr_ic(moltera7_terminal* t, int32_t card_type, int32_t start, int32_t length,
                                     const char* data) {
    return on_terminal(t, [&] { return wr_ic(card_type, start, length, data); });
}
int32_t MOLTERA7_CALL moltera7_chk_pwd(moltera7_terminal* t, int32_t card_type, const char* code_text) {
    return on_terminal(t, [&] { return chk_pwd(card_type, code_text); });
}
int32_t MOLTERA7_CALL moltera7_rd_pwd(moltera7_terminal* t, unsigned char* destination) {
    return on_terminal(t, [&] { return rd_pwd(destination); });
}
int32_t MOLTERA7_CALL moltera7_wr_pwd(moltera7_terminal* t, int32_t card_type, const char* code_text) {
    return on_terminal(t, [&] { return wr_pwd(card_type, code_text); });
}
int32_t MOLTERA7_CALL moltera7_era_cmd(moltera7_terminal* t, int32_t card_type, int32_t start, int32_t count) {
    return on_terminal(t, [&] { return era_cmd(card_type, start, count); });
}
int32_t MOLTERA7_CALL moltera7_sele_cpu_card(moltera7_terminal* t, int32_t slot) {
    return on_terminal(t, [&] { return sele_cpu_card(slot); });
}
int32_t MOLTERA7_CALL moltera7_restar_cpu_card(moltera7_terminal* t, unsigned char* destination) {
    return on_terminal(t, [&] { return restar_cpu_card(destination); });
}
int32_t MOLTERA7_CALL moltera7_sele_pboc_app(moltera7_terminal* t, unsigned char* destination) {
    return on_terminal(t, [&] { return sele_pboc_app(destination); });
}
int32_t MOLTERA7_CALL moltera7_r_pub_data(moltera7_terminal* t, unsigned char* destination) {
    return on_terminal(t, [&] { return r_pub_data(destination); });
}
int32_t MOLTERA7_CALL moltera7_rcard(moltera7_terminal* t, char* buffer, int32_t read_type) {
    return on_terminal(t, [&] { return Rcard(buffer, read_type); });
}
int32_t MOLTERA7_CALL moltera7_wcard(moltera7_terminal* t, char* tracks, int32_t write_type) {
    return on_terminal(t, [&] { return Wcard(tracks, write_type); });
}
int32_t MOLTERA7_CALL moltera7_readkey(moltera7_terminal* t, const char* settings, char* destination, int32_t mode) {
    return on_terminal(t, [&] { return Readkey(settings, destination, mode); });
}
int32_t MOLTERA7_CALL moltera7_sele_exp_port(moltera7_terminal* t, int32_t port, int32_t selector) {
    return on_terminal(t, [&] { return sele_exp_port(port, selector); });
}

size_t MOLTERA7_CALL moltera7_terminal_error(moltera7_terminal* handle, char* text, size_t size) {
    if (!handle) {
        if (text && size > 0) text[0] = '\0';
        return 0;
    }
    // Under the lock: the record is the running call's to write.
    Terminal& t = handle->terminal;
    t.lock.lock();
    const std::size_t n = failure_text(t.failure, text, size);
    t.lock.unlock();
    return n;
}

void MOLTERA7_CALL moltera7_set_escape(moltera7_terminal* handle, moltera7_escape_test query, void* user) {
    if (!handle) return;
    Terminal& t = handle->terminal;
    if (!query) {
        t.escape.store(nullptr, std::memory_order_release);
        return;
    }
    // Only the setters take the lock; a wait reads the pair as one pointer.
    t.query_lock.lock();
    Terminal::EscapeBinding* b = t.bindings;
    while (b && (b->query != query || b->user != user)) b = b->older;
    if (!b) {
        b = new (std::nothrow) Terminal::EscapeBinding{query, user, t.bindings};
        if (b) t.bindings = b;
    }
    t.escape.store(b, std::memory_order_release);
    t.query_lock.unlock();
}

int32_t MOLTERA7_CALL moltera7_cpu_transmit(moltera7_terminal* t, int32_t slot, const unsigned char* apdu,
                                            int32_t length, unsigned char* response, int32_t capacity,
                                            int32_t* response_length) {
    if (response_length) *response_length = 0;
    if (!t || !apdu || !response || !response_length || slot < 1 || slot > 6 || length < 4 ||
        length > MOLTERA7_APDU_MAX || capacity < 0)
        return kBadArgument;
    return on_terminal_itself(t, "moltera7_cpu_transmit", [&] {
        std::uint32_t came = 0;
        const std::int32_t r = cpu_exchange(static_cast<std::uint32_t>(slot), apdu, static_cast<std::uint32_t>(length),
                                            response, static_cast<std::uint32_t>(capacity), &came);
        *response_length = static_cast<int32_t>(came);
        return r;
    });
}

int32_t MOLTERA7_CALL moltera7_cpu_reset(moltera7_terminal* t, int32_t slot, unsigned char* atr, int32_t capacity,
                                         int32_t* atr_length) {
    if (atr_length) *atr_length = 0;
    if (!t || !atr || !atr_length || slot < 1 || slot > 6 || capacity < 0) return kBadArgument;
    return on_terminal_itself(t, "moltera7_cpu_reset", [&] {
        // Room for the longest answer to reset and its status word; what a
        // terminal sends beyond is counted, not kept.
        std::uint8_t answer[MOLTERA7_ATR_SIZE + 2] = {};
        std::uint32_t came = 0;
        const std::int32_t r = cpu_exchange(static_cast<std::uint32_t>(slot), nullptr, 0, answer, sizeof answer, &came);
        if (r == kBadArgument) return kBadArgument;  // longer than any answer to reset
        if (r != kOk) return r;
        if (answer[came - 2] != 0x90 || answer[came - 1] != 0x00) return kRefused;
        const std::uint32_t length = came - 2;
        *atr_length = static_cast<int32_t>(length);
        const std::uint32_t room = static_cast<std::uint32_t>(capacity);
        std::memcpy(atr, answer, length < room ? length : room);
        return length <= room ? kOk : kBadArgument;
    });
}

int32_t MOLTERA7_CALL moltera7_set_cpu_timing(moltera7_terminal* t, int32_t answer_gap_ms, int32_t first_byte_ms) {
    if (!t || answer_gap_ms < 0 || answer_gap_ms > 60000 || first_byte_ms < 0 || first_byte_ms > 60000)
        return kBadArgument;
    Terminal& terminal = t->terminal;
    const TerminalCall call(terminal);
    terminal.answer_gap_ms = static_cast<std::uint32_t>(answer_gap_ms);
    terminal.first_byte_ms = first_byte_ms == 0 ? 1000u : static_cast<std::uint32_t>(first_byte_ms);
    return kOk;
}

void MOLTERA7_CALL moltera7_cancel(moltera7_terminal* handle) {
    if (handle) handle->terminal.cancel.store(true);
}

}  // extern "C"
