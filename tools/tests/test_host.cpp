// The shipped library as a host meets it: loaded with dlopen, its exports
// found by name, talking through the real POSIX provider to moltera7-sim on
// a pty. One main path per subsystem, and a fault for each.
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "moltera7.h"
#include "sim_process.h"

namespace m7::test {
namespace {

// The exports, found by name in the loaded library.
struct Library {
    // Null until dlopen succeeds; lib() and TearDown test it before they use the pointers.
    void* handle = nullptr;
    // decltype takes the type from the header without needing the function at link time. dlsym
    // checks no types, so the header must match the library that is loaded.
    decltype(&::Init_com) Init_com = nullptr;
    decltype(&::close_com) close_com = nullptr;
    decltype(&::sele_exp_port) sele_exp_port = nullptr;
    decltype(&::sele_card) sele_card = nullptr;
    decltype(&::power_on_off) power_on_off = nullptr;
    decltype(&::rd_ic) rd_ic = nullptr;
    decltype(&::wr_ic) wr_ic = nullptr;
    decltype(&::chk_pwd) chk_pwd = nullptr;
    decltype(&::rd_pwd) rd_pwd = nullptr;
    decltype(&::sele_cpu_card) sele_cpu_card = nullptr;
    decltype(&::restar_cpu_card) restar_cpu_card = nullptr;
    decltype(&::sele_pboc_app) sele_pboc_app = nullptr;
    decltype(&::r_pub_data) r_pub_data = nullptr;
    decltype(&::Rcard) Rcard = nullptr;
    decltype(&::Wcard) Wcard = nullptr;
    decltype(&::Readkey) Readkey = nullptr;
    decltype(&::moltera7_set_escape_query) set_escape_query = nullptr;

