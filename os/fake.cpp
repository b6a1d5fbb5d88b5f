#include "os/fake.h"

#include "os/hex.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace m7::fake {
namespace {

// Not owned: the constructor sets it and the destructor clears it. The table's functions take no
// object, so they find their Fake here.
Fake* g_current = nullptr;

// Stands for no arrival or no deadline. As the largest time it loses every std::min against a real
// deadline.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;

// An empty tail never matches, so a rule with an empty pattern stays silent. The size check comes
// before std::equal, which would otherwise run past the front of s.
bool ends_with(const Bytes& s, const Bytes& tail) {
    return !tail.empty() && s.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), s.rbegin());
}

}  // namespace

Bytes hex(const std::string& text) {
    Bytes out;
    char bad = 0;
    if (!m7::hex::parse(text, out, " \t\n\r\v\f", &bad))
        throw std::invalid_argument((bad ? "not hex: " : "odd hex: ") + text);
    return out;
}

std::string to_hex(const Bytes& bytes) { return m7::hex::text(bytes); }

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------------------

Fake::Fake() {
    for (const char* n : {"com1", "com2", "com3", "com4"}) add_port(n);
    // Set before the table is installed, since its functions dereference this pointer.
    g_current = this;
    set_os(&ops_table());
}

Fake::~Fake() {
    set_os(nullptr);
    g_current = nullptr;
}

// Needs a live Fake; the pointer is not checked.
Fake& Fake::current() { return *g_current; }

// Looks a port up and creates it on first mention, with exists still false. Settings, arrivals and
// replies can thus be scripted for a name before add_port makes it openable. References stay valid
// as other ports are added, because std::map does not move its nodes.
Fake::Port& Fake::port(const std::string& name) {
    auto it = ports_.find(name);
    if (it == ports_.end()) {
        Port p;
        // A port comes up with settings that differ from everything the
        // library sets, so a field left alone shows in the record.
        p.settings.baud_rate = 19200;
        p.settings.byte_size = 7;
        p.settings.parity = 3;  // mark
        p.settings.stop_bits = kOnePointFiveStopBits;
        for (std::size_t i = 0; i < sizeof p.settings.native; ++i)
            p.settings.native[i] = static_cast<unsigned char>(0xA0 + i);
        it = ports_.emplace(name, p).first;
    }
    return it->second;
}

void Fake::add_port(const std::string& name) { port(name).exists = true; }
// Only do_open looks at exists, so a handle that is already open keeps working, and the port's
// settings and queued bytes stay.
void Fake::remove_port(const std::string& name) { port(name).exists = false; }
LineSettings& Fake::port_settings(const std::string& name) { return port(name).settings; }

// Rules are tried in the order they were added, so a specific pattern must go in before a general
// one that ends the same way. The returned reference is good only until the next rule is added, as
// the vector may move.
Rule& Fake::on(const Bytes& pattern, std::vector<Chunk> reply, int times, const std::string& port_name) {
    rules_.push_back(Rule{port_name, pattern, std::move(reply), times});
    return rules_.back();
}

void Fake::answer_handshake(int times, const Bytes& answer) { on({0x1B, 0x65}, answer, times); }

void Fake::answer_probe(std::uint16_t sw, int times) {
    on(hex("1B 25 54 43 45 4E"),
       Bytes{0x00, 0x00, 0x00, static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)}, times);
}

void Fake::arrive(const Bytes& bytes, std::uint32_t delay_ms, const std::string& port_name, std::uint32_t gap_ms) {
    schedule(port(port_name), {Chunk{delay_ms, bytes, gap_ms}});
}

// Turns chunks into single timed bytes and keeps the queue sorted, which arrived() and do_read
// rely on. At time 100, a chunk of three bytes with delay 50 and gap 10 arrives at 150, 160 and
// 170.
void Fake::schedule(Port& p, const std::vector<Chunk>& chunks) {
    const auto by_time = [](const Arrival& a, const Arrival& b) { return a.time < b.time; };
    std::vector<Arrival> fresh;
    for (const Chunk& c : chunks)
        for (std::size_t i = 0; i < c.bytes.size(); ++i)
            fresh.push_back(Arrival{now_ + c.delay_ms + i * c.gap_ms, c.bytes[i]});
    std::stable_sort(fresh.begin(), fresh.end(), by_time);
    // Merged into what is queued, earlier schedules first on a tie; only the
    // new bytes are sorted, so a long queue of floods stays cheap.
    const std::size_t queued = p.incoming.size();
    p.incoming.insert(p.incoming.end(), fresh.begin(), fresh.end());
    // Appending alone keeps the order unless the first new byte is due before the last queued one.
    // The test of queued comes first because index queued - 1 needs an older entry.
    if (queued && !fresh.empty() && fresh.front().time < p.incoming[queued - 1].time)
        std::inplace_merge(p.incoming.begin(), p.incoming.begin() + static_cast<std::ptrdiff_t>(queued),
                           p.incoming.end(), by_time);
}

