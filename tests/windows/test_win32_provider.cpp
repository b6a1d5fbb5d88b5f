// The Win32 provider over a stand-in kernel: what reaches SetCommState and
// SetCommTimeouts, how a short write ends, the bounded waits for output to
// leave, and the waits for a byte with the reads after them, on a virtual
// clock. The same provider on a Wine COM port (a pty left in its default
// mode, and one whose output is held off) is in tests/windows/e2e.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "os/ops.h"
#include "os/win32.h"

namespace {

using m7::win32::Kernel;

// A byte the terminal sends: queued from its time on.
struct Arrival {
    DWORD at;
    unsigned char byte;
};

struct ReadMade {
    DWORD count;
    COMMTIMEOUTS timeouts;
};

// One port and one clock. Queued output leaves a byte a millisecond unless
// the line is held; input is queued as its time comes and read as a driver
// reads it under the time-outs on the port.
struct FakePort {
    DCB state;
    std::vector<DCB> states_set;
    COMMTIMEOUTS timeouts{};
    std::vector<COMMTIMEOUTS> timeouts_set;
    bool timeouts_unreadable = false;
    bool timeouts_unsettable = false;
    bool queue_unreadable = false;
    DWORD write_takes = MAXDWORD;  // bytes a write takes before its time-out
    bool write_fails = false;
    DWORD out_queue = 0;
    bool held = false;
    std::deque<Arrival> incoming;  // in time order, not yet read or cleared
    bool read_fails = false;
    std::vector<ReadMade> reads;
    int queue_queries = 0;
    DWORD now = 0;
    std::vector<DWORD> sleeps;
    std::vector<DWORD> purges;
    int flushes = 0;
    int closes = 0;

    FakePort() {
        std::memset(&state, 0, sizeof state);
        state.DCBlength = sizeof state;
        state.BaudRate = 9600;
        state.ByteSize = 8;
    }
    bool come(const Arrival& a) const { return static_cast<std::int32_t>(a.at - now) <= 0; }
    DWORD in_queue() const {
        DWORD n = 0;
        for (const Arrival& a : incoming) n += come(a) ? 1 : 0;
        return n;
    }
};

FakePort* g_port = nullptr;

// ReadFile as the documented time-outs make it end: at once with what is
// queued (MAXDWORD, 0, 0); at the first byte or after the constant
// (MAXDWORD, MAXDWORD, constant); else when the count is in, when the next
// byte is more than the interval behind the one before it (from the first
// byte on), or at multiplier * count + constant from the start. Bytes come
// at their times; a limit and a byte at the same millisecond: the byte is in.
bool fake_read(void* data, DWORD count, DWORD* got) {
    FakePort& p = *g_port;
    p.reads.push_back(ReadMade{count, p.timeouts});
    *got = 0;
    if (p.read_fails) return false;
    auto* out = static_cast<unsigned char*>(data);
    const COMMTIMEOUTS t = p.timeouts;
    const DWORD start = p.now;
    const bool at_once = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                         t.ReadTotalTimeoutConstant == 0;
    const bool first_byte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                            t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
    constexpr std::uint64_t kNever = ~std::uint64_t{0};
    std::uint64_t total = kNever;
    if (first_byte)
        total = t.ReadTotalTimeoutConstant;
    else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0)
        total = std::uint64_t{t.ReadTotalTimeoutMultiplier} * count + t.ReadTotalTimeoutConstant;
    std::uint64_t last = 0;  // when the last byte was taken, from the start
    for (;;) {
        bool took = false;
        while (*got < count && !p.incoming.empty() && p.come(p.incoming.front())) {
            out[(*got)++] = p.incoming.front().byte;
            p.incoming.pop_front();
            took = true;
        }
        if (took) last = p.now - start;
        if (*got == count || at_once || (first_byte && *got > 0)) return true;
        std::uint64_t limit = total;
        if (!first_byte && t.ReadIntervalTimeout != 0 && *got > 0 && last + t.ReadIntervalTimeout < limit)
            limit = last + t.ReadIntervalTimeout;
        if (!p.incoming.empty() && std::uint64_t{p.incoming.front().at - start} <= limit) {
            p.now = p.incoming.front().at;
            continue;
        }
        if (limit == kNever) {
            ADD_FAILURE() << "a read that nothing ends";
            return true;
        }
        p.now = start + static_cast<DWORD>(limit);
        return true;
    }
}

