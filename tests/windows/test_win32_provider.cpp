// The Win32 provider over a stand-in kernel: what reaches SetCommState and
// SetCommTimeouts, how a short write ends, and the bounded waits for output
// to leave, on a virtual clock. The same provider on a Wine COM port (a pty
// left in its default mode, and one whose output is held off) is in
// tests/windows/e2e.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/ops.h"
#include "os/win32.h"

namespace {

using m7::win32::Kernel;

// One port and one clock. Queued output leaves a byte a millisecond unless
// the line is held.
struct FakePort {
    DCB state;
    std::vector<DCB> states_set;
    COMMTIMEOUTS timeouts{};
    std::vector<COMMTIMEOUTS> timeouts_set;
    bool timeouts_unreadable = false;
    bool queue_unreadable = false;
    DWORD write_takes = MAXDWORD;  // bytes a write takes before its time-out
    bool write_fails = false;
    DWORD out_queue = 0;
    bool held = false;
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
};

FakePort* g_port = nullptr;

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
    [](HANDLE, DWORD* errors, COMSTAT* status) {
        if (g_port->queue_unreadable) return false;
        *errors = 0;
        status->cbInQue = 0;
        status->cbOutQue = g_port->out_queue;
        return true;
    },
    [](HANDLE, DWORD flags) {
        g_port->purges.push_back(flags);
        if (flags & PURGE_TXCLEAR) g_port->out_queue = 0;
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
        port = FakePort{};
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
        port = FakePort{};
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
        port = FakePort{};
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
        port = FakePort{};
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

TEST_F(Win32Provider, WaitReadableReportsAGoneLineAndStillTakesItsTime) {
    EXPECT_TRUE(ops.wait_readable(kPort, 50));
    EXPECT_TRUE(ops.wait_readable(kPort, 0));
    EXPECT_EQ(port.sleeps, (std::vector<DWORD>{1, 0}));
    port.sleeps.clear();
    port.queue_unreadable = true;
    EXPECT_FALSE(ops.wait_readable(kPort, 50));
    EXPECT_EQ(port.sleeps, std::vector<DWORD>{50});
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
