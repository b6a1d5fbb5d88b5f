// The fake's table with a guard over it, for the fault-injection test and the
// fuzz targets: time passes while the library spins, a call that runs away
// is stopped, and the line can die.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "os/fake.h"

namespace m7::reliability {

// A table over the fake's that lets time pass while the library spins (the
// fake's clock moves only in reads, sleeps and waits; a loop that finds a
// byte waiting but cannot read it would spin on one instant for ever, while
// a real tick counter runs on), stops a call running away (more calls than
// any export makes) with an exception, and can let the line die, as when an adaptor is pulled out: from the `nth`
// call of `op` on, every port call fails, the queue query included, as it
// does on both providers once the device is gone. It stays installed until
// the fake is destroyed.
namespace detail {
constexpr std::size_t kRunawayCalls = 200000;  // the default: no export in the unit tests comes near
constexpr std::size_t kSpinCalls = 64;  // calls at one instant before each further one takes 1 ms
struct LineDeath {
    fake::Fake* fake = nullptr;
    std::string op;
    int left = 0;
    bool dead = false;
    std::uint64_t instant = 0;
    std::size_t calls_at_instant = 0;
    std::size_t runaway = kRunawayCalls;
};
inline LineDeath& line_death() {
    static LineDeath state;
    return state;
}
inline const OsOps& fake_ops() { return fake::Fake::ops_table(); }
inline void spin() {
    LineDeath& s = line_death();
    if (s.fake->now() != s.instant) {
        s.instant = s.fake->now();
        s.calls_at_instant = 0;
    } else if (++s.calls_at_instant >= kSpinCalls) {
        s.fake->advance(1);
        s.instant = s.fake->now();
    }
}
inline void on_port_call(const char* op) {
    LineDeath& s = line_death();
    if (s.fake->calls().size() > s.runaway) throw std::runtime_error("the call runs away: no end in sight");
    spin();
    if (!s.dead && s.op == op && --s.left <= 0) s.dead = true;
    if (s.dead) s.fake->fail(op, 1);
}
inline PortHandle d_open(const char* name) {
    on_port_call("open");
    return fake_ops().open_port(name);
}
inline PortHandle d_open_device(const char* device) {
    on_port_call("open");
    return fake_ops().open_device(device);
}
inline bool d_get(PortHandle h, LineSettings* s) {
    on_port_call("get_settings");
    return fake_ops().get_settings(h, s);
}
inline bool d_set(PortHandle h, const LineSettings* s) {
    on_port_call("set_settings");
    return fake_ops().set_settings(h, s);
}
inline bool d_timeouts(PortHandle h, const Timeouts* t) {
    on_port_call("set_timeouts");
    return fake_ops().set_timeouts(h, t);
}
inline bool d_write(PortHandle h, const void* d, std::uint32_t n, std::uint32_t* w) {
    on_port_call("write");
    return fake_ops().write(h, d, n, w);
}
inline bool d_read(PortHandle h, void* d, std::uint32_t n, std::uint32_t* g) {
    on_port_call("read");
    return fake_ops().read(h, d, n, g);
}
inline bool d_purge(PortHandle h, std::uint32_t f) {
    on_port_call("purge");
    return fake_ops().purge(h, f);
}
inline bool d_clear_error(PortHandle h, std::uint32_t* e, QueueStatus* s) {
    on_port_call("clear_error");
    return fake_ops().clear_error(h, e, s);
}
inline bool d_flush(PortHandle h) {
    on_port_call("flush");
    return fake_ops().flush(h);
}
inline bool d_rts(PortHandle h) {
    on_port_call("clear_rts");
    return fake_ops().clear_rts(h);
}
inline bool d_close(PortHandle h) {
    on_port_call("close");
    return fake_ops().close_port(h);
}
inline std::uint32_t d_tick() {
    spin();
    return fake_ops().tick();
}
inline void d_sleep(std::uint32_t ms) { fake_ops().sleep_ms(ms); }
inline bool d_escape() {
    spin();
    return fake_ops().escape_pressed();
}
inline bool d_wait(PortHandle h, std::uint32_t ms) {
    on_port_call("wait");
    return fake_ops().wait_readable(h, ms);
}
inline void d_lock() { fake_ops().lock(); }
inline void d_unlock() { fake_ops().unlock(); }
inline bool d_escape_polled() { return fake_ops().escape_polled(); }
inline std::uint32_t d_answer_gap(PortHandle h) { return fake_ops().answer_gap_ms(h); }
}  // namespace detail

inline void guard_fake(fake::Fake& f, const std::string& op = "", int nth = 0,
                       std::size_t runaway_calls = detail::kRunawayCalls) {
    static const OsOps table = {detail::d_open,  detail::d_get,         detail::d_set,   detail::d_timeouts,
                                detail::d_write, detail::d_read,        detail::d_purge, detail::d_clear_error,
                                detail::d_flush, detail::d_rts,         detail::d_close, detail::d_tick,
                                detail::d_sleep, detail::d_escape,      detail::d_wait,  detail::d_lock,
                                detail::d_unlock, detail::d_escape_polled, detail::d_open_device,
                                detail::d_answer_gap, nullptr, nullptr, nullptr, nullptr};
    detail::line_death() = detail::LineDeath{&f, op, nth, false, f.now(), 0, runaway_calls};
    set_os(&table);
}
inline void kill_line_at(fake::Fake& f, const std::string& op, int nth) {
    guard_fake(f, op, nth, detail::line_death().fake == &f ? detail::line_death().runaway : detail::kRunawayCalls);
}

}  // namespace m7::reliability