const Kernel kFakeKernel = {
    [](HANDLE, DCB* dcb) {
        *dcb = g_port->state;
        return true;
    },
    [](HANDLE, DCB* dcb) {
        g_port->states_set.push_back(*dcb);
        g_port->state = *dcb;
        return true;
    },
    [](HANDLE, COMMTIMEOUTS* t) {
        if (g_port->timeouts_unreadable) return false;
        *t = g_port->timeouts;
        return true;
    },
    [](HANDLE, COMMTIMEOUTS* t) {
        if (g_port->timeouts_unsettable) return false;
        g_port->timeouts_set.push_back(*t);
        g_port->timeouts = *t;
        return true;
    },
    [](HANDLE, const void*, DWORD count, DWORD* written) {
        *written = count < g_port->write_takes ? count : g_port->write_takes;
        if (g_port->write_fails) *written = 0;
        g_port->out_queue += *written;
        return !g_port->write_fails;
    },
    [](HANDLE, void* data, DWORD count, DWORD* got) { return fake_read(data, count, got); },
    [](HANDLE, DWORD* errors, COMSTAT* status) {
        ++g_port->queue_queries;
        if (g_port->queue_unreadable) return false;
        *errors = 0;
        status->cbInQue = g_port->in_queue();
        status->cbOutQue = g_port->out_queue;
        return true;
    },
    [](HANDLE, DWORD flags) {
        g_port->purges.push_back(flags);
        if (flags & PURGE_TXCLEAR) g_port->out_queue = 0;
        if (flags & PURGE_RXCLEAR)
            while (!g_port->incoming.empty() && g_port->come(g_port->incoming.front())) g_port->incoming.pop_front();
        return true;
    },
    [](HANDLE) {
        ++g_port->flushes;
        return true;
    },
    [](HANDLE) {
        ++g_port->closes;
        return true;
    },
    []() { return g_port->now; },
    [](DWORD ms) {
        g_port->sleeps.push_back(ms);
        g_port->now += ms;
        if (!g_port->held) g_port->out_queue -= ms < g_port->out_queue ? ms : g_port->out_queue;
    },
};

constexpr m7::PortHandle kPort = 0x5150;
constexpr DWORD kTxPurge = PURGE_TXABORT | PURGE_TXCLEAR;
constexpr DWORD kRxPurge = PURGE_RXABORT | PURGE_RXCLEAR;

class Win32Provider : public ::testing::Test {
protected:
    void SetUp() override {
        g_port = &port;
        m7::win32::set_kernel(&kFakeKernel);
    }
    void TearDown() override {
        m7::win32::set_kernel(nullptr);
        g_port = nullptr;
    }
    // A port the provider has never seen (what it knew of the last one goes
    // with the kernel it was installed with).
    void fresh_port() {
        port = FakePort{};
        m7::win32::set_kernel(&kFakeKernel);
    }
    const m7::OsOps& ops = m7::default_os();
    FakePort port;
};

// ---- Line settings ---------------------------------------------------------

// A DCB as another program may have left it.
struct FoundDcb {
    const char* what;
    void (*fill)(DCB&);
};

const FoundDcb kFoundDcbs[] = {
    {"every flag on, hardware handshakes both ways",
     [](DCB& d) {
         d.BaudRate = 38400;
         d.fBinary = FALSE;
         d.fParity = TRUE;
         d.fOutxCtsFlow = TRUE;
         d.fOutxDsrFlow = TRUE;
         d.fDtrControl = DTR_CONTROL_HANDSHAKE;
         d.fDsrSensitivity = TRUE;
         d.fTXContinueOnXoff = TRUE;
         d.fOutX = TRUE;
         d.fInX = TRUE;
         d.fErrorChar = TRUE;
         d.fNull = TRUE;
         d.fRtsControl = RTS_CONTROL_HANDSHAKE;
         d.fAbortOnError = TRUE;
         d.XonLim = 2048;
         d.XoffLim = 512;
         d.ByteSize = 7;
         d.Parity = EVENPARITY;
         d.StopBits = TWOSTOPBITS;
         d.XonChar = 0x11;
         d.XoffChar = 0x13;
         d.ErrorChar = '?';
         d.EofChar = 0x1A;
         d.EvtChar = 0x0D;
     }},
    {"every flag off, modem lines held low",
     [](DCB& d) {
         d.fDtrControl = DTR_CONTROL_DISABLE;
         d.fRtsControl = RTS_CONTROL_DISABLE;
     }},
    {"a fresh Wine port on a pty in its default mode (IXON on)",
     [](DCB& d) {
         d.BaudRate = 38400;
         d.fBinary = TRUE;
         d.fOutX = TRUE;
         d.fDtrControl = DTR_CONTROL_ENABLE;
         d.fRtsControl = RTS_CONTROL_ENABLE;
         d.XonChar = 0x11;
         d.XoffChar = 0x13;
     }},
    {"CTS output flow with RTS toggling",
     [](DCB& d) {
         d.fOutxCtsFlow = TRUE;
         d.fRtsControl = RTS_CONTROL_TOGGLE;
         d.fInX = TRUE;
         d.fNull = TRUE;
     }},
};

