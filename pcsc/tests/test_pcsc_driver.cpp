// The driver as pcscd loads it: dlopen'ed, its IFDH functions looked up by
// name, the polling and stop functions taken from its capabilities, and
// this program's log_msg in pcscd's place; against moltera7-sim's six slots
// (iso7816.json) on a pty. The private pcscd with real clients runs in the
// pcsc stage.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include "moltera7.h"
#include "sim_process.h"

namespace {

// The driver may log from a test's second thread while the first one runs.
std::mutex g_log_lock;
std::vector<std::string> g_log;

}  // namespace

// pcscd's, which the driver finds in the program that loaded it.
extern "C" __attribute__((visibility("default"))) void log_msg(const int, const char* format, ...) {
    // Holds the longest line note() can send: 511 characters after a prefix of 10.
    char text[600];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::lock_guard<std::mutex> lock(g_log_lock);
    g_log.emplace_back(text);
}

namespace {

using Poll = RESPONSECODE (*)(DWORD, int);
using Stop = RESPONSECODE (*)(DWORD);

// Members are initialised in the order they are declared, so handle has to stay ahead of the
// function pointers looked up through it. It is not closed, so the library stays loaded from one
// test to the next.
struct Driver {
    // RTLD_NOW resolves the driver's functions at once, so a missing one shows as a null handle in
    // SetUp and not as a crash in the middle of a test.
    void* handle = dlopen(M7_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    template <class F>
    F fn(const char* name) const {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    decltype(&IFDHCreateChannelByName) create = fn<decltype(&IFDHCreateChannelByName)>("IFDHCreateChannelByName");
    decltype(&IFDHCreateChannel) create_by_number = fn<decltype(&IFDHCreateChannel)>("IFDHCreateChannel");
    decltype(&IFDHCloseChannel) close = fn<decltype(&IFDHCloseChannel)>("IFDHCloseChannel");
    decltype(&IFDHGetCapabilities) capability = fn<decltype(&IFDHGetCapabilities)>("IFDHGetCapabilities");
    decltype(&IFDHICCPresence) presence = fn<decltype(&IFDHICCPresence)>("IFDHICCPresence");
    decltype(&IFDHPowerICC) power = fn<decltype(&IFDHPowerICC)>("IFDHPowerICC");
    decltype(&IFDHTransmitToICC) transmit = fn<decltype(&IFDHTransmitToICC)>("IFDHTransmitToICC");

    // Reads one capability as a value of type T and checks that the driver wrote exactly that many
    // bytes. It uses EXPECT because ASSERT works only in functions that return nothing.
    template <class T>
    T value(DWORD lun, DWORD tag) const {
        T v{};
        DWORD n = sizeof v;
        EXPECT_EQ(capability(lun, tag, &n, reinterpret_cast<PUCHAR>(&v)), IFD_SUCCESS) << std::hex << tag;
        EXPECT_EQ(n, sizeof v) << std::hex << tag;
        return v;
    }
    Poll poll() const { return value<Poll>(0, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT); }
    Stop stop() const { return value<Stop>(0, TAG_IFD_STOP_POLLING_THREAD); }
};

using Bytes = std::vector<UCHAR>;

// The slot goes in the low 16 bits, so slot index 5 of this reader is 0x30005.
constexpr DWORD kReader = 3 << 16;  // pcscd's number for the reader

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(driver_.handle, nullptr) << dlerror();
        std::string error;
        ASSERT_TRUE(sim_.start(M7_SIM_PATH, M7_SCENARIO, error)) << error;
        // The quotes are part of the name, as reader.conf hands them over; parse_device_name()
        // takes them off.
        name_ = "\"" + sim_.device() + ":9600,n,8,1\"";
    }
    // The presence question uses up the milder first answer. Without it, the first round on a dead
    // line would give IFD_ICC_NOT_PRESENT where the adapter test expects an error.
    void open_all(const std::string& name) {
        for (DWORD s = 0; s < 6; ++s) {
            ASSERT_EQ(driver_.create(kReader | s, const_cast<LPSTR>(name.c_str())), IFD_SUCCESS) << s;
            driver_.presence(kReader | s);  // pcscd's first question on each channel
        }
    }
    void close_all() {
        for (DWORD s = 0; s < 6; ++s) EXPECT_EQ(driver_.close(kReader | s), IFD_SUCCESS) << s;
    }
    // One round of the slot's polling function, as pcscd's thread runs it,
    // and pcscd's presence question after it.
    RESPONSECODE poll_round(DWORD slot, int timeout_ms = 5000) {
        // The polling function returns IFD_SUCCESS after a change, a wake or a timeout alike, so
        // the slot's state has to come from the question that follows.
        EXPECT_EQ(driver_.poll()(kReader | slot, timeout_ms), IFD_SUCCESS);
        return driver_.presence(kReader | slot);
    }
    // 1 when the library may open the line: nobody holds it.
    std::int32_t line_free() const {
        moltera7_terminal* t = nullptr;
        // Opens the line with an object of its own and closes it at once, so the check does not
        // hold the line itself. A 1 also means that the simulator answered the handshake.
        const std::int32_t r = moltera7_open(sim_.device().c_str(), "9600,n,8,1", &t);
        moltera7_close(t);
        return r;
    }
    Bytes send(DWORD slot, const Bytes& apdu, RESPONSECODE expected = IFD_SUCCESS) {
        UCHAR response[512];
        DWORD n = sizeof response;
        SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 8};
        SCARD_IO_HEADER back{};
        EXPECT_EQ(driver_.transmit(kReader | slot, pci, const_cast<PUCHAR>(apdu.data()),
                                   static_cast<DWORD>(apdu.size()), response, &n, &back),
                  expected);
        // A failed exchange leaves n at 0, so the result is then empty.
        return Bytes(response, response + n);
    }

