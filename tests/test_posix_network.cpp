// Network ports against small scripted servers of the test's own on
// 127.0.0.1: the negotiation edge cases a real device server cannot be made
// to produce (every byte in a segment of its own, an escaped 0xFF split
// between reads), refusals, silence, a busy line and a lost connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "moltera7.h"
#include "os/net.h"
#include "os/ops.h"
#include "os/telnet.h"

namespace m7 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace telnet;

// The text of the latest failure as a string. Some tests compare it whole and others by a part, so
// a change in the library's wording shows up here.
std::string failure() {
    char text[400];
    last_failure(text, sizeof text);
    return text;
}

// Sends every byte in a segment of its own when `one_by_one`, so that the
// client's reads see every split.
void send_bytes(int fd, const Bytes& b, bool one_by_one) {
    // MSG_NOSIGNAL matters in both branches: a client that has already closed would otherwise
    // raise SIGPIPE and end the whole test program. The send's result is dropped on purpose, since
    // a script has nothing to do about it.
    if (!one_by_one) {
        (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
        return;
    }
    for (std::uint8_t c : b) {
        (void)!::send(fd, &c, 1, MSG_NOSIGNAL);
        // The pause lets the client read one byte before the next arrives. TCP_NODELAY on the
        // accepted socket does the other half by keeping the kernel from holding small segments
        // back to join them.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

// A listener on a free port of 127.0.0.1 that hands each connection it
// accepts (at most `connections`, for at most 10 s) to the script.
class Server {
public:
    // When the constructor returns, the socket is listening and the port is known, so url() can be
    // used at once. The script runs on the server's own thread, one connection after another. With
    // `connections` at 0 the thread ends at once, but the port stays bound until the destructor.
    explicit Server(std::function<void(int)> script, int connections = 1) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays 0, so bind picks a free port, and getsockname then writes the chosen one
        // back into the same structure. Tests running side by side therefore never fight over a
        // fixed number.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no listener: " << std::strerror(errno);
        port_ = ntohs(a.sin_port);
        // Started last, because the thread uses the listener and the script through `this`. For
        // the same reason the object must not go away before the thread is joined.
        thread_ = std::thread([this, connections] {
            const auto end = Clock::now() + std::chrono::seconds(10);
            // Only an accepted connection counts towards `connections`; an empty poll or a failed
            // accept just goes round again. The deadline and stop_ are looked at between
            // connections, so neither cuts a running script short.
            for (int n = 0; n < connections && !stop_ && Clock::now() < end;) {
                pollfd p{listener_, POLLIN, 0};
                // Polling in 50 ms steps keeps stop_ and the deadline in view. A plain blocking
                // accept would hold up join() for good if no client came.
                if (::poll(&p, 1, 50) <= 0) continue;
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                ++n;
                const int nodelay = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
                // The connection is closed as soon as the script returns, so a script that wants
                // to keep the line open has to stay inside its call.
                script_(fd);
                ::close(fd);
            }
        });
    }
    ~Server() {
        // stop_ comes before the join, or a server with connections to spare would wait out its 10
        // s. The listener is closed after it, because the thread is still polling that descriptor
        // until then.
        stop_ = true;
        join();
        ::close(listener_);
    }
    // Waits until every connection's script has run (what it recorded may
    // then be read).
    void join() {
        // A test may join early to read what the script recorded; the check makes the destructor's
        // second join do nothing.
        if (thread_.joinable()) thread_.join();
    }
    std::string url(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }
    bool stopping() const { return stop_; }

private:
    std::function<void(int)> script_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the test's thread sets it while the server's thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads from the client for up to `ms`, or until the script says enough.
// False when the client closed.
bool read_client(int fd, int ms, const std::function<bool(std::uint8_t)>& each) {
    // Running out of time and being told "enough" both return true, so a caller that must tell
    // them apart has to note it in `each`. A receive error counts as a close.
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        std::uint8_t b[512];
        const ssize_t r = ::recv(fd, b, sizeof b, 0);
        if (r <= 0) return false;
        // When `each` says enough, the bytes after that one in the same block are dropped; a later
        // call does not see them.
        for (ssize_t i = 0; i < r; ++i)
            if (each(b[i])) return true;
    }
    return true;
}

// A device server in miniature: agrees to the COM-PORT-OPTION, answers
// each COM-PORT-OPTION request (a query with 9600 8N1) and echoes the data,
// sending everything a byte at a time when asked.
struct MiniServer {
    // Set this and `agree` before the Server is built: its thread reads them without a lock. In
    // the same way, read the two records below only after join().
    bool one_by_one = false;
    bool agree = true;
    Bytes echoed;   // the data bytes the client sent
    Bytes requests; // the command bytes of its COM-PORT-OPTION requests

    void operator()(int fd) {
        // The state, the verb and the collected block live outside the per-byte callback, so a
        // command cut anywhere between two reads carries on where it stopped.
        enum { Data, Iac, Verb, Sb, SbIac } state = Data;
        Bytes sb;
        std::uint8_t verb = 0;
        // The callback never says enough, so this runs until the client closes or 5 s pass. A test
        // that joins the server should end the connection first, or it waits out that time.
        read_client(fd, 5000, [&](std::uint8_t b) {
            switch (state) {
                case Data:
                    if (b == kIac) {
                        state = Iac;
                    } else {
                        echoed.push_back(b);
                        send_bytes(fd, {b}, false);
                    }
                    break;
                case Iac:
                    // A doubled IAC is one data byte of 0xFF: it is recorded once and doubled
                    // again on its way back.
                    if (b == kIac) {
                        echoed.push_back(b);
                        send_bytes(fd, {kIac, kIac}, one_by_one);
                        state = Data;
                    } else if (b == kSb) {
                        sb.clear();
                        state = Sb;
                    } else {
                        verb = b;
                        state = Verb;
                    }
                    break;
                case Verb:
                    // Just the client's offer of the COM-PORT-OPTION gets an answer; other verbs
                    // and options are read past in silence.
                    if (verb == kWill && b == kComPortOption)
                        send_bytes(fd, {kIac, static_cast<std::uint8_t>(agree ? kDo : kDont), kComPortOption},
                                   one_by_one);
                    state = Data;
                    break;
                case Sb:
                    // An IAC inside a block is either half of an escaped 0xFF or the start of the
                    // block's end, and the next byte decides which.
                    if (b == kIac)
                        state = SbIac;
                    else
                        sb.push_back(b);
                    break;
                case SbIac:
                    if (b == kIac) {
                        sb.push_back(b);
                        state = Sb;
                        break;
                    }
                    state = Data;
                    // Both the option and the command byte must be there, which also keeps sb[1]
                    // and the value's range below within the block.
                    if (sb.size() < 2 || sb[0] != kComPortOption) break;
                    requests.push_back(sb[1]);
                    Bytes value(sb.begin() + 2, sb.end());
                    // A value of zeros alone is a query, and so is an empty one, as all_of is true
                    // for an empty range. A rate query is answered with 00 00 25 80, which is
                    // 0x2580 = 9600. Any value not replaced below goes back as it came, as the
                    // confirmation.
                    const bool query = std::all_of(value.begin(), value.end(), [](std::uint8_t v) { return v == 0; });
                    if (query && sb[1] == kSetBaudRate) value = {0x00, 0x00, 0x25, 0x80};
                    if (query && sb[1] == kSetDataSize) value = {8};
                    if (query && (sb[1] == kSetParity || sb[1] == kSetStopSize)) value = {1};
                    Bytes answer = {kIac, kSb, kComPortOption, static_cast<std::uint8_t>(sb[1] + kServerOffset)};
                    for (std::uint8_t v : value) {
                        answer.push_back(v);
                        // An 0xFF in the value has to be doubled or the client would take it for a
                        // command. The rate 0x1FF is the bytes 00 00 01 FF and goes out as 00 00
                        // 01 FF FF.
                        if (v == kIac) answer.push_back(kIac);
                    }
                    answer.insert(answer.end(), {kIac, kSe});
                    send_bytes(fd, answer, one_by_one);
                    break;
            }
            return false;
        });
    }
};

// Points COM1 at a test's server through the environment. The tests then go in either by Init_com
// or by the OsOps calls beneath it. TearDown also runs after a failed ASSERT, so no port or
// mapping reaches the next test.
class Network : public ::testing::Test {
protected:
    void map(const std::string& url) { setenv("MOLTERA7_COM1", url.c_str(), 1); }
    void TearDown() override {
        close_com();
        unsetenv("MOLTERA7_COM1");
    }
    const OsOps& o = default_os();
};

TEST(NetworkAddress, TakesNamesIPv4AndBracketedIPv6AndNothingElse) {
    struct Case {
        const char* text;
        bool ok;
        NetScheme scheme;
        const char* host;
        const char* port;
    };
    // In the accepted rows the brackets are gone from the host but the zone in fe80::1%lo stays.
    // The ports 65535, 0 and 65536 stand on both sides of the allowed range's ends.
    const Case cases[] = {
        {"rfc2217://localhost:2000", true, NetScheme::Rfc2217, "localhost", "2000"},
        {"socket://127.0.0.1:65535", true, NetScheme::Socket, "127.0.0.1", "65535"},
        {"rfc2217://[::1]:7000", true, NetScheme::Rfc2217, "::1", "7000"},
        {"rfc2217://[fe80::1%lo]:7", true, NetScheme::Rfc2217, "fe80::1%lo", "7"},
        {"rfc2217://::1:7000", false, NetScheme::None, "", ""},
        {"rfc2217://[::1]7000", false, NetScheme::None, "", ""},
        {"rfc2217://[127.0.0.1]:7000", false, NetScheme::None, "", ""},
        {"rfc2217://host", false, NetScheme::None, "", ""},
        {"rfc2217://host:", false, NetScheme::None, "", ""},
        {"rfc2217://:2000", false, NetScheme::None, "", ""},
        {"rfc2217://host:0", false, NetScheme::None, "", ""},
        {"rfc2217://host:65536", false, NetScheme::None, "", ""},
        {"rfc2217://host:20x0", false, NetScheme::None, "", ""},
        {"rfc2217://host:2000/", false, NetScheme::None, "", ""},
        {"rfc2217://a b:2000", false, NetScheme::None, "", ""},
        {"telnet://host:2000", false, NetScheme::None, "", ""},
        {"/dev/ttyS0", false, NetScheme::None, "", ""},
    };
    for (const Case& c : cases) {
        NetAddress a;
        EXPECT_EQ(parse_net_address(c.text, a), c.ok) << c.text;
        // The outputs are not checked for a refused address, so the last three columns of those
        // rows are just fillers.
        if (!c.ok) continue;
        EXPECT_EQ(a.scheme, c.scheme) << c.text;
        EXPECT_STREQ(a.host, c.host) << c.text;
        EXPECT_STREQ(a.port, c.port) << c.text;
    }
    // A host too long for the address must be refused; cut short, it could name a different
    // machine.
    const std::string long_host = "rfc2217://" + std::string(300, 'h') + ":1";
    NetAddress a;
    EXPECT_FALSE(parse_net_address(long_host.c_str(), a));
}

TEST_F(Network, AWrongUrlIsNoPortAndSaysWhy) {
    map("rfc2217://127.0.0.1");
    EXPECT_EQ(o.open_port("com1"), kInvalidHandle);
    EXPECT_THAT(failure(), ::testing::HasSubstr("not a network port"));
}

TEST_F(Network, ARefusedConnectionIsNoPortAndNamesTheUrl) {
    int port = 0;
    {
        // Taking the port from a real listener makes it very likely that nothing else is using it
        // once the block's end has closed it.
        Server closed([](int) {}, 0);  // bound for a moment, then nothing listens there
        port = std::stoi(closed.url("x").substr(std::strlen("x://127.0.0.1:")));
    }
    for (const char* scheme : {"rfc2217", "socket"}) {
        const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
        map(url);
        const auto begun = Clock::now();
        EXPECT_EQ(Init_com("1,9600,n,8,1"), -1) << scheme;
        // A refusal is final and must come back at once, without using up the time allowed for
        // connecting.
        EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(500));
        EXPECT_EQ(failure(), "open " + url + ": refused: nothing takes connections there");
    }
}

TEST_F(Network, NegotiationAndDataSplitByteByByteLoseNothing) {
    MiniServer script;
    script.one_by_one = true;
    // std::ref makes the server run this very object. Passed by value, the script would be copied
    // and `requests` here would stay empty.
    Server server(std::ref(script));
    map(server.url("rfc2217"));
    const PortHandle h = o.open_port("com1");
    ASSERT_NE(h, kInvalidHandle) << failure();
    LineSettings s;
    ASSERT_TRUE(o.get_settings(h, &s));
    EXPECT_EQ(s.baud_rate, 9600u);  // as the server reported it
    EXPECT_EQ(s.byte_size, 8);
    s.baud_rate = 0x1FF;  // a rate with an 0xFF byte: escaped in the request, unescaped in the answer
    s.stop_bits = kTwoStopBits;
    ASSERT_TRUE(o.set_settings(h, &s)) << failure();
    const Timeouts t{50, 0, 2000, 0, 0};
    ASSERT_TRUE(o.set_timeouts(h, &t));
    // Four of the six bytes are 0xFF, two of them side by side. Escaped, they make ten bytes on
    // the wire each way, and the echo's pairs are split between segments.
    const Bytes data = {0xFF, 0x1B, 0xFF, 0xFF, 0x65, 0xFF};
    std::uint32_t n = 0;
    ASSERT_TRUE(o.write(h, data.data(), static_cast<std::uint32_t>(data.size()), &n));
    EXPECT_EQ(n, data.size());
    Bytes back(data.size());
    ASSERT_TRUE(o.read(h, back.data(), static_cast<std::uint32_t>(back.size()), &n));
    // Only the n bytes received are compared, so a short read fails here as a difference in
    // length.
    EXPECT_EQ(Bytes(back.begin(), back.begin() + n), data);
    o.close_port(h);
    o.let_go();  // the connection outlives the close until the host lets it go
    server.join();
    // The four queries at open, then only what changed.
    EXPECT_EQ(script.requests, (Bytes{kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize, kSetBaudRate, kSetStopSize}));
}

TEST_F(Network, ReceivePurgeClearsTheServersBufferAndWhatIsHeld) {
    MiniServer script;
    Server server(std::ref(script));
    map(server.url("rfc2217"));
    const PortHandle h = o.open_port("com1");
    ASSERT_NE(h, kInvalidHandle) << failure();
    const std::uint8_t b[] = {0x41, 0x42};
    std::uint32_t n = 0;
    ASSERT_TRUE(o.write(h, b, 2, &n));
    ASSERT_TRUE(o.wait_readable(h, 1000));
    // wait_readable can return on the first echoed byte, and the server echoes each byte
    // separately. The pause lets the second arrive before the queue is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QueueStatus q;
    ASSERT_TRUE(o.clear_error(h, nullptr, &q));
    EXPECT_EQ(q.in_queue, 2u);
    ASSERT_TRUE(o.purge(h, kPurgeAll));
    ASSERT_TRUE(o.clear_error(h, nullptr, &q));
    EXPECT_EQ(q.in_queue, 0u);
    EXPECT_TRUE(o.clear_rts(h));
    o.close_port(h);
    o.let_go();  // the connection outlives the close until the host lets it go
    server.join();
    // After the four opening queries, the purge shows up as one request to the server and
    // clear_rts as one control request, in the order they were called.
    EXPECT_EQ(script.requests, (Bytes{kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize, kPurgeData, kSetControl}));
}

TEST_F(Network, ARefusedComPortOptionFailsTheSettingsAtOnce) {
    MiniServer script;
    script.agree = false;
    Server server(std::ref(script));
    map(server.url("rfc2217"));
    const auto begun = Clock::now();
    // The result is -3 and not -1: the connection itself was made, and it is the line settings
    // that fail.
    EXPECT_EQ(Init_com("1,9600,n,8,1"), -3);
    EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(500));
    EXPECT_EQ(failure(), "set line " + server.url("rfc2217") +
                             ": negotiation refused: the server declined the COM-PORT-OPTION");
}