TEST_F(Win32Provider, SettingsPassEveryByteAndKeepHardwareFlowControl) {
    for (const FoundDcb& found : kFoundDcbs) {
        SCOPED_TRACE(found.what);
        fresh_port();
        found.fill(port.state);
        const DCB before = port.state;

        m7::LineSettings ls;
        ASSERT_TRUE(ops.get_settings(kPort, &ls));
        ls.baud_rate = 9600;
        ls.byte_size = 8;
        ls.parity = m7::kNoParity;
        ls.stop_bits = m7::kOneStopBit;
        ASSERT_TRUE(ops.set_settings(kPort, &ls));
        ASSERT_EQ(port.states_set.size(), 1u);
        const DCB& set = port.states_set[0];

        // Nothing takes, drops or replaces a data byte.
        EXPECT_TRUE(set.fBinary);
        EXPECT_FALSE(set.fOutX);
        EXPECT_FALSE(set.fInX);
        EXPECT_FALSE(set.fNull);
        EXPECT_FALSE(set.fErrorChar);
        EXPECT_FALSE(set.fAbortOnError);
        EXPECT_FALSE(set.fDsrSensitivity);
        // The four line fields as asked.
        EXPECT_EQ(set.BaudRate, 9600u);
        EXPECT_EQ(set.ByteSize, 8);
        EXPECT_EQ(set.Parity, NOPARITY);
        EXPECT_EQ(set.StopBits, ONESTOPBIT);
        // Hardware flow control as the port had it.
        EXPECT_EQ(set.fOutxCtsFlow, before.fOutxCtsFlow);
        EXPECT_EQ(set.fOutxDsrFlow, before.fOutxDsrFlow);
        EXPECT_EQ(set.fDtrControl, before.fDtrControl);
        EXPECT_EQ(set.fRtsControl, before.fRtsControl);
        // And every other byte of the record as it was read.
        DCB expected = before;
        expected.BaudRate = 9600;
        expected.ByteSize = 8;
        expected.Parity = NOPARITY;
        expected.StopBits = ONESTOPBIT;
        expected.fBinary = TRUE;
        expected.fOutX = FALSE;
        expected.fInX = FALSE;
        expected.fNull = FALSE;
        expected.fErrorChar = FALSE;
        expected.fAbortOnError = FALSE;
        expected.fDsrSensitivity = FALSE;
        EXPECT_EQ(std::memcmp(&set, &expected, sizeof set), 0);
    }
}

// The PIN pad's port gets line settings and never time-outs of its own.
TEST_F(Win32Provider, SettingsBoundTheWritesAtTheNewRateAndKeepTheReadTimeouts) {
    port.state.BaudRate = 38400;
    port.timeouts = COMMTIMEOUTS{50, 3, 700, 0, 0};
    m7::LineSettings ls;
    ASSERT_TRUE(ops.get_settings(kPort, &ls));
    ls.baud_rate = 1200;
    ASSERT_TRUE(ops.set_settings(kPort, &ls));
    ASSERT_EQ(port.timeouts_set.size(), 1u);
    const COMMTIMEOUTS& t = port.timeouts_set[0];
    EXPECT_EQ(t.ReadIntervalTimeout, 50u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 3u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 700u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 10u);  // 12 bits at 1200 baud
    EXPECT_EQ(t.WriteTotalTimeoutConstant, m7::kWriteFloorMs);
}

TEST_F(Win32Provider, SettingsFailWhenTheWritesCannotBeBounded) {
    port.timeouts_unreadable = true;
    m7::LineSettings ls;
    ASSERT_TRUE(ops.get_settings(kPort, &ls));
    EXPECT_FALSE(ops.set_settings(kPort, &ls));
}

// ---- Time-outs -------------------------------------------------------------

struct RateCase {
    std::uint32_t rate;
    DWORD byte_ms;
};
const RateCase kRateCases[] = {
    {9600, 2}, {4800, 3}, {2400, 5}, {1200, 10}, {38400, 1}, {115200, 1}, {50, 240}, {0, 240},
};

TEST_F(Win32Provider, EveryTimeoutSetBoundsTheWritesAtThePortsRate) {
    for (const RateCase& c : kRateCases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate));
        fresh_port();
        port.state.BaudRate = c.rate;
        // As the commands set them: read limits only; a write field they
        // might give does not loosen the bound.
        const m7::Timeouts asked{100, 0, 10000, 0, 7};
        ASSERT_TRUE(ops.set_timeouts(kPort, &asked));
        ASSERT_EQ(port.timeouts_set.size(), 1u);
        const COMMTIMEOUTS& t = port.timeouts_set[0];
        EXPECT_EQ(t.ReadIntervalTimeout, 100u);
        EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(t.ReadTotalTimeoutConstant, 10000u);
        EXPECT_EQ(t.WriteTotalTimeoutMultiplier, c.byte_ms);
        EXPECT_EQ(t.WriteTotalTimeoutConstant, m7::kWriteFloorMs);
        EXPECT_EQ(t.WriteTotalTimeoutMultiplier, m7::write_byte_ms(c.rate));
    }
}

// ---- Writes ----------------------------------------------------------------