    // Casts the address to the type of the pointer passed in. The assertion returns from find
    // alone, so load goes on and every missing export is reported.
    template <class F>
    void find(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
        ASSERT_NE(f, nullptr) << name;
    }
    void load() {
        // RTLD_NOW makes an unresolved symbol fail here and not at a first call. RTLD_LOCAL keeps
        // the library's names out of the global lookup.
        handle = dlopen(M7_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        // Must stop load on failure: with a null handle, dlsym on Linux searches the program's
        // global symbols instead.
        ASSERT_NE(handle, nullptr) << dlerror();
        find(Init_com, "Init_com");
        find(close_com, "close_com");
        find(sele_exp_port, "sele_exp_port");
        find(sele_card, "sele_card");
        find(power_on_off, "power_on_off");
        find(rd_ic, "rd_ic");
        find(wr_ic, "wr_ic");
        find(chk_pwd, "chk_pwd");
        find(rd_pwd, "rd_pwd");
        find(sele_cpu_card, "sele_cpu_card");
        find(restar_cpu_card, "restar_cpu_card");
        find(sele_pboc_app, "sele_pboc_app");
        find(r_pub_data, "r_pub_data");
        find(Rcard, "Rcard");
        find(Wcard, "Wcard");
        find(Readkey, "Readkey");
        find(set_escape_query, "moltera7_set_escape_query");
    }
};

// One library for the whole test program, loaded at first use and never unloaded, so what it keeps
// passes from test to test. After a failed dlopen the next call tries again.
Library& lib() {
    static Library l;
    if (!l.handle) l.load();
    return l;
}

class Host : public ::testing::Test {
protected:
    void start(const std::string& scenario) {
        std::string error;
        ASSERT_TRUE(sim_.start(M7_SIM_PATH, std::string(M7_SCENARIO_DIR) + "/" + scenario, error)) << error;
        // Set in this process, because the library runs here and not in a child. It is loaded once
        // while each test has its own simulator, so the value has to be in place before a test
        // opens a port.
        setenv("MOLTERA7_COM1", sim_.device().c_str(), 1);
        setenv("MOLTERA7_COM2", sim_.device().c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(lib());
    }
    void TearDown() override {
        // The library outlives the test, so the link is closed here, before sim_ is destroyed.
        // Without a handle the pointers are null and must not be called.
        if (lib().handle) lib().close_com();
    }
    Library& l() { return lib(); }
    cli::SimProcess sim_;
};

// ---- Serial link ---------------------------------------------------------------

TEST_F(Host, LinkOpensAndSelectsTheExternalPort) {
    start("healthy.json");
    EXPECT_EQ(l().Init_com("1,9600,n,8,1"), 1);
    EXPECT_EQ(l().sele_exp_port(2, 'B'), 1);
    EXPECT_EQ(l().sele_card(11), 1);  // the kept settings reopen com1
}

TEST_F(Host, LinkRefusesATerminalThatAnswersTheHandshakeWithNoise) {
    start("garbage_handshake.json");
    // The device itself opens, so the result is 0 and not the -1 of a port that cannot be opened.
    // The card call after it does not go through either.
    EXPECT_EQ(l().Init_com("1,9600,n,8,1"), 0);
    EXPECT_EQ(l().sele_card(11), -8);
}

// ---- Contact cards ---------------------------------------------------------------

TEST_F(Host, ContactCardWritesReadsAndTakesItsCode) {
    start("healthy.json");
    ASSERT_EQ(l().Init_com("1,9600,n,8,1"), 1);
    EXPECT_EQ(l().chk_pwd(11, "123456"), 1);
    const char text[] = "written by a host";
    EXPECT_EQ(l().wr_ic(11, 40, static_cast<int32_t>(std::strlen(text)), text), 1);
    // Zeroed and longer than the 17 characters read, so the string built from it ends in the right
    // place even if rd_ic adds no terminator.
    unsigned char back[64] = {};
    ASSERT_EQ(l().rd_ic(11, 40, static_cast<int32_t>(std::strlen(text)), back), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back)), text);
    unsigned char code[3] = {};
    ASSERT_EQ(l().rd_pwd(code), 1);
    // The six digits given to chk_pwd are three bytes, two digits to a byte: 12, 34, 56.
    EXPECT_EQ(code[0], 0x12);
    EXPECT_EQ(code[2], 0x56);
}

TEST_F(Host, ContactCardPulledBetweenChunksEndsTheRead) {
    start("pulled_between_chunks.json");
    ASSERT_EQ(l().Init_com("1,9600,n,8,1"), 1);
    unsigned char data[300];
    // The fill value tells bytes the library wrote from those it left alone.
    std::memset(data, 0xEE, sizeof data);
    // The 300 bytes go as chunks of 256 and 44. The call fails as a whole although the first chunk
    // is already in the buffer, so a caller must go by the result and not by the data.
    EXPECT_EQ(l().rd_ic(6, 0, 300, data), -4);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(data[i], 0x5A) << i;  // the first chunk arrived
    EXPECT_EQ(data[256], 0x00);                                    // the refused chunk's first byte
    EXPECT_EQ(data[257], 0xEE);                                    // and nothing behind it
}

// ---- CPU cards ---------------------------------------------------------------------

TEST_F(Host, CpuCardResetsAndReadsItsPublicData) {
    start("healthy.json");
    ASSERT_EQ(l().Init_com("1,9600,n,8,1"), 1);
    EXPECT_EQ(l().sele_cpu_card(1), 1);
    unsigned char atr[21] = {};
    ASSERT_EQ(l().restar_cpu_card(atr), 1);
    EXPECT_THAT(std::vector<unsigned char>(atr, atr + 6), ::testing::ElementsAre(0x3B, 0x02, 0x14, 0x50, 0x90, 0x00));
    unsigned char fci[301] = {};
    EXPECT_EQ(l().sele_pboc_app(fci), 1);
    unsigned char pub[34] = {};
    ASSERT_EQ(l().r_pub_data(pub), 1);
    EXPECT_EQ(pub[0], 0x01);
    EXPECT_EQ(pub[29], 0x1E);
    // 90 00 is the ISO 7816 status for success. It sits in the same buffer, right behind the 30
    // bytes at 0 to 29.
    EXPECT_EQ(pub[30], 0x90);
    EXPECT_EQ(pub[31], 0x00);
}

TEST_F(Host, CpuCardThatStaysSilentGivesZeroAndKeepsTheBuffer) {
    start("cpu_silent.json");
    ASSERT_EQ(l().Init_com("1,9600,n,8,1"), 1);
    unsigned char atr[21];
    std::memset(atr, 0xEE, sizeof atr);
    // No answer is result 0, and unlike the refused chunk of rd_ic it does not clear even the
    // first byte.
    EXPECT_EQ(l().restar_cpu_card(atr), 0);
    for (unsigned char b : atr) EXPECT_EQ(b, 0xEE);
}

// ---- Magnetic stripe ---------------------------------------------------------------

TEST_F(Host, StripeReadsTwoTracksAndWritesOne) {
    start("healthy.json");
    ASSERT_EQ(l().Init_com("1,9600,n,8,1"), 1);
    char buffer[300] = {};
    EXPECT_EQ(l().Rcard(buffer, 5), 1);
    // Two tracks in one string, parted by an 'a': 4711000000000000=2512 and 011234.
    EXPECT_STREQ(buffer, "4711000000000000=2512a011234");
    char tracks[] = "4711=2512";
    EXPECT_EQ(l().Wcard(tracks, 2), 1);
}

TEST_F(Host, StripeNoiseAndFloodNeitherPassNorOverrun) {
    start("stripe_noise.json");
    ASSERT_EQ(l().Init_com("1,9600,n,8,1"), 1);
    // Rcard is told no buffer size, so the 16 bytes beyond 300 are there to show an overrun.
    char buffer[300 + 16];
    std::memset(buffer, 0x11, sizeof buffer);
    EXPECT_EQ(l().Rcard(buffer, 2), -4);  // byte 1 is not 's'
    EXPECT_STREQ(buffer, "12");           // the text is still handed back
    std::memset(buffer, 0x11, sizeof buffer);
    // Only the bounds matter in this second read, so its result is not looked at. At most 298
    // characters and a terminator fill 0 to 298, and from 299 on the fill must be intact.
    l().Rcard(buffer, 2);
    EXPECT_LE(std::strlen(buffer), 298u);
    for (std::size_t i = 299; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0x11) << i;
}

// ---- PIN pad -------------------------------------------------------------------------

TEST_F(Host, PinPadHandsBackTheEntry) {
    start("healthy.json");
    char keys[128] = {};
    // Readkey takes its own settings text, so no Init_com comes before it.
    EXPECT_EQ(l().Readkey("1,9600,n,8,1", keys, 1), 1);
    EXPECT_STREQ(keys, "1234");
}

int g_queries = 0;
// Answers 0 for the first 20 calls and 1 from the 21st on, so the entry is under way when it is
// aborted. The count is a global because a plain function has nowhere else to keep it.
int escape_after_a_while() { return ++g_queries > 20 ? 1 : 0; }

TEST_F(Host, PinPadEntryEndsWhenTheHostsEscapeQuerySaysSo) {
    start("cpu_silent.json");  // a terminal whose pad sends no keys
    g_queries = 0;
    l().set_escape_query(escape_after_a_while);
    // Starts as "x", so the empty string checked below must have been written by the library.
    char keys[128] = "x";
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(l().Readkey("1,9600,n,8,1", keys, 1), -5);
    // Taken out before the checks, because the library stays loaded and would go on asking this
    // function in later tests.
    l().set_escape_query(nullptr);
    EXPECT_STREQ(keys, "");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));  // long before the 8 s
}

}  // namespace
}  // namespace m7::test
