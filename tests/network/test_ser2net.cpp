// The commands over rfc2217:// and socket:// against a real serial device
// server: ser2net, started here in the foreground with a configuration of
// the test's own (127.0.0.1 only, free ports), serving moltera7-sim's pty,
// and stopped by its process id. The package's own configuration never runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <termios.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moltera7.h"
#include "os/net.h"
#include "os/ops.h"
#include "os/telnet.h"
#include "os/trace.h"

namespace m7 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Streamed into the assertions below, so that a call that fails prints the system's cause beside
// its result. The fixed buffer becomes a string because its storage ends with this function.
std::string failure() {
    char text[400];
    last_failure(text, sizeof text);
    return text;
}

// A file that cannot be opened gives an empty string, not an error. The polling loops in
// Rig::start rely on that, since a child may not have created its output file when they first
// look.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process with its output in files, ended with the test.
class Child {
public:
    ~Child() { stop(); }
    bool start(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
        // Taken before the fork, for the child to compare with. The parent-death signal covers
        // only a parent that dies after the prctl call; if it died earlier, getppid already names
        // another process and the child leaves by itself.
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Standard input comes from /dev/null, so neither child can take input meant for the
            // terminal the tests run in.
            const int null = ::open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> args;
            // execvp wants an array of char pointers that ends with a null one. The strings live
            // in the child's own copy of the parent's memory, so the pointers hold until the new
            // program replaces it.
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers
            // copied from the parent, which would otherwise run and be flushed twice.
            _exit(127);
        }
        // True means only that the fork worked. A program that could not be executed ends with 127
        // in the child, and the caller notices by the output or the listening port that never
        // comes.
        return true;
    }
    bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
    // SIGTERM, then SIGKILL after 2 s; reaped.
    void stop(int signal = SIGTERM) {
        // The guard matters beyond saving work: kill with -1 would signal every process the user
        // may signal, and with 0 the whole process group of the test.
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        // 200 polls of 10 ms make the 2 s. waitpid gives 0 while the child still runs, and its pid
        // once it has ended and been reaped, which ends the loop early.
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
        // For a child already reaped by the loop this returns -1, not 0, so no SIGKILL goes to a
        // pid that may belong to another process by now.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // Makes a second stop do nothing. The tests that stop the server themselves depend on it,
        // because ~Rig and then ~Child call stop again.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A port of 127.0.0.1 that nothing listens on now.
int free_port() {
    // The port stays 0 in the zeroed address, so bind lets the kernel choose one and getsockname
    // reads the choice back. The socket never listens or connects, so closing it leaves no
    // lingering state to hinder the server's own bind.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Whether 127.0.0.1:port is listening, from the kernel's table (a probe
// connection would open the server's device).
bool listening(int port) {
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X 00000000:0000 0A", port);
    return slurp("/proc/net/tcp").find(want) != std::string::npos;
}

// User plus system time of this process over all its threads; the children are not included. The
// tests take the difference across a blocking call: a wait that sleeps costs almost nothing, one
// that spins costs about its full duration.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The simulator on a pty and ser2net in front of it, with three accepters:
// RFC 2217, raw, and telnet without the COM-PORT-OPTION.
class Rig {
public:
    // With `ser2net` false only the simulator starts (for a server of the
    // test's own in front of pty()).
    // With `paced` the simulator sends each byte at the line's rate, as a
    // terminal does.
    bool start(const std::string& scenario, std::string& error, bool ser2net = true, bool paced = false) {
        char dir[] = "/tmp/m7-ser2net.XXXXXX";
        if (!mkdtemp(dir)) return false;
        dir_ = dir;
        std::vector<std::string> args = {M7_SIM_PATH, "--scenario", scenario, "--log", dir_ + "/sim.log"};
        if (paced) args.push_back("--baud-pacing");
        sim_.start(args, dir_ + "/sim.out", dir_ + "/sim.err");
        std::string pty;
        for (int i = 0; i < 100 && pty.empty(); ++i) {
            const std::string out = slurp(dir_ + "/sim.out");
            const std::string prefix = "moltera7-sim: ";
            const auto eol = out.find('\n');
            if (out.compare(0, prefix.size(), prefix) == 0 && eol != std::string::npos)
                pty = out.substr(prefix.size(), eol - prefix.size());
            else
                std::this_thread::sleep_for(milliseconds(50));
        }
        if (pty.empty()) {
            error = "the simulator named no pty: " + slurp(dir_ + "/sim.err");
            return false;
        }
        pty_ = pty;
        if (!ser2net) return true;
        for (int& p : ports_) p = free_port();
        std::ofstream yaml(dir_ + "/ser2net.yaml");
        const char* accepters[] = {"telnet(rfc2217),tcp", "tcp", "telnet,tcp"};
        for (int i = 0; i < 3; ++i)
            yaml << "connection: &c" << i << "\n"
                 << "    accepter: " << accepters[i] << ",127.0.0.1," << ports_[i] << "\n"
                 << "    connector: serialdev," << pty << ",9600n81,local\n"
                 << "    options:\n      chardelay: false\n      mdns: false\n";
        yaml.close();
        const std::string server = access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : "ser2net";
        ser2net_.start({server, "-n", "-c", dir_ + "/ser2net.yaml"}, dir_ + "/ser2net.out", dir_ + "/ser2net.err");
        for (int i = 0; i < 100; ++i) {
            if (listening(ports_[0]) && listening(ports_[1]) && listening(ports_[2])) return true;
            if (!ser2net_.running()) break;
            std::this_thread::sleep_for(milliseconds(50));
        }
        error = "ser2net did not listen: " + slurp(dir_ + "/ser2net.err");
        return false;
    }
    ~Rig() {
        ser2net_.stop();
        sim_.stop();
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string rfc2217() const { return "rfc2217://127.0.0.1:" + std::to_string(ports_[0]); }
    std::string raw() const { return "socket://127.0.0.1:" + std::to_string(ports_[1]); }
    std::string raw_as_rfc2217() const { return "rfc2217://127.0.0.1:" + std::to_string(ports_[1]); }
    std::string plain_telnet() const { return "rfc2217://127.0.0.1:" + std::to_string(ports_[2]); }
    std::string sim_log() const { return slurp(dir_ + "/sim.log"); }
    const std::string& pty() const { return pty_; }
    void stop_server() { ser2net_.stop(); }

private:
    std::string dir_;
    std::string pty_;
    Child sim_;
    Child ser2net_;
    int ports_[3] = {};
};

std::string host(const char* name) { return std::string(M7_HOST_SCENARIOS) + "/" + name; }
std::string own(const char* name) { return std::string(M7_SCENARIOS) + "/" + name; }
// Answers that come late (a read after 2 s, PIN keys 1 s apart), shared
// with the namespace stage.
std::string late_terminal() { return M7_LATE_SCENARIO; }

class Ser2net : public ::testing::Test {
protected:
    void start(const std::string& scenario) {
        std::string error;
        ASSERT_TRUE(rig_.start(scenario, error)) << error;
    }
    void map(const std::string& url) {
        setenv("MOLTERA7_COM1", url.c_str(), 1);
        setenv("MOLTERA7_COM2", url.c_str(), 1);
    }
    void TearDown() override {
        close_com();
        unsetenv("MOLTERA7_COM1");
        unsetenv("MOLTERA7_COM2");
    }
    Rig rig_;
};

// Both kinds of network port, on the same server and terminal.
class EachScheme : public Ser2net, public ::testing::WithParamInterface<const char*> {
protected:
    void start_mapped(const std::string& scenario) {
        ASSERT_NO_FATAL_FAILURE(start(scenario));
        map(std::string(GetParam()) == "rfc2217" ? rig_.rfc2217() : rig_.raw());
    }
};

INSTANTIATE_TEST_SUITE_P(Url, EachScheme, ::testing::Values("rfc2217", "socket"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// ---- The main path of each subsystem ---------------------------------------------

TEST_P(EachScheme, LinkAndContactCard) {
    ASSERT_NO_FATAL_FAILURE(start_mapped(host("healthy.json")));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    EXPECT_EQ(sele_exp_port(2, 'B'), 1) << failure();
    EXPECT_EQ(chk_pwd(11, "123456"), 1) << failure();
    const char text[] = "written over the network";
    EXPECT_EQ(wr_ic(11, 40, static_cast<int32_t>(std::strlen(text)), text), 1) << failure();
    unsigned char back[64] = {};
    ASSERT_EQ(rd_ic(11, 40, static_cast<int32_t>(std::strlen(text)), back), 1) << failure();
    EXPECT_STREQ(reinterpret_cast<char*>(back), text);
    unsigned char code[3] = {};
    ASSERT_EQ(rd_pwd(code), 1) << failure();
    // The code comes back packed, two digits to a byte: "123456" is 12 34 56.
    EXPECT_EQ(code[0], 0x12);
    EXPECT_EQ(code[2], 0x56);
}

TEST_P(EachScheme, CpuCard) {
    ASSERT_NO_FATAL_FAILURE(start_mapped(host("healthy.json")));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    EXPECT_EQ(sele_cpu_card(1), 1);
    unsigned char atr[21] = {};
    ASSERT_EQ(restar_cpu_card(atr), 1) << failure();
    EXPECT_THAT(std::vector<unsigned char>(atr, atr + 6), ::testing::ElementsAre(0x3B, 0x02, 0x14, 0x50, 0x90, 0x00));
    unsigned char fci[301] = {};
    EXPECT_EQ(sele_pboc_app(fci), 1);
    unsigned char pub[34] = {};
    ASSERT_EQ(r_pub_data(pub), 1);
    EXPECT_EQ(pub[29], 0x1E);
}

TEST_P(EachScheme, MagneticStripe) {
    ASSERT_NO_FATAL_FAILURE(start_mapped(host("healthy.json")));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    char buffer[300] = {};
    EXPECT_EQ(Rcard(buffer, 5), 1) << failure();
    // Type 5 gives track 2, the letter a, then track 3: here "4711000000000000=2512" and "011234".
    EXPECT_STREQ(buffer, "4711000000000000=2512a011234");
    // An array and not a literal, because Wcard takes a writable text.
    char tracks[] = "4711=2512";
    EXPECT_EQ(Wcard(tracks, 2), 1) << failure();
}

TEST_P(EachScheme, PinPad) {
    ASSERT_NO_FATAL_FAILURE(start_mapped(host("healthy.json")));
    char keys[128] = {};
    // No Init_com before it: Readkey brings its own settings text and opens the line from that.
    EXPECT_EQ(Readkey("1,9600,n,8,1", keys, 1), 1) << failure();
    EXPECT_STREQ(keys, "1234");
}

// 0xFF travels doubled on a telnet connection and as it is on a raw one.
TEST_P(EachScheme, DataOfFFBytesBothWays) {
    ASSERT_NO_FATAL_FAILURE(start_mapped(host("healthy.json")));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    // Five of the six bytes are FF, so telnet carries 11 bytes for them. A doubling missed or left
    // in place in either direction would shift or change what is read back.
    const char ff[] = "\xFF\xFF\x41\xFF\xFF\xFF";
    ASSERT_EQ(wr_ic(11, 40, 6, ff), 1) << failure();
    unsigned char back[6] = {};
    ASSERT_EQ(rd_ic(11, 40, 6, back), 1) << failure();
    EXPECT_THAT(std::vector<unsigned char>(back, back + 6), ::testing::ElementsAre(0xFF, 0xFF, 0x41, 0xFF, 0xFF, 0xFF));
}

// ---- The server gone mid-command ------------------------------------------------

TEST_P(EachScheme, ServerStoppedDuringTheSwipeWait) {
    ASSERT_NO_FATAL_FAILURE(start_mapped(own("no_swipe.json")));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    // Stops the server half a second into the call, while the main thread is blocked in it.
    std::thread stopper([this] {
        std::this_thread::sleep_for(milliseconds(500));
        rig_.stop_server();
    });
    // Starts as "x", so that the empty text checked below proves Rcard cleared it.
    char buffer[300] = "x";
    const double cpu = cpu_seconds();
    const auto begun = Clock::now();
    const std::int32_t r = Rcard(buffer, 2);
    const auto took = Clock::now() - begun;
    // Joined before the first check: a thread object destroyed while still joinable ends the whole
    // process.
    stopper.join();
    EXPECT_EQ(r, -4);  // the line failed during the wait
    EXPECT_STREQ(buffer, "");
    EXPECT_LT(took, std::chrono::seconds(3));  // long before the 15 s
    EXPECT_LT(cpu_seconds() - cpu, 0.2);
    EXPECT_THAT(failure(), ::testing::HasSubstr("the connection ended"));
}

TEST_P(EachScheme, ServerStoppedDuringAReadChunk) {
    ASSERT_NO_FATAL_FAILURE(start_mapped(own("slow_read.json")));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    std::thread stopper([this] {
        std::this_thread::sleep_for(milliseconds(500));
        rig_.stop_server();
    });
    unsigned char data[256];
    const double cpu = cpu_seconds();
    const auto begun = Clock::now();
    const std::int32_t r = rd_ic(11, 0, 256, data);
    const auto took = Clock::now() - begun;
    stopper.join();
    EXPECT_EQ(r, 0);  // the chunk unanswered
    EXPECT_LT(took, std::chrono::seconds(2));  // long before the answer was due
    EXPECT_LT(cpu_seconds() - cpu, 0.2);
}

// ---- Exclusive ------------------------------------------------------------------

TEST_P(EachScheme, ASecondOpenerIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start_mapped(host("healthy.json")));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();  // holds the line open
    const OsOps& o = default_os();
    const auto begun = Clock::now();
    const PortHandle second = o.open_port("com2");
    EXPECT_LT(Clock::now() - begun, milliseconds(kNetConnectLimitMs + 500));
    if (second != kInvalidHandle && std::string(GetParam()) == "socket") {
        // A raw server's refusal that came after the time it is given (a
        // loaded machine): the line the second opener got is one that ended.
        const Timeouts t{0, 0, 1000, 0, 0};
        o.set_timeouts(second, &t);
        char text[64];
        std::uint32_t n = 0;
        EXPECT_FALSE(o.read(second, text, sizeof text, &n));
        EXPECT_THAT(failure(), ::testing::HasSubstr("the connection ended"));
        o.close_port(second);
    } else {
        EXPECT_EQ(second, kInvalidHandle);
        EXPECT_THAT(failure(), ::testing::HasSubstr(": in use: "));
    }
    // The owner's line is untouched.
    EXPECT_EQ(sele_cpu_card(1), 1) << failure();
}

// ---- Connections ------------------------------------------------------------------

// The client ends of the established connections to 127.0.0.1:port, from
// the kernel's table. The table is read a page at a time while other tests
// open and close connections, so a line may come twice: each end once.
std::vector<std::string> connections_to(int port) {
    char peer[32];
    std::snprintf(peer, sizeof peer, "0100007F:%04X 01", port);
    std::set<std::string> ends;
    std::istringstream table(slurp("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
        const auto at = line.find(peer);
        if (at != std::string::npos && at > 14) ends.insert(line.substr(at - 14, 13));
    }
    return {ends.begin(), ends.end()};
}

// rfc2217:// keeps the connection of the session's first opening through
// every command, the commands that leave the port closed included, until
// close_com; socket:// connects afresh at each opening.
TEST_P(EachScheme, OneConnectionPerOpening) {
    ASSERT_NO_FATAL_FAILURE(start_mapped(host("healthy.json")));
    const bool kept = std::string(GetParam()) == "rfc2217";
    const int port = std::stoi((kept ? rig_.rfc2217() : rig_.raw()).substr(std::strlen("socket://127.0.0.1:") + kept));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    std::vector<std::string> first = connections_to(port);
    ASSERT_EQ(first.size(), 1u);
    char text[300];
    unsigned char data[300];
    const std::vector<std::pair<const char*, std::function<std::int32_t()>>> commands = {
        {"sele_card", [] { return sele_card(11); }},
        {"rd_ic", [&] { return rd_ic(11, 0, 256, data); }},
        {"Rcard", [&] { return Rcard(text, 5); }},
        {"sele_exp_port", [] { return sele_exp_port(2, 'B'); }},
        {"Readkey", [&] { return Readkey("1,9600,n,8,1", text, 1); }},
        {"sele_cpu_card", [] { return sele_cpu_card(1); }},
    };
    for (const auto& [name, call] : commands) {
        EXPECT_EQ(call(), 1) << name << ": " << failure();
        const std::vector<std::string> now = connections_to(port);
        if (kept) {
            EXPECT_EQ(now, first) << name;  // the very same connection, kept or open
        } else {
            // The port a command leaves closed has no connection; an open one has a new one.
            EXPECT_LE(now.size(), 1u) << name;
            if (!now.empty()) {
                EXPECT_NE(now, first) << name;
                first = now;
            }
        }
    }
    close_com();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(connections_to(port).empty());
}

// ---- Settings through the COM-PORT-OPTION ---------------------------------------

TEST_F(Ser2net, RateAndStopBitsReachThePty) {
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json")));
    map(rig_.rfc2217());
    // Neither 4800 here nor 2400 below is the 9600n81 the server's configuration opens the pty
    // with, so the simulator can log them only if the client's settings passed through the server.
    ASSERT_EQ(Init_com("1,4800,n,8,1"), 1) << failure();
    char keys[128] = {};
    ASSERT_EQ(Readkey("1,2400,n,8,2", keys, 1), 1) << failure();  // the PIN pad's text sets its stop bits
    const std::string log = rig_.sim_log();
    EXPECT_THAT(log, ::testing::HasSubstr("host line: 4800 baud, 1 stop bit "));
    EXPECT_THAT(log, ::testing::HasSubstr("host line: 2400 baud, 2 stop bits "));
}

// An rfc2217:// port whose server never takes the option: Init_com fails
// as a line it cannot set, within the open limit, and says why.
void expect_no_negotiation(const std::string& why) {
    const auto begun = Clock::now();
    EXPECT_EQ(Init_com("1,9600,n,8,1"), -3);
    EXPECT_LT(Clock::now() - begun, milliseconds(kNetConnectLimitMs + 500));
    EXPECT_THAT(failure(), ::testing::HasSubstr(why));
}

TEST_F(Ser2net, ARawServerNeverNegotiates) {
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json")));
    map(rig_.raw_as_rfc2217());
    expect_no_negotiation("negotiation timed out");
}

TEST_F(Ser2net, APlainTelnetServerRefusesTheComPortOption) {
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json")));
    map(rig_.plain_telnet());
    expect_no_negotiation("negotiation refused");
}

// ---- The trace --------------------------------------------------------------------

std::string g_trace;
// Appends by size and does not count on a terminating zero.
void keep_line(void*, const char* line, std::size_t size) { g_trace.append(line, size); }

TEST_F(Ser2net, TheTraceMasksSecretsOnTheNetworkToo) {
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json")));
    map(rig_.rfc2217());
    g_trace.clear();
    // Installed before Init_com so that the handshake is in the trace, and removed before the
    // checks so that nothing is appended while they read it.
    install_trace(os(), keep_line, nullptr);
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1);
    EXPECT_EQ(chk_pwd(11, "123456"), 1);
    unsigned char code[3] = {};
    EXPECT_EQ(rd_pwd(code), 1);
    remove_trace();
    EXPECT_THAT(g_trace, ::testing::HasSubstr("TX   1B 65"));  // the handshake, as data: no telnet bytes
    EXPECT_THAT(g_trace, ::testing::HasSubstr("** ** **"));
    EXPECT_THAT(g_trace, ::testing::Not(::testing::HasSubstr("12 34 56")));
    // FF FA opens a telnet subnegotiation and 2C is 44, the number of the COM-PORT-OPTION.
    EXPECT_THAT(g_trace, ::testing::Not(::testing::HasSubstr("FF FA 2C")));
}

// ---- A device server of the test's own ------------------------------------------
//
// What ser2net cannot be made to do: serve one connection at a time and turn
// to the next only a while after the last one closed, freeze, drop the
// connection between two commands, or never confirm a purge. It speaks just
// enough RFC 2217 for the library (the option agreed, settings answered as
// asked, PURGE-DATA and SET-CONTROL confirmed) and relays the data to the
// simulator's pty.

using namespace telnet;
using Bytes = std::vector<std::uint8_t>;

class Relay {
public:
    struct Faults {
        int release_ms = 0;          // after a connection closes, before the next is turned to
        bool confirm_purge = true;
        // A lost segment: of each answer from the terminal (the bytes after
        // a command) all but the first two come this late, as TCP's resend
        // brings them, yet before anything the server sends after them.
        int late_ms = 0;
        // A new connection drops the one being served (and ends a freeze):
        // a server that turns to whoever connects last.
        bool kick = false;
    };
    bool start(const std::string& pty, Faults faults) {
        faults_ = faults;
        pty_ = pty;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~Relay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    int late_bursts() const { return late_bursts_; }
    // A frozen server neither reads nor sends, as a process stopped. Frozen
    // once this returns: a request sent after it is never answered.
    void freeze(bool on) {
        paused_ = false;
        frozen_ = on;
        for (int i = 0; on && serving_ && !paused_ && i < 400; ++i) std::this_thread::sleep_for(milliseconds(5));
    }
    // Ends the connection being served, as a server restarted between two commands.
    void drop() { drop_ = true; }

private:
    void run() {
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (!stop_ && Clock::now() < end) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            serve(fd);
            ::close(fd);
            // The device is let go slowly; whoever connects meanwhile waits
            // in the listener's queue.
            for (int waited = 0; waited < faults_.release_ms && !stop_; waited += 10)
                std::this_thread::sleep_for(milliseconds(10));
        }
    }

    void send(int fd, const Bytes& b) {
        for (std::size_t done = 0; done < b.size();) {
            const ssize_t r = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (r <= 0) return;
            done += static_cast<std::size_t>(r);
        }
    }

    // A command for the terminal: what it answers is a burst of its own.
    void to_terminal(int pty, const Bytes& data) {
        (void)!::write(pty, data.data(), data.size());
        in_burst_ = 0;
    }

    // What TCP holds back comes before whatever is sent after it.
    void release_late(int fd) {
        send(fd, late_);
        late_.clear();
    }

    void answer(int fd, int pty, const Bytes& sb) {
        if (sb.size() < 2 || sb[0] != kComPortOption) return;
        release_late(fd);
        const std::uint8_t command = sb[1];
        Bytes value(sb.begin() + 2, sb.end());
        const bool query = std::all_of(value.begin(), value.end(), [](std::uint8_t v) { return v == 0; });
        if (command == kPurgeData) {
            tcflush(pty, TCIFLUSH);
            if (!faults_.confirm_purge) return;
        }
        if (query && command == kSetBaudRate) value = {0x00, 0x00, 0x25, 0x80};
        if (query && command == kSetDataSize) value = {8};
        if (query && (command == kSetParity || command == kSetStopSize)) value = {1};
        Bytes out = {kIac, kSb, kComPortOption, static_cast<std::uint8_t>(command + kServerOffset)};
        for (std::uint8_t v : value) {
            out.push_back(v);
            if (v == kIac) out.push_back(kIac);
        }
        out.insert(out.end(), {kIac, kSe});
        send(fd, out);
    }

    // One connection: telnet from the client parsed, its data to the pty,
    // the pty's bytes back escaped.
    void serve(int fd) {
        const int pty = ::open(pty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (pty < 0) return;
        termios t{};
        tcgetattr(pty, &t);
        cfmakeraw(&t);
        tcsetattr(pty, TCSANOW, &t);
        send(fd, {kIac, kDo, kComPortOption});
        enum { Data, Iac, Verb, Sb, SbIac } state = Data;
        std::uint8_t verb = 0;
        Bytes sb;
        drop_ = false;
        const auto end = Clock::now() + std::chrono::seconds(60);
        serving_ = true;
        while (!stop_ && !drop_ && Clock::now() < end) {
            if (faults_.kick) {
                pollfd waiting{listener_, POLLIN, 0};
                if (::poll(&waiting, 1, 0) > 0) {
                    frozen_ = false;
                    break;
                }
            }
            if (frozen_) {
                paused_ = true;
                std::this_thread::sleep_for(milliseconds(5));
                continue;
            }
            paused_ = false;
            if (!late_.empty() && Clock::now() >= late_due_) release_late(fd);
            pollfd p[2] = {{fd, POLLIN, 0}, {pty, POLLIN, 0}};
            if (::poll(p, 2, 5) <= 0) continue;
            std::uint8_t b[4096];
            if (p[1].revents & POLLIN) {
                const ssize_t n = ::read(pty, b, sizeof b);
                Bytes out;
                for (ssize_t i = 0; i < n; ++i) {
                    const bool late = faults_.late_ms > 0 && (!late_.empty() || in_burst_++ >= 2);
                    if (late && late_.empty()) {
                        late_due_ = Clock::now() + milliseconds(faults_.late_ms);
                        ++late_bursts_;
                    }
                    Bytes& to = late ? late_ : out;
                    to.push_back(b[i]);
                    if (b[i] == kIac) to.push_back(kIac);
                }
                send(fd, out);
            }
            if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            Bytes data;
            for (ssize_t i = 0; i < n; ++i) {
                const std::uint8_t c = b[i];
                switch (state) {
                    case Data:
                        if (c == kIac) state = Iac; else data.push_back(c);
                        break;
                    case Iac:
                        if (c == kIac) { data.push_back(c); state = Data; }
                        else if (c == kSb) { sb.clear(); state = Sb; }
                        else { verb = c; state = Verb; }
                        break;
                    case Verb:
                        if (verb == kWill && c == kBinary) send(fd, {kIac, kDo, kBinary});
                        if (verb == kDo && c == kBinary) send(fd, {kIac, kWill, kBinary});
                        state = Data;
                        break;
                    case Sb:
                        if (c == kIac) state = SbIac; else sb.push_back(c);
                        break;
                    case SbIac:
                        if (c == kIac) { sb.push_back(c); state = Sb; break; }
                        state = Data;
                        // What the client sent before the request reaches the
                        // line before the request is served.
                        if (!data.empty()) to_terminal(pty, data);
                        data.clear();
                        answer(fd, pty, sb);
                        break;
                }
            }
            if (!data.empty()) to_terminal(pty, data);
        }
        late_.clear();
        serving_ = false;
        ::close(pty);
    }

    Faults faults_;
    std::string pty_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> late_bursts_{0};
    Bytes late_;
    Clock::time_point late_due_{};
    int in_burst_ = 0;  // bytes from the terminal since the client last sent it some
    std::atomic<bool> frozen_{false};
    std::atomic<bool> serving_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> drop_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Sessions : public ::testing::Test {
protected:
    void start(const std::string& scenario, Relay::Faults faults = {}, bool paced = false) {
        std::string error;
        ASSERT_TRUE(rig_.start(scenario, error, false, paced)) << error;
        ASSERT_TRUE(relay_.start(rig_.pty(), faults));
        map(relay_.url());
    }
    static void map(const std::string& device) {
        setenv("MOLTERA7_COM1", device.c_str(), 1);
        setenv("MOLTERA7_COM2", device.c_str(), 1);
    }
    void TearDown() override {
        close_com();
        unsetenv("MOLTERA7_COM1");
        unsetenv("MOLTERA7_COM2");
    }
    Rig rig_;
    Relay relay_;
};

// Every export's main path, with each call's result and time.
struct Step {
    const char* name;
    std::function<std::int32_t()> call;
};
const std::vector<Step>& main_path() {
    static unsigned char buffer[512];
    static char text[300];
    static const std::vector<Step> steps = {
        {"Init_com", [] { return Init_com("1,9600,n,8,1"); }},
        {"sele_exp_port", [] { return sele_exp_port(2, 'B'); }},
        {"sele_card", [] { return sele_card(11); }},
        {"power_on_off", [] { return power_on_off(1); }},
        {"sele_area", [] { return sele_area(3); }},
        {"chk_pwd", [] { return chk_pwd(11, "123456"); }},
        {"wr_ic", [] { return wr_ic(11, 40, 4, "ABCD"); }},
        {"rd_ic", [] { return rd_ic(11, 0, 256, buffer); }},
        {"rd_pwd", [] { return rd_pwd(buffer); }},
        {"wr_pwd", [] { return wr_pwd(11, "123456"); }},
        {"era_cmd", [] { return era_cmd(11, 40, 4); }},
        {"sele_cpu_card", [] { return sele_cpu_card(1); }},
        {"restar_cpu_card", [] { return restar_cpu_card(buffer); }},
        {"sele_pboc_app", [] { return sele_pboc_app(buffer); }},
        {"r_pub_data", [] { return r_pub_data(buffer); }},
        {"Rcard", [] { return Rcard(text, 5); }},
        {"Wcard", [] { return Wcard(const_cast<char*>("4711=2512"), 2); }},
        {"Readkey", [] { return Readkey("1,9600,n,8,1", text, 1); }},
        {"close_com", [] {
             close_com();
             return 1;
         }},
    };
    return steps;
}

struct Ran {
    std::int32_t result;
    double ms;
};
std::vector<Ran> run_main_path() {
    std::vector<Ran> ran;
    for (const Step& s : main_path()) {
        const auto begun = Clock::now();
        const std::int32_t r = s.call();
        ran.push_back({r, std::chrono::duration<double, std::milli>(Clock::now() - begun).count()});
    }
    return ran;
}

// A server of one connection at a time that lets its device go 3 s after a
// close: one connection serves the whole session, and no call waits for it.
TEST_F(Sessions, OneConnectionServesAWholeSessionAsFastAsThePty) {
    std::string error;
    Rig direct;
    ASSERT_TRUE(direct.start(host("healthy.json"), error, false)) << error;
    map(direct.pty());
    const std::vector<Ran> pty = run_main_path();
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json"), {3000, true}));
    const std::vector<Ran> net = run_main_path();
    for (std::size_t i = 0; i < net.size(); ++i) {
        const char* name = main_path()[i].name;
        EXPECT_EQ(pty[i].result, 1) << name;
        EXPECT_EQ(net[i].result, 1) << name << ": " << failure();
        EXPECT_LT(net[i].ms, pty[i].ms + 100) << name << " (pty " << pty[i].ms << " ms)";
    }
    EXPECT_EQ(relay_.connections(), 1);
}

// The second of two processes, one after the other, waits for the server to
// let the first one's connection go (3 s) and succeeds.
TEST_F(Sessions, ASecondProcessWaitsForTheServerToLetTheFirstGo) {
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json"), {3000, true}));
    for (int i = 0; i < 2; ++i) {
        const auto begun = Clock::now();
        const pid_t child = fork();
        if (child == 0) {
            // A host that ends without close_com: the connection ends with it.
            const int r = Init_com("1,9600,n,8,1") == 1 && sele_card(11) == 1 ? 0 : 1;
            _exit(r);
        }
        int status = 0;
        waitpid(child, &status, 0);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << i;
        EXPECT_LT(took, i == 0 ? 500 : 3500) << "process " << i;
    }
    EXPECT_EQ(relay_.connections(), 2);
}

TEST_F(Sessions, AConnectionDroppedBetweenTwoCommandsIsMadeAgain) {
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json")));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    relay_.drop();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(sele_card(11), 1) << failure();
    unsigned char data[16];
    EXPECT_EQ(rd_ic(11, 32, 10, data), 1) << failure();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 10), "HELLO CARD");
    EXPECT_EQ(relay_.connections(), 2);
}

// A server that never confirms a purge costs one wait of its limit on the
// connection, not one a reopening.
TEST_F(Sessions, AServerThatNeverConfirmsAPurgeIsWaitedForOnce) {
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json"), {0, false}));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    unsigned char data[256];
    auto begun = Clock::now();
    EXPECT_EQ(rd_ic(11, 0, 256, data), 1) << failure();
    EXPECT_LT(Clock::now() - begun, milliseconds(kNetAnswerLimitMs + 500));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 32, 10), "HELLO CARD");
    begun = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rd_ic(11, 0, 256, data), 1) << failure();
    EXPECT_LT(Clock::now() - begun, milliseconds(500));
}

// A server that freezes: each call ends within its limit on a local port
// (plus 100 ms), the purge at a close and every confirmation included; a
// connection made afresh has its own limit on top.
struct FrozenCase {
    const char* name;
    std::function<std::int32_t()> call;
    std::int32_t expected;
    int limit_ms;
};
void expect_within_limits(const std::vector<FrozenCase>& cases) {
    for (const FrozenCase& c : cases) {
        const auto begun = Clock::now();
        EXPECT_EQ(c.call(), c.expected) << c.name;
        EXPECT_LT(Clock::now() - begun, milliseconds(c.limit_ms + 100)) << c.name;
    }
}

// The server has confirmed a purge on this connection (frozen straight
// after Init_com, whose close's purge may or may not have been confirmed
// yet, the test took either road): the purge it then leaves unconfirmed
// gives the connection up.
TEST_F(Sessions, AFrozenServerCostsNoMoreThanASilentTerminal) {
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json")));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    ASSERT_EQ(sele_card(11), 1) << failure();
    relay_.freeze(true);
    char text[300];
    expect_within_limits({
        // The reopening's barrier and the handshake read: 10 s, of which
        // the owed confirmation takes 2 s before the connection goes.
        {"sele_card", [] { return sele_card(11); }, -8, 10000},
        // A connection made afresh and never turned to: the connect's own
        // limit (and the sign of life asked of a connection silent so long).
        {"Readkey at 4800", [&] { return Readkey("1,4800,n,8,1", text, 1); }, -3,
         kNetConnectLimitMs + kNetSignOfLifeMs},
        {"close_com", [] { close_com(); return 1; }, 1, 0},
    });
    relay_.freeze(false);
}

// A server that never confirmed a purge keeps its connection when it
// freezes: the calls run into their own limits on it, and once it has been
// silent a second it is given no sign of life and made afresh.
TEST_F(Sessions, AFrozenServerThatNeverConfirmedAPurge) {
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json"), {0, false}));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    relay_.freeze(true);
    char text[300];
    expect_within_limits({
        // A settings change, unanswered: its own 2 s, then the call ends.
        {"Readkey at 4800", [&] { return Readkey("1,4800,n,8,1", text, 1); }, -3, kNetAnswerLimitMs},
        {"sele_card", [] { return sele_card(11); }, -3, kNetConnectLimitMs + kNetSignOfLifeMs},
        {"close_com", [] { close_com(); return 1; }, 1, 0},
    });
    relay_.freeze(false);
}

// The swipe wait (15 s) on a server that froze after the command: the
// close's purge adds nothing.
TEST_F(Sessions, AFrozenServerDuringTheSwipeWait) {
    ASSERT_NO_FATAL_FAILURE(start(own("no_swipe.json")));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    std::thread freezer([this] {
        std::this_thread::sleep_for(milliseconds(300));
        relay_.freeze(true);
    });
    char text[300];
    const auto begun = Clock::now();
    const std::int32_t r = Rcard(text, 2);
    const auto took = Clock::now() - begun;
    freezer.join();
    EXPECT_EQ(r, -6);  // no swipe in time
    EXPECT_LT(took, milliseconds(15000 + 100));
}

// A connection that went silent (a network cut) and a server that turns to
// whoever connects last: the next call finds no sign of life on the kept
// connection and is served on a fresh one at once, instead of waiting
// behind the old one's owed answers and failing.
TEST_F(Sessions, ASilentConnectionIsReplacedWhereTheServerTakesAFreshOne) {
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json"), {0, true, 0, true}));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    ASSERT_EQ(sele_card(11), 1) << failure();
    relay_.freeze(true);
    std::this_thread::sleep_for(milliseconds(1100));
    const auto begun = Clock::now();
    EXPECT_EQ(sele_card(11), 1) << failure();
    EXPECT_LT(Clock::now() - begun, milliseconds(500));
    EXPECT_EQ(relay_.connections(), 2);
    unsigned char data[16];
    EXPECT_EQ(rd_ic(11, 32, 10, data), 1) << failure();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 10), "HELLO CARD");
}

