// The network provider in the Windows build, under Wine, against scripted
// servers of the test's own on 127.0.0.1: a mapping read from the process
// environment, one connection for a session whose reopenings purge the
// server's receive side only, a refusal that names the URL, and a lost
// connection that reads as a hung-up line. The same provider against
// ser2net, with the DLL's exports, is tests/windows/e2e --network.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/net.h"
#include "os/net_io.h"
#include "os/ops.h"
#include "os/telnet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace m7::telnet;

std::string failure() {
    char text[400] = {};
    m7::last_failure(text, sizeof text);
    return text;
}

bool readable(SOCKET s, long ms) {
    fd_set set;
    set.fd_count = 1;
    set.fd_array[0] = s;
    timeval tv{ms / 1000, ms % 1000 * 1000};
    return select(0, &set, nullptr, nullptr, &tv) > 0;
}

void send_all(SOCKET s, const Bytes& b) {
    if (!b.empty()) send(s, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0);
}

// A listener on a free port of 127.0.0.1, on a thread of its own, that
// hands each connection it accepts (at most `connections`, within 10 s)
// to the script, and counts them.
class Server {
public:
    explicit Server(std::function<void(SOCKET)> script, int connections = 1)
        : script_(std::move(script)), connections_(connections) {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no listener: error " << WSAGetLastError();
        port_ = ntohs(a.sin_port);
        thread_ = CreateThread(nullptr, 0, serve, this, 0, nullptr);
    }
    ~Server() {
        stop_ = true;
        join();
        closesocket(listener_);
    }
    // Waits until every connection's script has run.
    void join() {
        if (!thread_) return;
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    std::string url(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }

private:
    static DWORD WINAPI serve(void* self) {
        auto& s = *static_cast<Server*>(self);
        const DWORD end = GetTickCount() + 10000;
        while (s.accepted_ < s.connections_ && !s.stop_ && static_cast<LONG>(end - GetTickCount()) > 0) {
            if (!readable(s.listener_, 50)) continue;
            const SOCKET c = accept(s.listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) continue;
            ++s.accepted_;
            const BOOL on = TRUE;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
            s.script_(c);
            closesocket(c);
        }
        return 0;
    }

    std::function<void(SOCKET)> script_;
    int connections_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    HANDLE thread_ = nullptr;
};

// A device server in miniature, for as long as the client keeps the
// connection: agrees to the COM-PORT-OPTION, answers every request (a query
// with 9600 8N1) and echoes the data. What it heard is kept.
struct ComPortServer {
    Bytes data;                  // the data bytes the client sent
    std::vector<Bytes> requests;  // each COM-PORT-OPTION request: command, value

    void operator()(SOCKET s) {
        enum { Data, Iac, Verb, Sb, SbIac } state = Data;
        std::uint8_t verb = 0;
        Bytes sb;
        for (const DWORD end = GetTickCount() + 8000; static_cast<LONG>(end - GetTickCount()) > 0;) {
            if (!readable(s, 20)) continue;
            std::uint8_t in[512];
            const int n = recv(s, reinterpret_cast<char*>(in), sizeof in, 0);
            if (n <= 0) return;
            for (int i = 0; i < n; ++i) {
                const std::uint8_t b = in[i];
                if (state == Data && b != kIac) {
                    data.push_back(b);
                    send_all(s, {b});
                } else if (state == Data) {
                    state = Iac;
                } else if (state == Iac) {
                    state = b == kSb ? Sb : b == kIac ? Data : Verb;
                    verb = b;
                    sb.clear();
                    if (b == kIac) {
                        data.push_back(b);
                        send_all(s, {kIac, kIac});
                    }
                } else if (state == Verb) {
                    if (verb == kWill && b == kComPortOption) send_all(s, {kIac, kDo, kComPortOption});
                    state = Data;
                } else if (state == Sb) {
                    if (b == kIac) state = SbIac;
                    else sb.push_back(b);
                } else if (b == kIac) {  // SbIac: an escaped 0xFF in the value
                    sb.push_back(b);
                    state = Sb;
                } else {
                    state = Data;
                    if (sb.size() >= 2 && sb[0] == kComPortOption) answer(s, Bytes(sb.begin() + 1, sb.end()));
                }
            }
        }
    }

private:
    void answer(SOCKET s, Bytes request) {
        requests.push_back(request);
        Bytes value(request.begin() + 1, request.end());
        bool query = true;
        for (std::uint8_t v : value) query = query && v == 0;
        if (query && request[0] == kSetBaudRate) value = {0x00, 0x00, 0x25, 0x80};
        if (query && request[0] == kSetDataSize) value = {8};
        if (query && (request[0] == kSetParity || request[0] == kSetStopSize)) value = {1};
        Bytes out = {kIac, kSb, kComPortOption, static_cast<std::uint8_t>(request[0] + kServerOffset)};
        for (std::uint8_t v : value) {
            out.push_back(v);
            if (v == kIac) out.push_back(kIac);
        }
        out.insert(out.end(), {kIac, kSe});
        send_all(s, out);
    }
};

class Win32Network : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    // The process environment, as a host's SetEnvironmentVariable leaves it.
    void map(const std::string& url) { SetEnvironmentVariableA("MOLTERA7_COM1", url.c_str()); }
    void TearDown() override {
        o.let_go();
        SetEnvironmentVariableA("MOLTERA7_COM1", nullptr);
    }
    // Reads until `count` bytes or 2 s.
    Bytes read(m7::PortHandle h, std::uint32_t count) {
        const m7::Timeouts t{0, 0, 2000, 0, 0};
        EXPECT_TRUE(o.set_timeouts(h, &t));
        Bytes got(count);
        std::uint32_t n = 0;
        EXPECT_TRUE(o.read(h, got.data(), count, &n)) << failure();
        got.resize(n);
        return got;
    }
    const m7::OsOps& o = m7::default_os();
};