    Driver driver_;
    m7::cli::SimProcess sim_;
    std::string name_;
};

TEST_F(DriverTest, TellsPcscdSixSlotsAWakeableNotKillablePollAndTheTerminalsLimits) {
    EXPECT_EQ(driver_.value<UCHAR>(0, TAG_IFD_SLOTS_NUMBER), 6);
    EXPECT_EQ(driver_.value<UCHAR>(0, TAG_IFD_SLOT_THREAD_SAFE), 1);
    EXPECT_EQ(driver_.value<UCHAR>(0, TAG_IFD_THREAD_SAFE), 1);
    EXPECT_EQ(driver_.value<UCHAR>(0, TAG_IFD_POLLING_THREAD_KILLABLE), 0);
    EXPECT_NE(driver_.poll(), nullptr);
    EXPECT_NE(driver_.stop(), nullptr);
    // A short APDU at its longest: 4 header bytes, 1 length byte, 255 data bytes and 1 byte for
    // the expected length make 261.
    EXPECT_EQ(driver_.value<DWORD>(0, SCARD_ATTR_MAXINPUT), 261u);
    UCHAR v[4];
    DWORD n = sizeof v;
    EXPECT_EQ(driver_.capability(0, TAG_IFD_POLLING_THREAD, &n, v), IFD_ERROR_TAG);
    n = 0;
    EXPECT_EQ(driver_.capability(0, TAG_IFD_SLOTS_NUMBER, &n, v), IFD_ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(DriverTest, ACardThroughTheEntryPointsAndTheLineHeldUntilTheLastClose) {
    open_all(name_);
    EXPECT_EQ(line_free(), 1) << "no channel opens the line by itself";
    // One call does both steps: opening the line changes nothing that pcscd was told, as the slot
    // still reads as empty, so the loop goes on to the reset and returns once that finds the card.
    EXPECT_EQ(poll_round(0), IFD_ICC_PRESENT);
    EXPECT_EQ(line_free(), -1) << "the terminal's line is the driver's";
    UCHAR atr[MAX_ATR_SIZE];
    DWORD n = sizeof atr;
    // Nothing has been sent since the polling function's reset, so this power-up is answered with
    // the ATR remembered from it.
    ASSERT_EQ(driver_.power(kReader | 0, IFD_POWER_UP, atr, &n), IFD_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + n), (Bytes{0x3B, 0x68, 0x00, 0x00, 0x4D, 0x4F, 0x4C, 0x54, 0x45, 0x52, 0x41, 0x37}));
    EXPECT_EQ(send(0, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01}),
              (Bytes{0x6F, 0x0E, 0x84, 0x07, 0xF0, 0x4D, 0x37, 0x44, 0x45, 0x4D, 0x4F, 0xA5, 0x03, 0x88, 0x01, 0x01,
                     0x90, 0x00}));
    // An error status from the card is still a successful exchange for the driver; only 62 00
    // alone is read as an empty slot.
    EXPECT_EQ(send(0, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x7E}), (Bytes{0x6A, 0x82}));
    // Slot 6 is empty: its poll finds nothing to report, and waits its time.
    EXPECT_EQ(poll_round(5, 200), IFD_ICC_NOT_PRESENT);
    // Refused from the slot's remembered state, without an exchange on the line.
    EXPECT_EQ(send(5, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01}, IFD_ICC_NOT_PRESENT), Bytes{});
    // Five closes must leave the line held, since the sixth slot's channel still needs it.
    for (DWORD s = 0; s < 5; ++s) {
        EXPECT_EQ(driver_.close(kReader | s), IFD_SUCCESS);
        EXPECT_EQ(line_free(), -1) << "after " << s + 1 << " closes";
    }
    EXPECT_EQ(driver_.close(kReader | 5), IFD_SUCCESS);
    EXPECT_EQ(line_free(), 1);
    const std::lock_guard<std::mutex> lock(g_log_lock);
    EXPECT_NE(std::find_if(g_log.begin(), g_log.end(),
                           [](const std::string& l) { return l.find("every channel closed, the line let go") !=
                                                              std::string::npos; }),
              g_log.end());
}

