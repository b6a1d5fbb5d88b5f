// The network provider: a port mapped to rfc2217://HOST:PORT or
// socket://HOST:PORT is a TCP connection to a serial device server, and
// behaves as a local port does: one owner at a time, the read rules of the
// time-outs, writes bounded by the write limit, a receive purge, a queue
// count, and a lost connection that reads as a hung-up line.
//
// An rfc2217:// connection outlives the close of its port: it is kept
// (parked) for the next opening of the same URL, which takes it as a fresh
// connection would stand, its receive side purged, so that a server sees one
// connection for a host's whole session instead of one per command. The
// host's close_com lets it go (let_go). A raw connection has no purge on
// the server and no barrier to divide old bytes from new, so socket://
// connects afresh at every opening.
//
// No wait here outlasts the call it serves: a purge's confirmation is
// awaited by the reads after it, within their own limits, and a server that
// never confirms is waited for once a connection.
//
// Server bytes are untrusted: they pass through the telnet client
// (os/telnet.h), whose buffers are fixed, into a bounded hold of data bytes.
// Nothing here allocates while a port is open.
#include "os/net.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/fair_lock.h"
#include "os/monotonic.h"
#include "os/net_io.h"
#include "os/read_limits.h"
#include "os/telnet.h"

namespace m7 {
namespace {

constexpr std::size_t kHoldMax = 64 * 1024;  // data bytes received and not yet read
constexpr std::size_t kChunk = 4096;         // the least the hold takes in at once
// Connections kept at once (one per line a host uses, in practice).
constexpr int kKeptMax = 16;

constexpr const char* kConnectionLost = "the connection ended (the server closed it, or the peer reset it)";
constexpr const char* kHeldOff = "the bytes could not be handed to the connection within the write limit";

using namespace monotonic;
using netio::kReadable;
using netio::kWritable;

// How stale a queue count may be while bytes are already waiting (on the
// coarse clock, whose steps are the system's tick): a caller that takes a
// byte at a time under a flood looks into the connection this often, not
// once a byte.
constexpr Nanos kCountFreshNs = kNanosPerMs;

// ---- The port ------------------------------------------------------------------

struct NetPort {
    netio::Socket socket;
    bool rfc2217 = false;
    bool down = false;     // the server closed, or the connection failed
    bool spoiled = false;  // an answer the server owed never came: closed for good at its close
    bool rts_off = false;  // RTS dropped since the connection was made
    // A PURGE-DATA confirmation is owed: every data byte before it was there
    // before the purge and is dropped, and none is shown until it comes or
    // purge_due passes.
    bool purging = false;
    // The server let a confirmation pass its due time: its later purges
    // clear what has come so far, as a raw connection's do.
    bool unconfirmed = false;
    std::uint32_t purge_target = 0;  // the count of PURGE-DATA answers that ends the barrier
    Nanos purge_due = 0;
    Nanos owed = 0;       // what the settings' answers took, taken from the next read's limit
    Nanos counted_at = 0;  // the last look into the connection by a queue count
    Nanos heard = 0;       // when the server last sent anything
    Nanos line_clear = 0;  // when the bytes written last can have left the server's line
    // The last read took part of an answer and ran out of its interval:
    // the terminal may still be sending the rest.
    bool cut = false;
    telnet::Client client;
    Timeouts timeouts{};
    LineSettings line{};            // as the server reported or confirmed it (socket://: as set)
    const char* refusal = nullptr;  // why the server takes no settings
    std::uint8_t* hold = nullptr;   // kHoldMax bytes
    std::size_t start = 0, end = 0;
    const CallContext* owner = nullptr;  // while kept: the terminal whose calls closed it
    NetPort* next_kept = nullptr;
    char url[300] = {};
};

// Network handles are tagged with the low bit, which no local port's (an
// aligned pointer, a Windows handle: a multiple of four) has; the invalid
// handle has every bit set.
NetPort* net_of(PortHandle h) {
    if (h == 0 || h == kInvalidHandle || (h & 1) == 0) return nullptr;
    return reinterpret_cast<NetPort*>(h & ~PortHandle{1});
}
PortHandle handle_of(NetPort* p) { return reinterpret_cast<PortHandle>(p) | 1; }

void note(const char* call, const NetPort& p, const char* reason) { note_failure(call, p.url, reason); }

std::size_t held(const NetPort& p) { return p.end - p.start; }
// What a reader may take: nothing while a purge's confirmation is owed.
std::size_t visible(const NetPort& p) { return p.purging ? 0 : held(p); }
void drop_held(NetPort& p) { p.start = p.end = 0; }

void lose(NetPort& p) { p.down = true; }

// Sends what the telnet client has queued, as far as the connection takes
// it now.
void send_protocol(NetPort& p) {
    while (!p.down && p.client.output_size() > 0) {
        const long r = netio::send_now(p.socket, p.client.output(), p.client.output_size());
        if (r > 0) {
            p.client.sent(static_cast<std::size_t>(r));
        } else {
            if (r < 0) lose(p);
            return;
        }
    }
}

// The barrier of the purges: once the confirmation has come, what came
// before it is dropped and the rest shown; a confirmation past its due time
// is given up on for this connection.
void settle_purge(NetPort& p) {
    if (!p.purging) return;
    if (p.client.answers(telnet::kPurgeData) >= p.purge_target) {
        const std::uint64_t first = p.client.data_bytes() - held(p);  // the stream position of hold[start]
        const std::uint64_t cut = p.client.answer_position(telnet::kPurgeData);
        if (cut > first) p.start += static_cast<std::size_t>(std::min<std::uint64_t>(cut - first, held(p)));
        p.purging = false;
    } else if (now_ns() >= p.purge_due) {
        p.purging = false;
        if (p.client.answers(telnet::kPurgeData) > 0) {
            // A server that has confirmed purges on this connection and now
            // does not is behind with what it sends (a partition, lost
            // segments): what comes next may be an earlier command's late
            // answer or keys typed meanwhile. No barrier divides them from
            // the new answer any more, so the connection is given up: the
            // call ends as on a line that failed, the next opening connects
            // afresh.
            note("read", p, "the server's confirmation of a purge did not come in time (it came before): "
                            "what it sends now cannot be told from late answers; the connection is given up");
            lose(p);
        } else {
            p.unconfirmed = true;
        }
    }
    if (held(p) == 0) drop_held(p);
}

// Whether a pump has room to take in a chunk.
bool can_take(const NetPort& p) { return p.purging || kHoldMax - p.end >= kChunk || p.start >= kHoldMax / 2; }

// Takes what the connection holds now, without waiting: data bytes into
// the hold, in whole chunks and as far as it has room, negotiation
// answered. What is held moves to the front only once half the hold has
// been read, so a reader that takes one byte at a time moves each byte at
// most once.
void pump(NetPort& p) {
    send_protocol(p);
    bool took = false;
    while (!p.down) {
        // Behind the barrier a full hold is old bytes (or a flood): dropped,
        // so that the confirmation can still come in.
        if (p.purging && kHoldMax - p.end < kChunk) drop_held(p);
        if (kHoldMax - p.end < kChunk && p.start >= kHoldMax / 2) {
            std::memmove(p.hold, p.hold + p.start, held(p));
            p.end -= p.start;
            p.start = 0;
        }
        const std::size_t room = kHoldMax - p.end;
        if (room < kChunk) break;  // the reader has plenty to take first
        const long r = netio::receive_now(p.socket, p.hold + p.end, room);
        if (r > 0) {
            if (!took) p.heard = now_ns();
            took = true;
            auto n = static_cast<std::size_t>(r);
            // Data bytes are never more than the bytes they came in, so the
            // client may write them over its input.
            if (p.rfc2217) {
                n = p.client.feed(p.hold + p.end, n, p.hold + p.end);
                send_protocol(p);
            }
            p.end += n;
            if (static_cast<std::size_t>(r) < room) break;  // nothing more just now
            continue;
        }
        if (r == 0) break;  // nothing more just now
        lose(p);            // the server closed, reset or failed
    }
    // Acknowledged at once: a server's next segment may wait for it.
    if (took) netio::quick_ack(p.socket);
    settle_purge(p);
}

// Waits on the connection until one of `events` or the deadline. The events
// seen, 0 when the time ran out.
short poll_until(const NetPort& p, short events, Nanos deadline) {
    if (now_ns() >= deadline) return 0;
    return netio::wait_for(p.socket, events, deadline);
}

// A wait's deadline, cut to the due time of an owed confirmation, which
// must be looked at then.
Nanos woken_by(const NetPort& p, Nanos deadline) {
    return p.purging && p.purge_due < deadline ? p.purge_due : deadline;
}

// Waits, taking in what comes, until `done` holds, the connection is lost
// or the deadline passes. What `done` says at the end.
template <class Done>
bool await(NetPort& p, Nanos deadline, Done done) {
    for (;;) {
        pump(p);
        if (done()) return true;
        if (p.down || now_ns() >= deadline) return false;
        short events = 0;
        if (can_take(p)) events |= kReadable;
        if (p.client.output_size() > 0) events |= kWritable;
        if (events == 0) {
            sleep_until(deadline);  // a full hold: nothing can move until the host reads
            return done();
        }
        poll_until(p, events, woken_by(p, deadline));
    }
}

// Sends the queued protocol bytes, waiting for room until the deadline.
bool send_protocol_by(NetPort& p, Nanos deadline) {
    for (;;) {
        send_protocol(p);
        if (p.client.output_size() == 0) return !p.down;
        if (p.down || poll_until(p, kWritable, deadline) == 0) return false;
    }
}

// Asks the server to purge its receive buffer and puts up the barrier.
// False, with nothing asked, when the request does not fit.
bool ask_purge(NetPort& p) {
    const std::uint8_t what = telnet::kPurgeReceive;
    if (!p.client.request(telnet::kPurgeData, &what, 1)) return false;
    const std::uint32_t answered = p.client.answers(telnet::kPurgeData);
    if (!p.purging) {
        p.purge_target = answered;
        p.purge_due = after(now_ns(), kNetAnswerLimitMs);
        p.purging = true;
    }
    ++p.purge_target;
    send_protocol(p);
    return true;
}

// ---- Settings over the COM-PORT-OPTION ------------------------------------------

std::uint8_t wire_parity(std::uint8_t parity) { return static_cast<std::uint8_t>(parity + 1); }  // none..space
std::uint8_t parity_of(std::uint32_t wire) { return wire >= 1 && wire <= 5 ? static_cast<std::uint8_t>(wire - 1) : 0; }
std::uint8_t wire_stop(std::uint8_t stop) {
    return stop == kOnePointFiveStopBits ? telnet::kStopOneAndHalf : stop == kTwoStopBits ? telnet::kStopTwo : telnet::kStopOne;
}
std::uint8_t stop_of(std::uint32_t wire) {
    return wire == telnet::kStopTwo ? kTwoStopBits : wire == telnet::kStopOneAndHalf ? kOnePointFiveStopBits : kOneStopBit;
}

struct Request {
    std::uint8_t command;
    std::uint32_t value;  // what the server should confirm
};

bool queue_request(NetPort& p, const Request& r) {
    if (r.command == telnet::kSetBaudRate) {
        const std::uint8_t v[] = {static_cast<std::uint8_t>(r.value >> 24), static_cast<std::uint8_t>(r.value >> 16),
                                  static_cast<std::uint8_t>(r.value >> 8), static_cast<std::uint8_t>(r.value)};
        return p.client.request(r.command, v, sizeof v);
    }
    const std::uint8_t v = static_cast<std::uint8_t>(r.value);
    return p.client.request(r.command, &v, 1);
}

// Sends the requests and waits for the server's answer to each. Value 0
// asks what is set. The failure is noted with its reason.
bool exchange(NetPort& p, const Request* requests, std::size_t n, Nanos deadline, const char* call) {
    std::uint32_t before[telnet::kLastCommand + 1] = {};
    for (std::size_t i = 0; i < n; ++i) before[requests[i].command] = p.client.answers(requests[i].command);
    for (std::size_t i = 0; i < n; ++i)
        if (!queue_request(p, requests[i])) {
            note(call, p, "the requests do not fit the connection's queue (the server does not read them)");
            return false;
        }
    const auto answered = [&] {
        for (std::size_t i = 0; i < n; ++i)
            if (p.client.answers(requests[i].command) == before[requests[i].command]) return false;
        return true;
    };
    if (send_protocol_by(p, deadline) && await(p, deadline, answered)) return true;
    // A server that owes an answer is not one to keep a session on.
    p.spoiled = true;
    note(call, p, p.down ? kConnectionLost : "timed out: the server did not answer the COM-PORT-OPTION request in time");
    return false;
}

// A query of the line's rate, and its answer by the deadline: the server
// answers it behind every byte it sent before, so once the answer is in,
// so is all the terminal had sent by then. Whether it came.
bool mark_stream(NetPort& p, Nanos deadline) {
    const std::uint32_t before = p.client.answers(telnet::kSetBaudRate);
    return queue_request(p, {telnet::kSetBaudRate, 0}) && send_protocol_by(p, deadline) &&
           await(p, deadline, [&] { return p.client.answers(telnet::kSetBaudRate) != before; });
}

// ---- Connecting -------------------------------------------------------------------

using netio::Connect;

// How long a raw server is given, after the connection is made, to turn it
// away (a busy line is closed at once, with a word) and to open its device
// (bytes sent before that may be lost): a few round trips and 10 ms, which
// every opening of a raw port costs, since a raw connection has no word for
// either. A raw server that closes later than that looks like a line that
// hung up at once. A telnet server's refusal and readiness are seen for
// certain, in its negotiation.
Nanos settle_time(const netio::Socket& s) { return 4 * netio::round_trip(s) + 10 * kNanosPerMs; }

enum class Ready { Yes, Busy };

// After the connection is made: the COM-PORT-OPTION negotiated and the
// line's settings asked for, or a raw server given its moment to refuse. A
// server that closes before that is busy (another client holds its line,
// or it has not yet let the last one go). A server that holds the
// connection silent is waited for until the deadline: one that serves one
// connection at a time turns to it only once its last one is gone. On a
// connection that follows a refusal, silence until the deadline is the same
// refusal; only a server that turned nobody away is taken to be one that
// does not negotiate.
Ready get_ready(NetPort& p, Nanos deadline, bool after_busy) {
    if (!p.rfc2217) {
        const Nanos settle = now_ns() + settle_time(p.socket);
        await(p, settle < deadline ? settle : deadline, [] { return false; });
        return p.down ? Ready::Busy : Ready::Yes;
    }
    p.client.begin();
    const bool answered = send_protocol_by(p, deadline) &&
                          await(p, deadline, [&] { return p.client.com_port() != telnet::ComPort::Asked; });
    if (p.down || (!answered && after_busy)) return Ready::Busy;
    if (!answered) {
        p.refusal = "negotiation timed out: the server took the connection but did not answer the "
                    "COM-PORT-OPTION within the connect limit (a server of one connection at a time that "
                    "never let its last one go, or one that does not negotiate)";
        return Ready::Yes;
    }
    if (p.client.com_port() == telnet::ComPort::Refused) {
        p.refusal = "negotiation refused: the server declined the COM-PORT-OPTION";
        return Ready::Yes;
    }
    const Request ask[] = {{telnet::kSetBaudRate, 0}, {telnet::kSetDataSize, 0}, {telnet::kSetParity, 0},
                           {telnet::kSetStopSize, 0}};
    if (!exchange(p, ask, sizeof ask / sizeof ask[0], deadline, "open")) {
        if (p.down || after_busy) return Ready::Busy;
        p.refusal = "timed out: the server did not report the line's settings";
        return Ready::Yes;
    }
    p.line.baud_rate = p.client.answer_value(telnet::kSetBaudRate);
    p.line.byte_size = static_cast<std::uint8_t>(p.client.answer_value(telnet::kSetDataSize));
    p.line.parity = parity_of(p.client.answer_value(telnet::kSetParity));
    p.line.stop_bits = stop_of(p.client.answer_value(telnet::kSetStopSize));
    return Ready::Yes;
}

void free_port(NetPort* p) {
    if (!p) return;
    netio::close(p->socket);
    delete[] p->hold;
    delete p;
}

// The end of sending first, then what is left to read taken, so that the
// close sends no reset that could cut the last command short. Bytes
// written just before (a command with no answer: sele_exp_port, Wcard's
// reset) are given the time to leave the server's line first, and a few
// ms for the server to pass them on: a server that sees the end of the
// connection may let its line go with them still on their way (ser2net's
// raw port lost sele_exp_port's three bytes so).
constexpr std::uint64_t kCloseMarginMs = 25;
void close_for_good(NetPort* p) {
    if (!p->down) {
        const Nanos due = after(p->line_clear, kCloseMarginMs);
        if (p->line_clear != 0 && now_ns() < due) sleep_until(due);
        send_protocol(*p);
        netio::end_sending(p->socket);
        drop_held(*p);
        pump(*p);
    }
    free_port(p);
}

// ---- Connections kept between openings -------------------------------------------
//
// A list of its own, under a lock of its own: terminals on several threads
// close and open lines side by side. Left as it is when the library is
// unloaded; the process's end closes what is still kept.

FairLock g_kept_lock;
NetPort* g_kept = nullptr;

// Whether a closed port's connection can serve the next opening: a live
// telnet session that the server has answered in full.
bool keepable(const NetPort& p) { return p.rfc2217 && !p.down && !p.spoiled && !p.refusal; }

void keep(NetPort* p) {
    p->owner = &current_context();
    NetPort* dropped = nullptr;
    g_kept_lock.lock();
    int n = 0;
    NetPort** last = &g_kept;
    for (NetPort** at = &g_kept; *at; at = &(*at)->next_kept, ++n) last = at;
    if (n >= kKeptMax) {  // the oldest goes
        dropped = *last;
        *last = nullptr;
    }
    p->next_kept = g_kept;
    g_kept = p;
    g_kept_lock.unlock();
    if (dropped) close_for_good(dropped);
}

// The kept connection to `url`, taken off the list; null when there is none.
NetPort* take_kept(const char* url) {
    g_kept_lock.lock();
    NetPort* found = nullptr;
    for (NetPort** at = &g_kept; *at; at = &(*at)->next_kept)
        if (std::strcmp((*at)->url, url) == 0) {
            found = *at;
            *at = found->next_kept;
            found->next_kept = nullptr;
            found->owner = nullptr;
            break;
        }
    g_kept_lock.unlock();
    return found;
}

// A kept connection on which the server has been silent for a second (the
// last call's answer never came, or the host paused) is asked for a sign
// of life before an opening takes it: a query of the line's rate, answered
// within a few round trips by a server that works. Behind a network that
// was cut and has healed, the answer waits at the server behind its
// backed-off resends, for seconds.
constexpr Nanos kSilentNs = 1000 * kNanosPerMs;
bool alive(NetPort& p) {
    const Nanos now = now_ns();
    if (!p.rfc2217 || p.refusal || p.down || now - p.heard < kSilentNs) return true;
    return mark_stream(p, now + kNetSignOfLifeMs * kNanosPerMs + 4 * netio::round_trip(p.socket));
}

// The rest of an answer that a read took only part of: the network held
// some of it back past the read's interval while the terminal went on
// sending at its line's pace, so it may still be coming after a purge,
// which clears only what the server holds when it gets it. Before the
// next command the line is let fall quiet, everything that comes dropped:
// no byte for a few byte times, then a query of the line's rate whose
// answer comes behind every byte the server sent before it; again while
// bytes came. At most kNetAnswerLimitMs.
void let_answer_end(NetPort& p) {
    p.cut = false;
    if (!p.rfc2217 || p.refusal) return;
    const Nanos end = after(now_ns(), kNetAnswerLimitMs);
    std::uint32_t quiet_ms = 4 * write_byte_ms(p.line.baud_rate);
    if (quiet_ms < 10) quiet_ms = 10;
    for (;;) {
        Nanos last = now_ns();
        for (;;) {
            pump(p);
            if (held(p) > 0) {
                drop_held(p);
                last = now_ns();
            }
            const Nanos due = after(last, quiet_ms);
            if (p.down || now_ns() >= end || now_ns() >= due) break;
            poll_until(p, kReadable, due < end ? due : end);
        }
        if (p.down || now_ns() >= end || !mark_stream(p, end)) return;
        pump(p);
        if (held(p) == 0) return;
        drop_held(p);
    }
}

// A kept connection made to stand as a fresh one would: the server's
// receive buffer purged behind a barrier (everything it sent before the
// confirmation was there before), the modem lines as a new connection
// leaves them, no time-outs set. What the server still has to send to the
// terminal stays: those are the last bytes of the command before (the PIN
// pad's end of entry), which a fresh connection would deliver too, since
// the close before it lets them go out, and which a purge of the server's
// transmit side drops whenever the reopening comes before the server has
// written them. Nothing is waited for: the barrier takes its time from the
// reads after it. False when the connection is gone.
bool reset(NetPort& p) {
    pump(p);
    if (p.down) return false;
    if (p.cut) let_answer_end(p);
    drop_held(p);
    p.timeouts = Timeouts{};
    p.owed = 0;
    if (!p.unconfirmed && !ask_purge(p)) return false;
    if (p.rts_off) {
        const std::uint8_t on = telnet::kControlRtsOn;
        if (!p.client.request(telnet::kSetControl, &on, 1)) return false;
        p.rts_off = false;
    }
    send_protocol(p);
    if (p.unconfirmed) {
        pump(p);
        drop_held(p);
    }
    return !p.down;
}

// ---- Operations ----------------------------------------------------------------

const OsOps* g_local = nullptr;

NetPort* new_port(const char* path, const NetAddress& address) {
    auto* p = new (std::nothrow) NetPort;
    if (p) p->hold = new (std::nothrow) std::uint8_t[kHoldMax];
    if (!p || !p->hold) {
        free_port(p);
        return nullptr;
    }
    // A longer one is cut short: it is only ever shown.
    const std::size_t url_size = std::min(std::strlen(path), sizeof p->url - 1);
    std::memcpy(p->url, path, url_size);
    p->url[url_size] = '\0';
    p->rfc2217 = address.scheme == NetScheme::Rfc2217;
    p->line.baud_rate = 9600;  // what a raw server's line is taken to be until set
    p->line.byte_size = 8;
    return p;
}

// One connection, made and ready by the deadline, or null (nothing noted:
// the caller has a connection to fall back on).
NetPort* connect_once(const char* path, const NetAddress& address, Nanos deadline) {
    NetPort* p = new_port(path, address);
    if (!p) return nullptr;
    char why[160] = {};
    if (netio::connect_to(address, deadline, p->socket, why, sizeof why) == Connect::Ok &&
        get_ready(*p, deadline, false) == Ready::Yes && !p->down)
        return p;
    free_port(p);
    return nullptr;
}

PortHandle open_url(const char* path) {
    NetAddress address;
    if (!parse_net_address(path, address)) {
        note_failure("open", path, "not a network port: rfc2217://HOST:PORT or socket://HOST:PORT (HOST a name, "
                                   "an IPv4 address or [IPv6], PORT 1-65535)");
        return kInvalidHandle;
    }
    if (NetPort* kept = take_kept(path)) {
        if (!alive(*kept)) {
            // A fresh connection is served at once where a network healed
            // (the server drops the old one for it); a server that refuses
            // it, or is slow to turn to it, is left the old one, whose line
            // may only be held off.
            if (NetPort* fresh = connect_once(path, address, after(now_ns(), kNetSecondChanceMs))) {
                netio::abort_on_close(kept->socket);
                lose(*kept);
                close_for_good(kept);
                return handle_of(fresh);
            }
        }
        if (reset(*kept)) return handle_of(kept);
        close_for_good(kept);  // gone while kept: connected afresh
    }
    const Nanos begun = now_ns();
    const Nanos deadline = after(begun, kNetConnectLimitMs);
    const Nanos retries_end = after(begun, kNetBusyRetryMs);
    char why[160] = {};
    std::uint32_t pause_ms = 1;
    for (bool after_busy = false;; after_busy = true) {
        NetPort* p = new_port(path, address);
        if (!p) {
            note_failure("open", path, "out of memory");
            return kInvalidHandle;
        }
        const Connect c = netio::connect_to(address, deadline, p->socket, why, sizeof why);
        if (c != Connect::Ok) {
            free_port(p);
            note_failure("open", path, why);
            return kInvalidHandle;
        }
        if (get_ready(*p, deadline, after_busy) == Ready::Yes) return handle_of(p);
        free_port(p);
        // Busy: tried again for a while, since a server may still be
        // letting go of this host's own last connection (a few ms); sooner
        // at first, then every 50 ms.
        const Nanos retry = after(now_ns(), pause_ms);
        if (retry >= retries_end || retry >= deadline) break;
        sleep_until(retry);
        pause_ms = pause_ms * 2 > 50 ? 50 : pause_ms * 2;
    }
    note_failure("open", path, "in use: the server closed every connection before the line was ready "
                               "(another client holds it)");
    return kInvalidHandle;
}

PortHandle n_open(const char* name) {
    char path[netio::kMappingMax];
    if (!netio::port_mapping(name, path, sizeof path) || !is_net_url(path)) return g_local->open_port(name);
    return open_url(path);
}

// A server sends what its line gave it in segments of its own timing.
constexpr std::uint32_t kNetAnswerGapMs = 50;
std::uint32_t n_answer_gap(PortHandle h) { return net_of(h) ? kNetAnswerGapMs : g_local->answer_gap_ms(h); }

PortHandle n_open_device(const char* device) {
    if (!device || !is_net_url(device)) return g_local->open_device(device);
    return open_url(device);
}

bool n_get(PortHandle h, LineSettings* s) {
    NetPort* p = net_of(h);
    if (!p) return g_local->get_settings(h, s);
    if (!s) return false;
    *s = p->line;
    std::memset(s->native, 0, sizeof s->native);
    return true;
}

bool n_set(PortHandle h, const LineSettings* s) {
    NetPort* p = net_of(h);
    if (!p) return g_local->set_settings(h, s);
    if (!s) return false;
    if (s->baud_rate == 0 || s->byte_size < 5 || s->byte_size > 8 || s->parity > 4 || s->stop_bits > kTwoStopBits) {
        char why[96];
        std::snprintf(why, sizeof why, "the line cannot be set to %u baud, %u data bits, parity %u", s->baud_rate,
                      s->byte_size, s->parity);
        note("set line", *p, why);
        return false;
    }
    if (p->rfc2217) {
        if (p->refusal) {
            note("set line", *p, p->refusal);
            return false;
        }
        if (p->down) {
            note("set line", *p, kConnectionLost);
            return false;
        }
        // Only what changes goes out; each is confirmed by the server.
        Request changes[4];
        std::size_t n = 0;
        if (s->baud_rate != p->line.baud_rate) changes[n++] = {telnet::kSetBaudRate, s->baud_rate};
        if (s->byte_size != p->line.byte_size) changes[n++] = {telnet::kSetDataSize, s->byte_size};
        if (s->parity != p->line.parity) changes[n++] = {telnet::kSetParity, wire_parity(s->parity)};
        if (wire_stop(s->stop_bits) != wire_stop(p->line.stop_bits))
            changes[n++] = {telnet::kSetStopSize, wire_stop(s->stop_bits)};
        // The time the answers take is the call's own: the next read has
        // that much less of its limit.
        const Nanos asked = now_ns();
        const bool answered = n == 0 || exchange(*p, changes, n, after(asked, kNetAnswerLimitMs), "set line");
        if (n > 0) p->owed += now_ns() - asked;
        if (!answered) return false;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t got = p->client.answer_value(changes[i].command);
            if (got != changes[i].value) {
                char why[120];
                std::snprintf(why, sizeof why, "the server set %u instead of %u (COM-PORT-OPTION command %u)", got,
                              changes[i].value, changes[i].command);
                note("set line", *p, why);
                p->spoiled = true;  // the line is not as this end takes it to be
                return false;
            }
        }
    }
    p->line.baud_rate = s->baud_rate;
    p->line.byte_size = s->byte_size;
    p->line.parity = s->parity;
    p->line.stop_bits = s->stop_bits;
    return true;
}

bool n_timeouts(PortHandle h, const Timeouts* t) {
    NetPort* p = net_of(h);
    if (!p) return g_local->set_timeouts(h, t);
    if (!t) return false;
    p->timeouts = *t;
    return true;
}

// Takes up to `count` shown bytes into `out`; how many.
std::uint32_t take(NetPort& p, std::uint8_t* out, std::uint32_t count) {
    std::size_t n = visible(p);
    if (n > count) n = count;
    std::memcpy(out, p.hold + p.start, n);
    p.start += n;
    if (held(p) == 0) drop_held(p);
    return static_cast<std::uint32_t>(n);
}

// The same rules as a local port's reads. A read that finds its bytes
// waiting looks at neither the clock nor the connection.
bool n_read(PortHandle h, void* data, std::uint32_t count, std::uint32_t* got) {
    NetPort* p = net_of(h);
    if (!p) return g_local->read(h, data, count, got);
    if (got) *got = 0;
    if (!data && count != 0) return false;
    if (count == 0) return true;
    auto* out = static_cast<std::uint8_t*>(data);
    std::uint32_t n = take(*p, out, count);
    if (got) *got = n;
    if (n == count) return true;
    const Nanos begun = now_ns();
    const ReadLimits limits = read_limits(p->timeouts, count, begun - std::min(p->owed, begun));
    p->owed = 0;
    if (n > 0 && limits.first_byte_ends) return true;
    Nanos last_byte = begun;
    for (;;) {
        pump(*p);
        if (visible(*p) > 0) {
            n += take(*p, out + n, count - n);
            last_byte = now_ns();
            if (got) *got = n;
            if (n == count || limits.first_byte_ends) return true;
            continue;
        }
        // What came before the connection ended is read first.
        if (p->down) {
            note("read", *p, kConnectionLost);
            return false;
        }
        Nanos due = limits.deadline;
        const bool interval_ends = n > 0 && limits.interval != kForever && last_byte + limits.interval < due;
        if (interval_ends) due = last_byte + limits.interval;
        if (now_ns() >= due) {
            p->cut = interval_ends;
            return true;
        }
        poll_until(*p, kReadable, woken_by(*p, due));
    }
}

// Returns once every byte is handed to the connection, within the write
// limit of the line's rate. Data 0xFF goes doubled on a telnet connection.
// A connection has nothing to drain: a queued write is the same.
bool n_write(PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written) {
    NetPort* p = net_of(h);
    if (!p) return g_local->write(h, data, count, written);
    if (written) *written = 0;
    if (!data && count != 0) return false;
    const Nanos deadline = after(now_ns(), write_limit_ms(count, p->line.baud_rate));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t done = 0;
    if (p->rfc2217 && !send_protocol_by(*p, deadline)) {
        note("write", *p, p->down ? kConnectionLost : kHeldOff);
        return false;
    }
    while (done < count) {
        std::uint8_t wire[2 * (kChunk / 2)];
        const std::uint32_t part = count - done < kChunk / 2 ? count - done : static_cast<std::uint32_t>(kChunk / 2);
        std::size_t size = part;
        const std::uint8_t* from = bytes + done;
        if (p->rfc2217) {
            size = telnet::escape(from, part, wire);
            from = wire;
        }
        std::size_t sent = 0;
        while (sent < size) {
            if (p->down) {
                note("write", *p, kConnectionLost);
                return false;
            }
            const long r = netio::send_now(p->socket, from + sent, size - sent);
            if (r > 0) {
                sent += static_cast<std::size_t>(r);
            } else if (r == 0) {
                if (poll_until(*p, kWritable, deadline) == 0) {
                    note("write", *p, kHeldOff);
                    return false;
                }
            } else {
                lose(*p);
            }
        }
        done += part;
        if (written) *written = done;
    }
    const Nanos now = now_ns();
    p->line_clear = (p->line_clear > now ? p->line_clear : now) +
                    static_cast<Nanos>(count) * write_byte_ms(p->line.baud_rate) * kNanosPerMs;
    return true;
}

bool n_write_queued(PortHandle h, const void* data, std::uint32_t count, std::uint32_t* written) {
    if (net_of(h) || !g_local->write_queued) return n_write(h, data, count, written);
    return g_local->write_queued(h, data, count, written);
}

// The receive side: the server's buffer (PURGE-DATA) and what this end
// holds. The confirmation is not waited for here: every byte before it was
// there before the purge, so the reads after it drop them (the barrier).
bool n_purge(PortHandle h, std::uint32_t flags) {
    NetPort* p = net_of(h);
    if (!p) return g_local->purge(h, flags);
    if ((flags & ~kPurgeAll) != 0) return false;
    if (!(flags & (kPurgeRxAbort | kPurgeRxClear))) return true;
    drop_held(*p);
    if (p->rfc2217 && !p->refusal && !p->down && !p->unconfirmed && ask_purge(*p))
        return !p->down;
    pump(*p);
    drop_held(*p);
    return true;
}

// The rest of an answer cut short behind a barrier: the server purges
// what it still holds of it, and what the network still carries comes
// before the confirmation. A raw connection drops what has come.
void n_drop_late(PortHandle h) {
    NetPort* p = net_of(h);
    if (!p) {
        if (g_local->drop_late) g_local->drop_late(h);
        return;
    }
    n_purge(h, kPurgeRxClear);
}

// The stream marked (mark_stream). A raw connection has no such mark; the
// network may still hold bytes of it.
bool n_catch_up(PortHandle h, std::uint32_t limit_ms, bool* more) {
    NetPort* p = net_of(h);
    if (!p) return g_local->catch_up ? g_local->catch_up(h, limit_ms, more) : (*more = false, true);
    *more = false;
    if (p->down) return false;
    if (p->rfc2217 && !p->refusal) {
        if (!mark_stream(*p, after(now_ns(), limit_ms))) {
            note("read", *p, p->down ? kConnectionLost
                                     : "the server did not answer a query of the line's rate in time: whether an "
                                       "answer is whole cannot be known; the connection is given up");
            lose(*p);
            return false;
        }
    } else {
        pump(*p);
        if (p->down) return false;
    }
    *more = visible(*p) > 0;
    return true;
}

// Data bytes held here and waiting in the connection; nothing is counted on
// the way out (a write has handed its bytes over when it returns). While
// bytes are held, the connection is looked into at most once a millisecond.
bool n_clear_error(PortHandle h, std::uint32_t* errors, QueueStatus* status) {
    NetPort* p = net_of(h);
    if (!p) return g_local->clear_error(h, errors, status);
    if (errors) *errors = 0;
    if (visible(*p) == 0 || p->purging) {
        pump(*p);
    } else if (can_take(*p)) {  // a full hold has nothing to take in: no look
        const Nanos now = netio::coarse_now();  // asked once a byte
        if (now - p->counted_at >= kCountFreshNs) {
            p->counted_at = now;
            pump(*p);
        }
    }
    // As a local line that is gone: the query fails once nothing is left.
    if (p->down && visible(*p) == 0) {
        note("queue query", *p, kConnectionLost);
        return false;
    }
    if (status) {
        status->in_queue = static_cast<std::uint32_t>(visible(*p));
        status->out_queue = 0;
    }
    return true;
}

bool n_flush(PortHandle h) {
    NetPort* p = net_of(h);
    if (!p) return g_local->flush(h);
    if (p->client.output_size() == 0) return !p->down;
    return send_protocol_by(*p, after(now_ns(), write_limit_ms(p->client.output_size(), p->line.baud_rate)));
}

// SET-CONTROL, unconfirmed: nobody examines the result. A raw server has
// no modem lines to drive, as a pty has none.
bool n_clear_rts(PortHandle h) {
    NetPort* p = net_of(h);
    if (!p) return g_local->clear_rts(h);
    if (!p->rfc2217 || p->refusal || p->down) return false;
    const std::uint8_t off = telnet::kControlRtsOff;
    if (!p->client.request(telnet::kSetControl, &off, 1)) return false;
    p->rts_off = true;
    send_protocol(*p);
    return !p->down;
}

// A live telnet session is kept for the next opening of its URL; anything
// else is closed.
bool n_close(PortHandle h) {
    NetPort* p = net_of(h);
    if (!p) return g_local->close_port(h);
    send_protocol(*p);
    if (keepable(*p))
        keep(p);
    else
        close_for_good(p);
    return true;
}

// Every connection the calling terminal left kept.
void n_let_go() {
    const CallContext* owner = &current_context();
    NetPort* gone = nullptr;
    g_kept_lock.lock();
    for (NetPort** at = &g_kept; *at;) {
        NetPort* p = *at;
        if (p->owner != owner) {
            at = &p->next_kept;
            continue;
        }
        *at = p->next_kept;
        p->next_kept = gone;
        gone = p;
    }
    g_kept_lock.unlock();
    while (gone) {
        NetPort* next = gone->next_kept;
        close_for_good(gone);
        gone = next;
    }
}

bool n_wait(PortHandle h, std::uint32_t ms) {
    NetPort* p = net_of(h);
    if (!p) return g_local->wait_readable(h, ms);
    if (visible(*p) > 0) return true;
    const Nanos now = now_ns();
    const Nanos deadline = after(now - now % kNanosPerMs, ms);
    const bool down_before = p->down;
    for (;;) {
        pump(*p);
        if (visible(*p) > 0) return true;
        if (p->down) break;
        if (poll_until(*p, kReadable, woken_by(*p, deadline)) == 0 && now_ns() >= deadline) return true;
    }
    note("wait", *p, kConnectionLost);
    // The end of the connection ends the wait that sees it, so the command
    // fails at once; on a line already gone the full time is taken, so a
    // caller that goes on waiting keeps its pace instead of spinning.
    if (down_before) sleep_until(deadline);
    return false;
}

}  // namespace

