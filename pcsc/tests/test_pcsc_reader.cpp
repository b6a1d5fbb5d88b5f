// The reader's rules on a scripted terminal and a virtual clock: what the
// polling function checks and when, what presence answers, and how each
// result of the library reaches pcscd.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "terminal_reader.h"

namespace m7pcsc {
namespace {

using Bytes = std::vector<UCHAR>;

const Bytes kAtr = {0x3B, 0x90, 0x11, 0x90, 0x00};  // bytes 90 inside: handed over whole
// Seven bytes long, which is the 7 in the "transmit 1 7" entries the tests expect.
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x01};

// The terminal: a card (its ATR) or none in each slot, an answer for each
// command, and whether it answers at all. Every call is recorded.
struct Script {
    // The line's methods take it around each use of the shared fields. A test that starts no
    // thread of its own sets fields without it; the one that does takes it for `hold` and `held`.
    std::mutex lock;
    // When false, open() gives 0, and reset, transmit and select give -8.
    bool answers = true;
    // Numbered from 1 as on the line, while the reader counts from 0: cards[1] is the card the
    // tests reach as slot 0, and cards[4] shows up at slot 3.
    std::map<int, Bytes> cards;  // slot 1-6 -> ATR
    Bytes response = {0x90, 0x00};
    // Any value but 1 is returned as it stands, with a response length of 0, whether or not the
    // slot has a card.
    std::int32_t transmit_result = 1;
    std::vector<std::string> calls;
    // A transmit waits here while `hold` is set, so that a test can look at
    // the reader while the line is in use.
    bool hold = false;
    bool held = false;
    // Signals both ways: transmit announces `held`, and the test announces that `hold` is cleared.
    // Both sides wait on a predicate, so being woken by the other's signal does no harm.
    std::condition_variable changed;
};

// Plays the terminal from a Script it only refers to, so the Script must outlive the Reader that
// owns this line. Each call is recorded before its outcome is decided, so failed attempts show in
// the record too.
class ScriptedLine final : public Line {
public:
    explicit ScriptedLine(Script& s) : s_(s) {}
    std::int32_t open() override {
        record("open");
        open_ = answering();
        return open_ ? 1 : 0;
    }
    bool is_open() const override { return open_; }
    void close() override {
        // Closing a line that is not open leaves no entry, so a "close" in the record means an
        // open line was let go.
        if (open_) record("close");
        open_ = false;
    }
    // Gives 1 with the ATR, 0 for an empty slot, -6 when the ATR is longer than `capacity`, and -8
    // when the terminal is silent. With -6 the length is already set to the size needed, but
    // nothing is copied.
    std::int32_t reset(int slot, std::uint8_t* atr, std::int32_t capacity, std::int32_t* length) override {
        record("reset " + std::to_string(slot));
        *length = 0;
        if (!answering()) return -8;
        // Taken only now because record() and answering() lock the same mutex themselves, and
        // std::mutex cannot be locked twice by one thread.
        const std::lock_guard<std::mutex> lock(s_.lock);
        const auto card = s_.cards.find(slot);
        if (card == s_.cards.end()) return 0;
        *length = static_cast<std::int32_t>(card->second.size());
        if (*length > capacity) return -6;
        std::copy(card->second.begin(), card->second.end(), atr);
        return 1;
    }
    std::int32_t transmit(int slot, const std::uint8_t*, std::int32_t length, std::uint8_t* response,
                          std::int32_t capacity, std::int32_t* response_length) override {
        record("transmit " + std::to_string(slot) + " " + std::to_string(length));
        // A unique_lock, since the wait below has to release the mutex while the test looks at the
        // reader and later clears `hold`.
        std::unique_lock<std::mutex> lock(s_.lock);
        s_.held = true;
        s_.changed.notify_all();
        // With `hold` unset, as in all tests but one, the predicate is true at once and the call
        // goes straight through.
        s_.changed.wait(lock, [this] { return !s_.hold; });
        s_.held = false;
        *response_length = 0;
        // Reads the field directly: answering() would lock the mutex this thread already holds.
        if (!s_.answers) return -8;
        if (s_.transmit_result != 1) return s_.transmit_result;
        // A slot without a card still gets an answer, 62 00, and a result of 1; it is for the
        // reader to take that as a missing card. One arm is an lvalue and the other a temporary,
        // so `r` is bound to a copy that lives until the end of the function.
        const Bytes& r = s_.cards.count(slot) ? s_.response : Bytes{0x62, 0x00};
        *response_length = static_cast<std::int32_t>(r.size());
        if (*response_length > capacity) return -6;
        std::copy(r.begin(), r.end(), response);
        return 1;
    }
    std::int32_t select(int slot) override {
        record("select " + std::to_string(slot));
        return answering() ? 1 : -8;
    }
    std::string why() override { return ""; }

private:
    bool answering() {
        const std::lock_guard<std::mutex> lock(s_.lock);
        return s_.answers;
    }
    void record(const std::string& call) {
        const std::lock_guard<std::mutex> lock(s_.lock);
        s_.calls.push_back(call);
    }
    Script& s_;
    bool open_ = false;
};

class ReaderTest : public ::testing::Test {
protected:
    // Time is whatever `now_` says, so it moves only when a test adds to it and no test sleeps
    // through a retry interval.
    ReaderTest() : reader_(std::make_unique<ScriptedLine>(script_), "test", [this] { return now_.load(); }) {
        script_.cards[1] = kAtr;
        for (int s = 0; s < kSlots; ++s) reader_.open_channel(s);
    }

