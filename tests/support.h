// Shared test fixture: a fresh fake terminal and a link as the library
// starts it, for every test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "Unit1_dll/link.h"
#include "moltera7.h"
#include "os/fake.h"

namespace m7::test {

using fake::Bytes;
using fake::hex;

class LinkTest : public ::testing::Test {
protected:
    LinkTest() : fake_(std::make_unique<fake::Fake>()) { link_state() = LinkState{}; }
    ~LinkTest() override { link_state() = LinkState{}; }

    fake::Fake& fake() { return *fake_; }

    // Stores `settings` as Init_com does and opens the link, with a terminal
    // that answers every handshake; the record starts after it.
    void open_link(const char* settings = "1,9600,n,8,1") {
        fake().answer_handshake();
        ASSERT_EQ(Init_com(settings), 1);
        start_ = fake().mark();
    }

    // Bytes written since open_link (or since the start).
    Bytes sent() const { return fake_->written(start_); }
    std::size_t start_ = 0;

private:
    std::unique_ptr<fake::Fake> fake_;
};

// The full bytes of a handshake followed by a probe, as the wire shows them.
inline Bytes handshake() { return hex("1B 65"); }
inline Bytes probe() { return hex("1B 25 54 43 45 4E"); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Virtual time at which the `n`th write (0-based) from call index `from` began.
inline std::uint64_t write_time(const fake::Fake& f, std::size_t n, std::size_t from = 0) {
    std::size_t seen = 0;
    for (std::size_t i = from; i < f.calls().size(); ++i)
        if (f.calls()[i].op == "write" && seen++ == n) return f.calls()[i].time;
    ADD_FAILURE() << "no write " << n;
    return 0;
}

}  // namespace m7::test