// A later call for the same op replaces the earlier fault. An nth of 0 or less acts like 1.
void Fake::fail(const std::string& op, int nth, bool persistent) { failures_[op] = Failure{nth, persistent}; }

void Fake::press_escape(std::uint32_t after_ms, std::uint32_t hold_ms) {
    escape_presses_.emplace_back(now_ + after_ms, now_ + after_ms + hold_ms);
}

// Counts down one call at a time: with nth 3 the counter goes 3, 2, 1 over two good calls and the
// third fails. A one-time fault is then erased, while a persistent one stays at 1 and fails every
// later call. Callers test it after the handle and pointers, so calls rejected for those don't use
// up the count; do_open alone asks first.
bool Fake::should_fail(const std::string& op) {
    auto it = failures_.find(op);
    if (it == failures_.end()) return false;
    Failure& f = it->second;
    if (f.countdown > 1) {
        --f.countdown;
        return false;
    }
    if (!f.persistent) failures_.erase(it);
    return true;
}

// The pointer leads into handles_, so it is valid only until that handle is closed.
const std::string* Fake::name_of(PortHandle h) const {
    auto it = handles_.find(h);
    return it == handles_.end() ? nullptr : &it->second;
}

// The call cost is added before the time stamp, so time already includes it. The returned
// reference lasts until the next record(), which may move the vector. Handles start at 0x100, so
// ops that pass 0 get no port name.
Call& Fake::record(const std::string& op, PortHandle h) {
    now_ += call_cost_;
    Call c;
    c.op = op;
    c.handle = h;
    if (const std::string* n = name_of(h)) c.port = *n;
    c.time = c.end_time = now_;
    c.secret = wire_secret();
    calls_.push_back(std::move(c));
    return calls_.back();
}

// A byte due exactly now counts as arrived. The binary search needs the queue sorted by time.
std::size_t Fake::arrived(const Port& p) const {
    auto end = std::upper_bound(p.incoming.begin(), p.incoming.end(), now_,
                                [](std::uint64_t t, const Arrival& a) { return t < a.time; });
    return static_cast<std::size_t>(end - p.incoming.begin());
}

// Bytes scheduled for later stay queued and still arrive.
void Fake::drop_arrived(Port& p) {
    p.incoming.erase(p.incoming.begin(), p.incoming.begin() + static_cast<std::ptrdiff_t>(arrived(p)));
}

// --- record queries ----------------------------------------------------------

std::vector<Call> Fake::calls(const std::string& op) const {
    std::vector<Call> out;
    for (const Call& c : calls_)
        if (c.op == op) out.push_back(c);
    return out;
}

Bytes Fake::written(std::size_t from, const std::string& port_name) const {
    Bytes out;
    for (std::size_t i = from; i < calls_.size(); ++i)
        if (calls_[i].op == "write" && calls_[i].ok && (port_name.empty() || calls_[i].port == port_name))
            out.insert(out.end(), calls_[i].data.begin(), calls_[i].data.end());
    return out;
}

// A failed write shows up as an empty entry, because do_write stores the data only after the fault
// check.
std::vector<Bytes> Fake::writes(std::size_t from, const std::string& port_name) const {
    std::vector<Bytes> out;
    for (std::size_t i = from; i < calls_.size(); ++i)
        if (calls_[i].op == "write" && (port_name.empty() || calls_[i].port == port_name))
            out.push_back(calls_[i].data);
    return out;
}

Bytes Fake::read_bytes(std::size_t from) const {
    Bytes out;
    for (std::size_t i = from; i < calls_.size(); ++i)
        if (calls_[i].op == "read") out.insert(out.end(), calls_[i].data.begin(), calls_[i].data.end());
    return out;
}