TEST_F(Network, AServerThatNeverNegotiatesFailsTheSettingsWithinTheConnectLimit) {
    // The script stays silent for 2 s longer than the limit, so it must be the client's own limit
    // that ends the wait, not a close by the server. It returns early once the client closes.
    Server server([&](int fd) { read_client(fd, kNetConnectLimitMs + 2000, [](std::uint8_t) { return false; }); });
    map(server.url("rfc2217"));
    const auto begun = Clock::now();
    EXPECT_EQ(Init_com("1,9600,n,8,1"), -3);
    const auto took = Clock::now() - begun;
    EXPECT_GE(took, std::chrono::milliseconds(kNetConnectLimitMs));
    EXPECT_LT(took, std::chrono::milliseconds(kNetConnectLimitMs + 500));
    EXPECT_THAT(failure(), ::testing::HasSubstr("negotiation timed out"));
}

TEST_F(Network, AServerThatClosesEveryConnectionIsABusyLine) {
    // Negotiates, as a busy device server does, then says so and goes.
    Server server(
        [](int fd) {
            send_bytes(fd, {kIac, kDo, kComPortOption}, false);
            send_bytes(fd, {'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'}, false);
        },
        1000);
    map(server.url("rfc2217"));
    const auto begun = Clock::now();
    // The server accepts the option and still the result is -1, as for a port that cannot be
    // opened, because the connection does not last. The server has room for 1000 connections, so
    // every new try within the limit meets the same end.
    EXPECT_EQ(Init_com("1,9600,n,8,1"), -1);
    EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(kNetConnectLimitMs + 500));
    EXPECT_THAT(failure(), ::testing::HasSubstr(": in use: "));
}