// A chunk's answer cut short by a segment held back past the 100 ms between
// bytes, while the terminal goes on sending the rest at 9600 baud (270 ms
// for a chunk): what comes of it after the next opening's purge would be
// read as that command's answers (the handshake's 1B 79 as 00 00). The
// next command lets the line fall quiet first. (Every answer longer than
// two bytes is cut here; the handshake's two are whole.)
TEST_F(Sessions, TheRestOfACutAnswerNeverPassesForTheNextCommands) {
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json"), {0, true, 300}, true));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    unsigned char data[256];
    EXPECT_EQ(rd_ic(11, 0, 256, data), 0);  // cut: the 100 ms between bytes
    EXPECT_EQ(sele_card(11), 1) << failure();
    EXPECT_EQ(sele_card(11), 1) << failure();
    EXPECT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
}

// A server that freezes in the middle of a wait: the call ends within its
// limit on a local port plus 100 ms. The freeze comes `at_ms` into the
// call; the wait's limit counts from its start, after the exchanges that
// come before it (the reopening, the handshake, the probe), which are
// given kBefore here.
constexpr int kBefore = 200;
class FrozenDuring : public Sessions {
protected:
    std::chrono::milliseconds timed(std::function<std::int32_t()> call, std::int32_t expected, int at_ms) {
        std::thread freezer([this, at_ms] {
            std::this_thread::sleep_for(milliseconds(at_ms));
            relay_.freeze(true);
        });
        const auto begun = Clock::now();
        EXPECT_EQ(call(), expected) << failure();
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begun);
        freezer.join();
        relay_.freeze(false);
        return took;
    }
};