    // The polling function of `slot` at the current virtual time, until it
    // would wait or return to pcscd: the step it stopped at.
    Step poll_steps(int slot) {
        // Bounded, so that a reader that keeps asking for steps fails the test instead of hanging
        // it. ADD_FAILURE does not stop the test, hence the Wait returned after the loop.
        for (int i = 0; i < 10; ++i) {
            const Step step = reader_.next(slot);
            if (step.kind == Step::Wait || step.kind == Step::Report) return step;
            reader_.run(slot, step);
        }
        ADD_FAILURE() << "the polling function never waits";
        return {Step::Wait};
    }
    // Every slot's polling function, and pcscd's presence query for each
    // that returned: the terminal as pcscd then sees it.
    void settle() {
        // Several rounds, because what one slot's poll finds out about the terminal may have to be
        // reported by a slot already passed in that round. The extra rounds add no resets, as the
        // clock stands still.
        for (int round = 0; round < 3; ++round)
            for (int s = 0; s < kSlots; ++s)
                if (poll_steps(s).kind == Step::Report) reader_.presence(s);
    }
    std::vector<std::string> take_calls() {
        const std::lock_guard<std::mutex> lock(script_.lock);
        // Empties the record as it returns it, so each expectation covers only the calls since the
        // last take.
        return std::exchange(script_.calls, {});
    }
    RESPONSECODE power_up(int slot, Bytes* atr = nullptr) {
        UCHAR buffer[MAX_ATR_SIZE];
        // In and out: the room on the way in, the length of the ATR on the way out. The same goes
        // for `n` in send().
        DWORD n = sizeof buffer;
        const RESPONSECODE r = reader_.power(slot, IFD_POWER_UP, buffer, &n);
        if (atr) atr->assign(buffer, buffer + n);
        return r;
    }
    RESPONSECODE send(int slot, const Bytes& command, Bytes* response = nullptr, DWORD room = 300) {
        Bytes buffer(room);
        DWORD n = room;
        const RESPONSECODE r = reader_.transmit(slot, command.data(), static_cast<DWORD>(command.size()),
                                                buffer.data(), &n);
        if (response) response->assign(buffer.begin(), buffer.begin() + n);
        return r;
    }