struct WriteCase {
    const char* what;
    std::uint32_t count;
    DWORD takes;
    bool fails;
    bool ok;
    std::uint32_t written;
};
const WriteCase kWriteCases[] = {
    {"every byte taken", 5, MAXDWORD, false, true, 5},
    {"nothing to write", 0, MAXDWORD, false, true, 0},
    {"time-out after two bytes", 5, 2, false, false, 2},
    {"time-out before the first byte", 1, 0, false, false, 0},
    {"the write itself fails", 5, MAXDWORD, true, false, 0},
};

TEST_F(Win32Provider, AWriteThatLeavesBytesBehindFailsAndDropsThem) {
    const unsigned char data[5] = {0x1B, 0x25, 0x54, 0x11, 0x13};
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(c.what);
        fresh_port();
        port.write_takes = c.takes;
        port.write_fails = c.fails;
        std::uint32_t written = 99;
        EXPECT_EQ(ops.write(kPort, data, c.count, &written), c.ok);
        EXPECT_EQ(written, c.written);
        if (c.ok) {
            EXPECT_TRUE(port.purges.empty());
        } else {
            EXPECT_EQ(port.purges, std::vector<DWORD>{kTxPurge});
        }
    }
}

// ---- Waits for output to leave ---------------------------------------------

enum class Op { Flush, Purge, Close };

bool run(const m7::OsOps& ops, Op op) {
    switch (op) {
        case Op::Flush:
            return ops.flush(kPort);
        case Op::Purge:
            return ops.purge(kPort, m7::kPurgeAll);
        case Op::Close:
            return ops.close_port(kPort);
    }
    return false;
}

struct DrainCase {
    const char* what;
    Op op;
    std::uint32_t rate;
    DWORD queued;
    bool held;
    bool ok;
    DWORD elapsed;            // on the virtual clock
    std::vector<DWORD> purges;
    int flushes;              // FlushFileBuffers comes only after an empty queue
};

const DrainCase kDrainCases[] = {
    {"flush, nothing queued", Op::Flush, 9600, 0, false, true, 0, {}, 1},
    {"flush, 100 bytes that leave", Op::Flush, 9600, 100, false, true, 100, {}, 1},
    {"flush, 100 bytes held at 9600", Op::Flush, 9600, 100, true, false, 1000 + 100 * 2, {kTxPurge}, 0},
    {"flush, 100 bytes held at 1200", Op::Flush, 1200, 100, true, false, 1000 + 100 * 10, {kTxPurge}, 0},
    {"flush, one byte held", Op::Flush, 9600, 1, true, false, 1000 + 2, {kTxPurge}, 0},
    // The purge's own result is the receive side's.
    {"purge, nothing queued", Op::Purge, 9600, 0, false, true, 0, {kRxPurge}, 1},
    {"purge, 100 bytes held", Op::Purge, 9600, 100, true, true, 1200, {kTxPurge, kRxPurge}, 0},
    {"close, 10 bytes that leave", Op::Close, 9600, 10, false, true, 10, {}, 1},
    {"close, 100 bytes held", Op::Close, 9600, 100, true, true, 1200, {kTxPurge}, 0},
};

TEST_F(Win32Provider, OutputThatCannotLeaveIsDroppedWithinTheWriteLimit) {
    for (const DrainCase& c : kDrainCases) {
        SCOPED_TRACE(c.what);
        fresh_port();
        port.state.BaudRate = c.rate;
        port.out_queue = c.queued;
        port.held = c.held;
        port.now = 0xFFFFFF00;  // the tick wraps during the wait
        EXPECT_EQ(run(ops, c.op), c.ok);
        EXPECT_EQ(port.now - 0xFFFFFF00, c.elapsed);
        EXPECT_EQ(port.purges, c.purges);
        EXPECT_EQ(port.flushes, c.flushes);
        EXPECT_EQ(port.closes, c.op == Op::Close ? 1 : 0);
        for (DWORD ms : port.sleeps) EXPECT_LE(ms, 10u);
    }
}

TEST_F(Win32Provider, AGoneLineEndsTheWaitForOutputAtOnce) {
    port.out_queue = 100;
    port.held = true;
    port.queue_unreadable = true;
    EXPECT_FALSE(ops.flush(kPort));
    EXPECT_TRUE(ops.close_port(kPort));
    EXPECT_EQ(port.now, 0u);
    EXPECT_EQ(port.closes, 1);
}

// ---- Waiting for a byte ----------------------------------------------------

constexpr DWORD kAll = MAXDWORD;

// The link's own time-outs as the commands set them, and as they reach the
// port at 9600 baud.
constexpr m7::Timeouts kLink{100, 0, 10000, 0, 0};
constexpr COMMTIMEOUTS kLinkOnPort{100, 0, 10000, 2, 1000};

