// The wire trace over the fake: line format, gathering of one-byte writes,
// masking of secret bytes, and the switch by environment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Unit1_dll/link.h"
#include "moltera7.h"
#include "os/fake.h"
#include "os/trace.h"

namespace m7::test {
namespace {

using fake::Bytes;
using fake::hex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string line_of(std::uint32_t ms, bool sent, const Bytes& bytes, bool secret = false) {
    char out[kTraceLineMax];
    const std::size_t n = format_trace_line(out, ms, sent, bytes.data(), bytes.size(), secret);
    return std::string(out, n);
}

TEST(TraceLine, ShowsTimeDirectionHexAndAscii) {
    EXPECT_EQ(line_of(3001, true, fake::text_bytes("HELLO")),
              "000003.001 TX   48 45 4C 4C 4F" + std::string(33, ' ') + "   HELLO\n");
    EXPECT_EQ(line_of(0, false, hex("1B 79 00 7F")),
              "000000.000 RX   1B 79 00 7F" + std::string(36, ' ') + "   .y..\n");
}

TEST(TraceLine, MasksSecretBytesKeepingTheirCount) {
    EXPECT_EQ(line_of(12, true, hex("12 34 56"), true), "000000.012 TX   ** ** **" + std::string(39, ' ') + "   ***\n");
}

TEST(TraceLine, HoldsSixteenBytesAndTheLongestTime) {
    const std::string l = line_of(0xFFFFFFFFu, false, Bytes(16, 0x41));
    EXPECT_EQ(l, "4294967.295 RX   " + std::string("41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41") +
                     "   AAAAAAAAAAAAAAAA\n");
    EXPECT_LT(l.size(), kTraceLineMax);
}

// A fake terminal with the trace over it, lines gathered in memory.
class Trace : public ::testing::Test {
protected:
    Trace() : fake_(std::make_unique<fake::Fake>()) {
        link_state() = LinkState{};
        install_trace(os(), &Trace::collect, this);
    }
    ~Trace() override {
        remove_trace();
        link_state() = LinkState{};
    }
    static void collect(void* self, const char* line, std::size_t size) {
        static_cast<Trace*>(self)->text_.append(line, size);
    }
    // The lines so far, with runs of blanks squeezed to one for short asserts.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(text_);
        for (std::string l; std::getline(in, l);) {
            std::string s;
            for (char c : l)
                if (c != ' ' || s.empty() || s.back() != ' ') s += c;
            out.push_back(s);
        }
        return out;
    }
    fake::Fake& fake() { return *fake_; }
    std::string text_;

private:
    std::unique_ptr<fake::Fake> fake_;
};

TEST_F(Trace, ForwardsEveryCallAndRecordsTheHandshake) {
    fake().answer_handshake();
    fake().advance(5);  // the clock starts at the first line, not at zero
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    // The provider below saw exactly what the library did.
    EXPECT_THAT(fake().ops(), ElementsAre("open com1", "get_settings", "set_timeouts", "set_settings", "write",
                                          "write", "read", "purge"));
    EXPECT_THAT(lines(), ElementsAre("000000.000 TX 1B 65 .e", "000000.000 RX 1B 79 .y"));
}

TEST_F(Trace, GathersOneByteWritesUntilAnotherCall) {
    fake().answer_handshake();
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    fake().on(hex("1B 25 54 43 45 4E"), std::vector<fake::Chunk>{fake::Chunk{250, hex("00 00 00 90 00"), 0}});
    ASSERT_EQ(sele_area(3), 1);  // area command, then the probe without a call between
    const auto l = lines();
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[4], "000000.000 TX 1B 25 54 43 45 4F 03 1B 25 54 43 45 4E .%TCEO..%TCEN");
    EXPECT_EQ(l[5], "000000.250 RX 00 00 00 90 00 .....");
}

