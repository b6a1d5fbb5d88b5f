// The host's line on a scripted kernel: each open and close in its two
// halves (the opener holds the line, then its event is queued; the closer's
// event is queued, then it lets the line go), equal unread events merged as
// inotify merges them, so that every order the kernel may show on any number
// of cores can be laid out step by step.
#include <deque>
#include <functional>
#include <utility>
#include <string>

#include "line.h"
#include "support.h"

namespace m7::sim::test {
namespace {

class Kernel : public LineView {
public:
    bool folder_watch = true;  // the device's folder watched too
    int flushes = 0;
    std::function<void()> after_read;    // what hosts do between the read and the events
    std::function<void()> during_flush;  // and while the clearing's descriptor is open

    // --- what hosts do ---------------------------------------------------------
    void open_holds() { ++holders_; }
    void open_told() {
        queue(LineEvent::Open);
        ++descriptors_;
    }
    void open() {
        open_holds();
        open_told();
    }
    // Two opens at the same instant from two cores: their events merge.
    void open_together() {
        holders_ += 2;
        open_told();
        ++descriptors_;
    }
    void close_told(LineEvent kind = LineEvent::Close) {
        --descriptors_;
        queue(kind);
    }
    void close_lets_go() { --holders_; }
    void close() {
        close_told();
        close_lets_go();
    }
    void write(const Bytes& b) {
        to_sim_.insert(to_sim_.end(), b.begin(), b.end());
        queue(LineEvent::Activity, false);
    }
    void lose_events() {
        events_.clear();
        events_.push_back({Watch::None, LineEvent::Overflow});
    }

    // --- what the simulator sees ------------------------------------------------
    std::size_t read(std::uint8_t* to, std::size_t room, bool& hung) override {
        const std::size_t n = std::min(room, to_sim_.size());
        std::copy(to_sim_.begin(), to_sim_.begin() + static_cast<std::ptrdiff_t>(n), to);
        to_sim_.erase(to_sim_.begin(), to_sim_.begin() + static_cast<std::ptrdiff_t>(n));
        hung = to_sim_.empty() && holders_ == 0;
        if (after_read) std::exchange(after_read, nullptr)();
        return n;
    }
    bool hung_up() override { return holders_ == 0; }
    int descriptors() override { return descriptors_; }
    void events(std::vector<LineEvent>& out) override {
        for (const Event& e : events_) {
            if (e.watch != Watch::Folder) out.push_back(e.kind);
        }
        events_.clear();
    }
    // A descriptor of the device end of its own, for a moment; `during`
    // runs while it is open.
    bool host_opens_with_flush = false;  // and the two opens' events merge
    bool flush_unread() override {
        ++flushes;
        if (std::exchange(host_opens_with_flush, false)) {
            open_together();
        } else {
            open();
        }
        if (during_flush) std::exchange(during_flush, nullptr)();
        close_told(LineEvent::CloseRead);
        close_lets_go();
        return true;
    }

private:
    enum class Watch { None, Device, Folder };
    struct Event {
        Watch watch;
        LineEvent kind;
    };
    // An open or a close is an event on the folder's watch and then one on
    // the device's; equal to the last unread one, an event merges with it.
    void queue(LineEvent kind, bool on_folder = true) {
        if (on_folder && folder_watch) push({Watch::Folder, kind});
        push({Watch::Device, kind});
    }
    void push(Event e) {
        if (!events_.empty() && events_.back().watch == e.watch && events_.back().kind == e.kind) return;
        events_.push_back(e);
    }

    int holders_ = 0;
    int descriptors_ = 0;  // in the processes' tables
    Bytes to_sim_;
    std::deque<Event> events_;
};

// The line's decisions, as the simulator's loop acts on them: "ended",
// "began", the bytes fed, and whether an answer could have gone out.
class SimLine : public ::testing::Test {
protected:
    // Looks, and tells what the look did; ", send" when answers may go out.
    std::string look() {
        did_.clear();
        line_.look();
        if (line_.may_send()) did_ += did_.empty() ? "send" : ", send";
        return did_;
    }
    void note(const std::string& s) { did_ += did_.empty() ? s : ", " + s; }

