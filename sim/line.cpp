#include "line.h"

#include <algorithm>

namespace m7::sim {

HostLine::HostLine(LineView& view, bool watched, Trace trace, Handlers handlers)
    : view_(view), trace_(std::move(trace)), on_(std::move(handlers)), buf_(kBuffer) {
    if (!watched) {
        trace_("cannot watch the host's opens of the line; a close and reopen between two looks may go unseen");
    }
}

// The order of the looks is what keeps the bytes apart: an open's event is
// queued before the opener can write, and a close's only after its last
// write. So the bytes are read first and the events after them: an open that
// came before one of those bytes is then seen before the bytes are fed, and
// whatever a host wrote before it closed is read before its close is acted
// on; a read that ends in EIO has taken every byte of the openings that are
// over. One thing no interface tells: where, within bytes read in one go, an
// earlier opening's last bytes end and a later one's begin, when the host
// closed, reopened and wrote again before the simulator could look. Such
// bytes all count as the later opening's (an earlier opening that closed
// without reading its answer has no use for it).
void HostLine::look() {
    look_again_ = false;
    for (int round = 0; round < kRounds; ++round) {
        bool hung = false;
        got_ = view_.read(buf_.data(), buf_.size(), hung);
        bool again = got_ == buf_.size();
        if (hung) {
            // Nobody held the line when that read ended: the count starts
            // from 0 there. The events taken now that came before that
            // moment net to nothing (every open among them has its close
            // among them), so what they add up to is who opened since.
            holders_ = 0;
            owed_open_ = false;
        }
        const Seen seen = take_events();
        if (hung) {
            // Read to the end with nobody holding the line: these bytes are
            // all from openings that are over, the last of which has only
            // now ended if it still counted as open.
            if (open_) {
                end("host closed the line");
            } else if (seen.opened && got_ > 0) {
                trace_("host opened the line, wrote and closed it again");
                on_.began();
            }
            feed();
            doubt_ = false;
            if (!view_.hung_up()) begin();  // opened since; its bytes are still to come
            // An open seen now may have written and closed after the read.
            again = again || seen.opened;
        } else {
            if (open_ && (seen.reopened || seen.overflow)) {
                // Lost events may hide a close and reopen: the opening is
                // taken as over rather than risk handing its answers on.
                end(seen.reopened ? "host closed and reopened the line"
                                  : "lost track of the opens and closes of the line; its opening is taken as over");
                begin();
            } else if (!open_) {
                begin();
            }
            if (seen.overflow) {
                // Nothing known of who holds the line until one of them
                // reads or writes, or it is found closed.
                holders_ = 0;
                owed_open_ = false;
                doubt_ = true;
            }
            feed();
            // Closed since the read: what it wrote before closing comes in
            // the next round, up to the EIO.
            if (view_.hung_up()) again = true;
        }
        if (!again) return;
    }
    look_again_ = true;
}

HostLine::Seen HostLine::take_events() {
    Seen seen;
    events_.swap(carried_);
    carried_.clear();
    view_.events(events_);
    for (const LineEvent e : events_) {
        switch (e) {
            case LineEvent::Overflow: seen.overflow = true; break;
            case LineEvent::Open:
                // The first open after the clearing's is taken for it: if it
                // was another's, the clearing's counts for that one, and the
                // count is only lower meanwhile. If the two merged, the
                // opener is not counted at all, which is the safe side too.
                if (own_open_) {
                    own_open_ = false;
                    break;
                }
                seen.opened = true;
                if (owed_open_) {
                    owed_open_ = false;  // the open of a holder already counted
                    break;
                }
                ++holders_;
                if (doubt_) seen.reopened = true;
                doubt_ = false;
                break;
            case LineEvent::CloseRead:
                if (own_close_) {
                    own_close_ = false;
                    break;
                }
                [[fallthrough]];
            case LineEvent::Close:
                // Any holder's open comes before its close: an open still
                // owed now was taken already and undercounted, and never
                // comes.
                owed_open_ = false;
                if (holders_ > 0) --holders_;
                if (holders_ == 0 && open_) doubt_ = true;
                break;
            case LineEvent::Activity:
                // With no open since the count came to 0, this holder had
                // the line from before that close: it was held throughout.
                if (doubt_) {
                    doubt_ = false;
                    holders_ = 1;
                    trace_("a holder the count had missed still has the line");
                }
                break;
        }
    }
    return seen;
}

bool HostLine::ask_holders() {
    if (!open_ || !doubt_) return false;
    const int held = view_.descriptors();
    if (held <= 0) return false;
    // A descriptor counted may be an opener's whose open came after the
    // doubt: as many as there are opens since are taken for those.
    view_.events(carried_);
    const auto opens = std::count(carried_.begin(), carried_.end(), LineEvent::Open);
    if (held - opens < 1 || view_.hung_up()) return false;
    doubt_ = false;
    holders_ = held - static_cast<int>(opens);
    owed_open_ = false;
    trace_(std::to_string(holders_) + " holder(s) of the line from before the last close: the opening goes on");
    return true;
}

void HostLine::feed() {
    if (got_ > 0) on_.bytes(buf_.data(), got_);
    got_ = 0;
}

void HostLine::end(const char* why) {
    open_ = false;
    on_.ended();
    if (!unread_) {
        trace_(why);
        return;
    }
    if (view_.flush_unread()) own_open_ = own_close_ = true;
    unread_ = false;
    trace_(std::string(why) + "; what it left unread is gone");
}

void HostLine::begin() {
    open_ = true;
    // Held, and nobody counted: the holder's open event is still to come.
    // Not in doubt, though: an open that comes then may be a new opening's.
    if (holders_ == 0 && !doubt_) {
        holders_ = 1;
        owed_open_ = true;
    }
    trace_("host opened the line");
    on_.began();
}

}  // namespace m7::sim
