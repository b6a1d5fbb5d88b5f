// Serial link: opening the port from the host's settings text, the handshake,
// the card command frame, the status reply, the card probe, and the waits.
#include <cstdio>
#include <cstring>

#include "Unit1_dll/link.h"
#include "moltera7.h"

namespace m7 {
namespace {

Terminal g_exports_terminal;
thread_local Terminal* t_terminal = nullptr;
thread_local Terminal* t_entering = nullptr;
// The host's Escape query for the exports (Linux; Windows asks the key).
using HostEscape = int (*)(void);
std::atomic<HostEscape> g_escape_query{nullptr};

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kCommandHeader[] = {kEsc, 0x25, 0x54, 0x43, 0x45};  // ESC % T C E
constexpr std::uint8_t kOpProbe = 0x4E;                                    // 'N'

// Rates and parity letters are looked for in this order; a later find wins.
struct RateWord {
    const char* text;
    std::uint32_t rate;
};
constexpr RateWord kRates[] = {{"9600", 9600}, {"4800", 4800}, {"2400", 2400}, {"1200", 1200}};
struct ParityLetter {
    char letter;
    std::uint8_t parity;
};
constexpr ParityLetter kParities[] = {{'n', kNoParity}, {'o', kOddParity}, {'e', kEvenParity}};

std::int32_t fail_init(std::int32_t result) {
    close_link();
    return result;
}

// A host's query that throws is a key not pressed.
template <class Query, class... Args>
bool asked(Query query, Args... args) {
    if (!query) return false;
    try {
        return query(args...) != 0;
    } catch (...) {
        return false;
    }
}

}  // namespace

Terminal& exports_terminal() { return g_exports_terminal; }
Terminal& current_terminal() { return t_terminal ? *t_terminal : g_exports_terminal; }
LinkState& link_state() { return current_terminal().link; }

void enter_next_export(Terminal& t) { t_entering = &t; }

ExportCall::ExportCall(const char* name) : previous_(t_terminal) {
    Terminal* target = t_entering;
    t_entering = nullptr;
    if (!target) {
        exports_lock_.emplace();
        target = &g_exports_terminal;
    }
    t_terminal = target;
    CallContext& context = current_context();
    if (!context.call) context.call = name;
}

ExportCall::~ExportCall() {
    finish_sending();
    t_terminal = previous_;
}

CurrentTerminal::CurrentTerminal(Terminal& t) : previous_(t_terminal) {
    t_entering = nullptr;
    t_terminal = &t;
}
CurrentTerminal::~CurrentTerminal() { t_terminal = previous_; }

bool escape_pressed() {
    Terminal& t = current_terminal();
    if (!t.object) {
        // Both are asked, so that each forgets a press the wait is to drop.
        const bool key = os().escape_pressed();
        return asked(g_escape_query.load()) || key;
    }
    const bool cancelled = t.cancel.exchange(false);
    const Terminal::EscapeBinding* const b = t.escape.load(std::memory_order_acquire);
    const bool queried = b && asked(b->query, b->user);
    return cancelled || queried || t.closing.load();
}

bool escape_polled() {
    const Terminal& t = current_terminal();
    return t.object || g_escape_query.load() != nullptr || os().escape_polled();
}

namespace {

bool names_a_rate(const char* text) {
    for (const RateWord& r : kRates)
        if (std::strstr(text, r.text)) return true;
    return false;
}

// A text without a rate word leaves the line at the rate the port had, and
// Init_com still succeeds: the record says so, since a rate the host meant
// (19200) is otherwise lost without a word.
void note_rate_kept(const char* text, std::uint32_t rate) {
    char why[160];
    if (rate)
        std::snprintf(why, sizeof why, "no rate word (9600, 4800, 2400 or 1200) in the text: the line stays at %u baud",
                      static_cast<unsigned>(rate));
    else
        std::snprintf(why, sizeof why,
                      "no rate word (9600, 4800, 2400 or 1200) in the text: the line stays at the rate the port had");
    note_failure("settings", text, why);
}

}  // namespace

void apply_rate_and_parity(const char* text, LineSettings& settings) {
    for (const RateWord& r : kRates)
        if (std::strstr(text, r.text)) settings.baud_rate = r.rate;
    for (const ParityLetter& p : kParities)
        if (std::strchr(text, p.letter)) settings.parity = p.parity;
}

bool open_named_port(char digit) {
    LinkState& link = link_state();
    link.line_lost = false;
    const Terminal& t = current_terminal();
    if (t.object) {
        link.port_handle = os().open_device(t.line.device);
        return link.port_handle != kInvalidHandle;
    }
    // Only COM1 to COM9 are ports; any other character would name a file.
    if (digit < '1' || digit > '9') {
        char why[80];
        if (digit > ' ' && digit < 0x7F)
            std::snprintf(why, sizeof why, "it begins with '%c', not a port number 1 to 9", digit);
        else
            std::snprintf(why, sizeof why, "it does not begin with a port number 1 to 9");
        note_failure("settings", "text", why);
        return false;
    }
    const char name[] = {'c', 'o', 'm', digit, '\0'};
    link.port_handle = os().open_port(name);
    return link.port_handle != kInvalidHandle;
}

void close_link() {
    if (link_state().port_handle == 0) return;
    finish_sending();
    os().purge(link_state().port_handle, kPurgeAll);
    os().close_port(link_state().port_handle);
    link_state().port_handle = 0;
}

namespace {

// Everything of an opening after the port is open: the line settings
// (`choose` sets rate and parity), 8 data bits and one stop bit, the
// time-outs, the handshake.
template <class Choose>
std::int32_t set_up_and_greet(Choose choose) {
    const OsOps& o = os();
    LinkState& link = link_state();
    LineSettings& ls = link.line_settings;
    if (!o.get_settings(link.port_handle, &ls)) return fail_init(kBadSettings);
    choose(ls);
    ls.byte_size = 8;
    ls.stop_bits = kOneStopBit;

    link.time_outs = Timeouts{kInterByteMs, 0, kReplyTotalMs, 0, 0};
    if (!o.set_timeouts(link.port_handle, &link.time_outs)) return fail_init(kBadSettings);
    if (!o.set_settings(link.port_handle, &ls)) return fail_init(kBadSettings);

    // A handshake that cannot be sent is a handshake not answered.
    send_byte(kEsc);
    send_byte('e');
    std::uint8_t answer[2];
    read_cleared(answer, sizeof answer);
    if (answer[0] != kEsc || answer[1] != 'y') return fail_init(kRefused);
    o.purge(link.port_handle, kPurgeAll);
    return kOk;
}

// A terminal object's opening: its own line, at the rate and parity it was
// opened with.
std::int32_t init_own_line() {
    close_link();
    const OwnLine& line = current_terminal().line;
    if (!open_named_port('\0')) return fail_init(kNoPort);
    return set_up_and_greet([&line](LineSettings& ls) {
        ls.baud_rate = line.rate;
        ls.parity = line.parity;
    });
}

}  // namespace

std::int32_t init_com(const char* settings) {
    if (!settings) return kBadArgument;
    if (current_terminal().object) return init_own_line();
    close_link();
    LinkState& link = link_state();
    // The commands' own reopenings pass the stored text: only the host's
    // Init_com hears that its text named no rate.
    const bool hosts_text = settings != link.settings_text;
    if (hosts_text) {
        std::size_t n = 0;
        while (n < kSettingsTextMax && settings[n]) ++n;
        std::memcpy(link.settings_text, settings, n);
        link.settings_text[n] = '\0';
    }
    const char* text = link.settings_text;
    if (!open_named_port(text[0])) return fail_init(kNoPort);
    const std::int32_t result = set_up_and_greet([text](LineSettings& ls) { apply_rate_and_parity(text, ls); });
    if (result == kOk && hosts_text && !names_a_rate(text)) note_rate_kept(text, link.line_settings.baud_rate);
    return result;
}

std::int32_t reopen_link() {
    switch (std::int32_t r = init_com(link_state().settings_text)) {
        case kOk:
            return kOk;
        case kRefused:
            return kNoHandshake;
        default:
            return r;
    }
}

bool write_block(const void* data, std::uint32_t count) {
    finish_sending();
    if (link_state().line_lost) return false;
    if (!os().write(link_state().port_handle, data, count, &link_state().transfer_count)) link_state().line_lost = true;
    return !link_state().line_lost;
}

namespace {
// The link passed in, since a byte read under a flood costs little more
// than the lookup of the current terminal; internal, so that it is inlined.
void finish_sending(LinkState& link) {
    if (!link.unsent) return;
    link.unsent = false;
    if (!link.line_lost && !os().flush(link.port_handle)) link.line_lost = true;
}
}  // namespace

// Each byte in a write of its own; where the port can, the wait for them to
// leave comes once, after the command's last byte (finish_sending).
bool send_bytes(const std::uint8_t* bytes, std::size_t count) {
    LinkState& link = link_state();
    const auto queued = os().write_queued;
    if (!queued) {
        for (std::size_t i = 0; i < count; ++i)
            if (!write_block(bytes + i, 1)) return false;
        return true;
    }
    for (std::size_t i = 0; i < count && !link.line_lost; ++i) {
        if (queued(link.port_handle, bytes + i, 1, &link.transfer_count))
            link.unsent = true;
        else
            link.line_lost = true;
    }
    return !link.line_lost;
}

void finish_sending() { finish_sending(link_state()); }

bool send_command_head(std::uint8_t op_code) {
    return send_bytes(kCommandHeader, sizeof kCommandHeader) && send_byte(op_code);
}

bool send_u16(std::uint32_t value) {
    const std::uint8_t field[] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return send_bytes(field, sizeof field);
}

std::uint32_t read_waiting(std::uint8_t* buffer, std::uint32_t count) {
    LinkState& link = link_state();
    finish_sending(link);
    if (link.line_lost || count == 0) return 0;
    std::uint32_t got = 0;
    if (!os().read(link.port_handle, buffer, count, &got)) link.line_lost = true;
    link.transfer_count = got;
    return got < count ? got : count;
}

std::uint32_t read_cleared(std::uint8_t* buffer, std::uint32_t count) {
    std::memset(buffer, 0, count);
    return read_waiting(buffer, count);
}

std::uint32_t read_rest(std::uint8_t* buffer, std::uint32_t count, std::uint32_t since, std::uint32_t total_ms) {
    const std::uint32_t kept_total = link_state().time_outs.read_total_constant;
    std::uint32_t got = 0;
    while (got < count && !link_state().line_lost) {
        const std::uint32_t elapsed = ticks_since(since);
        if (elapsed >= total_ms) break;
        const std::uint32_t left = total_ms - elapsed;
        if (!apply_read_total(left < kInterByteMs ? left : kInterByteMs)) break;
        const std::uint32_t n = read_waiting(buffer + got, 1);
        if (n == 0) break;
        got += n;
    }
    apply_read_total(kept_total);
    return got;
}

std::uint16_t read_status_word() {
    std::uint8_t reply[5];
    const std::uint32_t got = read_cleared(reply, sizeof reply);
    // The rest of a reply that stopped short, should it still come, would
    // otherwise stand at the head of the answer read after it.
    if (got < sizeof reply && line_up())
        if (const auto drop_late = os().drop_late) drop_late(link_state().port_handle);
    const auto word = static_cast<std::uint16_t>(reply[3] << 8 | reply[4]);
    // A missing fifth byte would read as the 00 of 90 00.
    return word == kSwSuccess && got < sizeof reply ? 0x0000 : word;
}

CardState card_state_of(std::uint16_t status_word) {
    switch (status_word) {
        case kSwSuccess:
            return CardState::Powered;
        case kSwNotPowered:
            return CardState::NotPowered;
        case kSwNoCard:
            return CardState::NoCard;
        default:
            return CardState::Unrecognised;
    }
}

CardState card_probe() {
    send_command_head(kOpProbe);
    return card_state_of(read_status_word());
}

std::int32_t link_preamble() {
    if (std::int32_t r = reopen_link(); r != kOk) return r;
    return card_result(card_probe());
}

std::int32_t card_result(CardState state) {
    switch (state) {
        case CardState::NoCard:
            return kNoCard;
        case CardState::NotPowered:
            return kNotPowered;
        default:
            return kOk;
    }
}

bool apply_read_total(std::uint32_t ms) {
    link_state().time_outs.read_total_constant = ms;
    return os().set_timeouts(link_state().port_handle, &link_state().time_outs);
}

void busy_wait(std::uint32_t ms) {
    const std::uint32_t t0 = os().tick();
    if (ms == 0) return;
    // Sleep towards the deadline instead of spinning; re-check after each
    // sleep since a sleep may end early or late.
    for (std::uint32_t elapsed = ticks_since(t0); elapsed < ms; elapsed = ticks_since(t0))
        os().sleep_ms(ms - elapsed);
}

std::uint32_t queued_bytes() {
    LinkState& link = link_state();
    finish_sending(link);
    if (link.line_lost) return 0;
    // A query that fails (the device is gone) finds nothing waiting. The
    // count of an earlier query would have the waits read bytes that never
    // come, for ever, or block in a read without time-outs.
    if (!os().clear_error(link.port_handle, &link.error_word, &link.queue_status)) {
        link.queue_status.in_queue = 0;
        link.line_lost = true;
    }
    return link.queue_status.in_queue;
}

bool more_on_the_way() {
    const auto catch_up = os().catch_up;
    if (!catch_up || !line_up()) return false;
    finish_sending();
    bool more = false;
    if (line_up() && catch_up(link_state().port_handle, kCatchUpMs, &more)) return more;
    link_state().line_lost = true;
    return false;
}

std::uint32_t pending_read(std::uint32_t wait_ms, std::uint8_t* buffer, std::uint32_t capacity) {
    // Nothing can come on a line that is gone.
    if (link_state().line_lost) return 0;
    busy_wait(wait_ms);
    std::uint32_t n = queued_bytes();
    if (n > capacity) n = capacity;
    return read_waiting(buffer, n);
}

bool wait_pass(std::uint32_t since, std::uint32_t limit_ms) {
    finish_sending();
    if (link_state().line_lost) return false;
    const std::int64_t due = std::int64_t{limit_ms} + 1 - static_cast<std::int32_t>(ticks_since(since));
    if (due <= 0) return true;
    // Where Escape must be asked, passes of kPassMs (a terminal object's, of
    // kCancelPassMs, so that a cancel from another thread ends the wait
    // soon after it came); else one wait to the limit.
    const std::int64_t most = current_terminal().object ? kCancelPassMs : kPassMs;
    const std::int64_t pass = escape_polled() && due > most ? most : due;
    if (!os().wait_readable(link_state().port_handle, static_cast<std::uint32_t>(pass)))
        link_state().line_lost = true;
    return !link_state().line_lost;
}

// External port selection, on a port of its own: its handle never enters the
// link, though the link's line settings serve as its record.
namespace {

// The letter of the selection command; 0 when the selector names no port.
std::uint8_t exp_port_letter(std::int32_t selector) {
    const auto letter = static_cast<std::uint8_t>(selector);  // the upper bits do not count
    return (letter == 'A' || letter == 'B' || letter == 'C' || letter == 'K') ? letter : 0;
}

// Fixed 9600 baud, 8 data bits, one stop bit; parity and the rest as the
// port reports them; the link's time-outs as they stand.
std::int32_t set_up_exp_port(PortHandle h) {
    const OsOps& o = os();
    LineSettings& ls = link_state().line_settings;
    if (!o.get_settings(h, &ls)) return kBadSettings;
    ls.baud_rate = 9600;
    ls.byte_size = 8;
    ls.stop_bits = kOneStopBit;
    if (!o.set_timeouts(h, &link_state().time_outs)) return kBadSettings;
    if (!o.set_settings(h, &ls)) return kBadSettings;
    return kOk;
}

std::int32_t select_exp_port(std::int32_t port, std::int32_t selector) {
    close_link();
    if (port < 1 || port > 4) return kNoPort;
    const char name[] = {'c', 'o', 'm', static_cast<char>('0' + port), '\0'};
    const OsOps& o = os();
    // A terminal object's port selector is part of the terminal: the
    // selection goes out on the terminal's own line.
    const Terminal& t = current_terminal();
    const PortHandle h = t.object ? o.open_device(t.line.device) : o.open_port(name);
    if (h == kInvalidHandle) return kNoPort;
    std::int32_t result = set_up_exp_port(h);
    if (const std::uint8_t letter = exp_port_letter(selector); result == kOk && letter) {
        const std::uint8_t command[] = {kEsc, 0x25, letter};  // ESC % letter
        // A selection whose bytes could not leave did not reach the terminal.
        for (const std::uint8_t& b : command)
            if (!o.write(h, &b, 1, &link_state().transfer_count)) {
                result = kRefused;
                break;
            }
    }
    // Wound down on every path once the port is open.
    o.flush(h);
    o.clear_rts(h);
    o.close_port(h);
    return result;
}

}  // namespace

}  // namespace m7

extern "C" {

int32_t MOLTERA7_CALL Init_com(const char* settings) {
    const m7::ExportCall call("Init_com");
    return m7::init_com(settings);
}

void MOLTERA7_CALL close_com(void) {
    const m7::ExportCall call("close_com");
    m7::close_link();
    // The host is done with the line: nothing of it is kept for a next opening.
    if (const auto let_go = m7::os().let_go) let_go();
}

int32_t MOLTERA7_CALL sele_exp_port(int32_t port, int32_t selector) {
    const m7::ExportCall call("sele_exp_port");
    return m7::select_exp_port(port, selector);
}

#if !defined(_WIN32)
void moltera7_set_escape_query(moltera7_escape_query query) { m7::g_escape_query.store(query); }
#endif

}  // extern "C"
