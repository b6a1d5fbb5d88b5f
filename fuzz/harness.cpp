/*
 * Turns a fuzz input into a scripted fake terminal and judges each library call made against it.
 * The Session constructor resets the link state and reads the script from the front of the input;
 * the bytes left over feed the calls. Each call is bracketed by begin(), which notes the time and
 * the position in the call log, and end(), which checks the result, port, handles and virtual time
 * since then. The time limit rests on span_, which grows as the script schedules answers, so
 * whatever schedules bytes has to raise it. Guarded buffers catch writes outside a caller's memory
 * separately.
 */
#include "harness.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define M7_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define M7_ASAN 1
#endif
#if defined(M7_ASAN)
#include <sanitizer/asan_interface.h>
#define M7_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define M7_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define M7_POISON(p, n) ((void)(p), (void)(n))
#define M7_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace m7::fuzz {
namespace {

// Differs from the default fill 0xA5, so buffer contents spilling into a guard show up.
constexpr std::uint8_t kGuardByte = 0xEE;

// The longest one wait of the library idles without a byte: the swipe
// time-out and its reopening, or a chunk's handshake, probe and reply reads.
constexpr std::uint64_t kLongestIdleMs = 31000;
// Added once per call in Session::end, on top of the time granted for each write.
constexpr std::uint64_t kCallSlackMs = 60000;
constexpr std::size_t kRunawayCalls = 3000000;

// The ops the fake can make fail.
const char* const kFailingOps[] = {"open",  "get_settings", "set_settings", "set_timeouts",
                                   "write", "read",         "purge",        "clear_error",
                                   "flush", "clear_rts",    "close"};
// script() picks with a literal % 4, so a change in the number of names needs a change there;
// kFailingOps is measured with sizeof instead.
const char* const kPorts[] = {"com1", "com2", "com3", "com4"};

// M7_FUZZ_VERBOSE=1 shows the script and each call, to see what a seed or a
// crash input does.
bool verbose() {
    // Read once per process. The variable only has to exist: even M7_FUZZ_VERBOSE=0 turns the
    // output on.
    static const bool on = std::getenv("M7_FUZZ_VERBOSE") != nullptr;
    return on;
}

}  // namespace

void broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "\n*** invariant broken: %s (%s:%d)\n", what, file, line);
    __builtin_trap();
}

// --- Input -------------------------------------------------------------------

Bytes Input::bytes(std::size_t n) {
    // The subtraction cannot wrap: u8() stops at size_ and this clamp keeps at_ from passing it.
    n = std::min(n, size_ - at_);
    Bytes out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
}

std::int32_t Input::number(std::int32_t lo, std::int32_t hi) {
    // Half of the selector values give an edge case, the other half a value in range. An exhausted
    // input reads 0 and so gives INT_MIN, not lo.
    switch (u8() % 8) {
        case 0:
            return INT_MIN;  // also 0x80000000 taken as unsigned
        case 1:
            return INT_MAX;
        case 2:
            return -1;
        case 3:
            return static_cast<std::int32_t>(u32());
        default: {
            // Unsigned arithmetic, because hi - lo can overflow as signed. The full 32-bit range
            // wraps span to 0, which must not reach the %. With lo -1 and hi 5 span is 7, and an
            // offset of 9 becomes 2, giving 1. The result lies at most 65535 above lo.
            const auto span = static_cast<std::uint32_t>(hi) - static_cast<std::uint32_t>(lo) + 1u;
            const std::uint32_t v = span ? u16() % span : u16();
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(lo) + v);
        }
    }
}

std::string Input::text(std::size_t max) {
    // The length takes two bytes, low byte first. With max 520, 08 02 gives 520 and 09 02 wraps to
    // 0.
    const std::size_t n = std::min<std::size_t>(u16() % (max + 1), max);
    const Bytes b = bytes(n);
    return std::string(b.begin(), b.end());
}

// --- Guarded -----------------------------------------------------------------

Guarded::Guarded(std::size_t size, std::uint8_t fill) : mem_(size + 2 * kGuard, kGuardByte), size_(size), fill_(fill) {
    std::memset(data(), fill, size);
    M7_POISON(mem_.data(), kGuard);
    M7_POISON(mem_.data() + kGuard + size, kGuard);
}

// Runs before mem_ is destroyed, so the block returns to the allocator with no poison left on it.
Guarded::~Guarded() { M7_UNPOISON(mem_.data(), mem_.size()); }