std::vector<std::string> Fake::ops(std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < calls_.size(); ++i)
        out.push_back(calls_[i].op == "open" ? "open " + calls_[i].port : calls_[i].op);
    return out;
}

// Searches the map directly rather than through port(), so asking about an unknown name creates
// nothing and gives 0.
std::size_t Fake::waiting(const std::string& port_name) const {
    auto it = ports_.find(port_name);
    return it == ports_.end() ? 0 : arrived(it->second);
}

// --- provider ---------------------------------------------------------------

PortHandle Fake::do_open(const char* name) {
    Call& c = record("open", 0);
    c.port = name ? name : "";
    auto it = ports_.find(c.port);
    bool in_use = false;
    // A port can be held by one handle at a time; a second open fails until the first is closed.
    for (const auto& h : handles_) in_use |= h.second == c.port;
    if (should_fail("open") || it == ports_.end() || !it->second.exists || in_use) {
        c.ok = false;
        c.handle = kInvalidHandle;
        return kInvalidHandle;
    }
    // Whatever came while nobody held the port is gone.
    drop_arrived(it->second);
    // A pattern cannot match across two sessions on the same port.
    it->second.stream.clear();
    // Numbers are not reused, so a closed handle stays unknown even after the port is opened
    // again.
    PortHandle h = next_handle_++;
    handles_[h] = c.port;
    c.handle = h;
    return h;
}

bool Fake::do_get_settings(PortHandle h, LineSettings* s) {
    Call& c = record("get_settings", h);
    const std::string* n = name_of(h);
    if (!n || !s || should_fail("get_settings")) return c.ok = false;
    *s = port(*n).settings;
    c.settings = *s;
    return true;
}

bool Fake::do_set_settings(PortHandle h, const LineSettings* s) {
    Call& c = record("set_settings", h);
    const std::string* n = name_of(h);
    // Stored before the checks, so the record shows what was attempted even when the call fails.
    if (s) c.settings = *s;
    if (!n || !s || should_fail("set_settings")) return c.ok = false;
    port(*n).settings = *s;
    return true;
}

bool Fake::do_set_timeouts(PortHandle h, const Timeouts* t) {
    Call& c = record("set_timeouts", h);
    const std::string* n = name_of(h);
    if (t) c.timeouts = *t;
    if (!n || !t || should_fail("set_timeouts")) return c.ok = false;
    port(*n).timeouts = *t;
    return true;
}

bool Fake::do_write(PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written_count) {
    Call& c = record("write", h);
    c.arg = count;
    const std::string* n = name_of(h);
    if (written_count) *written_count = 0;
    if (!n || should_fail("write")) return c.ok = false;
    const auto* b = static_cast<const std::uint8_t*>(data);
    c.data.assign(b, b + count);
    if (written_count) *written_count = count;
    const std::string name = *n;
    Port& p = port(name);
    // Collected across calls, so a pattern may be split: writing 1B and then 65 matches the rule
    // 1B 65. Matching happens once per write, at its end, so a pattern followed by more bytes in
    // the same write is missed.
    p.stream.insert(p.stream.end(), b, b + count);
    // The first rule with uses left wins and the rest are not tried. A negative times is never
    // decremented, so such a rule does not run out. Clearing the stream keeps the matched bytes
    // from counting towards a later match.
    for (Rule& r : rules_) {
        if (r.times == 0 || (!r.port.empty() && r.port != name) || !ends_with(p.stream, r.pattern)) continue;
        if (r.times > 0) --r.times;
        p.stream.clear();
        schedule(p, r.reply);
        break;
    }
    return true;
}