    // Declared before `reader_`, and so destroyed after it: the reader's line refers to the
    // script, and its clock to `now_`.
    Script script_;
    std::atomic<Millis> now_{1000};
    Reader reader_;
};

TEST_F(ReaderTest, TheFirstPollOpensTheTerminalAndResetsEachSlotOnce) {
    for (int s = 0; s < kSlots; ++s) EXPECT_EQ(reader_.presence(s), IFD_ICC_NOT_PRESENT) << "slot " << s;
    EXPECT_TRUE(take_calls().empty()) << "presence is answered without the line";
    settle();
    // One open serves all slots, and three rounds over six slots still make one reset each.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"open", "reset 1", "reset 2", "reset 3", "reset 4", "reset 5",
                                                      "reset 6"}));
    EXPECT_EQ(reader_.presence(0), IFD_ICC_PRESENT);
    for (int s = 1; s < kSlots; ++s) EXPECT_EQ(reader_.presence(s), IFD_ICC_NOT_PRESENT) << "slot " << s;
    // A slot with a card is left alone, whatever the time.
    now_ += 3600 * 1000;
    EXPECT_EQ(poll_steps(0).kind, Step::Wait);
    EXPECT_EQ(poll_steps(0).until, kNever);
}

TEST_F(ReaderTest, ASlotWithoutCardIsResetAtMostEveryTwoSeconds) {
    settle();
    take_calls();
    const Step wait = poll_steps(3);
    EXPECT_EQ(wait.kind, Step::Wait);
    EXPECT_EQ(wait.until, now_.load() + kRetryMs);
    // Tries the edge on both sides: one millisecond short of kRetryMs nothing is sent, and at
    // exactly kRetryMs the reset goes out.
    now_ += kRetryMs - 1;
    EXPECT_EQ(poll_steps(3).kind, Step::Wait);
    EXPECT_TRUE(take_calls().empty());
    now_ += 1;
    // The reset found the slot as empty as before, so there is no change to return to pcscd for,
    // and the poll waits again.
    EXPECT_EQ(poll_steps(3).kind, Step::Wait);
    EXPECT_EQ(take_calls(), std::vector<std::string>{"reset 4"});
    // A card put in is found by the next of those resets, and reported.
    script_.cards[4] = kAtr;
    now_ += kRetryMs;
    EXPECT_EQ(poll_steps(3).kind, Step::Report);
    EXPECT_EQ(reader_.presence(3), IFD_ICC_PRESENT);
}

TEST_F(ReaderTest, ThePollResetsNothingWhileTheLineIsInUse) {
    settle();
    ASSERT_EQ(power_up(0), IFD_SUCCESS);
    take_calls();
    now_ += kRetryMs;
    {
        std::unique_lock<std::mutex> lock(script_.lock);
        script_.hold = true;
    }
    std::thread exchange([this] { EXPECT_EQ(send(0, kSelect), IFD_SUCCESS); });
    {
        std::unique_lock<std::mutex> lock(script_.lock);
        // Without this wait next(1) could run before the exchange has the line, and find the reset
        // free to go. As `hold` is cleared only after that call, next() must also answer without
        // waiting for the line, or the test would hang.
        script_.changed.wait(lock, [this] { return script_.held; });
    }
    // Slot 2's reset is due, and waits for the exchange to end.
    EXPECT_EQ(reader_.next(1).kind, Step::Wait);
    {
        std::unique_lock<std::mutex> lock(script_.lock);
        script_.hold = false;
        script_.changed.notify_all();
    }
    exchange.join();
    // Asks next() alone, not poll_steps(), so the reset is seen to be due without being carried
    // out.
    EXPECT_EQ(reader_.next(1).kind, Step::Reset);
}