bool Guarded::intact() {
    // Reading the guards would itself trip the sanitizer, so the poison is lifted for the check
    // and put back below to catch later stray writes.
    M7_UNPOISON(mem_.data(), mem_.size());
    bool ok = true;
    for (std::size_t i = 0; i < kGuard; ++i)
        ok &= mem_[i] == kGuardByte && mem_[kGuard + size_ + i] == kGuardByte;
    M7_POISON(mem_.data(), kGuard);
    M7_POISON(mem_.data() + kGuard + size_, kGuard);
    return ok;
}

// A write that happens to store the fill value goes unnoticed; a buffer of size 0 counts as
// untouched.
bool Guarded::untouched() {
    for (std::size_t i = 0; i < size_; ++i)
        if (data()[i] != fill_) return false;
    return true;
}

// --- Session -----------------------------------------------------------------

Session::Session(const std::uint8_t* data, std::size_t size, const std::vector<Bytes>& triggers)
    : in_(data, size), triggers_(triggers) {
    // The link state lives outside the session, so it is reset here and again in the destructor;
    // otherwise one input's result would depend on the one before. triggers_ is only a reference,
    // so the caller's vector must outlive the session.
    link_state() = LinkState{};
    script();
}

Session::~Session() { link_state() = LinkState{}; }