// What COMn stands for: the variable as the process environment has it,
// a value too long for the mapping still told by its beginning.
TEST(Win32NetworkMapping, IsTheProcessEnvironmentsVariable) {
    struct Case {
        const char* name;
        std::string value;  // empty: unset
        bool mapped;
        std::string mapping;
    };
    const std::string long_url = "rfc2217://" + std::string(m7::netio::kMappingMax + 100, 'h') + ":2001";
    const Case cases[] = {
        {"com1", "rfc2217://127.0.0.1:7001", true, "rfc2217://127.0.0.1:7001"},
        {"com9", "socket://counter3:4001", true, "socket://counter3:4001"},
        {"com1", "COM7", true, "COM7"},  // taken by the provider for no URL: COM1 stays the COM port
        {"com1", "", false, ""},
        {"com1", long_url, true, long_url.substr(0, m7::netio::kMappingMax - 1)},
        {"com0", "rfc2217://127.0.0.1:7001", false, ""},
        {"COM1", "rfc2217://127.0.0.1:7001", false, ""},
        {"com10", "rfc2217://127.0.0.1:7001", false, ""},
    };
    for (const Case& c : cases) {
        const std::string variable = std::string("MOLTERA7_COM") + (c.name[3] ? c.name[3] : '1');
        SetEnvironmentVariableA(variable.c_str(), c.value.empty() ? nullptr : c.value.c_str());
        char mapping[m7::netio::kMappingMax];
        EXPECT_EQ(m7::netio::port_mapping(c.name, mapping, sizeof mapping), c.mapped) << c.name << " " << c.value;
        if (c.mapped) {
            EXPECT_EQ(std::string(mapping), c.mapping) << c.name;
        }
        SetEnvironmentVariableA(variable.c_str(), nullptr);
    }
}

// One connection serves the session: the reopening takes it, purges only
// what the server has received (what it has still to send to the terminal
// is the last command's), and shows nothing from before the purge.
TEST_F(Win32Network, ASessionKeepsOneConnectionAndPurgesOnlyTheReceiveSide) {
    ComPortServer script;
    Server server(std::ref(script));
    map(server.url("rfc2217"));
    m7::PortHandle h = o.open_port("com1");
    ASSERT_NE(h, m7::kInvalidHandle) << failure();
    m7::LineSettings line;
    ASSERT_TRUE(o.get_settings(h, &line));
    EXPECT_EQ(line.baud_rate, 9600u);
    const std::uint8_t sent[] = {0x1B, 0xFF, 0x65};
    std::uint32_t written = 0;
    ASSERT_TRUE(o.write(h, sent, sizeof sent, &written)) << failure();
    EXPECT_EQ(written, sizeof sent);
    EXPECT_EQ(read(h, 3), Bytes(sent, sent + 3));
    ASSERT_TRUE(o.close_port(h));

    h = o.open_port("com1");
    ASSERT_NE(h, m7::kInvalidHandle) << failure();
    const std::uint8_t again[] = {0x42};
    ASSERT_TRUE(o.write(h, again, 1, &written));
    EXPECT_EQ(read(h, 1), Bytes{0x42});
    ASSERT_TRUE(o.close_port(h));
    o.let_go();
    server.join();

    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(script.data, (Bytes{0x1B, 0xFF, 0x65, 0x42}));
    ASSERT_EQ(script.requests.size(), 5u);
    EXPECT_EQ(script.requests.back(), (Bytes{kPurgeData, kPurgeReceive}));
}

TEST_F(Win32Network, ARefusedConnectionIsNoPortAndNamesTheUrl) {
    // A port that was free a moment ago, and nothing listens on it now.
    std::string url;
    {
        Server gone([](SOCKET) {}, 0);
        url = gone.url("rfc2217");
    }
    map(url);
    EXPECT_EQ(o.open_port("com1"), m7::kInvalidHandle);
    EXPECT_EQ(failure(), "open " + url + ": refused: nothing takes connections there");
}

// What came before the end is read first; then the read fails.
TEST_F(Win32Network, ALostConnectionIsAHungUpLine) {
    Server server([](SOCKET s) {
        char b;
        if (readable(s, 2000)) recv(s, &b, 1, 0);
        send_all(s, {0x41, 0x42});
    });
    map(server.url("socket"));
    const m7::PortHandle h = o.open_port("com1");
    ASSERT_NE(h, m7::kInvalidHandle) << failure();
    const std::uint8_t go = 0x01;
    std::uint32_t written = 0;
    ASSERT_TRUE(o.write(h, &go, 1, &written));
    server.join();
    EXPECT_EQ(read(h, 2), (Bytes{0x41, 0x42}));
    std::uint8_t more[4];
    std::uint32_t got = 0;
    EXPECT_FALSE(o.read(h, more, sizeof more, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(failure(), "read " + server.url("socket") +
                             ": the connection ended (the server closed it, or the peer reset it)");
    EXPECT_TRUE(o.close_port(h));
}

}  // namespace
