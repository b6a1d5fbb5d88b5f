// Every export with each OS call it makes failing in turn (the Nth call of
// one op, once or from then on, N = 1, 2, 3 ... until a run sees no fault
// fire), and with the terminal's answer cut short at every length: the
// result is one the export documents, the link is where the export leaves
// it, no handle is lost and nothing is written past the caller's buffer.
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "export_table.h"
#include "line_guard.h"
#include "support.h"

namespace m7::test {
namespace {

using reliability::Export;
using namespace reliability;

constexpr std::size_t kBuffer = 600;
constexpr std::uint8_t kFill = 0xA5;

// One export called on a terminal that answers it all the way to success.
struct Case {
    const char* name;
    Export e;
    const char* trigger;  // hex: the host bytes the answer follows
    const char* answer;   // hex: the answer; "" when the command reads none
    std::size_t shortest_success;  // an answer cut shorter never succeeds
    std::size_t buffer;   // the bytes hosts provide; 0 when no buffer
    std::int32_t (*call)(unsigned char* buffer);
    void (*terminal)(fake::Fake&) = nullptr;  // answers besides the one above
};
std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.name; }

// A status reply: three bytes never examined, then the status word. Success
// needs every byte it is judged on: cut after four bytes, the missing fifth
// is no 00 of 90 00.
constexpr const char* kOkStatus = "11 22 33 90 00";
constexpr std::size_t kStatusShortest = 5;

// The probe finds the card off (power-on), or powered and then off (power-off).
void card_off(fake::Fake& f) { f.answer_probe(kSwNotPowered, -1); }
void card_on_then_off(fake::Fake& f) {
    f.answer_probe(kSwSuccess, 1);
    f.answer_probe(kSwNotPowered, -1);
}
// The second chunk of a 300-byte read: its reply with 44 data bytes.
constexpr const char* k44DataBytes =
    "02 00 00 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF D0 D1 D2 D3 D4 D5"
    " D6 D7 D8 D9 DA DB DC DD DE DF E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC";

// The first chunk of a two-chunk read: 256 bytes.
void first_chunk(fake::Fake& f) { f.on(hex("1B 25 54 43 45 47 00 00 01 00"), cat({hex("02 00 00"), Bytes(256, 0xC0)}), -1); }
// wr_pwd erases the code area first.
void code_area_erased(fake::Fake& f) { f.on(hex("1B 25 54 43 45 4C 00 0A 00 02"), hex(kOkStatus), -1); }

std::int32_t write_tracks(unsigned char* b, std::int32_t type) {
    std::strcpy(reinterpret_cast<char*>(b), "12a56");
    return Wcard(reinterpret_cast<char*>(b), type);
}

const Case kCases[] = {
    {"Init_com", kInitCom, "1B 65", "1B 79", 2, 0, [](unsigned char*) { return Init_com("1,9600,n,8,1"); }},
    {"close_com", kCloseCom, "", "", 0, 0,
     [](unsigned char*) {
         close_com();
         return 0;
     }},
    {"sele_exp_port", kSeleExpPort, "", "", 0, 0, [](unsigned char*) { return sele_exp_port(2, 'B'); }},
    {"sele_card", kSeleCard, "", "", 0, 0, [](unsigned char*) { return sele_card(3); }},
    {"power_on", kPowerOnOff, "1B 25 54 43 45 4D", kOkStatus, kStatusShortest, 0,
     [](unsigned char*) { return power_on_off(1); }, card_off},
    {"power_off", kPowerOnOff, "", "", 0, 0, [](unsigned char*) { return power_on_off(2); }, card_on_then_off},
    {"sele_area", kSeleArea, "", "", 0, 0, [](unsigned char*) { return sele_area(4); }},
    {"rd_ic", kRdIc, "1B 25 54 43 45 47 00 10 00 04", "02 00 00 C1 C2 C3 C4", 7, 4,
     [](unsigned char* b) { return rd_ic(2, 16, 4, b); }},
    {"rd_ic_two_chunks", kRdIc, "1B 25 54 43 45 47 01 00 00 2C", k44DataBytes, 47, 300,
     [](unsigned char* b) { return rd_ic(3, 0, 300, b); }, first_chunk},
    {"wr_ic", kWrIc, "1B 25 54 43 45 48 00 20 00 04 31 32 33 34", kOkStatus, kStatusShortest, 0,
     [](unsigned char*) { return wr_ic(7, 32, 4, "1234"); }},
    {"chk_pwd", kChkPwd, "1B 25 54 43 45 49 00 04 07 12 34 56", kOkStatus, kStatusShortest, 0,
     [](unsigned char*) { return chk_pwd(9, "123456"); }},
    {"era_cmd", kEraCmd, "1B 25 54 43 45 4C 00 0E 00 0A", kOkStatus, kStatusShortest, 0,
     [](unsigned char*) { return era_cmd(7, 14, 10); }},
    {"rd_pwd", kRdPwd, "1B 25 54 43 45 4A", "02 00 03 A1 A2 A3", 6, 3, [](unsigned char* b) { return rd_pwd(b); }},
    {"wr_pwd", kWrPwd, "1B 25 54 43 45 4B 00 02 12 34", kOkStatus, kStatusShortest, 0,
     [](unsigned char*) { return wr_pwd(7, "1234"); }, code_area_erased},
    {"sele_cpu_card", kSeleCpuCard, "", "", 0, 0, [](unsigned char*) { return sele_cpu_card(3); }},
    {"restar_cpu_card", kRestarCpuCard, "1B 25 54 43 45 38", "3B 02 14 50 90 00", 6, 21,
     [](unsigned char* b) { return restar_cpu_card(b); }},
    {"sele_pboc_app", kSelePbocApp, "02 3F 01", "6F 04 84 02 3F 01 90 00", 8, 301,
     [](unsigned char* b) { return sele_pboc_app(b); }},
    {"r_pub_data", kRPubData, "95 00 1E", "41 42 43 44 45 46 90 00", 8, 34,
     [](unsigned char* b) { return r_pub_data(b); }},
    {"Rcard", kRcard, "1B 44 5D 1B 6A", "58 73 31 32 02 35 36 3F", 0, 299,
     [](unsigned char* b) { return Rcard(reinterpret_cast<char*>(b), 4); }},
    {"Wcard", kWcard, "1D 1B 5C 1B 6A", "70", 1, 0, [](unsigned char* b) { return write_tracks(b, 4); }},
    {"Wcard_reset", kWcard, "", "", 0, 0, [](unsigned char* b) { return write_tracks(b, 6); }},
    {"Readkey", kReadkey, "82", "31 32 0D", 3, 128,
     [](unsigned char* b) { return Readkey("2,9600,n,8,1", reinterpret_cast<char*>(b), 1); }},
};

// Ops the fake can make fail, as the calls record names them.
const char* const kOps[] = {"open",  "get_settings", "set_settings", "set_timeouts", "write", "read",
                            "purge", "clear_error",  "flush",        "clear_rts",    "close"};

// A fresh fake and link for each run; the link starts open on the stored
// settings, as a host's Init_com leaves it.
class Trial {
public:
    Trial(const Case& c, std::size_t answer_length = std::string::npos) : fake_(std::make_unique<fake::Fake>()) {
        link_state() = LinkState{};
        std::memset(buffer_, kFill, sizeof buffer_);
        fake_->answer_handshake(1);
        EXPECT_EQ(Init_com("1,9600,n,8,1"), 1);
        Bytes answer = hex(c.answer);
        if (answer_length < answer.size()) answer.resize(answer_length);
        // The answer comes in two chunks 20 ms apart, within every wait; cut
        // to nothing, the trigger is still answered: with silence.
        if (*c.trigger) {
            const std::size_t half = answer.size() / 2;
            fake_->on(hex(c.trigger),
                      std::vector<fake::Chunk>{{30, Bytes(answer.begin(), answer.begin() + half), 0},
                                               {50, Bytes(answer.begin() + half, answer.end()), 0}},
                      -1);
        }
        if (c.terminal) c.terminal(*fake_);
        fake_->answer_handshake();
        fake_->answer_probe(kSwSuccess, -1);  // a powered card
        guard_fake(*fake_);
        mark_ = fake_->mark();
    }
    ~Trial() { link_state() = LinkState{}; }