bool is_net_url(const char* text) {
    return text && (std::strncmp(text, "rfc2217://", 10) == 0 || std::strncmp(text, "socket://", 9) == 0);
}

bool parse_net_address(const char* text, NetAddress& out) {
    out = NetAddress{};
    if (!text) return false;
    const char* rest = nullptr;
    if (std::strncmp(text, "rfc2217://", 10) == 0) {
        out.scheme = NetScheme::Rfc2217;
        rest = text + 10;
    } else if (std::strncmp(text, "socket://", 9) == 0) {
        out.scheme = NetScheme::Socket;
        rest = text + 9;
    } else {
        return false;
    }
    const char* host = rest;
    const char* host_end = nullptr;
    const char* colon = nullptr;
    if (*rest == '[') {
        host = rest + 1;
        host_end = std::strchr(host, ']');
        if (!host_end || host_end[1] != ':') return false;
        colon = host_end + 1;
        if (std::memchr(host, ':', static_cast<std::size_t>(host_end - host)) == nullptr) return false;
    } else {
        colon = std::strchr(rest, ':');
        if (!colon) return false;
        host_end = colon;
        if (std::memchr(host, '[', static_cast<std::size_t>(host_end - host)) ||
            std::memchr(host, ']', static_cast<std::size_t>(host_end - host)) || std::strchr(colon + 1, ':'))
            return false;
    }
    const std::size_t host_size = static_cast<std::size_t>(host_end - host);
    if (host_size == 0 || host_size >= sizeof out.host) return false;
    for (const char* c = host; c < host_end; ++c)
        if (static_cast<unsigned char>(*c) <= 0x20 || *c == '/' || *c == 0x7F) return false;
    const char* port = colon + 1;
    const std::size_t port_size = std::strlen(port);
    if (port_size == 0 || port_size > 5) return false;
    unsigned value = 0;
    for (const char* c = port; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<unsigned>(*c - '0');
    }
    if (value == 0 || value > 65535) return false;
    std::memcpy(out.host, host, host_size);
    out.host[host_size] = '\0';
    std::memcpy(out.port, port, port_size + 1);
    return true;
}

const OsOps& network_over(const OsOps& local) {
    static const OsOps table = [&local] {
        g_local = &local;
        OsOps t = local;
        t.open_port = n_open;
        t.open_device = n_open_device;
        t.answer_gap_ms = n_answer_gap;
        t.get_settings = n_get;
        t.set_settings = n_set;
        t.set_timeouts = n_timeouts;
        t.write = n_write;
        t.read = n_read;
        t.purge = n_purge;
        t.clear_error = n_clear_error;
        t.flush = n_flush;
        t.clear_rts = n_clear_rts;
        t.close_port = n_close;
        t.wait_readable = n_wait;
        t.write_queued = n_write_queued;
        t.let_go = n_let_go;
        t.drop_late = n_drop_late;
        t.catch_up = n_catch_up;
        return t;
    }();
    return table;
}

}  // namespace m7