bool same(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string text(const COMMTIMEOUTS& t) {
    return std::to_string(t.ReadIntervalTimeout) + "," + std::to_string(t.ReadTotalTimeoutMultiplier) + "," +
           std::to_string(t.ReadTotalTimeoutConstant) + "," + std::to_string(t.WriteTotalTimeoutMultiplier) + "," +
           std::to_string(t.WriteTotalTimeoutConstant);
}

// `bytes` come at `at`, one a millisecond from there when `spaced`.
void send(FakePort& p, DWORD at, const std::string& bytes, bool spaced = false) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        p.incoming.push_back(Arrival{at + (spaced ? static_cast<DWORD>(i) : 0), static_cast<unsigned char>(bytes[i])});
}

std::uint32_t in_queue(const m7::OsOps& ops) {
    std::uint32_t errors = 0;
    m7::QueueStatus status;
    EXPECT_TRUE(ops.clear_error(kPort, &errors, &status));
    return status.in_queue;
}

std::string read(const m7::OsOps& ops, std::uint32_t count) {
    std::string bytes(count, '\0');
    std::uint32_t got = 99;
    EXPECT_TRUE(ops.read(kPort, &bytes[0], count, &got));
    bytes.resize(got);
    return bytes;
}

TEST_F(Win32Provider, ASilentWaitIsOneReadOfOneBytePerPass) {
    ASSERT_TRUE(ops.set_timeouts(kPort, &kLink));
    port.timeouts_set.clear();
    port.now = 1000;
    // A silent swipe: 15 s in passes of 10 ms.
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(ops.wait_readable(kPort, 10));
    EXPECT_EQ(port.now, 16000u);
    ASSERT_EQ(port.reads.size(), 1500u);
    for (const ReadMade& r : port.reads) {
        EXPECT_EQ(r.count, 1u);
        EXPECT_TRUE(same(r.timeouts, COMMTIMEOUTS{kAll, kAll, 10, 2, 1000})) << text(r.timeouts);
    }
    // Set once, the write fields as the provider gives them; nothing else asked.
    ASSERT_EQ(port.timeouts_set.size(), 1u);
    EXPECT_TRUE(port.sleeps.empty());
    EXPECT_EQ(port.queue_queries, 0);

    // The shorter pass before a limit has its own constant.
    ASSERT_TRUE(ops.wait_readable(kPort, 3));
    EXPECT_EQ(port.now, 16003u);
    ASSERT_EQ(port.timeouts_set.size(), 2u);
    EXPECT_TRUE(same(port.timeouts_set[1], COMMTIMEOUTS{kAll, kAll, 3, 2, 1000})) << text(port.timeouts_set[1]);

    // The next read follows the link's own time-outs again, put back once.
    send(port, 16003, "ab");
    EXPECT_EQ(read(ops, 2), "ab");
    EXPECT_EQ(read(ops, 2), "");  // the total of the link's own, on the clock
    EXPECT_EQ(port.now, 16003u + 10000u);
    ASSERT_EQ(port.timeouts_set.size(), 3u);
    EXPECT_TRUE(same(port.timeouts_set[2], kLinkOnPort)) << text(port.timeouts_set[2]);
    EXPECT_TRUE(same(port.reads.back().timeouts, kLinkOnPort));
    // And time-outs the port has already are not set again.
    ASSERT_TRUE(ops.set_timeouts(kPort, &kLink));
    EXPECT_EQ(port.timeouts_set.size(), 3u);
}

TEST_F(Win32Provider, AByteThatComesDuringAWaitIsQueuedAndReadFirst) {
    ASSERT_TRUE(ops.set_timeouts(kPort, &kLink));
    port.now = 1000;
    send(port, 1004, "A");
    send(port, 1006, "BC");
    // The wait ends at the byte, not at the end of the pass.
    EXPECT_TRUE(ops.wait_readable(kPort, 10));
    EXPECT_EQ(port.now, 1004u);
    EXPECT_EQ(port.incoming.size(), 2u);  // the driver has given it up
    EXPECT_EQ(in_queue(ops), 1u);
    // A byte is waiting: the next wait returns at once, and reads nothing.
    const std::size_t reads = port.reads.size();
    EXPECT_TRUE(ops.wait_readable(kPort, 10));
    EXPECT_EQ(port.now, 1004u);
    EXPECT_EQ(port.reads.size(), reads);
    port.now = 1006;
    EXPECT_EQ(in_queue(ops), 3u);
    // One read of what the queue counts, the byte ahead first, nothing waited.
    EXPECT_EQ(read(ops, 3), "ABC");
    EXPECT_EQ(port.now, 1006u);
    EXPECT_EQ(in_queue(ops), 0u);
    // Handed out once.
    send(port, 1006, "D");
    EXPECT_EQ(read(ops, 1), "D");
    EXPECT_TRUE(same(port.reads.back().timeouts, kLinkOnPort));
}