TEST_F(Trace, BreaksALineAtSixteenBytesAndAtAChangeOfSecrecy) {
    const PortHandle h = os().open_port("com1");
    const Bytes run = hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11");
    for (std::uint8_t b : run) os().write(h, &b, 1, nullptr);
    {
        SecretBytes s;
        os().write(h, "\x12\x34", 2, nullptr);
    }
    os().write(h, "Z", 1, nullptr);
    os().close_port(h);
    const auto l = lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_THAT(l[0], HasSubstr("TX 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 "));
    EXPECT_EQ(l[1], "000000.000 TX 11 .");
    EXPECT_EQ(l[2], "000000.000 TX ** ** **");
    EXPECT_EQ(l[3], "000000.000 TX 5A Z");
}

TEST_F(Trace, SplitsLongBlocksAndStampsReadsWhenTheyReturn) {
    const PortHandle h = os().open_port("com1");
    Timeouts t{100, 0, 10000, 0, 0};
    os().set_timeouts(h, &t);
    fake().arrive(Bytes(20, 0x30), 1500);
    std::uint8_t buffer[20];
    std::uint32_t got = 0;
    os().write(h, "\x1B\x30", 2, nullptr);
    os().read(h, buffer, sizeof buffer, &got);
    ASSERT_EQ(got, 20u);
    os().close_port(h);
    const auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "000000.000 TX 1B 30 .0");
    EXPECT_EQ(l[1], "000001.500 RX 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 0000000000000000");
    EXPECT_EQ(l[2], "000001.500 RX 30 30 30 30 0000");
}

TEST_F(Trace, MasksTrackDataOfASwipe) {
    fake().answer_handshake();
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    // The swiped card's answer: x 's' then track 2 "4711" and the end mark.
    fake().on(hex("1B 5D 1B 6A"), hex("25 73 34 37 31 31 3F 0D"));
    char buffer[300] = {};
    ASSERT_EQ(Rcard(buffer, 2), 1);
    EXPECT_STREQ(buffer, "4711");
    EXPECT_THAT(text_, Not(HasSubstr("34 37 31 31")));
    EXPECT_THAT(text_, Not(HasSubstr("4711")));
    EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("RX ** ** ** ** ** ** ** ** ********")));
}

// ---- Switched on by the environment ------------------------------------------

class TraceEnvironment : public ::testing::Test {
protected:
    TraceEnvironment() {
        char dir[] = "/tmp/m7traceXXXXXX";
        dir_ = mkdtemp(dir);
        path_ = dir_ + "/trace.log";
    }
    ~TraceEnvironment() override {
        remove_trace();
        unsetenv("MOLTERA7_TRACE");
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string contents() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fake::Fake fake_;
    std::string dir_;
    std::string path_;
};

TEST_F(TraceEnvironment, OffWhenUnsetEmptyOrZero) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "0"}) {
        if (value)
            setenv("MOLTERA7_TRACE", value, 1);
        else
            unsetenv("MOLTERA7_TRACE");
        EXPECT_FALSE(install_trace_from_environment());
        EXPECT_FALSE(trace_installed());
    }
}

TEST_F(TraceEnvironment, AppendsToAFileOfMode0600) {
    std::ofstream(path_) << "before\n";
    chmod(path_.c_str(), 0600);
    setenv("MOLTERA7_TRACE", path_.c_str(), 1);
    ASSERT_TRUE(install_trace_from_environment());
    const PortHandle h = os().open_port("com1");
    os().write(h, "AB", 2, nullptr);
    os().close_port(h);
    remove_trace();
    EXPECT_EQ(contents(), "before\n000000.000 TX   41 42" + std::string(42, ' ') + "   AB\n");
}

TEST_F(TraceEnvironment, CreatesTheFileForItsOwnerOnlyAndClosesItOnExec) {
    setenv("MOLTERA7_TRACE", path_.c_str(), 1);
    const mode_t old_mask = umask(0);
    ASSERT_TRUE(install_trace_from_environment());
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The descriptor that holds the file is not handed to programs run later.
    bool found = false;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64];
        char target[4096] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0 && path_ == target) {
            found = true;
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(TraceEnvironment, NoTraceWhenTheFileCannotBeOpened) {
    setenv("MOLTERA7_TRACE", (dir_ + "/missing/trace.log").c_str(), 1);
    EXPECT_FALSE(install_trace_from_environment());
    EXPECT_FALSE(trace_installed());
}

}  // namespace
}  // namespace m7::test