    Kernel kernel;

private:
    std::string did_;
    HostLine line_{kernel, true, [](const std::string&) {},
                   HostLine::Handlers{[this] { note("ended"); }, [this] { note("began"); },
                                      [this](const std::uint8_t* b, std::size_t n) {
                                          note("fed " + to_hex(Bytes(b, b + n)));
                                      }}};

protected:
    HostLine& line() { return line_; }
};

const Bytes kHandshake = hex("1B 65");

TEST_F(SimLine, AHostsOpenWriteAndCloseEndItsOpeningAtTheHangUp) {
    kernel.open();
    EXPECT_EQ(look(), "began, send");
    kernel.write(kHandshake);
    EXPECT_EQ(look(), "fed 1B 65, send");
    kernel.close();
    EXPECT_EQ(look(), "ended");
    EXPECT_FALSE(line().open());
}

// The failure seen on two cores: the host's close event came, and the
// simulator looked before the host had let the line go, and again, and the
// new opener held the line before its open event came. Nothing of that
// tells a closing host from one the count missed; only the open settles it.
TEST_F(SimLine, AnswersWaitFromTheLastCloseEventUntilTheNewOpenersOpenShows) {
    kernel.open();
    kernel.write(kHandshake);
    EXPECT_EQ(look(), "began, fed 1B 65, send");
    kernel.close_told();
    EXPECT_EQ(look(), "");
    EXPECT_EQ(look(), "") << "the count's 0 taken for merged opens with nothing to show it";
    kernel.close_lets_go();
    kernel.open_holds();
    EXPECT_EQ(look(), "");
    kernel.open_told();
    EXPECT_EQ(look(), "ended, began, send");
}

TEST_F(SimLine, ALastCloseWhoseReleaseComesLateEndsAtTheHangUp) {
    kernel.open();
    EXPECT_EQ(look(), "began, send");
    kernel.close_told();
    EXPECT_EQ(look(), "");
    kernel.close_lets_go();
    EXPECT_EQ(look(), "ended");
}

TEST_F(SimLine, TwoOpensOneAfterTheOtherCountAsTwo) {
    kernel.open();
    kernel.open();  // queued before the simulator took the first
    EXPECT_EQ(look(), "began, send");
    kernel.close();
    EXPECT_EQ(look(), "send");
    kernel.open();  // a third comes and goes
    kernel.close();
    EXPECT_EQ(look(), "send");
}

// Without the folder's watch the two opens merge: the holder the count
// missed shows by its own read or write, before anybody else opens.
TEST_F(SimLine, AHolderTheCountMissedShowsByItsWrite) {
    kernel.folder_watch = false;
    kernel.open();
    kernel.open();
    EXPECT_EQ(look(), "began, send");
    kernel.close();
    EXPECT_EQ(look(), "");
    kernel.write(kHandshake);
    EXPECT_EQ(look(), "fed 1B 65, send");
    kernel.open();
    kernel.close();
    EXPECT_EQ(look(), "send");
}

// The same, but somebody opens before the missed holder shows: that open may
// be a new opening's, so the one that may be over is ended, never handed on.
TEST_F(SimLine, AnOpenWhileInDoubtEndsTheOpening) {
    kernel.folder_watch = false;
    kernel.open();
    kernel.open();
    kernel.write(kHandshake);
    EXPECT_EQ(look(), "began, fed 1B 65, send");
    kernel.close();
    kernel.open();
    EXPECT_EQ(look(), "ended, began, send");
}

TEST_F(SimLine, LostEventsEndTheOpeningAndAWriteSettlesTheNewOne) {
    kernel.open();
    EXPECT_EQ(look(), "began, send");
    kernel.lose_events();
    EXPECT_EQ(look(), "ended, began");
    kernel.write(kHandshake);
    EXPECT_EQ(look(), "fed 1B 65, send");
}

TEST_F(SimLine, TheBytesOfAnOpeningThatIsOverRunBeforeItEnds) {
    kernel.open();
    EXPECT_EQ(look(), "began, send");
    kernel.write(hex("1B 25 42"));  // a port selection, then the close
    kernel.close();
    kernel.open();
    kernel.write(kHandshake);
    // All read in one go: which bytes were whose no interface tells.
    EXPECT_EQ(look(), "ended, began, fed 1B 25 42 1B 65, send");
}

TEST_F(SimLine, WhatWentOutUnreadIsClearedWhenTheOpeningEnds) {
    kernel.open();
    EXPECT_EQ(look(), "began, send");
    line().sent();
    kernel.close();
    kernel.open();
    EXPECT_EQ(look(), "ended, began, send");
    EXPECT_EQ(kernel.flushes, 1);
    EXPECT_EQ(look(), "send");
    line().sent();
    kernel.close();
    EXPECT_EQ(look(), "ended");
    EXPECT_EQ(kernel.flushes, 2);
    kernel.open();
    EXPECT_EQ(look(), "began, send");
}

// The clearing's own open and close end nothing, in either order beside a
// reopening host's, and also when its open merged with the host's.
TEST_F(SimLine, TheClearingsOwnOpenAndCloseEndNothing) {
    for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE(order);
        kernel.open();
        look();
        line().sent();
        kernel.close();
        if (order == 0) kernel.after_read = [this] { kernel.open(); };
        if (order == 1) kernel.during_flush = [this] { kernel.open(); };
        EXPECT_EQ(look().find("ended"), 0u);
        if (order == 2) kernel.open();
        look();
        kernel.write(kHandshake);
        EXPECT_EQ(look(), "fed 1B 65, send");
        kernel.close();
        EXPECT_EQ(look(), "ended");
    }
}

// The clearing opens at the very moment the host reopens, and the two opens
// merge: the host is then counted by its descriptor once answers wait.
TEST_F(SimLine, AHostWhoseOpenMergedWithTheClearingsIsFoundByItsDescriptor) {
    kernel.open();
    EXPECT_EQ(look(), "began, send");
    line().sent();
    kernel.close();
    kernel.host_opens_with_flush = true;
    EXPECT_EQ(look(), "ended, began, send");
    kernel.write(kHandshake);
    EXPECT_EQ(look(), "fed 1B 65, send");
    kernel.open();  // another program comes and goes: taken for the host's open
    kernel.close();
    EXPECT_EQ(look(), "");
    EXPECT_TRUE(line().ask_holders());
    EXPECT_EQ(look(), "send");
}

TEST_F(SimLine, NoDescriptorOrAnOpenSinceLeavesTheDoubt) {
    kernel.open();
    EXPECT_EQ(look(), "began, send");
    kernel.close_told();  // its descriptor is gone, the line not yet let go
    EXPECT_EQ(look(), "");
    EXPECT_FALSE(line().ask_holders());
    kernel.close_lets_go();
    kernel.open();  // the next opener, whose descriptor shows as the count is asked
    EXPECT_FALSE(line().ask_holders());
    EXPECT_FALSE(line().ask_holders()) << "its open, taken by the first ask, is still the next look's";
    EXPECT_EQ(look(), "ended, began, send");
}

// The next opener opened and wrote between the read that found the line
// closed and the look at the events: its open is among them, and counts.
TEST_F(SimLine, AnOpenerSeenWithTheHangUpCounts) {
    kernel.open();
    EXPECT_EQ(look(), "began, send");
    line().sent();
    kernel.close();
    kernel.after_read = [this] {
        kernel.open();
        kernel.write(kHandshake);
    };
    EXPECT_EQ(look(), "ended, began, fed 1B 65, send");
    kernel.open();  // a second opener comes and goes
    kernel.close();
    EXPECT_EQ(look(), "send");
}

}  // namespace
}  // namespace m7::sim::test