// Plays out a blocking read by moving the clock from event to event: each pass either takes the
// next byte or ends at the deadline. With an interval of 20, no total and bytes due 5, 10 and 50
// ms after the start, it takes two bytes and returns at 30. A time-out is still success, with
// got_count telling how many bytes came, possibly none.
bool Fake::do_read(PortHandle h, void* data, std::uint32_t count, std::uint32_t* got_count) {
    const std::size_t index = calls_.size();
    record("read", h).arg = count;
    if (got_count) *got_count = 0;
    const std::string* n = name_of(h);
    if (!n || should_fail("read")) return calls_[index].ok = false;
    Port& p = port(*n);
    const Timeouts& t = p.timeouts;
    auto* out = static_cast<std::uint8_t*>(data);
    const std::uint64_t start = now_;
    // This combination means no waiting: the read takes what has already arrived and returns.
    const bool immediate = t.read_interval == kMaxDword && t.read_total_multiplier == 0 && t.read_total_constant == 0;
    // Widened to 64 bits so a large count cannot overflow. A multiplier of 2, a count of 10 and a
    // constant of 50 allow 70 ms; 0 means no total limit.
    const std::uint64_t total = std::uint64_t{t.read_total_multiplier} * count + t.read_total_constant;
    std::uint64_t last = start;
    std::uint32_t got = 0;
    while (got < count) {
        const std::uint64_t next = p.incoming.empty() ? kNever : p.incoming.front().time;
        std::uint64_t deadline = kNever;
        if (immediate) deadline = now_;
        if (total) deadline = start + total;
        // The interval runs from the latest byte and starts only after the first, so on its own it
        // does not limit the wait for that first byte. The earlier of the two deadlines applies.
        if (t.read_interval && !immediate && got > 0) deadline = std::min(deadline, last + t.read_interval);
        // A byte due exactly at the deadline is still delivered.
        if (next != kNever && next <= std::max(deadline, now_)) {
            // The byte may have arrived before the read began, and the clock must not run
            // backwards.
            now_ = std::max(now_, next);
            out[got++] = p.incoming.front().byte;
            p.incoming.pop_front();
            last = now_;
            continue;
        }
        // With no deadline, any queued byte would have been taken above, so the queue is empty
        // here. A real read would hang; this one raises the flag and returns what it has.
        if (deadline == kNever) {
            blocked_forever_ = true;
            break;
        }
        now_ = std::max(now_, deadline);
        break;
    }
    if (got_count) *got_count = got;
    Call& c = calls_[index];
    c.data.assign(out, out + got);
    c.end_time = now_;
    return true;
}

bool Fake::do_purge(PortHandle h, std::uint32_t flags) {
    Call& c = record("purge", h);
    c.arg = flags;
    const std::string* n = name_of(h);
    if (!n || should_fail("purge")) return c.ok = false;
    // Discards only what has arrived; a reply still on its way survives the purge. Other flags are
    // just recorded.
    if (flags & kPurgeRxClear) drop_arrived(port(*n));
    return true;
}

bool Fake::do_clear_error(PortHandle h, std::uint32_t* errors, QueueStatus* status) {
    Call& c = record("clear_error", h);
    const std::string* n = name_of(h);
    if (!n || should_fail("clear_error")) return c.ok = false;
    if (errors) *errors = 0;
    if (status) {
        status->in_queue = static_cast<std::uint32_t>(arrived(port(*n)));
        status->out_queue = 0;
        c.arg = status->in_queue;
    }
    return true;
}

bool Fake::do_flush(PortHandle h) {
    Call& c = record("flush", h);
    // Writes complete at once, so there is nothing to wait for.
    if (!name_of(h) || should_fail("flush")) return c.ok = false;
    return true;
}

bool Fake::do_clear_rts(PortHandle h) {
    Call& c = record("clear_rts", h);
    if (!name_of(h) || should_fail("clear_rts")) return c.ok = false;
    return true;
}

bool Fake::do_close(PortHandle h) {
    Call& c = record("close", h);
    const std::string* n = name_of(h);
    // A failed close leaves the handle open and its bytes unread.
    if (!n || should_fail("close")) return c.ok = false;
    drop_arrived(port(*n));
    handles_.erase(h);
    return true;
}

// Not recorded and free of call cost, so polling the counter does not move time. The cast wraps
// it: base 0xFFFFFF00 at time 0x200 reads 0x100.
std::uint32_t Fake::do_tick() {
    ++tick_reads_;
    return static_cast<std::uint32_t>(tick_base_ + now_);
}

void Fake::do_sleep(std::uint32_t ms) {
    Call& c = record("sleep", 0);
    c.arg = ms;
    now_ += ms;
    c.end_time = now_;
}

bool Fake::do_escape() {
    Call& c = record("escape", 0);
    bool hit = false;
    for (const auto& press : escape_presses_) {
        const bool down_now = press.first <= now_ && now_ < press.second;
        // Catches a press that came and went between two queries. For a press from 100 to 101 with
        // queries at 90, 150 and 160, only the one at 150 reports it. The first query also counts
        // any press before it.
        const bool pressed_since = press.first <= now_ && (!escape_queried_ || press.first > last_escape_query_);
        hit |= down_now || pressed_since;
    }
    escape_queried_ = true;
    last_escape_query_ = now_;
    // Here ok holds the answer, not whether the call worked.
    c.ok = hit;
    return hit;
}