TEST_F(ReaderTest, APowerUpRightAfterThePollsResetTakesItsAnswerAndLaterOnesReset) {
    settle();
    take_calls();
    Bytes atr;
    ASSERT_EQ(power_up(0, &atr), IFD_SUCCESS);
    EXPECT_EQ(atr, kAtr);
    EXPECT_TRUE(take_calls().empty()) << "the card is as the poll's reset left it";
    // After an exchange the card is no longer as the poll's reset left it, so the power-ups from
    // here on need a reset of their own.
    ASSERT_EQ(send(0, kSelect), IFD_SUCCESS);
    UCHAR buffer[MAX_ATR_SIZE];
    DWORD n = sizeof buffer;
    ASSERT_EQ(reader_.power(0, IFD_POWER_DOWN, buffer, &n), IFD_SUCCESS);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(power_up(0, &atr), IFD_SUCCESS);
    n = sizeof buffer;
    ASSERT_EQ(reader_.power(0, IFD_RESET, buffer, &n), IFD_SUCCESS);
    // Three power requests followed the exchange, yet there are two resets: power-down sends
    // nothing and reports a length of 0.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"transmit 1 7", "reset 1", "reset 1"}));
    n = sizeof buffer;
    ASSERT_EQ(reader_.atr(0, buffer, &n), IFD_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + n), kAtr);
}

TEST_F(ReaderTest, ACardPulledShowsAtItsNextExchangeAndIsFoundAgainWhenPutBack) {
    settle();
    ASSERT_EQ(power_up(0), IFD_SUCCESS);
    // From now on the script answers slot 1 with 62 00, which the reader must turn into a missing
    // card.
    script_.cards.erase(1);
    take_calls();
    EXPECT_EQ(send(0, kSelect), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(poll_steps(0).kind, Step::Report);
    EXPECT_EQ(reader_.presence(0), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(send(0, kSelect), IFD_ICC_NOT_PRESENT) << "nothing goes to a slot without a card";
    // Two sends but one transmit: the second was refused from what the first had found.
    EXPECT_EQ(take_calls(), std::vector<std::string>{"transmit 1 7"});
    script_.cards[1] = kAtr;
    now_ += kRetryMs;
    EXPECT_EQ(poll_steps(0).kind, Step::Report);
    EXPECT_EQ(reader_.presence(0), IFD_ICC_PRESENT);
    EXPECT_EQ(take_calls(), std::vector<std::string>{"reset 1"});
}

TEST_F(ReaderTest, ASilentTerminalIsACommunicationErrorUntilItAnswers) {
    script_.answers = false;
    EXPECT_EQ(poll_steps(0).kind, Step::Report);
    // pcscd's first question on each channel decides whether it keeps the reader.
    for (int s = 0; s < kSlots; ++s) EXPECT_EQ(reader_.presence(s), IFD_ICC_NOT_PRESENT) << "slot " << s;
    // The first answers did not mention the silence, so each slot still has a change to report,
    // and the second question gets the error.
    for (int s = 0; s < kSlots; ++s) {
        EXPECT_EQ(poll_steps(s).kind, Step::Report) << "slot " << s;
        EXPECT_EQ(reader_.presence(s), IFD_COMMUNICATION_ERROR) << "slot " << s;
    }
    EXPECT_EQ(power_up(0), IFD_COMMUNICATION_ERROR);
    // The next try comes two seconds later, from whichever slot polls first.
    const Step wait = poll_steps(5);
    EXPECT_EQ(wait.kind, Step::Wait);
    EXPECT_EQ(wait.until, now_.load() + kRetryMs);
    // Every slot was polled and a power-up was tried, but the clock has not moved, so the one
    // failed open is the only call.
    EXPECT_EQ(take_calls(), std::vector<std::string>{"open"});
    script_.answers = true;
    now_ += kRetryMs;
    settle();
    EXPECT_EQ(reader_.presence(0), IFD_ICC_PRESENT);
    EXPECT_EQ(reader_.presence(5), IFD_ICC_NOT_PRESENT);
}

TEST_F(ReaderTest, ATerminalThatStopsAnsweringIsAskedAgainWithoutAReset) {
    settle();
    ASSERT_EQ(power_up(0), IFD_SUCCESS);
    script_.answers = false;
    take_calls();
    EXPECT_EQ(send(0, kSelect), IFD_COMMUNICATION_ERROR);
    settle();
    EXPECT_EQ(reader_.presence(0), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(send(0, kSelect), IFD_COMMUNICATION_ERROR) << "no exchange waits on a silent terminal";
    script_.answers = true;
    now_ += kRetryMs;
    settle();
    // The handshake alone brings it back; the empty slots are tried as
    // before, and the card in slot 1 keeps its session.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"transmit 1 7", "select 1", "reset 2", "reset 3", "reset 4",
                                                      "reset 5", "reset 6"}));
    EXPECT_EQ(reader_.presence(0), IFD_ICC_PRESENT);
    // Succeeds with no power-up since the silence, which shows the card's session was kept.
    EXPECT_EQ(send(0, kSelect), IFD_SUCCESS);
}

