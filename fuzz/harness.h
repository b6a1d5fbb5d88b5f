// The fuzz harness: the fake terminal answers with the fuzzer's bytes, the
// exports run with the fuzzer's arguments, and every call is judged by the
// invariants that must hold whatever the terminal sends.
//
// An input is read from the front: first the terminal (tick base, faults,
// Escape presses, answer rules, unasked bytes), then the calls. Missing
// bytes read as zero, so every input is a valid one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "export_table.h"
#include "line_guard.h"
#include "os/fake.h"

namespace m7::fuzz {

using fake::Bytes;

// Reports the broken invariant and stops the run so the fuzzer keeps the input.
[[noreturn]] void broken(const char* what, const char* file, int line);
#define M7_CHECK(cond)                                              \
    do {                                                            \
        if (!(cond)) ::m7::fuzz::broken(#cond, __FILE__, __LINE__); \
    } while (0)

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | static_cast<std::uint32_t>(u16()) << 16; }
    // Up to `n` bytes; fewer when the input runs out.
    Bytes bytes(std::size_t n);
    // An integer argument: mostly within [lo, hi], sometimes one of the
    // values that break careless arithmetic (INT_MIN, INT_MAX, -1, 0, any).
    std::int32_t number(std::int32_t lo, std::int32_t hi);
    // A text of up to `max` characters (a length byte, then the characters;
    // a 00 among them shortens the text as the library sees it).
    std::string text(std::size_t max);

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A caller's buffer of the size hosts are told to provide, with guard bytes
// on both sides; under AddressSanitizer the guards are poisoned as well, so
// a stray write is caught where it happens.
class Guarded {
public:
    explicit Guarded(std::size_t size, std::uint8_t fill = 0xA5);
    ~Guarded();
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    unsigned char* data() { return mem_.data() + kGuard; }
    char* text() { return reinterpret_cast<char*>(data()); }
    std::size_t size() const { return size_; }
    // The guards still hold their pattern.
    bool intact();
    // The buffer still holds what it was filled with.
    bool untouched();

private:
    static constexpr std::size_t kGuard = 32;
    std::vector<std::uint8_t> mem_;
    std::size_t size_;
    std::uint8_t fill_;
};

// One fuzz run: a fresh fake terminal scripted from the input, a fresh link.
class Session {
public:
    // `triggers`: host byte tails the family's commands end with; the
    // fuzzer's answer rules pick among them (or give a pattern of their own).
    Session(const std::uint8_t* data, std::size_t size, const std::vector<Bytes>& triggers);
    ~Session();

    Input& in() { return in_; }
    fake::Fake& fake() { return fake_; }

    // The settings a host's Init_com stored, as the card commands find them.
    void store_settings(const char* text);

    // How many calls the input asks for (1 to 4).
    int calls() { return in_.u8() % 4 + 1; }

    // Marks the start of a call; `end` judges it: documented result, the
    // link where the export leaves it, no handle lost, the call ended in a
    // bounded virtual time, no read blocked for ever.
    void begin();
    void end(reliability::Export e, std::int32_t result);
    // begin(), the call, end().
    template <class Call>
    std::int32_t run(reliability::Export e, Call call) {
        begin();
        const std::int32_t result = call();
        end(e, result);
        return result;
    }

    // Bytes written since begin().
    Bytes written() const { return fake_.written(mark_); }
    // The fake's call index at begin().
    std::size_t mark() const { return mark_; }
    // Calls made since begin().
    std::size_t calls_made() const { return fake_.calls().size() - mark_; }
    // Whether every byte written since begin() stands, in order, in
    // `allowed` (a write that a fault made fail leaves a gap).
    bool only_sent(const Bytes& allowed) const;

private:
    void script();
    void rule();
    Bytes answer_bytes();

    Input in_;
    fake::Fake fake_;
    const std::vector<Bytes>& triggers_;
    std::uint64_t span_ = 0;  // the longest any scheduled answer runs
    std::size_t mark_ = 0;
    std::uint64_t started_ = 0;
};

// Whether the input asks for a NULL pointer (one time in 16).
inline bool null_pointer(Input& in) { return in.u8() % 16 == 15; }

// The bytes of a handshake, of the card probe, and of both in a row.
Bytes handshake();
Bytes probe();
Bytes handshake_and_probe();

}  // namespace m7::fuzz
