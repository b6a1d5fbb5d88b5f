// The host's line on a scripted kernel: each open and close in its two
// halves (the opener holds the line, then its event is queued; the closer's
// event is queued, then it lets the line go), equal unread events merged as
// inotify merges them, so that every order the kernel may show on any number
// of cores can be laid out step by step.
#include <deque>
#include <string>

#include "line.h"
#include "support.h"

namespace m7::sim::test {
namespace {

class Kernel : public LineView {
public:
    bool folder_watch = true;  // the device's folder watched too
    int flushes = 0;

    // --- what hosts do ---------------------------------------------------------
    void open_holds() { ++holders_; }
    void open_told() { queue(LineEvent::Open); }
    void open() {
        open_holds();
        open_told();
    }
    void close_told() { queue(LineEvent::Close); }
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
        return n;
    }
    bool hung_up() override { return holders_ == 0; }
    void events(std::vector<LineEvent>& out) override {
        for (const Event& e : events_) {
            if (e.watch != Watch::Folder) out.push_back(e.kind);
        }
        events_.clear();
    }
    void flush_unread() override {
        ++flushes;
        open();  // a descriptor of the device end of its own, for a moment
        close();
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

TEST_F(SimLine, WhatWentOutUnreadIsClearedOnceAndTheClearingEndsNothing) {
    kernel.open();
    EXPECT_EQ(look(), "began, send");
    line().sent();
    kernel.close();
    kernel.open();
    EXPECT_EQ(look(), "ended, began, send");
    EXPECT_EQ(kernel.flushes, 1);
    // The clearing's own open and close come now.
    EXPECT_EQ(look(), "send");
    line().sent();
    kernel.close();
    EXPECT_EQ(look(), "ended");
    EXPECT_EQ(kernel.flushes, 2);
    kernel.open();
    EXPECT_EQ(look(), "began, send");
}

}  // namespace
}  // namespace m7::sim::test
