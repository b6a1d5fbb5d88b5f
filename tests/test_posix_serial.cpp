// The POSIX provider on real pty pairs: read time-outs, exclusive opening,
// purge and queue counts, raw mode, line settings, the clock and the waits.
//
// The pty's master is the terminal's end. Real waits stay in the tens of
// milliseconds, and timing checks only bound them loosely: they are about
// which limit ended a call, never about speed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Unit1_dll/link.h"
#include "moltera7.h"
#include "os/ops.h"
#include "os/posix.h"

namespace m7::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// As the interval alone it asks for a read that returns at once with what is queued; as interval
// and multiplier together, with a constant, for a read that ends at the first arrival or after the
// constant.
constexpr std::uint32_t kMaxDword = 0xFFFFFFFF;

const OsOps& posix() { return default_os(); }

// Measured on steady_clock, so a change of the wall clock cannot bend a check. The cast drops
// fractions: 29.9 ms counts as 29, which matters to the lower bounds.
long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

Bytes every_byte_value() {
    Bytes all(256);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return all;
}

// The provider's ports sit on ptys that start in the kernel's cooked mode.
// Each test keeps its own slave descriptor so the pair stays up between the
// provider's opens and so it can look at the line as the provider left it.
struct PtyPair {
    // -1 means there is nothing to close. A test that closes the master itself must put -1 back,
    // or the destructor would close that number a second time, when it may already belong to
    // another descriptor.
    int master = -1;
    int slave = -1;
    std::string path;

    // openpty gets no termios, so the pair starts with the system's defaults; SetUp checks that
    // these are cooked. The slave's path is what the tests put into MOLTERA7_COMn to lead the
    // provider to this pair.
    bool make() {
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
        path = name;
        return true;
    }
    // The fixture holds its pair as a member, so this runs after TearDown, when the provider's
    // port on the pair is already closed.
    ~PtyPair() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    // Line settings belong to the terminal and not to a descriptor, so reading them through the
    // test's own slave shows what the provider set through its descriptor.
    termios line() const {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }
};