bool Fake::do_wait(PortHandle h, std::uint32_t ms) {
    Call& c = record("wait", h);
    c.arg = ms;
    if (!name_of(h) || should_fail("wait")) {
        // A line that is gone still takes the wait's time.
        now_ += ms;
        c.end_time = now_;
        return c.ok = false;
    }
    // Ends at the first byte or after ms, whichever is sooner. At 1000 with ms 500, a byte due at
    // 1200 ends the wait at 1200, and one due at 1600 lets it run to 1500. Both return true, so
    // the result does not tell whether a byte is there; nothing is taken from the queue.
    std::uint64_t until = now_ + ms;
    if (const std::string* n = name_of(h)) {
        const Port& p = port(*n);
        // The front byte may have arrived already; the wait then takes no time.
        if (!p.incoming.empty()) until = std::min(until, std::max(now_, p.incoming.front().time));
    }
    now_ = until;
    c.end_time = now_;
    return true;
}

// The fake serves one thread; the lock is only counted, so a test can see
// that every export holds it and lets it go.
void Fake::do_lock() {
    ++lock_depth_;
    ++locks_taken_;
}
void Fake::do_unlock() { --lock_depth_; }
bool Fake::do_escape_polled() { return escape_polled_; }

namespace {
PortHandle f_open(const char* n) { return Fake::current().do_open(n); }
bool f_get(PortHandle h, LineSettings* s) { return Fake::current().do_get_settings(h, s); }
bool f_set(PortHandle h, const LineSettings* s) { return Fake::current().do_set_settings(h, s); }
bool f_timeouts(PortHandle h, const Timeouts* t) { return Fake::current().do_set_timeouts(h, t); }
bool f_write(PortHandle h, const void* d, std::uint32_t n, std::uint32_t* w) {
    return Fake::current().do_write(h, d, n, w);
}
bool f_read(PortHandle h, void* d, std::uint32_t n, std::uint32_t* g) { return Fake::current().do_read(h, d, n, g); }
bool f_purge(PortHandle h, std::uint32_t f) { return Fake::current().do_purge(h, f); }
bool f_clear_error(PortHandle h, std::uint32_t* e, QueueStatus* s) { return Fake::current().do_clear_error(h, e, s); }
bool f_flush(PortHandle h) { return Fake::current().do_flush(h); }
bool f_rts(PortHandle h) { return Fake::current().do_clear_rts(h); }
bool f_close(PortHandle h) { return Fake::current().do_close(h); }
std::uint32_t f_tick() { return Fake::current().do_tick(); }
void f_sleep(std::uint32_t ms) { Fake::current().do_sleep(ms); }
bool f_escape() { return Fake::current().do_escape(); }
bool f_wait(PortHandle h, std::uint32_t ms) { return Fake::current().do_wait(h, ms); }
void f_lock() { Fake::current().do_lock(); }
void f_unlock() { Fake::current().do_unlock(); }
bool f_escape_polled() { return Fake::current().do_escape_polled(); }
std::uint32_t f_answer_gap(PortHandle) { return 0; }

const OsOps kFakeOps = {
    f_open,  // open_port
    f_get,  // get_settings
    f_set,  // set_settings
    f_timeouts,  // set_timeouts
    f_write,  // write
    f_read,  // read
    f_purge,  // purge
    f_clear_error,  // clear_error
    f_flush,  // flush
    f_rts,  // clear_rts
    f_close,  // close_port
    f_tick,  // tick
    f_sleep,  // sleep_ms
    f_escape,  // escape_pressed
    f_wait,  // wait_readable
    f_lock,  // lock
    f_unlock,  // unlock
    f_escape_polled,  // escape_polled
    f_open,  // open_device: a device is a port of that name here
    f_answer_gap,  // answer_gap_ms
    nullptr,  // write_queued: every write returns once its bytes have left
    nullptr,  // let_go: nothing is kept
    nullptr,  // drop_late: nothing comes late
    nullptr,  // catch_up: nothing is on its way
};
}  // namespace

const OsOps& Fake::ops_table() { return kFakeOps; }

}  // namespace m7::fake