TEST_F(DriverTest, AnAdapterPluggedInLaterComesUpByItself) {
    // The process number keeps test runs at the same time apart, and the removal clears a leftover
    // link that would make create_symlink fail.
    const std::string link = testing::TempDir() + "pcsc-adapter-" + std::to_string(getpid());
    std::filesystem::remove(link);
    open_all("\"" + link + ":9600,n,8,1\"");
    EXPECT_EQ(poll_round(0), IFD_COMMUNICATION_ERROR);
    // Slot 0's failed opening counts for the whole reader, so these rounds return at once with the
    // error and do not try the line again.
    for (DWORD s = 1; s < 6; ++s) EXPECT_EQ(poll_round(s), IFD_COMMUNICATION_ERROR) << s;
    std::filesystem::create_symlink(sim_.device(), link);
    // Two rounds are needed here. pcscd was last told of an error, so the terminal's answer is
    // itself a change and ends the first poll before any reset; the second one resets the slot and
    // finds the card. The retry falls due within 2000 ms, inside the round's 5000.
    EXPECT_EQ(poll_round(0), IFD_ICC_NOT_PRESENT) << "the terminal answers; no card known yet";
    EXPECT_EQ(poll_round(0), IFD_ICC_PRESENT);
    close_all();
    std::filesystem::remove(link);
}

TEST_F(DriverTest, TheStopFunctionEndsOneWaitOfOneSlot) {
    open_all(name_);
    // Opens the line and resets the empty slot first, so that the long wait below has no change to
    // report and only the wake can end it early.
    EXPECT_EQ(poll_round(5, 100), IFD_ICC_NOT_PRESENT);
    // A wait of a minute, ended by the wake (the test's time limit is less).
    std::thread waiting([this] { EXPECT_EQ(driver_.poll()(kReader | 5, 60000), IFD_SUCCESS); });
    // Gives the thread time to start waiting. A wake that came sooner would be kept for the poll,
    // so the result does not hang on this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(driver_.stop()(kReader | 5), IFD_SUCCESS);
    waiting.join();
    close_all();
}

TEST_F(DriverTest, NamesAndNumbersThatNameNoTerminal) {
    // Nothing is left once the quotes are off, so there is no device to open.
    char empty[] = "\"\"";
    EXPECT_EQ(driver_.create(kReader, empty), IFD_COMMUNICATION_ERROR);
    // Slots are numbered 0 to 5 here, so 6 is one past the last.
    EXPECT_EQ(driver_.create(kReader | 6, const_cast<LPSTR>(name_.c_str())), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver_.create_by_number(kReader, 1), IFD_COMMUNICATION_ERROR);
    // The refused calls above must not have left a channel behind.
    EXPECT_EQ(driver_.presence(kReader), IFD_COMMUNICATION_ERROR) << "no channel open";
}

}  // namespace
