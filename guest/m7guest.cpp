// The library inside the QEMU guest, on the kernel's own serial drivers: the
// 8250 UART (/dev/ttyS1, whose far end is the simulator's pty on the host)
// and the FTDI USB adapter (/dev/ttyUSB0, which the host unplugs and plugs
// back through the QEMU monitor). Linked statically; /init runs it.
//
//   m7guest exit CODE      writes CODE to the debug-exit port (QEMU exits 2*CODE+1)
//   m7guest main           a main path per subsystem on com1, then the drains of each command
//   m7guest lines          Init_com's and Readkey's line settings, read back
//   m7guest held           a line with carrier and CTS low
//   m7guest usb            the adapter: main path, unplugs mid-call, replug
//
// Every check prints "PASS name" or "FAIL name: why"; the exit status is the
// number of failures (0 all passed). Lines starting "@@M7 " ask the host to
// act; where the host answers, its "@@ok" line comes on standard input.
#include <fcntl.h>
#include <signal.h>
#include <sys/io.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "moltera7.h"

namespace {

int g_failures = 0;

void check(bool ok, const std::string& name, const std::string& why = "") {
    if (ok)
        std::printf("PASS %s\n", name.c_str());
    else
        std::printf("FAIL %s: %s\n", name.c_str(), why.c_str());
    std::fflush(stdout);
    if (!ok) ++g_failures;
}

std::string last_error() {
    char text[256] = {};
    moltera7_last_error(text, sizeof text);
    return text;
}

std::string got(long result, long expected) {
    return "result " + std::to_string(result) + ", expected " + std::to_string(expected) + " (" + last_error() + ")";
}

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A call with its wall and CPU time.
struct Timed {
    long result;
    double wall_ms;
    double cpu_ms;
};

template <class F>
Timed timed(F call) {
    const double w = now_ms();
    const double c = cpu_ms();
    const long r = call();
    return {r, now_ms() - w, cpu_ms() - c};
}

std::string times(const Timed& t) {
    char text[96];
    std::snprintf(text, sizeof text, "%.0f ms, %.1f ms CPU", t.wall_ms, t.cpu_ms);
    return text;
}

// A timed call that must give `expected` within [min_ms, max_ms].
void check_timed(const std::string& name, const Timed& t, long expected, double min_ms, double max_ms) {
    std::printf("     %s: result %ld in %s\n", name.c_str(), t.result, times(t).c_str());
    check(t.result == expected, name, got(t.result, expected));
    check(t.wall_ms >= min_ms && t.wall_ms <= max_ms, name + " time",
          times(t) + ", limit " + std::to_string(static_cast<int>(min_ms)) + ".." + std::to_string(static_cast<int>(max_ms)) + " ms");
}

// ---- The device as another program sees it ----------------------------------

const char* com1() {
    const char* d = std::getenv("MOLTERA7_COM1");
    return d && *d ? d : "/dev/ttyS0";
}

bool read_termios(const char* dev, termios& t) {
    const int fd = ::open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const bool ok = tcgetattr(fd, &t) == 0;
    ::close(fd);
    return ok;
}

// Sets what the device keeps between openings, as an earlier program would
// have left it: `set` flags on, `clear` flags off in c_cflag, and the rate.
bool leave_device(const char* dev, tcflag_t set, tcflag_t clear, speed_t speed) {
    const int fd = ::open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    termios t{};
    bool ok = tcgetattr(fd, &t) == 0;
    if (ok) {
        cfmakeraw(&t);
        t.c_cflag = (t.c_cflag & ~clear) | set;
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        ok = tcsetattr(fd, TCSANOW, &t) == 0;
    }
    ::close(fd);
    return ok;
}

// Whether a plain program (blocking open, no O_NONBLOCK) gets the device
// within 2 s: a line left without CLOCAL and no carrier would hold it.
bool plain_open_returns(const char* dev) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(2);
        const int fd = ::open(dev, O_RDWR | O_NOCTTY);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Asks the host and waits for its "@@ok".
bool ask_host(const std::string& what) {
    std::printf("@@M7 %s\n", what.c_str());
    std::fflush(stdout);
    char line[128];
    while (std::fgets(line, sizeof line, stdin))
        if (std::strncmp(line, "@@ok", 4) == 0) return true;
    return false;
}

// ---- Main path -------------------------------------------------------------------

// The same cases as the host-level tests, against tools/tests/scenarios/healthy.json.
void main_path(const std::string& tag) {
    long r = Init_com("1,9600,n,8,1");
    check(r == 1, tag + " Init_com", got(r, 1));
    if (r != 1) return;
    r = sele_exp_port(2, 'B');
    check(r == 1, tag + " sele_exp_port", got(r, 1));
    r = sele_card(11);
    check(r == 1, tag + " sele_card", got(r, 1));

    r = chk_pwd(11, "123456");
    check(r == 1, tag + " chk_pwd", got(r, 1));
    const char text[] = "written by a guest";
    r = wr_ic(11, 40, static_cast<int32_t>(std::strlen(text)), text);
    check(r == 1, tag + " wr_ic", got(r, 1));
    unsigned char back[64] = {};
    r = rd_ic(11, 40, static_cast<int32_t>(std::strlen(text)), back);
    check(r == 1 && std::strcmp(reinterpret_cast<char*>(back), text) == 0, tag + " rd_ic",
          got(r, 1) + " text \"" + reinterpret_cast<char*>(back) + "\"");
    unsigned char full[256] = {};
    r = rd_ic(11, 0, 256, full);  // a whole chunk through the UART's FIFO
    check(r == 1 && std::memcmp(full + 32, "HELLO CA", 8) == 0 && std::memcmp(full + 40, text, std::strlen(text)) == 0,
          tag + " rd_ic whole chunk", got(r, 1));
    unsigned char code[3] = {};
    r = rd_pwd(code);
    check(r == 1 && code[0] == 0x12 && code[2] == 0x56, tag + " rd_pwd", got(r, 1));

    r = sele_cpu_card(1);
    check(r == 1, tag + " sele_cpu_card", got(r, 1));
    unsigned char atr[21] = {};
    r = restar_cpu_card(atr);
    const unsigned char atr_expected[] = {0x3B, 0x02, 0x14, 0x50, 0x90, 0x00};
    check(r == 1 && std::memcmp(atr, atr_expected, sizeof atr_expected) == 0, tag + " restar_cpu_card", got(r, 1));
    unsigned char fci[301] = {};
    r = sele_pboc_app(fci);
    check(r == 1, tag + " sele_pboc_app", got(r, 1));
    unsigned char pub[34] = {};
    r = r_pub_data(pub);
    check(r == 1 && pub[0] == 0x01 && pub[29] == 0x1E && pub[30] == 0x90 && pub[31] == 0x00, tag + " r_pub_data",
          got(r, 1));

    char buffer[300] = {};
    r = Rcard(buffer, 5);
    check(r == 1 && std::strcmp(buffer, "4711000000000000=2512a011234") == 0, tag + " Rcard",
          got(r, 1) + " text \"" + buffer + "\"");
    char tracks[] = "4711000000000000=2512";  // what was read, so that a later main path reads it again
    r = Wcard(tracks, 2);
    check(r == 1, tag + " Wcard", got(r, 1));

    char keys[128] = {};
    r = Readkey("1,9600,n,8,1", keys, 1);
    check(r == 1 && std::strcmp(keys, "1234") == 0, tag + " Readkey", got(r, 1) + " keys \"" + keys + "\"");
    close_com();
}

// ---- Drains ------------------------------------------------------------------------
//
// The program is linked with the library's write, read and tcdrain wrapped
// (guest/CMakeLists.txt), so that each call's system calls on the line can
// be seen in order: a card command's bytes go out one write each, and the
// wait for them to leave (tcdrain, which the UART driver serves by sleeping
// in clock ticks until the transmitter is empty) comes once, after the last
// byte and before the answer is read or the call returns.

std::string g_events;  // on the line, while recording: 'w' a write, 'r' a read, 'd' a drain
bool g_recording = false;

}  // namespace