// A key taken ahead by a wait outlives what the commands do to the port
// before they read it: a new read total (as a read of the rest sets), a new
// rate (as a reopen sets). The port has what they set, and the wait after
// carries the new write fields.
TEST_F(Win32Provider, AByteAheadOutlivesNewTimeoutsAndSettings) {
    ASSERT_TRUE(ops.set_timeouts(kPort, &kLink));
    port.now = 1000;
    send(port, 1002, "K");
    ASSERT_TRUE(ops.wait_readable(kPort, 10));

    const m7::Timeouts shorter{100, 0, 40, 0, 0};
    ASSERT_TRUE(ops.set_timeouts(kPort, &shorter));
    EXPECT_TRUE(same(port.timeouts, COMMTIMEOUTS{100, 0, 40, 2, 1000})) << text(port.timeouts);
    EXPECT_EQ(in_queue(ops), 1u);

    ASSERT_TRUE(ops.wait_readable(kPort, 10));  // still waiting: nothing happens
    m7::LineSettings ls;
    ASSERT_TRUE(ops.get_settings(kPort, &ls));
    ls.baud_rate = 1200;
    ASSERT_TRUE(ops.set_settings(kPort, &ls));
    EXPECT_TRUE(same(port.timeouts, COMMTIMEOUTS{100, 0, 40, 10, 1000})) << text(port.timeouts);
    EXPECT_EQ(in_queue(ops), 1u);

    const std::size_t reads = port.reads.size();
    EXPECT_EQ(read(ops, 1), "K");
    EXPECT_EQ(port.reads.size(), reads);  // the byte was the whole read

    ASSERT_TRUE(ops.wait_readable(kPort, 10));
    EXPECT_TRUE(same(port.reads.back().timeouts, COMMTIMEOUTS{kAll, kAll, 10, 10, 1000}))
        << text(port.reads.back().timeouts);
}

// Settings changed while a wait's time-outs are on the port keep the link's
// read fields, not the wait's.
TEST_F(Win32Provider, SettingsAfterAWaitKeepTheLinksReadTimeouts) {
    ASSERT_TRUE(ops.set_timeouts(kPort, &kLink));
    ASSERT_TRUE(ops.wait_readable(kPort, 10));
    m7::LineSettings ls;
    ASSERT_TRUE(ops.get_settings(kPort, &ls));
    ls.baud_rate = 2400;
    ASSERT_TRUE(ops.set_settings(kPort, &ls));
    EXPECT_TRUE(same(port.timeouts, COMMTIMEOUTS{100, 0, 10000, 5, 1000})) << text(port.timeouts);
}

