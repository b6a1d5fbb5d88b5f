// The host's side of the line: its bytes, and when it opens and closes the
// device end, told apart from each other. The decisions live here, apart
// from the pty and inotify behind LineView, so that tests can hand them any
// order in which the kernel may show a close, a reopen and the bytes.
//
// Whether any host holds the device end open is read from the master: it
// reports a hang-up exactly while nobody does, and a read of it fails with
// EIO once the host's bytes are all read and nobody does. Those are states,
// not events, so nothing is counted twice or lost; but a close and reopen
// between two looks leaves no such state behind. Inotify's events on the
// device end fill that gap. The kernel queues an open's event after the
// opener holds the line and before it can write, and a close's event after
// the closer's last write and before it lets the line go, so the number of
// holders the events add up to is never more than the true number: every
// moment nobody holds the line is preceded by a close event that brings the
// count to 0. So the count coming to 0 while the line is still held is the
// one moment of doubt: the last holder may be letting go (or be gone and a
// new opener in, its open event still to come), or opens merged into one
// event and a holder the count missed still has the line. No answer goes out
// in that doubt, and only what settles it ends it: the hang-up (the host
// closed), an open (a new opening), or a read or write of a holder with no
// open before it (the line was held throughout). No guess on time.
//
// Equal events still unread merge into one, which is what undercounts. A
// second watch, on the device's folder, puts an event of its own beside each
// open and close, so two opens one after the other never merge; only two
// opens that the kernel queues in the same instant from two cores can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace m7::sim {

// What inotify says of the device end, in the kernel's order.
enum class LineEvent : std::uint8_t {
    Open,       // an opener holds the line
    Close,      // a holder is letting it go
    CloseRead,  // the same, of a descriptor opened for reading only
    Activity,  // a holder read or wrote
    Overflow,  // the queue was full: events were lost
};

// What the kernel shows of the host's side: the pty and inotify in the
// simulator, a script in the tests.
class LineView {
public:
    virtual ~LineView() = default;
    // Reads the host's bytes into `to`, at most `room` of them; `hung` when
    // the read ended because every byte was read and nobody holds the line.
    virtual std::size_t read(std::uint8_t* to, std::size_t room, bool& hung) = 0;
    // Whether nobody holds the line now.
    virtual bool hung_up() = 0;
    // The events not yet taken, appended in order.
    virtual void events(std::vector<LineEvent>& out) = 0;
    // Drops what the simulator wrote and no host read: on a serial port it
    // is gone once the host has closed; the pty would keep it for the next
    // opener. True when that took a descriptor of the device end opened for
    // reading only: its open and its close (a CloseRead) come among the
    // events.
    virtual bool flush_unread() = 0;
    // How many processes in sight hold a descriptor of the device end. A
    // descriptor shows from after its open's event is queued until before
    // its close's is, so this is the number of holders the events would
    // count had none merged: fewer when some are out of sight (another
    // user's) or one process holds two openings, and more only when one
    // opening is shared by two processes (a fork).
    virtual int descriptors() = 0;
};

class HostLine {
public:
    struct Handlers {
        std::function<void()> ended;  // the opening is over: what waits to go out is dropped
        std::function<void()> began;  // a new opening: what the earlier one left is dropped
        std::function<void(const std::uint8_t*, std::size_t)> bytes;  // the host wrote these
    };
    using Trace = std::function<void(const std::string&)>;

    // `watched`: whether `view` has inotify's events at all; without them a
    // close and reopen between two looks goes unseen.
    HostLine(LineView& view, bool watched, Trace trace, Handlers handlers);
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    // An opening is current: its commands run and their answers are for it.
    bool open() const { return open_; }
    // Answers may go out: the opening is current and nothing casts doubt on
    // it. While open() and not this, they wait.
    bool may_send() const { return open_ && !doubt_; }
    // Set when the last look stopped before it had seen everything.
    bool look_again() const { return look_again_; }
    // Bytes went into the line: a close leaves them there unread.
    void sent() { unread_ = true; }

    // Everything the host did since the last look, in an order that never
    // feeds a byte to an opening it did not come from; called before
    // anything goes out.
    void look();
    // In doubt with answers waiting: counts the holders in the processes'
    // tables; more of them than opens since the doubt are holders from
    // before it (opens merged), and the opening goes on. True when that
    // settled it.
    bool ask_holders();

private:
    static constexpr int kRounds = 8;
    static constexpr std::size_t kBuffer = 64u << 10;

    struct Seen {
        bool opened = false;    // an open
        bool reopened = false;  // an open while in doubt
        bool overflow = false;
    };
    Seen take_events();
    void end(const char* why);
    void begin();
    void feed();

    LineView& view_;
    Trace trace_;
    Handlers on_;
    bool open_ = false;
    int holders_ = 0;          // by the events: never more than the true number
    bool doubt_ = false;       // the count came to 0 while the current opening held the line
    bool owed_open_ = false;   // a holder counted before its open event was taken
    bool own_open_ = false;    // the clearing's open event is still to come
    bool own_close_ = false;   // and its close's
    std::vector<LineEvent> carried_;  // taken by ask_holders, for the next look
    bool unread_ = false;
    bool look_again_ = false;
    std::vector<LineEvent> events_;
    std::vector<std::uint8_t> buf_;
    std::size_t got_ = 0;
};

}  // namespace m7::sim