TEST_F(ReaderTest, ResultsOfAnExchangeAsPcscdGetsThem) {
    struct Case {
        const char* what;
        std::int32_t result;
        DWORD room;
        RESPONSECODE expected;
        RESPONSECODE presence_after;
    };
    // An unanswered command or a lack of room says nothing about the card, so presence stays. Only
    // -4, -1 and -8 change it: the first to no card, the other two to a communication error.
    const Case cases[] = {
        {"the card's answer", 1, 300, IFD_SUCCESS, IFD_ICC_PRESENT},
        {"no answer from the card", 0, 300, IFD_RESPONSE_TIMEOUT, IFD_ICC_PRESENT},
        {"more than the room", 1, 1, IFD_ERROR_INSUFFICIENT_BUFFER, IFD_ICC_PRESENT},
        {"no card at the probe", -4, 300, IFD_ICC_NOT_PRESENT, IFD_ICC_NOT_PRESENT},
        {"the port cannot be opened", -1, 300, IFD_COMMUNICATION_ERROR, IFD_COMMUNICATION_ERROR},
        {"no handshake answer", -8, 300, IFD_COMMUNICATION_ERROR, IFD_COMMUNICATION_ERROR},
    };
    for (const Case& c : cases) {
        // A script and a reader of its own for each case, since a failed exchange changes the
        // state the next case would start from.
        Script script;
        script.cards[1] = kAtr;
        // Six bytes, so a room of 1 is too small. They end in 61 10, the status that offers 16
        // more bytes, which the reader must pass on and not act upon.
        script.response = {0x6F, 0x02, 0x90, 0x90, 0x61, 0x10};
        script.transmit_result = c.result;
        Millis now = 0;
        Reader reader(std::make_unique<ScriptedLine>(script), "test", [&now] { return now; });
        reader.open_channel(0);
        // Uses up the channel's first question, which is answered "not present" whatever the
        // terminal does. The two steps after it open the line and reset slot 1, which finds the
        // card.
        reader.presence(0);
        reader.run(0, reader.next(0));
        reader.run(0, reader.next(0));
        UCHAR buffer[300];
        DWORD n = c.room;
        EXPECT_EQ(reader.transmit(0, kSelect.data(), 7, buffer, &n), c.expected) << c.what;
        EXPECT_EQ(reader.presence(0), c.presence_after) << c.what;
        if (c.expected == IFD_SUCCESS) {
            EXPECT_EQ(Bytes(buffer, buffer + n), script.response) << c.what << ": unchanged, 61 xx and all";
        } else {
            // Each failure leaves a length of 0; even with too little room, the size needed is not
            // handed back.
            EXPECT_EQ(n, 0u) << c.what;
        }
    }
}