// A port whose read time-outs the commands never set (the PIN pad's) reads
// with what it had once a wait is over.
TEST_F(Win32Provider, APortsOwnTimeoutsComeBackAfterAWait) {
    struct Case {
        const char* what;
        bool settings;  // set_settings made before the wait
        COMMTIMEOUTS own;
    };
    const Case cases[] = {
        {"line settings only", true, COMMTIMEOUTS{0, 0, 0, 2, 1000}},
        {"nothing set at all", false, COMMTIMEOUTS{0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_port();
        if (c.settings) {
            m7::LineSettings ls;
            ASSERT_TRUE(ops.get_settings(kPort, &ls));
            ASSERT_TRUE(ops.set_settings(kPort, &ls));
        }
        ASSERT_TRUE(ops.wait_readable(kPort, 10));
        EXPECT_TRUE(same(port.reads.back().timeouts, COMMTIMEOUTS{kAll, kAll, 10, c.own.WriteTotalTimeoutMultiplier,
                                                                  c.own.WriteTotalTimeoutConstant}))
            << text(port.reads.back().timeouts);
        send(port, port.now, "7");
        EXPECT_EQ(read(ops, 1), "7");
        EXPECT_TRUE(same(port.reads.back().timeouts, c.own)) << text(port.reads.back().timeouts);
    }
}

// After a wait whose time-outs could not be set, nothing is taken for
// granted of what the port has: the next read puts the port's own back.
TEST_F(Win32Provider, AReadAfterAFailedSetPutsThePortsOwnBack) {
    ASSERT_TRUE(ops.set_timeouts(kPort, &kLink));
    port.timeouts_unsettable = true;
    ASSERT_TRUE(ops.wait_readable(kPort, 10));
    port.timeouts_unsettable = false;
    send(port, port.now, "r");
    EXPECT_EQ(read(ops, 1), "r");
    ASSERT_EQ(port.timeouts_set.size(), 2u);
    EXPECT_TRUE(same(port.timeouts_set[1], kLinkOnPort)) << text(port.timeouts_set[1]);
}

TEST_F(Win32Provider, AByteAheadGoesWithAClearOfTheReceiveSide) {
    struct Case {
        const char* what;
        std::uint32_t flags;
        bool kept;
    };
    const Case cases[] = {
        {"everything", m7::kPurgeAll, false},
        {"the receive side cleared", m7::kPurgeRxClear, false},
        {"reads aborted only", m7::kPurgeRxAbort, true},
        {"the output side only", m7::kPurgeTxAbort | m7::kPurgeTxClear, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_port();
        ASSERT_TRUE(ops.set_timeouts(kPort, &kLink));
        send(port, 2, "X");
        send(port, 3, "Y");
        ASSERT_TRUE(ops.wait_readable(kPort, 10));
        port.now = 3;
        ASSERT_EQ(in_queue(ops), 2u);
        ASSERT_TRUE(ops.purge(kPort, c.flags));
        EXPECT_EQ(in_queue(ops), c.kept ? 2u : 0u);
        send(port, 3, "Z");
        EXPECT_EQ(read(ops, 3), c.kept ? "XYZ" : "Z");
    }
}

TEST_F(Win32Provider, AByteAheadGoesWithTheClose) {
    ASSERT_TRUE(ops.set_timeouts(kPort, &kLink));
    send(port, 2, "X");
    ASSERT_TRUE(ops.wait_readable(kPort, 10));
    ASSERT_TRUE(ops.close_port(kPort));
    // The same handle value on a port opened after: nothing of the old one.
    EXPECT_EQ(in_queue(ops), 0u);
    ASSERT_TRUE(ops.set_timeouts(kPort, &kLink));
    send(port, port.now, "N");
    EXPECT_EQ(read(ops, 2), "N");
}

// A read of `count` made just after a wait took its first byte ahead returns
// what the same read returns when that byte is still in the driver: the same
// bytes at the same time, under every kind of time-out.
struct ReadCase {
    const char* what;
    COMMTIMEOUTS own;
    std::uint32_t count;
    std::vector<Arrival> after;  // the bytes after the first, `at` from its arrival
    std::string expected;
    DWORD ends;  // from the first byte's arrival
    std::uint32_t left;  // in the queue after the read
};

const ReadCase kReadCases[] = {
    {"the rest already queued", kLinkOnPort, 5, {{0, 'b'}, {0, 'c'}, {0, 'd'}, {0, 'e'}}, "abcde", 0, 0},
    {"more queued than asked", kLinkOnPort, 3, {{0, 'b'}, {0, 'c'}, {0, 'd'}, {0, 'e'}}, "abc", 0, 2},
    {"one byte asked", kLinkOnPort, 1, {{0, 'b'}}, "a", 0, 1},
    {"one byte, then silence: the interval", kLinkOnPort, 5, {}, "a", 100, 0},
    {"bytes within the interval", kLinkOnPort, 5, {{50, 'b'}, {140, 'c'}}, "abc", 240, 0},
    {"a gap longer than the interval", kLinkOnPort, 5, {{150, 'b'}}, "a", 100, 0},
    {"the total before the interval", {100, 0, 250, 2, 1000}, 5, {{90, 'b'}, {180, 'c'}, {270, 'd'}}, "abc", 250, 0},
    {"the total, a multiplier counted for every byte", {100, 5, 300, 2, 1000}, 6,
     {{95, 'b'}, {190, 'c'}, {285, 'd'}, {328, 'e'}}, "abcde", 330, 0},
    {"the total only", {0, 0, 300, 2, 1000}, 4, {{100, 'b'}}, "ab", 300, 0},
    {"the total only, with a multiplier", {0, 5, 300, 2, 1000}, 4, {{317, 'b'}, {321, 'c'}}, "ab", 320, 0},
    {"at once with what is queued", {kAll, 0, 0, 2, 1000}, 4, {{0, 'b'}, {5, 'c'}}, "ab", 0, 0},
    {"at the first byte", {kAll, kAll, 50, 2, 1000}, 4, {{0, 'b'}, {5, 'c'}}, "ab", 0, 0},
    {"no time-outs: the count", {0, 0, 0, 2, 1000}, 3, {{1000, 'b'}, {2000, 'c'}, {2001, 'd'}}, "abc", 2000, 0},
};

struct ReadOutcome {
    std::string bytes;
    DWORD ends;
    std::uint32_t left;
};

TEST_F(Win32Provider, AReadOfNWithAByteAheadReturnsWhatAReadOfNWould) {
    constexpr DWORD kFirst = 5000;  // when the first byte comes
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.what);
        auto run = [&](bool wait_first) {
            fresh_port();
            COMMTIMEOUTS own = c.own;
            ASSERT_TRUE(kFakeKernel.set_timeouts(nullptr, &own));  // as the port has them
            port.incoming.push_back(Arrival{kFirst, 'a'});
            for (const Arrival& a : c.after) port.incoming.push_back(Arrival{kFirst + a.at, a.byte});
            if (wait_first) {
                port.now = kFirst - 4;
                ASSERT_TRUE(ops.wait_readable(kPort, 10));
                ASSERT_EQ(port.now, kFirst);
                ASSERT_EQ(port.incoming.size(), c.after.size());  // the first byte is ahead
            } else {
                port.now = kFirst;
            }
        };
        ReadOutcome outcome[2];
        for (int wait_first = 0; wait_first < 2; ++wait_first) {
            SCOPED_TRACE(wait_first ? "after a wait" : "the byte in the driver");
            run(wait_first != 0);
            if (HasFatalFailure()) return;
            outcome[wait_first] = ReadOutcome{read(ops, c.count), port.now - kFirst, in_queue(ops)};
            EXPECT_EQ(outcome[wait_first].bytes, c.expected);
            EXPECT_EQ(outcome[wait_first].ends, c.ends);
            EXPECT_EQ(outcome[wait_first].left, c.left);
        }
        EXPECT_EQ(outcome[1].bytes, outcome[0].bytes);
        EXPECT_EQ(outcome[1].ends, outcome[0].ends);
        // What was the port's before the wait is its own again for the read after.
        port.incoming.clear();
        send(port, port.now, "z");
        EXPECT_EQ(read(ops, 1), "z");
        EXPECT_TRUE(same(port.reads.back().timeouts, c.own)) << text(port.reads.back().timeouts);
    }
}

// A line that is gone ends the wait false, after the wait's time; a port
// that cannot block in a read waits as before, a moment at a time.
struct GoneCase {
    const char* what;
    std::uint32_t ms;
    bool read_fails;
    bool unsettable;
    bool queue_unreadable;
    bool ok;
    DWORD elapsed;
    int reads;
};

const GoneCase kGoneCases[] = {
    {"the read fails", 10, true, false, false, false, 10, 1},
    {"the read fails, the queue unreadable too", 7, true, false, true, false, 7, 1},
    {"the wait's time-outs cannot be set", 10, false, true, false, true, 1, 0},
    {"nor the queue be read", 10, false, true, true, false, 10, 0},
    {"a wait of nothing", 0, false, false, false, true, 0, 0},
    {"a wait of nothing on a gone line", 0, false, false, true, false, 0, 0},
};

TEST_F(Win32Provider, AWaitOnAGoneLineFailsAndStillTakesItsTime) {
    for (const GoneCase& c : kGoneCases) {
        SCOPED_TRACE(c.what);
        fresh_port();
        ASSERT_TRUE(ops.set_timeouts(kPort, &kLink));
        port.read_fails = c.read_fails;
        port.timeouts_unsettable = c.unsettable;
        port.queue_unreadable = c.queue_unreadable;
        port.now = 0xFFFFFFFA;  // the tick wraps during the wait
        EXPECT_EQ(ops.wait_readable(kPort, c.ms), c.ok);
        EXPECT_EQ(port.now - 0xFFFFFFFA, c.elapsed);
        EXPECT_EQ(static_cast<int>(port.reads.size()), c.reads);
    }
}

// Ports past the records the provider keeps wait as before; a port closed
// makes room.
TEST_F(Win32Provider, PortsBeyondTheRecordsWaitAMomentAtATime) {
    // Far more ports than the library opens: the records run out on the way.
    std::vector<m7::PortHandle> others;
    for (m7::PortHandle h = 0x1000; others.size() < 64; h += 4) {
        ASSERT_TRUE(ops.set_timeouts(h, &kLink));
        others.push_back(h);
    }
    const std::size_t reads = port.reads.size();
    ASSERT_TRUE(ops.wait_readable(kPort, 10));
    EXPECT_EQ(port.sleeps, std::vector<DWORD>{1});
    EXPECT_EQ(port.reads.size(), reads);
    ASSERT_TRUE(ops.close_port(others.front()));
    ASSERT_TRUE(ops.wait_readable(kPort, 10));
    EXPECT_EQ(port.reads.size(), reads + 1);
}

// ---- The call lock ---------------------------------------------------------

struct LockProbe {
    const m7::OsOps* ops;
    volatile LONG entered;
};

DWORD WINAPI take_lock(void* arg) {
    auto* probe = static_cast<LockProbe*>(arg);
    probe->ops->lock();
    InterlockedExchange(&probe->entered, 1);
    probe->ops->unlock();
    return 0;
}

TEST(Win32CallLock, IsRecursiveAndKeepsOtherThreadsOut) {
    const m7::OsOps& ops = m7::default_os();
    LockProbe probe{&ops, 0};
    ops.lock();
    ops.lock();  // the same thread again
    HANDLE other = CreateThread(nullptr, 0, take_lock, &probe, 0, nullptr);
    ASSERT_NE(other, nullptr);
    // Still out while this thread holds the lock, once or twice.
    EXPECT_EQ(WaitForSingleObject(other, 100), static_cast<DWORD>(WAIT_TIMEOUT));
    ops.unlock();
    EXPECT_EQ(WaitForSingleObject(other, 100), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(probe.entered, 0);
    ops.unlock();
    EXPECT_EQ(WaitForSingleObject(other, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(probe.entered, 1);
    CloseHandle(other);
}

// Taken while the program's static objects are being made, in whatever
// order the linker put them: the lock needs no constructor of its own.
struct TakenBeforeMain {
    bool done = false;
    TakenBeforeMain() {
        m7::default_os().lock();
        m7::default_os().lock();
        m7::default_os().unlock();
        m7::default_os().unlock();
        done = true;
    }
} g_taken_before_main;

TEST(Win32CallLock, WorksBeforeMain) { EXPECT_TRUE(g_taken_before_main.done); }

}  // namespace