// Gives each test a fresh pty with com1 already open on it. The helpers work on port_ for the
// provider's end and on pty_.master for the terminal's end, so a test can drive both sides from
// one thread.
class PosixPort : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.make());
        // Must be taken before the open, which turns the line raw. RawLine later feeds this record
        // back through the settings.
        cooked_ = pty_.line();
        ASSERT_TRUE(cooked_.c_lflag & ICANON);  // the premise of the raw-mode tests
        ASSERT_TRUE(cooked_.c_lflag & ECHO);
        ::setenv("MOLTERA7_COM1", pty_.path.c_str(), 1);
        port_ = posix().open_port("com1");
        ASSERT_NE(port_, kInvalidHandle);
        // Zero is the fixture's own mark for no port. An open that returned it would make
        // close_port skip the close.
        ASSERT_NE(port_, 0u);
    }
    void TearDown() override {
        close_port();
        // The environment outlives the test, so a variable left set would redirect com1 or com2 in
        // whatever test runs next in this process.
        for (const char* v : {"MOLTERA7_COM1", "MOLTERA7_COM2"}) ::unsetenv(v);
    }

    // May be called twice: a test that closes early leaves port_ at 0, and TearDown's call then
    // does nothing. The close itself must succeed, so a handle that went bad during a test shows
    // up here.
    void close_port() {
        if (port_ != 0 && port_ != kInvalidHandle) {
            EXPECT_TRUE(posix().close_port(port_));
        }
        port_ = 0;
    }

    // Values are in milliseconds, in the order gap between bytes, time per byte, fixed time. A
    // failed ASSERT leaves only this helper; the test is marked failed but runs on.
    void set_timeouts(std::uint32_t interval, std::uint32_t multiplier, std::uint32_t constant) {
        const Timeouts t{interval, multiplier, constant, 0, 0};
        ASSERT_TRUE(posix().set_timeouts(port_, &t));
    }

    // The terminal sends.
    void from_terminal(const Bytes& bytes) {
        // A short write counts as a failure too, since later checks rely on the whole sequence
        // having been sent.
        ASSERT_EQ(::write(pty_.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the terminal receives within `limit`, up to `count` bytes.
    Bytes at_terminal(std::size_t count, milliseconds limit = milliseconds(1000)) {
        Bytes got;
        const Clock::time_point end = Clock::now() + limit;
        // Polls in slices of 10 ms, so the limit is overrun by about one slice at most, and
        // returns as soon as the count is reached. With a short limit the same helper shows that
        // nothing arrives.
        while (got.size() < count && Clock::now() < end) {
            pollfd p{pty_.master, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            std::uint8_t buffer[512];
            // Never takes more than was asked for, so surplus bytes stay in the pty for the next
            // call.
            const ssize_t n = ::read(pty_.master, buffer, std::min(sizeof buffer, count - got.size()));
            if (n > 0) got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    struct ReadResult {
        Bytes bytes;
        long long ms = 0;
        bool ok = false;
    };
    // Times a single provider read and cuts the buffer to the reported length. With count 0 the
    // vector is empty and data() may be null, so that case can hand the provider a null buffer.
    ReadResult read(std::uint32_t count) {
        ReadResult r;
        r.bytes.assign(count, 0);
        std::uint32_t got = 0;
        const Clock::time_point start = Clock::now();
        r.ok = posix().read(port_, r.bytes.data(), count, &got);
        r.ms = ms_since(start);
        r.bytes.resize(got);
        return r;
    }

    QueueStatus queue() {
        QueueStatus q;
        // Starts at a value other than zero, so the check below proves that the provider really
        // wrote the error word.
        std::uint32_t errors = 99;
        EXPECT_TRUE(posix().clear_error(port_, &errors, &q));
        EXPECT_EQ(errors, 0u);
        return q;
    }
    // The pty hands bytes over a moment after they were written.
    QueueStatus queue_once(std::uint32_t expected) {
        // Asks again until enough bytes are queued or a second has passed, and returns the last
        // reading either way, so the caller must still check in_queue. When some bytes are already
        // there the wait returns at once, and the loop polls quickly instead of in steps of 10 ms.
        const Clock::time_point start = Clock::now();
        QueueStatus q = queue();
        while (q.in_queue < expected && ms_since(start) < 1000) {
            posix().wait_readable(port_, 10);
            q = queue();
        }
        return q;
    }

    PtyPair pty_;
    termios cooked_{};
    PortHandle port_ = 0;
};

// ---- Read time-outs ---------------------------------------------------------

struct Arrival {
    int after_ms;  // from the start of the read
    Bytes bytes;
};

// One read with its limits, its input and its expected end. The first three time-out fields are
// interval, multiplier and constant; the last two are zero throughout the table.
struct ReadCase {
    const char* name;
    Timeouts timeouts;
    std::uint32_t count;
    Bytes waiting;                 // already sent when the read starts
    std::vector<Arrival> arrivals; // sent while it runs
    // How many bytes the read must deliver, counted from the front of waiting followed by the
    // arrivals.
    std::size_t got;
    long long min_ms;              // the read took at least this long
};
// Lets googletest print the case by name; without it a failure would show the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& o, const ReadCase& c) { return o << c.name; }

class ReadTimeouts : public PosixPort, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTimeouts, EndsByTheRightLimit) {
    const ReadCase& c = GetParam();
    ASSERT_TRUE(posix().set_timeouts(port_, &c.timeouts));
    if (!c.waiting.empty()) {
        from_terminal(c.waiting);
        // The read may start only when these bytes are queued. Otherwise an immediate read could
        // find nothing, and a gap timer could start later than the case assumes.
        ASSERT_EQ(queue_once(static_cast<std::uint32_t>(c.waiting.size())).in_queue, c.waiting.size());
    }
    const int master = pty_.master;
    // The arrivals are timed from before the read starts, and so is the
    // read's end: a read that a loaded machine starts late still ends no
    // earlier than the bytes it waited for.
    const Clock::time_point schedule = Clock::now();
    // The thread holds c by reference and must be joined before the test returns. No ASSERT may
    // stand between here and the join: leaving with a joinable std::thread ends the program.
    std::thread terminal([&c, master, schedule] {
        for (const Arrival& a : c.arrivals) {
            // Sleeps to fixed points counted from one start, so delays do not add up: arrivals at
            // 10, 20, 30 and 40 ms stay on that grid even if one write is late.
            std::this_thread::sleep_until(schedule + milliseconds(a.after_ms));
            if (::write(master, a.bytes.data(), a.bytes.size()) < 0) return;
        }
    });
    ReadResult r = read(c.count);
    // Example: the byte is due at 30 ms and the read starts 5 ms late. Timed from its own start
    // the read took 25 ms and would miss the minimum of 30; timed from the schedule it took at
    // least 30.
    if (!c.arrivals.empty()) r.ms = ms_since(schedule);
    terminal.join();

    EXPECT_TRUE(r.ok);
    Bytes expected = c.waiting;
    for (const Arrival& a : c.arrivals) expected.insert(expected.end(), a.bytes.begin(), a.bytes.end());
    // Where a case expects fewer bytes than were sent, this leaves the leading part. In the
    // present table the two numbers agree, so nothing is cut.
    expected.resize(c.got);
    EXPECT_EQ(r.bytes, expected);
    EXPECT_GE(r.ms, c.min_ms);
    // The upper bound tells the limits apart: had the constant of 10000 or 5000 ms ended the read
    // instead of the count or the first arrival, it would be far exceeded.
    EXPECT_LT(r.ms, 1000);
}

// Worked cases: a multiplier of 10 with 3 bytes and a constant of 20 gives 10 * 3 + 20 = 50 ms.
// With a gap of 20 and the only byte at 60 ms, the silence before it must not end the read, which
// therefore lasts at least 60 ms and brings 1 byte. With a gap of 300 and bytes 10 ms apart the
// gap never runs out, so the count of 4 ends the read at about 40 ms.
INSTANTIATE_TEST_SUITE_P(
    Pty, ReadTimeouts,
    ::testing::Values(
        ReadCase{"TotalConstantEndsASilentRead", {0, 0, 50, 0, 0}, 4, {}, {}, 0, 50},
        ReadCase{"TotalCountsTheMultiplierPerByte", {0, 10, 20, 0, 0}, 3, {}, {}, 0, 50},
        ReadCase{"TotalEndsAReadWithBytesShort", {0, 0, 50, 0, 0}, 4, {0x41}, {}, 1, 50},
        ReadCase{"CountArrivedEndsTheRead", {0, 0, 10000, 0, 0}, 4, {1, 2, 3, 4}, {}, 4, 0},
        ReadCase{"GapAfterTheLastByteEndsTheRead", {30, 0, 0, 0, 0}, 8, {1, 2}, {}, 2, 30},
        ReadCase{"GapTimerStartsWithTheFirstByte", {20, 0, 0, 0, 0}, 8, {}, {{60, {0x07}}}, 1, 60},
        ReadCase{"BytesCloserThanTheGapKeepItGoing",
                 {300, 0, 0, 0, 0}, 4, {}, {{10, {1}}, {20, {2}}, {30, {3}}, {40, {4}}}, 4, 40},
        ReadCase{"AllZeroWaitsForTheCount", {0, 0, 0, 0, 0}, 3, {}, {{30, {1}}, {60, {2, 3}}}, 3, 60},
        ReadCase{"ZeroCountReturnsAtOnce", {0, 0, 0, 0, 0}, 0, {}, {}, 0, 0},
        ReadCase{"ImmediateModeTakesWhatWaits", {kMaxDword, 0, 0, 0, 0}, 8, {1, 2, 3}, {}, 3, 0},
        ReadCase{"ImmediateModeWithNothingWaiting", {kMaxDword, 0, 0, 0, 0}, 8, {}, {}, 0, 0},
        ReadCase{"FirstArrivalEndsAWaitForAny", {kMaxDword, kMaxDword, 5000, 0, 0}, 8, {}, {{30, {9}}}, 1, 30},
        ReadCase{"WaitForAnyEndsAfterTheConstant", {kMaxDword, kMaxDword, 50, 0, 0}, 8, {}, {}, 0, 50}),
    [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST_F(PosixPort, AHungUpLineEndsAReadThatWouldWaitForEver) {
    // With all three at zero there is no time limit, so only the full count or the hang-up can end
    // the read.
    set_timeouts(0, 0, 0);
    ::close(pty_.master);
    pty_.master = -1;
    const ReadResult r = read(4);
    // A hang-up has to be a failure: a plain time-out also brings no bytes, but returns true.
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_LT(r.ms, 1000);
}

TEST_F(PosixPort, AHungUpLineStillWaitsOutTheTimeInsteadOfSpinning) {
    ::close(pty_.master);
    pty_.master = -1;
    const std::uint32_t t0 = posix().tick();
    posix().wait_readable(port_, 30);
    // The unsigned difference stays right when the 32-bit tick wraps: from 0xFFFFFFF0 to
    // 0x0000000E it gives 30.
    EXPECT_GE(posix().tick() - t0, 30u);
}

// A device that goes away (a USB adapter unplugged) hangs up every opening
// of its tty, and the kernel keeps the device's name taken while any of them
// stays open: plugged back, the adapter would come up under another name.
// So the provider lets its descriptor go the moment it sees the hang-up:
// the port opens anew while the caller still holds the dead handle, and
// that handle fails at once for every operation.
TEST_F(PosixPort, AHangUpLetsTheDeviceGoAtOnce) {
    if (::ioctl(pty_.slave, TIOCVHANGUP) != 0) {
        GTEST_SKIP() << "TIOCVHANGUP needs CAP_SYS_ADMIN";
    }
    set_timeouts(0, 0, 0);
    const ReadResult r = read(4);
    EXPECT_FALSE(r.ok);
    EXPECT_LT(r.ms, 1000);
    const PortHandle again = posix().open_port("com1");
    EXPECT_NE(again, kInvalidHandle);
    if (again != kInvalidHandle) {
        EXPECT_TRUE(posix().close_port(again));
    }
    const std::uint8_t byte = 0x55;
    std::uint32_t written = 9;
    EXPECT_FALSE(posix().write(port_, &byte, 1, &written));
    EXPECT_EQ(written, 0u);
    std::uint32_t errors = 0;
    QueueStatus q{};
    EXPECT_FALSE(posix().clear_error(port_, &errors, &q));
    EXPECT_FALSE(posix().wait_readable(port_, 5));
}

// The hang-up comes in the middle of a long wait (the swipe wait of Rcard,
// 15 s): the wait reports it within a slice, instead of sitting out the
// rest of its time on a line that can never become readable.
TEST_F(PosixPort, AHangUpEndsALongWaitWithinASlice) {
    int hung_up = -1;
    std::thread unplug([this, &hung_up] {
        std::this_thread::sleep_for(milliseconds(50));
        hung_up = ::ioctl(pty_.slave, TIOCVHANGUP);
    });
    const Clock::time_point start = Clock::now();
    const bool up = posix().wait_readable(port_, 5000);
    const long long ms = ms_since(start);
    unplug.join();
    if (hung_up != 0) {
        GTEST_SKIP() << "TIOCVHANGUP needs CAP_SYS_ADMIN";
    }
    EXPECT_FALSE(up);
    EXPECT_GE(ms, 50);
    EXPECT_LT(ms, 1000);
}

// ---- Exclusive opening ------------------------------------------------------

TEST_F(PosixPort, SecondOpenOfTheSamePortFailsAndTheOwnerKeepsIt) {
    // Both opens come from the same process. Record locks taken with fcntl would not keep these
    // apart, so the exclusion has to work between two opens of one process as well.
    EXPECT_EQ(posix().open_port("com1"), kInvalidHandle);
    // The refused opener's close must not release the owner's lock.
    EXPECT_EQ(posix().open_port("com1"), kInvalidHandle);
    std::uint32_t written = 0;
    const std::uint8_t b = 0x55;
    EXPECT_TRUE(posix().write(port_, &b, 1, &written));
    EXPECT_EQ(at_terminal(1), Bytes{0x55});
}

TEST_F(PosixPort, SecondOpenThroughAnotherNameOrPathFails) {
    ::setenv("MOLTERA7_COM2", pty_.path.c_str(), 1);
    // The path is the same and only the port name differs, so the lock must follow the device and
    // not the name.
    EXPECT_EQ(posix().open_port("com2"), kInvalidHandle);

    char link_path[] = "/tmp/m7-port-XXXXXX";
    // mkstemp is used only to find a free name. The file has to go again first, because symlink
    // fails on a path that exists.
    const int fd = ::mkstemp(link_path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::unlink(link_path);
    ASSERT_EQ(::symlink(pty_.path.c_str(), link_path), 0);
    ::setenv("MOLTERA7_COM2", link_path, 1);
    // The link's text has nothing in common with the pty's path, so comparing path strings would
    // not notice that both lead to the same device.
    EXPECT_EQ(posix().open_port("com2"), kInvalidHandle);
    ::unlink(link_path);
}

TEST_F(PosixPort, ReopenAfterCloseWorksAtOnce) {
    close_port();
    // Stored in port_ so that TearDown closes the new handle.
    port_ = posix().open_port("com1");
    EXPECT_NE(port_, kInvalidHandle);
    EXPECT_NE(port_, 0u);
}

TEST_F(PosixPort, AnotherPortOpensBesideIt) {
    PtyPair other;
    ASSERT_TRUE(other.make());
    ::setenv("MOLTERA7_COM2", other.path.c_str(), 1);
    const PortHandle second = posix().open_port("com2");
    ASSERT_NE(second, kInvalidHandle);
    EXPECT_NE(second, port_);
    // The fixture knows nothing of this handle, so it is closed here, before the local pair is
    // destroyed.
    EXPECT_TRUE(posix().close_port(second));
}

// ---- Port names ---------------------------------------------------------------

struct NameCase {
    const char* name;
    const char* variable;  // the value of MOLTERA7_COMn for the name's digit; nullptr: unset
    const char* path;      // nullptr: not a port
};
std::ostream& operator<<(std::ostream& o, const NameCase& c) { return o << '"' << (c.name ? c.name : "NULL") << '"'; }

class PortNames : public ::testing::TestWithParam<NameCase> {
protected:
    void TearDown() override { ::unsetenv(variable_.c_str()); }
    // The variable the test touched, kept for TearDown. The default serves names that are null or
    // not four characters long.
    std::string variable_ = "MOLTERA7_COM1";
};

TEST_P(PortNames, MapToTheDevice) {
    const NameCase& c = GetParam();
    // The fourth character picks the variable: com9 gives MOLTERA7_COM9 and lpt1 gives
    // MOLTERA7_COM1. Cases like lpt1 and COM1 thus set a variable that a lax parser would find,
    // and must be refused all the same.
    if (c.name && std::strlen(c.name) == 4) variable_ = std::string("MOLTERA7_COM") + c.name[3];
    if (c.variable)
        ::setenv(variable_.c_str(), c.variable, 1);
    else
        ::unsetenv(variable_.c_str());
    char path[64] = {};
    if (c.path) {
        ASSERT_TRUE(port_device_path(c.name, path, sizeof path));
        EXPECT_STREQ(path, c.path);
    } else {
        EXPECT_FALSE(port_device_path(c.name, path, sizeof path));
        // The open must refuse the name too, not just the mapping.
        EXPECT_EQ(posix().open_port(c.name), kInvalidHandle);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PortNames,
                         ::testing::Values(NameCase{"com1", "/dev/pts/7", "/dev/pts/7"},
                                           NameCase{"com9", "/tmp/line", "/tmp/line"},
                                           NameCase{"com1", nullptr, "/dev/ttyS0"},
                                           NameCase{"com4", nullptr, "/dev/ttyS3"},
                                           NameCase{"com9", nullptr, "/dev/ttyS8"},
                                           NameCase{"com2", "", "/dev/ttyS1"},  // empty counts as unset
                                           NameCase{"com0", "/dev/null", nullptr},
                                           NameCase{"com10", nullptr, nullptr},
                                           NameCase{"COM1", "/dev/null", nullptr},
                                           NameCase{"coma", nullptr, nullptr},
                                           NameCase{"com", nullptr, nullptr},
                                           NameCase{"", nullptr, nullptr},
                                           NameCase{"lpt1", "/dev/null", nullptr},
                                           NameCase{nullptr, nullptr, nullptr}));

TEST(PortPath, TooLongForTheBufferFails) {
    ::setenv("MOLTERA7_COM1", "/dev/pts/12345", 1);
    char path[8];
    // The path needs 14 characters and a terminator, and the buffer has 8. A path cut to /dev/pt
    // would name something else, so the call must fail instead of shortening it.
    EXPECT_FALSE(port_device_path("com1", path, sizeof path));
    ::unsetenv("MOLTERA7_COM1");
}

TEST(PortOpen, OnlyATerminalIsAPort) {
    char file[] = "/tmp/m7-plain-XXXXXX";
    const int fd = ::mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::setenv("MOLTERA7_COM3", file, 1);
    // The file exists and can be opened, so the refusal has to come from a check that the device
    // is a terminal.
    EXPECT_EQ(posix().open_port("com3"), kInvalidHandle);
    ::setenv("MOLTERA7_COM3", "/nonexistent/line", 1);
    EXPECT_EQ(posix().open_port("com3"), kInvalidHandle);
    ::unsetenv("MOLTERA7_COM3");
    ::unlink(file);
}

// ---- Purge and queue count -----------------------------------------------------

TEST_F(PosixPort, QueueCountIsWhatWaitsToBeRead) {
    from_terminal({1, 2, 3, 4, 5});
    QueueStatus q = queue_once(5);
    EXPECT_EQ(q.in_queue, 5u);
    EXPECT_EQ(q.out_queue, 0u);
    // Two bytes are already queued, so the count ends the read; the constant only keeps a broken
    // read from hanging the test.
    set_timeouts(0, 0, 1000);
    ASSERT_EQ(read(2).bytes, (Bytes{1, 2}));
    EXPECT_EQ(queue().in_queue, 3u);
}

TEST_F(PosixPort, PurgeDropsWhatWaitsToBeRead) {
    from_terminal({1, 2, 3});
    ASSERT_EQ(queue_once(3).in_queue, 3u);
    EXPECT_TRUE(posix().purge(port_, kPurgeAll));
    EXPECT_EQ(queue().in_queue, 0u);
    // Immediate mode: the read must come back empty, which shows the bytes are gone and not merely
    // left out of the count.
    set_timeouts(kMaxDword, 0, 0);
    EXPECT_TRUE(read(8).bytes.empty());
}

TEST_F(PosixPort, BytesWrittenJustBeforePurgeAndCloseStillArrive) {
    const std::uint8_t command[] = {0x1B, 0x65};
    std::uint32_t written = 0;
    for (std::uint8_t b : command) ASSERT_TRUE(posix().write(port_, &b, 1, &written));
    // Holds the result of the last call only, hence 1 and not 2.
    EXPECT_EQ(written, 1u);
    EXPECT_TRUE(posix().purge(port_, kPurgeAll));
    close_port();
    // Neither the purge, even with kPurgeAll, nor the close may cost bytes whose write has
    // returned. They can still be read here because the fixture's own slave keeps the pair up.
    EXPECT_EQ(at_terminal(2), (Bytes{0x1B, 0x65}));
}

TEST_F(PosixPort, PurgeRefusesUnknownFlags) { EXPECT_FALSE(posix().purge(port_, 0x10)); }

// ---- Raw mode ------------------------------------------------------------------

TEST_F(PosixPort, OpenLeavesTheLineRaw) {
    const termios t = pty_.line();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // With both at zero a read on the descriptor returns at once with whatever is there. The
    // terminal driver therefore keeps no time limits, and the provider has to keep them itself.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

// false: right after the open; true: after settings whose record is cooked.
class RawLine : public PosixPort, public ::testing::WithParamInterface<bool> {};

TEST_P(RawLine, EveryByteValuePassesUnchangedBothWaysWithoutEcho) {
    if (GetParam()) {
        LineSettings s;
        ASSERT_TRUE(posix().get_settings(port_, &s));
        // The native part holds a termios. Here it carries the cooked flags, and set_settings must
        // take the record yet leave the line raw, or the bytes below would be translated,
        // swallowed or echoed.
        std::memcpy(s.native, &cooked_, sizeof cooked_);
        ASSERT_TRUE(posix().set_settings(port_, &s));
    }
    const Bytes all = every_byte_value();  // CR, LF, 03, 11, 13, 7F, 00 and the rest
    set_timeouts(0, 0, 1000);

    from_terminal(all);
    EXPECT_EQ(read(256).bytes, all);
    EXPECT_TRUE(at_terminal(1, milliseconds(30)).empty()) << "echoed";

    std::uint32_t written = 0;
    EXPECT_TRUE(posix().write(port_, all.data(), 256, &written));
    EXPECT_EQ(written, 256u);
    EXPECT_EQ(at_terminal(256), all);
}

INSTANTIATE_TEST_SUITE_P(Pty, RawLine, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "AfterCookedSettings" : "AfterOpen");
                         });

// ---- Line settings ---------------------------------------------------------------

std::string last_error();

struct RateCase {
    std::uint32_t rate;
    speed_t speed;
    std::uint8_t stop_bits;
    // termios knows only CSTOPB, set or clear, so one and a half stop bits go onto the line as two
    // and are read back as two.
    bool two_stop_bits;  // what the line shows
};
std::ostream& operator<<(std::ostream& o, const RateCase& c) {
    return o << c.rate << " stop " << int{c.stop_bits};
}

class LineRate : public PosixPort, public ::testing::WithParamInterface<RateCase> {};

TEST_P(LineRate, RateAndStopBitsReachTheLine) {
    const RateCase& c = GetParam();
    LineSettings s;
    // Starts from the port's current settings so that the fields a case does not set stay valid.
    ASSERT_TRUE(posix().get_settings(port_, &s));
    s.baud_rate = c.rate;
    s.stop_bits = c.stop_bits;
    ASSERT_TRUE(posix().set_settings(port_, &s));

    const termios t = pty_.line();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop_bits);

    LineSettings back;
    ASSERT_TRUE(posix().get_settings(port_, &back));
    EXPECT_EQ(back.baud_rate, c.rate);
    EXPECT_EQ(back.stop_bits, c.two_stop_bits ? kTwoStopBits : kOneStopBit);
}

INSTANTIATE_TEST_SUITE_P(Table, LineRate,
                         ::testing::Values(RateCase{110, B110, kOneStopBit, false},
                                           RateCase{300, B300, kTwoStopBits, true},
                                           RateCase{600, B600, kOneStopBit, false},
                                           RateCase{1200, B1200, kOneStopBit, false},
                                           RateCase{2400, B2400, kTwoStopBits, true},
                                           RateCase{4800, B4800, kOneStopBit, false},
                                           RateCase{9600, B9600, kOneStopBit, false},
                                           RateCase{9600, B9600, kTwoStopBits, true},
                                           RateCase{19200, B19200, kOnePointFiveStopBits, true},
                                           RateCase{38400, B38400, kOneStopBit, false},
                                           RateCase{57600, B57600, kOneStopBit, false},
                                           RateCase{115200, B115200, kTwoStopBits, true}));

// Each case spoils one field and keeps the others valid, so a refusal can only come from that
// field.
struct BadSettingsCase {
    const char* name;
    std::uint32_t rate;
    std::uint8_t byte_size;
    std::uint8_t parity;
    std::uint8_t stop_bits;
};
std::ostream& operator<<(std::ostream& o, const BadSettingsCase& c) { return o << c.name; }

class BadSettings : public PosixPort, public ::testing::WithParamInterface<BadSettingsCase> {};

TEST_P(BadSettings, AreRefusedAndTheLineStaysAsItWas) {
    const BadSettingsCase& c = GetParam();
    LineSettings s;
    ASSERT_TRUE(posix().get_settings(port_, &s));
    const termios before = pty_.line();
    s.baud_rate = c.rate;
    s.byte_size = c.byte_size;
    s.parity = c.parity;
    s.stop_bits = c.stop_bits;
    EXPECT_FALSE(posix().set_settings(port_, &s));
    const termios after = pty_.line();
    // The whole record is compared because a refusal must leave nothing half applied: the valid
    // rate of 9600 in the nine-bit case must not reach the line either.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, BadSettings,
                         ::testing::Values(BadSettingsCase{"UnknownRate", 12345, 8, 0, 0},
                                           BadSettingsCase{"RateZero", 0, 8, 0, 0},
                                           BadSettingsCase{"FourDataBits", 9600, 4, 0, 0},
                                           BadSettingsCase{"NineDataBits", 9600, 9, 0, 0},
                                           BadSettingsCase{"ParityFive", 9600, 8, 5, 0},
                                           BadSettingsCase{"StopBitsThree", 9600, 8, 0, 3}),
                         [](const ::testing::TestParamInfo<BadSettingsCase>& i) { return std::string(i.param.name); });

// A pty has no parity and only 8 data bits: whatever is asked of it, and
// whatever was asked before, the settings take and the line keeps 8N.
TEST_F(PosixPort, APtyTakesEveryParityAndByteSizeWhateverCameBefore) {
    const std::uint8_t parities[] = {kNoParity, kOddParity, kEvenParity, 3 /* mark */, 4 /* space */};
    for (std::uint8_t before : parities) {
        for (std::uint8_t parity : parities) {
            for (std::uint8_t byte_size : {8, 7}) {
                SCOPED_TRACE(testing::Message() << "parity " << int{before} << " then " << int{parity} << ", "
                                                << int{byte_size} << " data bits");
                LineSettings s;
                ASSERT_TRUE(posix().get_settings(port_, &s));
                s.parity = before;
                ASSERT_TRUE(posix().set_settings(port_, &s));
                s.parity = parity;
                s.byte_size = byte_size;
                EXPECT_TRUE(posix().set_settings(port_, &s));
                const termios t = pty_.line();
                EXPECT_EQ(t.c_cflag & PARENB, 0u);
                EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
            }
        }
    }
}

// Through the exports: each letter after each other letter, the same one
// twice included, opens the pty.
TEST_F(PosixPort, InitComOpensAPtyWithEveryParityLetterAfterAnyOther) {
    close_port();
    for (const char* before : {"1,9600,n,8,1", "1,9600,o,8,1", "1,9600,e,8,1"}) {
        for (const char* settings : {"1,9600,n,8,1", "1,9600,o,8,1", "1,9600,e,8,1"}) {
            SCOPED_TRACE(std::string(before) + " then " + settings);
            // Each answer waits once the link before is closed (a close
            // purges what waits); the line keeps its settings in between.
            from_terminal({0x1B, 0x79});
            EXPECT_EQ(Init_com(before), 1) << last_error();
            close_com();
            from_terminal({0x1B, 0x79});
            EXPECT_EQ(Init_com(settings), 1) << last_error();
            close_com();
        }
    }
}

TEST_F(PosixPort, ATerminalObjectOpensAPtyWithEveryParityLetter) {
    close_port();
    for (const char* settings : {"9600,o,8,1", "9600,o,8,1", "9600,e,8,1", "9600,e,8,1", "9600,n,8,1", "9600,e,8,1"}) {
        SCOPED_TRACE(settings);
        from_terminal({0x1B, 0x79});
        moltera7_terminal* t = nullptr;
        EXPECT_EQ(moltera7_open(pty_.path.c_str(), settings, &t), 1) << last_error();
        moltera7_close(t);
    }
}

TEST_F(PosixPort, SettingsRoundTripUnchanged) {
    LineSettings first;
    ASSERT_TRUE(posix().get_settings(port_, &first));
    ASSERT_TRUE(posix().set_settings(port_, &first));
    LineSettings second;
    ASSERT_TRUE(posix().get_settings(port_, &second));
    EXPECT_EQ(second.baud_rate, first.baud_rate);
    EXPECT_EQ(second.byte_size, first.byte_size);
    EXPECT_EQ(second.parity, first.parity);
    EXPECT_EQ(second.stop_bits, first.stop_bits);
    EXPECT_EQ(std::memcmp(second.native, first.native, sizeof first.native), 0);
}

TEST_F(PosixPort, FieldsTheCommandsDoNotNameGoBackAsTheyWere) {
    LineSettings s;
    ASSERT_TRUE(posix().get_settings(port_, &s));
    termios t;
    std::memcpy(&t, s.native, sizeof t);
    // Flipped rather than set, so the check notices a lost value whatever the line started with.
    t.c_cflag ^= HUPCL;
    t.c_cc[VINTR] = 0x01;
    t.c_cc[VSTART] = 0x02;
    std::memcpy(s.native, &t, sizeof t);
    // The termios in native still carries the old speed. The named field has to win over it, while
    // the fields without a name of their own come from native.
    s.baud_rate = 4800;
    ASSERT_TRUE(posix().set_settings(port_, &s));

    const termios line = pty_.line();
    EXPECT_EQ(line.c_cflag & HUPCL, t.c_cflag & HUPCL);
    EXPECT_EQ(line.c_cc[VINTR], 0x01);
    EXPECT_EQ(line.c_cc[VSTART], 0x02);
    LineSettings back;
    ASSERT_TRUE(posix().get_settings(port_, &back));
    EXPECT_EQ(back.baud_rate, 4800u);
}

// ---- Line control and waits -------------------------------------------------------

TEST_F(PosixPort, FlushAndRtsOffLeaveThePortWorking) {
    EXPECT_TRUE(posix().flush(port_));
    posix().clear_rts(port_);  // a pty has no RTS; the result is never examined
    std::uint32_t written = 0;
    const std::uint8_t b = 0x42;
    EXPECT_TRUE(posix().write(port_, &b, 1, &written));
    EXPECT_EQ(at_terminal(1), Bytes{0x42});
}

TEST_F(PosixPort, WaitReadableReturnsAtOnceWhenAByteWaits) {
    from_terminal({0x01});
    const Clock::time_point start = Clock::now();
    posix().wait_readable(port_, 5000);
    EXPECT_LT(ms_since(start), 1000);
}

TEST_F(PosixPort, WaitReadableTakesItsTimeWhenNothingComes) {
    const Clock::time_point start = Clock::now();
    const std::uint32_t t0 = posix().tick();
    posix().wait_readable(port_, 30);
    // Counted on the tick: it ends where the tick has advanced by 30.
    EXPECT_GE(posix().tick() - t0, 30u);
    // 29 and not 30, because the tick counts whole milliseconds: from 100.9 to 130.0 it advances
    // by 30 in only 29.1 ms.
    EXPECT_GE(ms_since(start), 29);
    EXPECT_LT(ms_since(start), 1000);
}

// ---- A line whose output is held off, a line that hangs up ----------------------

// The output stopped as flow control stops it (a terminal switched off, CTS
// low): a write fails once its limit has passed, the flush and the close
// return, and nothing of it reaches the terminal later.
TEST_F(PosixPort, AWriteOnAHeldOffLineFailsWithinItsLimit) {
    // Stops output for the terminal as a whole, so the provider's descriptor is held off although
    // the call goes through the test's.
    ASSERT_EQ(tcflow(pty_.slave, TCOOFF), 0);
    const std::uint8_t bytes[] = {0x1B, 0x65};
    std::uint32_t written = 0;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(posix().write(port_, bytes, sizeof bytes, &written));
    const long long ms = ms_since(start);
    EXPECT_EQ(written, 0u);
    // One less than the limit, since the provider may count on whole ticks and so end a fraction
    // of a millisecond early on this clock.
    EXPECT_GE(ms, static_cast<long long>(kWriteFloorMs) - 1);
    EXPECT_LT(ms, 5000);
    const Clock::time_point flushed = Clock::now();
    posix().flush(port_);
    close_port();
    EXPECT_LT(ms_since(flushed), 5000);
    // Releases the output only after the close. Bytes still queued would now reach the master, so
    // the silence checked next proves they were dropped.
    ASSERT_EQ(tcflow(pty_.slave, TCOON), 0);
    EXPECT_TRUE(at_terminal(1, milliseconds(50)).empty());
}

// Through the exports: the handshake cannot leave, so it is not answered,
// and the call returns within the write limit.
TEST_F(PosixPort, InitComOnAHeldOffLineReturnsNoHandshake) {
    // Init_com opens com1 itself and would be refused while the fixture holds the port.
    close_port();
    ASSERT_EQ(tcflow(pty_.slave, TCOOFF), 0);
    const Clock::time_point start = Clock::now();
    // 0 means that the port opened but no handshake came back; a failed opening gives -1 and an
    // answered handshake 1.
    EXPECT_EQ(Init_com("1,9600,n,8,1"), 0);
    EXPECT_LT(ms_since(start), 5000);
    close_com();
    ASSERT_EQ(tcflow(pty_.slave, TCOON), 0);
}

// A hung-up line: the wait reports it, and still takes its time, so a
// caller that goes on waiting keeps its pace. A line that is up reports
// nothing of the kind.
TEST_F(PosixPort, AWaitReportsAHungUpLine) {
    // True although no byte came: the result tells whether the line is up, not whether there is
    // data.
    EXPECT_TRUE(posix().wait_readable(port_, 5));
    ::close(pty_.master);
    pty_.master = -1;
    const std::uint32_t t0 = posix().tick();
    EXPECT_FALSE(posix().wait_readable(port_, 30));
    EXPECT_GE(posix().tick() - t0, 30u);
}

// A wait longer than one poll slice sleeps on the port's timer: it still
// ends on its tick, and a byte that comes meanwhile still ends it at once.
TEST_F(PosixPort, ALongWaitEndsOnItsTickOrAtTheFirstByte) {
    std::uint32_t t0 = posix().tick();
    EXPECT_TRUE(posix().wait_readable(port_, 300));
    EXPECT_GE(posix().tick() - t0, 300u);
    EXPECT_LT(posix().tick() - t0, 1000u);

    std::thread terminal([this] {
        std::this_thread::sleep_for(milliseconds(100));
        from_terminal({0x42});
    });
    t0 = posix().tick();
    EXPECT_TRUE(posix().wait_readable(port_, 5000));
    terminal.join();
    // 90 and not 100, because the thread starts before t0 is taken and part of its sleep may
    // already have passed.
    EXPECT_GE(posix().tick() - t0, 90u);
    EXPECT_LT(posix().tick() - t0, 2000u);
    // Despite its name this receives the error word; the number of queued bytes is in q.
    std::uint32_t waiting = 0;
    QueueStatus q;
    ASSERT_TRUE(posix().clear_error(port_, &waiting, &q));
    // The wait only reports the byte and must leave it for the next read.
    EXPECT_EQ(q.in_queue, 1u);
}

// ---- What failed, in words -----------------------------------------------------

std::string last_error() {
    char text[400] = {};
    const std::size_t n = moltera7_last_error(text, sizeof text);
    // The function returns the length of the whole message, so this equality holds only while the
    // message fits into the 400 bytes.
    EXPECT_EQ(n, std::strlen(text));
    return text;
}

// Each way an opening fails names the device and the reason; a call that
// meets no such failure leaves none behind.
TEST_F(PosixPort, AFailedOpeningSaysWhichDeviceAndWhy) {
    // The process id keeps runs that go on side by side from using the same file.
    const std::string file = "/tmp/moltera7-not-a-port-" + std::to_string(getpid());
    { FILE* f = std::fopen(file.c_str(), "w"); if (f) std::fclose(f); }
    struct Way {
        std::string device;
        std::string words;
    };
    // Covers a missing path, an existing file that is no terminal, and a device that is already
    // taken. In the last case the holder's pid is this process, since the fixture has com1 open on
    // the same pty.
    const Way ways[] = {
        {"/nonexistent/moltera7", "open /nonexistent/moltera7: No such file or directory"},
        {file, ": not a terminal"},
        {pty_.path, ": locked by another program (pid " + std::to_string(getpid())},  // the fixture holds it
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.device);
        ::setenv("MOLTERA7_COM2", w.device.c_str(), 1);
        EXPECT_EQ(Init_com("2,9600,n,8,1"), -1);
        EXPECT_NE(last_error().find(w.words), std::string::npos) << last_error();
    }
    ::unlink(file.c_str());
    // The next call starts with none: the port opens and the terminal's
    // answer is already waiting.
    close_port();
    from_terminal({0x1B, 0x79});
    EXPECT_EQ(Init_com("1,9600,n,8,1"), 1);
    EXPECT_EQ(last_error(), "");
    close_com();
    char small[8] = {'x', 'x'};
    // With a size of 0 not even a terminator may be written, so the buffer must keep its first x.
    EXPECT_EQ(moltera7_last_error(small, 0), 0u);
    EXPECT_EQ(small[0], 'x');
}

TEST_F(PosixPort, AHeldOffLineSaysTheBytesCouldNotLeave) {
    close_port();
    ASSERT_EQ(tcflow(pty_.slave, TCOOFF), 0);
    EXPECT_EQ(Init_com("1,9600,n,8,1"), 0);
    const std::string words = last_error();
    // rfind with position 0 asks whether the message starts with these words; the rest of it is
    // left open.
    EXPECT_EQ(words.rfind("write " + pty_.path + ": the bytes could not leave", 0), 0u) << words;
    char cut[8];
    // A short buffer gets 7 characters and the terminator, while the result is still the full
    // length, from which a caller can tell that the text was cut.
    EXPECT_EQ(moltera7_last_error(cut, sizeof cut), words.size());
    EXPECT_EQ(std::string(cut), words.substr(0, 7));
    close_com();
    ASSERT_EQ(tcflow(pty_.slave, TCOON), 0);
}

TEST(PosixHandles, NoPortIsRefusedEverywhereAndWaitsStillWait) {
    for (PortHandle h : {PortHandle{0}, kInvalidHandle}) {
        LineSettings s;
        Timeouts t;
        std::uint8_t b = 0;
        // Starts at 7 so that the check after the write proves that a refused call sets the count
        // to zero.
        std::uint32_t n = 7;
        QueueStatus q;
        EXPECT_FALSE(posix().get_settings(h, &s));
        EXPECT_FALSE(posix().set_settings(h, &s));
        EXPECT_FALSE(posix().set_timeouts(h, &t));
        EXPECT_FALSE(posix().write(h, &b, 1, &n));
        EXPECT_EQ(n, 0u);
        EXPECT_FALSE(posix().read(h, &b, 1, &n));
        EXPECT_FALSE(posix().purge(h, kPurgeAll));
        EXPECT_FALSE(posix().clear_error(h, &n, &q));
        EXPECT_FALSE(posix().flush(h));
        EXPECT_FALSE(posix().clear_rts(h));
        EXPECT_FALSE(posix().close_port(h));
        const std::uint32_t t0 = posix().tick();
        // A refused wait must still last its time, or a caller looping on it would spin.
        EXPECT_FALSE(posix().wait_readable(h, 20));
        EXPECT_GE(posix().tick() - t0, 20u);
    }
}

// ---- Clock and Escape ----------------------------------------------------------------

TEST(PosixClock, TickIsMonotonicMillisecondsAndSleepPasses) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The same sum cut to 32 bits, so it matches the tick even on a machine that has been up
    // longer than the roughly 49.7 days a 32-bit millisecond count covers.
    const std::uint32_t expected = static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
    const std::uint32_t t0 = posix().tick();
    // Unsigned, so a tick behind the reference would turn into a huge number and fail as well.
    EXPECT_LT(t0 - expected, 1000u);
    posix().sleep_ms(20);
    const std::uint32_t t1 = posix().tick();
    EXPECT_GE(t1 - t0, 20u);
    EXPECT_LT(t1 - t0, 1000u);
    std::uint32_t previous = t1;
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t now = posix().tick();
        EXPECT_LT(now - previous, 1000u);  // never backwards (that would be a huge difference)
        previous = now;
    }
}

// Counts the calls of the two callbacks, which shows that each escape_pressed asks the query
// exactly once and that none is asked after it has been set to null.
int g_queries = 0;
int pressed() { return ++g_queries, 1; }
int not_pressed() { return ++g_queries, 0; }

// The provider has no key of its own: the host's query is asked above it,
// and only the query decides whether a wait must look for Escape.
TEST(PosixEscape, AsksTheHostsQueryAndNullMeansNeverPressed) {
    g_queries = 0;
    EXPECT_FALSE(escape_pressed());
    EXPECT_FALSE(escape_polled());
    moltera7_set_escape_query(pressed);
    EXPECT_TRUE(escape_pressed());
    EXPECT_TRUE(escape_polled());
    EXPECT_FALSE(posix().escape_pressed());
    EXPECT_FALSE(posix().escape_polled());
    moltera7_set_escape_query(not_pressed);
    EXPECT_FALSE(escape_pressed());
    EXPECT_EQ(g_queries, 2);
    moltera7_set_escape_query(nullptr);
    EXPECT_FALSE(escape_pressed());
    EXPECT_FALSE(escape_polled());
    EXPECT_EQ(g_queries, 2);
}

}  // namespace
}  // namespace m7::test