TEST_F(Network, ALostConnectionIsAHungUpLine) {
    for (const char* scheme : {"rfc2217", "socket"}) {
        // Declared before the server, so it outlives the thread that reads it: the server's
        // destructor joins first.
        std::atomic<bool> close_now{false};
        Server server([&](int fd) {
            if (std::string(scheme) == "rfc2217") {
                // Negotiates, then sends a byte and goes.
                send_bytes(fd, Bytes{kIac, kDo, kComPortOption}, false);
                // Counts the byte that ends each request, so the script goes on after the fourth
                // one, when all the opening queries are in.
                read_client(fd, 2000, [&, n = 0](std::uint8_t b) mutable { return b == kSe && ++n == 4; });
                Bytes answers;
                // These are the answers to requests 1 to 4, each code being the request's plus
                // 100: rate 9600 (0x2580), 8 data bits, then 1 for parity and for stop bits. They
                // go out together in one send.
                for (std::uint8_t c : {101, 102, 103, 104}) {
                    answers.insert(answers.end(), {kIac, kSb, kComPortOption, c});
                    if (c == 101)
                        answers.insert(answers.end(), {0, 0, 0x25, 0x80});
                    else
                        answers.push_back(c == 102 ? 8 : 1);
                    answers.insert(answers.end(), {kIac, kSe});
                }
                send_bytes(fd, answers, false);
            }
            while (!close_now) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            send_bytes(fd, {0x79}, false);
        });
        map(server.url(scheme));
        const PortHandle h = o.open_port("com1");
        ASSERT_NE(h, kInvalidHandle) << scheme << ": " << failure();
        const Timeouts t{0, 0, 5000, 0, 0};
        ASSERT_TRUE(o.set_timeouts(h, &t));
        // Raised only now, so that the connection is lost after the port is open and its timeouts
        // are set, not during the opening.
        close_now = true;
        std::uint8_t b[4] = {};
        std::uint32_t n = 0;
        const auto begun = Clock::now();
        // Four bytes are asked for and one comes before the end. The read reports failure but
        // still hands over that byte and its count, and it returns well before its timeout could
        // run out.
        EXPECT_FALSE(o.read(h, b, sizeof b, &n)) << scheme;
        EXPECT_EQ(n, 1u);  // what came before the end is read first
        EXPECT_EQ(b[0], 0x79);
        EXPECT_LT(Clock::now() - begun, std::chrono::seconds(1));
        // The loss is lasting: waiting and writing on the same handle fail too, until it is
        // closed.
        EXPECT_FALSE(o.wait_readable(h, 10)) << scheme;
        EXPECT_FALSE(o.write(h, b, 1, &n)) << scheme;
        EXPECT_THAT(failure(), ::testing::HasSubstr("the connection ended"));
        o.close_port(h);
    }
}

}  // namespace
}  // namespace m7