extern "C" {
int __real_tcdrain(int fd);
ssize_t __real_write(int fd, const void* data, size_t size);
ssize_t __real_read(int fd, void* data, size_t size);
int __wrap_tcdrain(int fd) {
    if (g_recording) g_events += 'd';
    return __real_tcdrain(fd);
}
ssize_t __wrap_write(int fd, const void* data, size_t size) {
    if (g_recording && isatty(fd)) g_events += 'w';
    return __real_write(fd, data, size);
}
ssize_t __wrap_read(int fd, void* data, size_t size) {
    if (g_recording && isatty(fd)) g_events += 'r';
    return __real_read(fd, data, size);
}
}

namespace {

// Each export's writes and drains: never a drain between two writes of one
// command ("wdw"), never an answer read before the drain ("wr"), never a call
// that returns with its bytes not waited for.
void drains() {
    struct Call {
        const char* name;
        long (*call)();
    };
    static unsigned char buffer[512];
    static char text[300];
    const Call calls[] = {
        {"Init_com", [] { return static_cast<long>(Init_com("1,9600,n,8,1")); }},
        {"sele_card", [] { return static_cast<long>(sele_card(11)); }},
        {"power_on_off", [] { return static_cast<long>(power_on_off(1)); }},
        {"sele_area", [] { return static_cast<long>(sele_area(3)); }},
        {"chk_pwd", [] { return static_cast<long>(chk_pwd(11, "123456")); }},
        {"wr_ic", [] { return static_cast<long>(wr_ic(11, 40, 4, "ABCD")); }},
        {"rd_ic", [] { return static_cast<long>(rd_ic(11, 0, 256, buffer)); }},
        {"rd_pwd", [] { return static_cast<long>(rd_pwd(buffer)); }},
        {"era_cmd", [] { return static_cast<long>(era_cmd(11, 40, 4)); }},
        {"sele_cpu_card", [] { return static_cast<long>(sele_cpu_card(1)); }},
        {"restar_cpu_card", [] { return static_cast<long>(restar_cpu_card(buffer)); }},
        {"sele_pboc_app", [] { return static_cast<long>(sele_pboc_app(buffer)); }},
        {"r_pub_data", [] { return static_cast<long>(r_pub_data(buffer)); }},
        {"Rcard", [] { return static_cast<long>(Rcard(text, 5)); }},
        {"Readkey", [] { return static_cast<long>(Readkey("1,9600,n,8,1", text, 1)); }},
    };
    for (const Call& c : calls) {
        g_events.clear();
        g_recording = true;
        const long r = c.call();
        g_recording = false;
        const std::string& e = g_events;
        int writes = 0, drains_after_writes = 0, runs = 0;
        for (std::size_t i = 0; i < e.size(); ++i) {
            if (e[i] != 'w') continue;
            ++writes;
            if (i + 1 < e.size() && e[i + 1] == 'w') continue;
            ++runs;  // the last byte of a command
            if (i + 1 < e.size() && e[i + 1] == 'd') ++drains_after_writes;
        }
        const bool per_byte = e.find("wdw") != std::string::npos;
        std::printf("     drains %s: %d one-byte writes in %d commands, %d drains after them\n", c.name, writes, runs,
                    drains_after_writes);
        check(r == 1, "drains: " + std::string(c.name), got(r, 1));
        check(!per_byte && drains_after_writes == runs && runs > 0, "drains: " + std::string(c.name) + " one a command",
              "events " + e);
    }
    close_com();
}

// ---- Line settings ----------------------------------------------------------------

struct Expect {
    speed_t speed;
    unsigned rate;
    char parity;  // N O E
    int data;
    int stop;
};

char parity_letter(const termios& t) {
    if (!(t.c_cflag & PARENB)) return 'N';
    return (t.c_cflag & PARODD) ? 'O' : 'E';
}

int data_bits(const termios& t) {
    switch (t.c_cflag & CSIZE) {
        case CS5: return 5;
        case CS6: return 6;
        case CS7: return 7;
        default: return 8;
    }
}

struct LineCase {
    const char* settings;
    bool readkey;     // Readkey mode 3 (takes data and stop bits too) instead of Init_com
    speed_t before;   // the device's rate beforehand: kept when the text names none
    Expect expect;
};

// Init_com sees the rates 1200-9600 and the letters n, o, e, and always sets
// 8 data bits and one stop bit; Readkey also takes data and stop bits by
// position. A rate the text does not name stays as the device had it.
const LineCase kLineCases[] = {
    {"1,9600,n,8,1", false, B19200, {B9600, 9600, 'N', 8, 1}},
    {"1,4800,o,8,1", false, B19200, {B4800, 4800, 'O', 8, 1}},
    {"1,2400,e,8,1", false, B19200, {B2400, 2400, 'E', 8, 1}},
    {"1,1200,n,8,1", false, B19200, {B1200, 1200, 'N', 8, 1}},
    {"1,19200,e,8,1", false, B19200, {B19200, 19200, 'E', 8, 1}},
    {"1,38400,o,8,1", false, B38400, {B38400, 38400, 'O', 8, 1}},
    {"1,57600,n,8,1", false, B57600, {B57600, 57600, 'N', 8, 1}},
    {"1,115200,e,8", false, B115200, {B115200, 115200, 'E', 8, 1}},
    {"1,9600,e,7,2", false, B19200, {B9600, 9600, 'E', 8, 1}},  // Init_com: 8 and 1 whatever the text
    {"1,9600,n,7,2", true, B19200, {B9600, 9600, 'N', 7, 2}},
    {"1,4800,o,7,1", true, B19200, {B4800, 4800, 'O', 7, 1}},
    {"1,2400,e,8,2", true, B19200, {B2400, 2400, 'E', 8, 2}},
    {"1,1200,e,7,2", true, B19200, {B1200, 1200, 'E', 7, 2}},
    {"1,115200,o,7,2", true, B115200, {B115200, 115200, 'O', 7, 2}},
};

// Before each case the device is set to 50 baud 8N1 by hand, a setting no
// case asks for, so a case whose settings never reached the UART cannot pass
// on what the one before it left.
void line_settings() {
    const char* dev = com1();
    for (const LineCase& c : kLineCases) {
        leave_device(dev, CLOCAL | CREAD | CS8, CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS, B50);
        leave_device(dev, CLOCAL | CREAD | CS8, CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS, c.before);
        const std::string name = std::string(c.readkey ? "Readkey " : "Init_com ") + c.settings;
        long r = 0;
        if (c.readkey) {
            char keys[128];
            r = Readkey(c.settings, keys, 3);
        } else {
            r = Init_com(c.settings);
        }
        check(r == 1, name, got(r, 1));
        termios t{};
        const bool read = read_termios(dev, t);
        const Expect& e = c.expect;
        char seen[96];
        std::snprintf(seen, sizeof seen, "termios %u %c%d%d", read ? static_cast<unsigned>(cfgetospeed(&t)) : 0,
                      parity_letter(t), data_bits(t), (t.c_cflag & CSTOPB) ? 2 : 1);
        check(read && cfgetospeed(&t) == e.speed && cfgetispeed(&t) == e.speed && parity_letter(t) == e.parity &&
                  data_bits(t) == e.data && ((t.c_cflag & CSTOPB) ? 2 : 1) == e.stop,
              name + " termios", seen);
        // The host compares this with the last line the UART logged, while
        // this waits for its answer with the port still open as the call left it.
        char expect[160];
        std::snprintf(expect, sizeof expect, "expect baudrate=%u parity='%c' data=%d stop=%d %s", e.rate, e.parity,
                      e.data, e.stop, name.c_str());
        ask_host(expect);
        close_com();
    }
    // Below 2400 baud the 8250 driver drops the receive FIFO's trigger to one
    // byte, and nothing raises it again: shown, not judged.
    if (FILE* f = std::fopen("/sys/class/tty/ttyS1/rx_trig_bytes", "r")) {
        int trig = 0;
        if (std::fscanf(f, "%d", &trig) == 1) std::printf("     ttyS1 rx_trig_bytes after the line cases: %d\n", trig);
        std::fclose(f);
    }
}

// ---- Carrier and CTS low ------------------------------------------------------------
//
// The host end is a pty, so the guest's UART sees CTS, DSR and CD low: a port
// with no terminal switched on. Cases are (what an earlier program left set,
// cleared) on the device.

void held_line() {
    const char* dev = com1();
    termios t{};

    // A modem line left without CLOCAL: the library's open must not wait for
    // carrier, and it leaves CLOCAL on, so the next plain open does not either.
    check(leave_device(dev, CREAD | CS8 | HUPCL, CLOCAL | CRTSCTS, B9600), "held: device left without CLOCAL");
    check(!plain_open_returns(dev), "held: without CLOCAL a plain open waits for carrier",
          "it returned: the driver does not wait, so this line shows nothing");
    Timed o = timed([] { return static_cast<long>(Init_com("1,9600,n,8,1")); });
    check_timed("held: Init_com without carrier", o, 1, 0, 1000);
    main_path("held: no carrier,");
    check(read_termios(dev, t) && (t.c_cflag & CLOCAL), "held: CLOCAL on after close_com");
    check(read_termios(dev, t) && !(t.c_cflag & CRTSCTS), "held: no flow control added");
    check(plain_open_returns(dev), "held: the next plain open does not block");

    // Hardware flow control left on with CTS low: every byte is held. Each
    // write ends within its limit (1 s + 12 bit times a byte), and every call
    // with it; the flow control stays as the device had it.
    check(leave_device(dev, CLOCAL | CREAD | CS8 | CRTSCTS, 0, B9600), "held: device left with CRTSCTS");
    o = timed([] { return static_cast<long>(Init_com("1,9600,n,8,1")); });
    check_timed("held: Init_com, handshake held by CTS", o, 0, 900, 1500);
    o = timed([] { return static_cast<long>(sele_card(7)); });
    check_timed("held: sele_card", o, -8, 900, 1500);
    o = timed([] {
        char buffer[300];
        return static_cast<long>(Rcard(buffer, 2));
    });
    check_timed("held: Rcard", o, -8, 900, 1500);
    o = timed([] {
        char keys[128];
        return static_cast<long>(Readkey("1,9600,n,8,1", keys, 1));
    });
    check_timed("held: Readkey", o, -6, 900, 1500);
    o = timed([] { return static_cast<long>(sele_exp_port(1, 'A')); });
    check_timed("held: sele_exp_port", o, 0, 900, 1500);
    o = timed([] {
        close_com();
        return 0L;
    });
    check_timed("held: close_com", o, 0, 0, 1500);
    check(read_termios(dev, t) && (t.c_cflag & CRTSCTS) && (t.c_cflag & CLOCAL),
          "held: CRTSCTS kept, CLOCAL on after the calls");
    check(plain_open_returns(dev), "held: the next plain open does not block with CRTSCTS kept");
    leave_device(dev, CLOCAL | CREAD | CS8, CRTSCTS, B9600);
}

// ---- The USB adapter -----------------------------------------------------------------

bool device_present(const char* dev, bool present, double within_ms) {
    const double end = now_ms() + within_ms;
    struct stat st{};
    while (now_ms() < end) {
        if ((::stat(dev, &st) == 0) == present) return true;
        usleep(20000);
    }
    return false;
}

// Plugs the adapter onto the host's chardev `which` (one simulator each).
bool plug(const char* dev, const std::string& which) {
    const bool ok = ask_host("plug " + which) && device_present(dev, true, 10000);
    std::string seen;
    for (const char* other : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"}) {
        struct stat st{};
        if (::stat(other, &st) == 0) seen += std::string(" ") + other;
    }
    check(ok, "usb: adapter on " + which + " appears as " + dev, "the adapters there:" + seen);
    if (ok) usleep(200000);  // the driver's own setup of the line
    return ok;
}

// A lost line ends the command at once: the unplug comes 300 ms into the
// call, and the call must be over well before any of its own limits (10 s
// for the handshake and a chunk, 15 s for the swipe, 8 s for a key).
constexpr double kPromptMs = 1000;

// One call during which the host unplugs the adapter 300 ms into it.
template <class F>
void unplugged_during(const char* dev, const std::string& name, F call, long expected, double max_ms) {
    std::printf("@@M7 unplug %d\n", 300);
    std::fflush(stdout);
    const Timed t = timed(call);
    check_timed("usb: unplugged during " + name, t, expected, 250, max_ms);
    // A wait that spins on a dead line burns a core: allow a tenth of the wall time.
    check(t.cpu_ms <= 20 + t.wall_ms / 10, "usb: unplugged during " + name + " no spin", times(t));
    check(device_present(dev, false, 3000), "usb: " + name + " device gone");
}

void usb_adapter() {
    const char* dev = com1();
    if (!plug(dev, "healthy")) return;
    main_path("usb:");

    // The terminal is slow to answer the handshake (3 s).
    if (plug(dev, "late")) {
        unplugged_during(dev, "the handshake", [] { return static_cast<long>(Init_com("1,9600,n,8,1")); }, 0, kPromptMs);
    }
    // A terminal that stops 3 s inside a memory read, never swipes and sends no keys.
    if (plug(dev, "slow")) {
        long r = Init_com("1,9600,n,8,1");
        check(r == 1, "usb: Init_com on the slow terminal", got(r, 1));
        unplugged_during(dev, "an rd_ic chunk", [] {
            unsigned char data[256];
            return static_cast<long>(rd_ic(2, 0, 256, data));
        }, 0, kPromptMs);
    }
    if (plug(dev, "slow")) {
        unplugged_during(dev, "Rcard's swipe wait", [] {
            char buffer[300];
            return static_cast<long>(Rcard(buffer, 2));
        }, -4, kPromptMs);
    }
    if (plug(dev, "slow")) {
        long r = Init_com("1,9600,n,8,1");
        check(r == 1, "usb: Init_com before Readkey", got(r, 1));
        unplugged_during(dev, "Readkey", [] {
            char keys[128];
            return static_cast<long>(Readkey("1,9600,n,8,1", keys, 1));
        }, -6, kPromptMs);
    }
    // Back again: the same process opens it as before.
    if (plug(dev, "healthy")) {
        const long r = Init_com("1,9600,n,8,1");
        check(r == 1, "usb: Init_com after the adapter came back", got(r, 1));
        main_path("usb: after replug,");
    }
}

int debug_exit(int code) {
    if (ioperm(0xf4, 4, 1) != 0) {
        std::perror("ioperm");
        return 1;
    }
    outb(static_cast<unsigned char>(code), 0xf4);
    return 1;  // QEMU is gone by now
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "exit" && argc > 2) return debug_exit(std::atoi(argv[2]));
    if (what == "main") {
        main_path("8250:");
        drains();
    }
    else if (what == "lines")
        line_settings();
    else if (what == "held")
        held_line();
    else if (what == "usb")
        usb_adapter();
    else {
        std::fprintf(stderr, "usage: m7guest exit CODE | main | lines | held | usb\n");
        return 100;
    }
    close_com();
    std::printf("%s: %d failed\n", what.c_str(), g_failures);
    return g_failures > 255 ? 255 : g_failures;
}