// The chunk's answer due at 2 s: the reply read's 10 s.
TEST_F(FrozenDuring, ARead) {
    ASSERT_NO_FATAL_FAILURE(start(late_terminal()));
    ASSERT_EQ(Init_com("1,9600,n,8,1"), 1) << failure();
    unsigned char data[16];
    EXPECT_LT(timed([&] { return rd_ic(11, 32, 10, data); }, 0, 300), milliseconds(kBefore + 10000 + 100));
}

// After the first key (at 200 ms, the next due at 1.2 s): 8 s after it.
TEST_F(FrozenDuring, AnEntry) {
    ASSERT_NO_FATAL_FAILURE(start(late_terminal()));
    char keys[128] = {};
    EXPECT_LT(timed([&] { return Readkey("1,9600,n,8,1", keys, 1); }, -6, 500), milliseconds(kBefore + 200 + 8000 + 100));
}

// Between the first part of an APDU answer and the end of its gap (1 s
// here): the mark at the gap goes unanswered, and after its 2 s the
// exchange ends with 0, the connection given up.
TEST_F(FrozenDuring, AnApduAnswer) {
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json"), {0, true, 10000}));
    moltera7_terminal* t = nullptr;
    ASSERT_EQ(moltera7_open(relay_.url().c_str(), "9600,n,8,1", &t), 1) << failure();
    ASSERT_EQ(moltera7_set_cpu_timing(t, 1000, 0), 1);
    const unsigned char select[] = {0x00, 0xA4, 0x04, 0x00, 0x0E, '1', 'P', 'A', 'Y', '.', 'S', 'Y',
                                    'S', '.', 'D', 'D', 'F', '0', '1'};
    unsigned char response[300];
    std::int32_t length = 0;
    const auto took = timed(
        [&] { return moltera7_cpu_transmit(t, 1, select, sizeof select, response, sizeof response, &length); }, 0,
        600);
    // The probe's reply, split too, ends 100 ms after its first part; then
    // the gap and the mark's 2 s.
    EXPECT_LT(took, milliseconds(kBefore + 100 + 1000 + 2000 + 100));
    EXPECT_EQ(length, 2);  // the part that came before the freeze
    moltera7_close(t);
}