TEST_F(ReaderTest, CommandsTheTerminalCannotTakeNeverReachTheLine) {
    settle();
    take_calls();
    // The limits are 4 bytes, a bare header, and 261, the longest short command: 4 of header, 1 of
    // Lc, 255 of data and 1 of Le. One byte less or more is refused.
    const std::pair<std::size_t, RESPONSECODE> cases[] = {
        {3, IFD_COMMUNICATION_ERROR}, {4, IFD_SUCCESS}, {261, IFD_SUCCESS},
        {262, IFD_COMMUNICATION_ERROR}, {65548, IFD_COMMUNICATION_ERROR}};
    for (const auto& [length, expected] : cases)
        EXPECT_EQ(send(0, Bytes(length, 0x00)), expected) << length << " bytes";
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"transmit 1 4", "transmit 1 261"}));
    // A refused command gives the same code as a silent terminal, but says nothing about the
    // terminal, so the card still shows as present.
    EXPECT_EQ(reader_.presence(0), IFD_ICC_PRESENT);
}

TEST_F(ReaderTest, AWakeEndsOnePollOnly) {
    settle();
    reader_.wake(2);
    EXPECT_EQ(reader_.next(2).kind, Step::Report);
    // next() only shows the wake; poll() uses it up. As it is pending on entry, the 60000 is not
    // waited out.
    EXPECT_EQ(reader_.poll(2, 60000), IFD_SUCCESS);
    EXPECT_EQ(reader_.next(2).kind, Step::Wait) << "the wake was used up";
    EXPECT_EQ(reader_.next(0).kind, Step::Wait) << "no other slot was woken";
}

TEST_F(ReaderTest, TheLastCloseLetsTheLineGoOnce) {
    settle();
    take_calls();
    // The fixture opened all kSlots channels, so only the last of these closes may return true.
    for (int s = 0; s < kSlots - 1; ++s) EXPECT_FALSE(reader_.close_channel(s));
    EXPECT_TRUE(reader_.close_channel(kSlots - 1));
    reader_.shut();
    reader_.shut();
    // Slot 0 holds a card, so its poll would otherwise wait until kNever.
    EXPECT_EQ(reader_.next(0).kind, Step::Report) << "a poll still running returns";
    EXPECT_EQ(take_calls(), std::vector<std::string>{"close"});
}

TEST(DeviceName, AsSitesWriteIt) {
    struct Case {
        const char* written;
        const char* device;
        const char* settings;
    };
    // In these rows the text after the last colon is split off when it has commas or is empty. So
    // 2001 stays in the device as a port, and so does the 1.0-port0 that ends the by-path name.
    const Case cases[] = {
        {"\"/dev/serial/by-id/usb-FTDI_A1-if00-port0:9600,n,8,1\"", "/dev/serial/by-id/usb-FTDI_A1-if00-port0",
         "9600,n,8,1"},
        {"/dev/ttyUSB0:19200,e,8,1", "/dev/ttyUSB0", "19200,e,8,1"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", kDefaultSettings},
        {"/dev/ttyUSB0:", "/dev/ttyUSB0", kDefaultSettings},
        {"\"rfc2217://10.0.0.7:2001:9600,n,8,1\"", "rfc2217://10.0.0.7:2001", "9600,n,8,1"},
        {"rfc2217://10.0.0.7:2001", "rfc2217://10.0.0.7:2001", kDefaultSettings},
        {"\"rfc2217://[fe80::1%eth0]:2001:4800,o,8,1\"", "rfc2217://[fe80::1%eth0]:2001", "4800,o,8,1"},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0",
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", kDefaultSettings},
        // Settings the library refuses still go to it, which says why.
        {"/dev/ttyS4:9600,x,8,1", "/dev/ttyS4", "9600,x,8,1"},
    };
    for (const Case& c : cases) {
        const auto name = parse_device_name(c.written);
        // Stops the test on a failed parse, since the lines below dereference the result.
        ASSERT_TRUE(name) << c.written;
        EXPECT_EQ(name->device, c.device) << c.written;
        EXPECT_EQ(name->settings, c.settings) << c.written;
    }
    // Nothing at all, nothing between the quotes, and settings with no device before them: none of
    // these names a device.
    for (const char* none : {"", "\"\"", ":9600,n,8,1"}) EXPECT_FALSE(parse_device_name(none)) << none;
}

}  // namespace
}  // namespace m7pcsc