    fake::Fake& fake() { return *fake_; }
    std::int32_t call(const Case& c) {
        started_ = fake_->now();
        try {
            return c.call(buffer_);
        } catch (const std::exception& x) {
            ADD_FAILURE() << x.what();
            return INT32_MIN;
        }
    }
    // Calls of `op` made by the export.
    std::size_t made(const std::string& op) const {
        std::size_t n = 0;
        for (std::size_t i = mark_; i < fake_->calls().size(); ++i) n += fake_->calls()[i].op == op;
        return n;
    }
    Bytes written() const { return fake_->written(mark_); }

    // The invariants that hold after every run, whatever failed.
    void check(const Case& c, std::int32_t r) {
        EXPECT_TRUE(c.e == kCloseCom || documented(c.e, r)) << info(c.e).name << " returned " << r;
        EXPECT_TRUE(port_after_ok(c.e, r, link_state())) << "result " << r << ", handle " << link_state().port_handle;
        EXPECT_TRUE(handles_accounted(*fake_, link_state())) << fake_->open_handles() << " handles open";
        EXPECT_FALSE(fake_->blocked_forever());
        EXPECT_LE(fake_->now() - started_, 200000u);
        if (c.buffer == 0) return;
        for (std::size_t i = c.buffer; i < kBuffer; ++i)
            ASSERT_EQ(buffer_[i], kFill) << "written past the caller's " << c.buffer << " bytes at " << i;
    }

private:
    std::unique_ptr<fake::Fake> fake_;
    unsigned char buffer_[kBuffer];
    std::size_t mark_ = 0;
    std::uint64_t started_ = 0;
};

// The code a failure of the first call of `op` gives: the opening's.
std::int32_t first_failure_code(Export e, const std::string& op) {
    if (e == kCloseCom) return 1;
    if (op == "open") return -1;
    if (op == "get_settings" || op == "set_settings") return -3;
    if (op == "set_timeouts" && e != kReadkey) return -3;
    if ((op == "write" || op == "read") && e != kReadkey && e != kSeleExpPort) return e == kInitCom ? 0 : -8;
    return 1;  // not decided by the opening
}

// The Nth call fails once, or from then on, or the line dies there: every
// port call fails from it on.
enum class Mode { Once, FromThenOn, LineDies };
const char* const kModeNames[] = {"", " and on", ", the line dead from then on"};

class FaultInjection : public ::testing::TestWithParam<Case> {};

TEST_P(FaultInjection, EachCallFailingInTurnEndsInADocumentedCode) {
    const Case& c = GetParam();
    {
        Trial clean(c);
        const std::int32_t r = clean.call(c);
        clean.check(c, r);
        if (c.e != kCloseCom) {
            EXPECT_EQ(r, 1) << "the clean run must succeed";
        }
    }
    for (const char* op : kOps) {
        for (const Mode mode : {Mode::Once, Mode::FromThenOn, Mode::LineDies}) {
            // A read that keeps failing while the queue query keeps finding
            // bytes is no state a port reaches: a dead line fails both.
            if (mode == Mode::FromThenOn && std::string(op) == "read") continue;
            for (int nth = 1;; ++nth) {
                SCOPED_TRACE(std::string(op) + " call " + std::to_string(nth) + kModeNames[static_cast<int>(mode)]);
                Trial run(c);
                if (mode == Mode::LineDies)
                    kill_line_at(run.fake(), op, nth);
                else
                    run.fake().fail(op, nth, mode == Mode::FromThenOn);
                const std::int32_t r = run.call(c);
                if (run.made(op) < static_cast<std::size_t>(nth)) break;  // no fault fired: done
                run.check(c, r);
                // A failed opening ends the call before any byte of it goes out.
                const std::int32_t code = first_failure_code(c.e, op);
                if (nth == 1 && code != 1) {
                    EXPECT_EQ(r, code);
                    EXPECT_TRUE((code != -1 && code != -3) || run.written().empty()) << "sent after a failed opening";
                }
                ASSERT_LT(nth, 2000) << "the fault never stopped firing";
            }
        }
    }
}

TEST_P(FaultInjection, AnAnswerCutShortNeverSucceedsAndNeverOverruns) {
    const Case& c = GetParam();
    const Bytes answer = hex(c.answer);
    for (std::size_t k = 0; k < answer.size(); ++k) {
        SCOPED_TRACE("answer cut to " + std::to_string(k) + " bytes");
        Trial run(c, k);
        const std::int32_t r = run.call(c);
        run.check(c, r);
        EXPECT_TRUE(k >= c.shortest_success || r != 1) << "a cut answer succeeded";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryExport, FaultInjection, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// --- faults the loops above found -----------------------------------------------

class Regression : public LinkTest {};

// A failed queue query leaves the count of the query before it in the link;
// taken as bytes still waiting, it had the swipe and PIN waits read for
// ever (each failing read counted as a chunk), or block in a read.
TEST_F(Regression, AFailedQueueQueryFindsNothingWaiting) {
    open_link();
    fake().arrive(hex("01 02 03"), 0);
    EXPECT_EQ(queued_bytes(), 3u);
    fake().fail("clear_error");
    EXPECT_EQ(queued_bytes(), 0u);
}

TEST_F(Regression, ASwipeWaitWhoseLineDiesMidAnswerEnds) {
    open_link();
    fake().on(hex("1B 44 5D 1B 6A"), hex("58 73 31 32 02 35 36 3F"));
    guard_fake(fake());
    kill_line_at(fake(), "read", 2);  // the first read of the answer, after a query that found it
    char buffer[299];
    EXPECT_EQ(Rcard(buffer, 4), -4);  // nothing of the answer was read
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(link_state().port_handle, 0u);
}

// Leaves the stack below the caller full of 90 00 pairs, as a previous
// answer ending in success could.
__attribute__((noinline)) void scribble_stack() {
    volatile unsigned char junk[8192];
    for (std::size_t i = 0; i < sizeof junk; ++i) junk[i] = i % 2 ? 0x00 : 0x90;
}

// The card's answer is judged by the bytes read. When the read failed, the
// receive area held whatever the stack held, and a stale 90 00 there was
// reported as success with bytes that never came.
TEST_F(Regression, ACardAnswerWhoseReadFailsIsRefused) {
    for (const char* answer : {"41 42 43 90 00", "41 42 43 44 90 00"}) {  // both parities of the stack
        SCOPED_TRACE(answer);
        open_link();
        fake().answer_probe(kSwSuccess, 1);
        fake().on(hex("95 00 1E"), std::vector<fake::Chunk>{{100, hex(answer), 0}});
        fake().fail("read", 3);  // handshake, probe, then the answer
        unsigned char destination[34];
        std::memset(destination, 0xEE, sizeof destination);
        scribble_stack();
        EXPECT_EQ(r_pub_data(destination), 0);
        EXPECT_EQ(destination[0], 0xEE);
    }
}

}  // namespace
}  // namespace m7::test