// A segment of each answer lost and sent again 300 ms later: a reply cut
// short by the 100 ms between bytes leaves no rest to pass for the next
// answer, and a quiet that the network made ends no answer. Each call gives
// what it gives on the pty.
TEST_F(Sessions, AnswersThatALostSegmentHoldsBackAreWholeAndTheirOwn) {
    struct Got {
        std::int32_t result;
        std::vector<unsigned char> bytes;
        bool operator==(const Got& o) const { return result == o.result && bytes == o.bytes; }
    };
    const auto run = [](const std::string& device) {
        std::vector<Got> got;
        unsigned char buffer[512];
        const auto call = [&](const std::function<std::int32_t()>& f) {
            std::memset(buffer, 0, sizeof buffer);
            const std::int32_t r = f();
            got.push_back({r, std::vector<unsigned char>(buffer, buffer + sizeof buffer)});
        };
        call([] { return Init_com("1,9600,n,8,1"); });
        call([] { return sele_cpu_card(1); });
        call([&] { return restar_cpu_card(buffer); });
        call([&] { return sele_pboc_app(buffer); });
        call([&] { return r_pub_data(buffer); });
        call([&] { return Rcard(reinterpret_cast<char*>(buffer), 5); });
        close_com();
        moltera7_terminal* t = nullptr;
        call([&] { return moltera7_open(device.c_str(), "9600,n,8,1", &t); });
        if (t) {
            const unsigned char select[] = {0x00, 0xA4, 0x04, 0x00, 0x0E, '1', 'P', 'A', 'Y', '.', 'S', 'Y',
                                            'S', '.', 'D', 'D', 'F', '0', '1'};
            std::int32_t length = 0;
            call([&] { return moltera7_cpu_transmit(t, 1, select, sizeof select, buffer, 300, &length); });
            got.back().bytes.resize(static_cast<std::size_t>(std::max(length, 0)));
            moltera7_close(t);
        }
        return got;
    };
    std::string error;
    Rig direct;
    ASSERT_TRUE(direct.start(host("healthy.json"), error, false)) << error;
    map(direct.pty());
    const std::vector<Got> pty = run(direct.pty());
    ASSERT_NO_FATAL_FAILURE(start(host("healthy.json"), {0, true, 300}));
    const std::vector<Got> late = run(relay_.url());
    ASSERT_EQ(pty.size(), late.size());
    for (std::size_t i = 0; i < pty.size(); ++i) {
        EXPECT_EQ(pty[i].result, 1) << "call " << i;
        EXPECT_TRUE(late[i] == pty[i]) << "call " << i << ": " << late[i].result << " against " << pty[i].result;
    }
    EXPECT_GT(relay_.late_bursts(), 5);
}

}  // namespace
}  // namespace m7