Bytes Session::answer_bytes() {
    const Bytes piece = in_.bytes(in_.u8());
    // A short piece repeated makes a flood cheap to express.
    const std::uint8_t r = in_.u8();
    // Below 192 the piece is used once; 192 gives 2 copies and 255 gives 65, so an answer holds at
    // most 255 * 65 = 16575 bytes.
    const std::size_t repeat = r < 192 ? 1 : r - 190u;
    Bytes out;
    out.reserve(piece.size() * repeat);
    for (std::size_t i = 0; i < repeat; ++i) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

void Session::rule() {
    // The one extra choice past the last trigger takes a pattern of 1 to 4 bytes from the input
    // itself.
    const std::size_t pick = in_.u8() % (triggers_.size() + 1);
    Bytes pattern = pick < triggers_.size() ? triggers_[pick] : in_.bytes(in_.u8() % 4 + 1);
    // Reached when the input has run out, or when the chosen trigger is empty.
    if (pattern.empty()) pattern = {0x1B};
    const int times = in_.u8() % 4;
    std::vector<fake::Chunk> reply;
    for (int n = in_.u8() % 4 + 1; n > 0; --n) {
        fake::Chunk c;
        c.delay_ms = in_.u16();
        c.gap_ms = in_.u8();
        c.bytes = answer_bytes();
        // Time from the trigger to the chunk's last byte: delay 10, gap 1 and 10250 bytes give
        // 10260 ms. It must be computed before the chunk is moved away.
        span_ = std::max<std::uint64_t>(span_, c.delay_ms + std::uint64_t{c.gap_ms} * c.bytes.size());
        reply.push_back(std::move(c));
    }
    if (verbose()) {
        std::fprintf(stderr, "on %s x%d:", fake::to_hex(pattern).c_str(), times == 0 ? -1 : times);
        for (const fake::Chunk& c : reply)
            std::fprintf(stderr, " [+%u ms, gap %u: %zu bytes %s]", c.delay_ms, c.gap_ms, c.bytes.size(),
                         fake::to_hex(c.bytes).substr(0, 60).c_str());
        std::fprintf(stderr, "\n");
    }
    fake_.on(pattern, std::move(reply), times == 0 ? -1 : times);
}

void Session::script() {
    // The order of the reads from here on is the input format: moving one changes the meaning of
    // every stored input.
    fake_.set_tick_base(in_.u32());
    // Used only at the end of the script. Bit 0 is inverted, so an exhausted input still gets its
    // handshake answered, with no probe answer and com1 present.
    const std::uint8_t flags = in_.u8();
    // A flood spaced just under the quiet time legitimately holds a swipe
    // wait for many minutes of virtual time: the call bound below judges
    // those; this only stops a call that would never end.
    reliability::guard_fake(fake_, "", 0, kRunawayCalls);
    for (int n = in_.u8() % 4; n > 0; --n) {
        const char* op = kFailingOps[in_.u8() % (sizeof kFailingOps / sizeof *kFailingOps)];
        const int nth = in_.u8() % 64 + 1;
        // Once, from then on, or the line dies there. A read that keeps
        // failing while the queue query keeps finding bytes is no state a
        // port reaches: there the line dies instead.
        int mode = in_.u8() % 3;
        if (mode == 1 && std::strcmp(op, "read") == 0) mode = 2;
        if (verbose()) std::fprintf(stderr, "fail %s from call %d%s\n", op, nth, mode == 0 ? "" : mode == 1 ? " on" : ", line dead");
        if (mode == 2)
            reliability::kill_line_at(fake_, op, nth);
        else
            fake_.fail(op, nth, mode == 1);
    }
    for (int n = in_.u8() % 3; n > 0; --n) {
        const std::uint32_t after = in_.u16();
        const std::uint32_t hold = in_.u16() % 1000 + 1;
        if (verbose()) std::fprintf(stderr, "Escape at %u ms for %u ms\n", after, hold);
        fake_.press_escape(after, hold);
        span_ = std::max<std::uint64_t>(span_, after + hold);
    }
    for (int n = in_.u8() % 9; n > 0; --n) rule();
    for (int n = in_.u8() % 3; n > 0; --n) {
        const char* port = kPorts[in_.u8() % 4];
        const std::uint32_t delay = in_.u16();
        const std::uint32_t gap = in_.u8();
        const Bytes b = answer_bytes();
        span_ = std::max<std::uint64_t>(span_, delay + std::uint64_t{gap} * b.size());
        if (verbose())
            std::fprintf(stderr, "arrive on %s at %u ms, gap %u: %zu bytes\n", port, delay, gap, b.size());
        fake_.arrive(b, delay, port, gap);
    }
    // The fuzzer's rules come first; these answer whatever they leave.
    if (!(flags & 1)) fake_.answer_handshake();
    if (flags & 2) fake_.answer_probe(0x9000, -1);
    if (flags & 4) fake_.remove_port("com1");
}

void Session::store_settings(const char* text) {
    // strncpy writes no terminator when the text fills the whole length, hence the explicit one
    // after it.
    std::strncpy(link_state().settings_text, text, kSettingsTextMax);
    link_state().settings_text[kSettingsTextMax] = '\0';
}

void Session::begin() {
    mark_ = fake_.mark();
    started_ = fake_.now();
}

void Session::end(reliability::Export e, std::int32_t result) {
    using namespace reliability;
    if (verbose())
        std::fprintf(stderr, "%s -> %d after %llu ms, %zu calls, wrote %s\n", info(e).name, result,
                     static_cast<unsigned long long>(fake_.now() - started_), calls_made(),
                     fake::to_hex(written()).substr(0, 120).c_str());
    // For kCloseCom the result itself is not judged; the checks below still apply.
    if (e != kCloseCom) M7_CHECK(documented(e, result));
    M7_CHECK(port_after_ok(e, result, link_state()));
    M7_CHECK(handles_accounted(fake_, link_state()));
    M7_CHECK(!fake_.blocked_forever());
    std::uint64_t writes = 0;
    for (std::size_t i = mark_; i < fake_.calls().size(); ++i) writes += fake_.calls()[i].op == "write";
    // Each write may set off a fresh answer, so each earns one span plus one idle wait, and the
    // extra 1 covers a call that writes nothing. Two writes with a span of 4000 may take 3 * 35000
    // + 60000 = 165000 ms.
    M7_CHECK(fake_.now() - started_ <= (writes + 1) * (span_ + kLongestIdleMs) + kCallSlackMs);
}

bool Session::only_sent(const Bytes& allowed) const {
    const Bytes w = written();
    // Greedy match that never steps back in `allowed`: with 1B 65 1B 25 allowed, 1B 25 passes and
    // 25 1B fails. Nothing written passes too.
    std::size_t at = 0;
    for (std::uint8_t b : w) {
        while (at < allowed.size() && allowed[at] != b) ++at;
        if (at == allowed.size()) return false;
        ++at;
    }
    return true;
}

Bytes handshake() { return {0x1B, 0x65}; }
Bytes probe() { return {0x1B, 0x25, 0x54, 0x43, 0x45, 0x4E}; }
// Spelled out byte by byte, so a change to handshake() or probe() has to be repeated here.
Bytes handshake_and_probe() { return {0x1B, 0x65, 0x1B, 0x25, 0x54, 0x43, 0x45, 0x4E}; }

}  // namespace m7::fuzz
