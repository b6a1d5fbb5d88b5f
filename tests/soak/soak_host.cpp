// The soak host: one process against one simulator (tests/soak/soak.json on
// the pty that MOLTERA7_COM1 to MOLTERA7_COM9 all name), calling the shipped
// library for a given time with calls drawn at random over every export.
// With --terminals, the same soak runs on a terminal object for each device
// named, each from a thread of its own, all in this one process.
//
// A model of the terminal's state (memory, code, power, CPU slot and file,
// tracks, stored settings) gives the exact result and the exact bytes of
// every call, and every destination carries a guard band behind the room the
// export may use; at the end, every result that came back must have words
// in the library's own table (moltera7_result_text). After every close_com
// the process's descriptors are counted: no port is open then, so the count
// must stay what it was the first time. With terminal objects the line is
// opened anew where the exports' soak calls Init_com or close_com, refused
// openings stand where it sets bad settings, and the count is taken before
// the first opening and after the last close. scripts/soak starts these
// hosts, samples their descriptors and memory, and judges the run.
//
// Usage: soak_host --seconds S [--seed N] [--progress FILE] [--terminals DEVICE,DEVICE...]
// The progress file holds one line, rewritten in place about once a second:
// calls, failures, the descriptors after the latest close_com (-1 with
// terminal objects). Standard output ends with the calls of each export,
// the count of each result of each export, and a summary line; failures go
// to standard error. Exit status 0 clean, 1 on any failure, 2 on bad usage
// or unmapped ports.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "moltera7.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ---- The terminal of soak.json ------------------------------------------------------

constexpr int32_t kType = 7;
// Both ends are exclusive. The last byte a read may take is 175 and the last a write may reach is
// 177, so bytes 176 and 177 can be written but never read back.
constexpr int32_t kReadEnd = 176;    // a type 7 read ends here
constexpr int32_t kWriteEnd = 178;   // and a write two bytes further
constexpr int32_t kWriteStart = 32;
// Erasing reaches lower than writing: bytes 14 to 31 can be set to FF by era_cmd but not changed
// by wr_ic.
constexpr int32_t kEraseStart = 14;
constexpr std::size_t kMemorySize = 256;  // what the terminal holds for a type 7 card
// Names port 2, not the port of Init_com. Readkey opens the line from this text, so the PIN pad
// steps do not depend on the stored settings.
const char kPadSettings[] = "2,9600,n,8,1";
const char kPinEntry[] = "1234";

const Bytes kAtr = {0x3B, 0x68, 0x00, 0x00, 0x4D, 0x4F, 0x4C, 0x54, 0x45, 0x52, 0x41, 0x37, 0x90, 0x00};
const Bytes kFci = {0x6F, 0x0E, 0x84, 0x07, 0xF0, 0x4D, 0x37, 0x44, 0x45,
                    0x4D, 0x4F, 0xA5, 0x03, 0x88, 0x01, 0x01, 0x90, 0x00};
// The exports hand back the card's answer with its two status bytes, 90 00 for success, so the
// expected bytes include them. The public data are 30 characters and become 32 bytes.
Bytes with_status(const std::string& text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0x90);
    b.push_back(0x00);
    return b;
}
const Bytes kPublicData = with_status("MOLTERA7 PUBLIC DATA 2024-0001");

// Every destination is filled with this byte before its call. A guard byte that has changed
// afterwards means the export wrote where it may not.
constexpr unsigned char kGuard = 0xEE;
constexpr std::size_t kGuardBand = 16;

// ---- What the terminal holds ---------------------------------------------------------

struct Model {
    // The card as the scenario describes it: four bytes at 0, and 31 characters from 32 to 62
    // without their terminating zero, the rest 00. It must agree with soak.json, or the first
    // reads fail before anything was written.
    Bytes memory = [] {
        Bytes m(kMemorySize, 0x00);
        const unsigned char head[] = {0x4D, 0x37, 0x00, 0x01};
        std::memcpy(m.data(), head, sizeof head);
        const char text[] = "MOLTERA7 demo card: user memory";
        std::memcpy(m.data() + 32, text, sizeof text - 1);
        return m;
    }();
    // Kept in capitals, the form random_code draws, although the library is also given small
    // letters.
    std::string code = "1234";  // hexadecimal, as presented
    bool powered = true;
    bool settings_name_com1 = true;  // what the stored settings text opens
    int slot = 1;
    bool directory_selected = false;  // 3F01 on the card in slot 1
    // Track n is at index n - 1. Each write that succeeds replaces the text here, and the
    // following read is checked against it.
    std::string track[3] = {"B0000111122223333^DEMO/MOLTERA7^30121010000000000000",
                            "0000111122223333=30121010000000000",
                            "010000111122223333=0000000000000000000030000000000000"};
};

// ---- The terminal the soak drives --------------------------------------------------

// The exports that the process's own terminal and a terminal object share,
// so that one soak runs on either.
class Terminal {
public:
    virtual ~Terminal() = default;
    virtual bool object() const = 0;
    // Why the latest call failed in the system, as the library keeps it.
    virtual std::size_t reason(char* text, std::size_t size) const = 0;
    virtual int32_t sele_exp_port(int32_t port, int32_t selector) = 0;
    virtual int32_t sele_card(int32_t type) = 0;
    virtual int32_t power_on_off(int32_t mode) = 0;
    virtual int32_t sele_area(int32_t area) = 0;
    virtual int32_t rd_ic(int32_t type, int32_t start, int32_t length, unsigned char* to) = 0;
    virtual int32_t wr_ic(int32_t type, int32_t start, int32_t length, const char* data) = 0;
    virtual int32_t chk_pwd(int32_t type, const char* code) = 0;
    virtual int32_t era_cmd(int32_t type, int32_t start, int32_t count) = 0;
    virtual int32_t rd_pwd(unsigned char* to) = 0;
    virtual int32_t wr_pwd(int32_t type, const char* code) = 0;
    virtual int32_t sele_cpu_card(int32_t slot) = 0;
    virtual int32_t restar_cpu_card(unsigned char* to) = 0;
    virtual int32_t sele_pboc_app(unsigned char* to) = 0;
    virtual int32_t r_pub_data(unsigned char* to) = 0;
    virtual int32_t Rcard(char* buffer, int32_t type) = 0;
    virtual int32_t Wcard(char* tracks, int32_t type) = 0;
    virtual int32_t Readkey(const char* settings, char* to, int32_t mode) = 0;
};

// The process's own terminal, on com1 (and the pad's port): the exports.
class Exports final : public Terminal {
public:
    bool object() const override { return false; }
    std::size_t reason(char* text, std::size_t size) const override { return moltera7_last_error(text, size); }
    int32_t Init_com(const char* settings) { return ::Init_com(settings); }
    void close_com() { ::close_com(); }
    int32_t sele_exp_port(int32_t p, int32_t s) override { return ::sele_exp_port(p, s); }
    int32_t sele_card(int32_t t) override { return ::sele_card(t); }
    int32_t power_on_off(int32_t m) override { return ::power_on_off(m); }
    int32_t sele_area(int32_t a) override { return ::sele_area(a); }
    int32_t rd_ic(int32_t t, int32_t s, int32_t n, unsigned char* to) override { return ::rd_ic(t, s, n, to); }
    int32_t wr_ic(int32_t t, int32_t s, int32_t n, const char* d) override { return ::wr_ic(t, s, n, d); }
    int32_t chk_pwd(int32_t t, const char* c) override { return ::chk_pwd(t, c); }
    int32_t era_cmd(int32_t t, int32_t s, int32_t n) override { return ::era_cmd(t, s, n); }
    int32_t rd_pwd(unsigned char* to) override { return ::rd_pwd(to); }
    int32_t wr_pwd(int32_t t, const char* c) override { return ::wr_pwd(t, c); }
    int32_t sele_cpu_card(int32_t s) override { return ::sele_cpu_card(s); }
    int32_t restar_cpu_card(unsigned char* to) override { return ::restar_cpu_card(to); }
    int32_t sele_pboc_app(unsigned char* to) override { return ::sele_pboc_app(to); }
    int32_t r_pub_data(unsigned char* to) override { return ::r_pub_data(to); }
    int32_t Rcard(char* b, int32_t t) override { return ::Rcard(b, t); }
    int32_t Wcard(char* t, int32_t w) override { return ::Wcard(t, w); }
    int32_t Readkey(const char* s, char* to, int32_t m) override { return ::Readkey(s, to, m); }
};

// A terminal object on a line of its own, opened anew as the soak says.
class Object final : public Terminal {
public:
    explicit Object(std::string device) : device_(std::move(device)) {}
    ~Object() override { close(); }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    const std::string& device() const { return device_; }
    moltera7_terminal* handle() const { return t_; }
    int32_t open(const char* settings) {
        close();
        return moltera7_open(device_.c_str(), settings, &t_);
    }
    void close() {
        moltera7_close(t_);
        t_ = nullptr;
    }

    bool object() const override { return true; }
    std::size_t reason(char* text, std::size_t size) const override {
        return t_ ? moltera7_terminal_error(t_, text, size) : moltera7_last_error(text, size);
    }
    int32_t sele_exp_port(int32_t p, int32_t s) override { return moltera7_sele_exp_port(t_, p, s); }
    int32_t sele_card(int32_t t) override { return moltera7_sele_card(t_, t); }
    int32_t power_on_off(int32_t m) override { return moltera7_power_on_off(t_, m); }
    int32_t sele_area(int32_t a) override { return moltera7_sele_area(t_, a); }
    int32_t rd_ic(int32_t t, int32_t s, int32_t n, unsigned char* to) override { return moltera7_rd_ic(t_, t, s, n, to); }
    int32_t wr_ic(int32_t t, int32_t s, int32_t n, const char* d) override { return moltera7_wr_ic(t_, t, s, n, d); }
    int32_t chk_pwd(int32_t t, const char* c) override { return moltera7_chk_pwd(t_, t, c); }
    int32_t era_cmd(int32_t t, int32_t s, int32_t n) override { return moltera7_era_cmd(t_, t, s, n); }
    int32_t rd_pwd(unsigned char* to) override { return moltera7_rd_pwd(t_, to); }
    int32_t wr_pwd(int32_t t, const char* c) override { return moltera7_wr_pwd(t_, t, c); }
    int32_t sele_cpu_card(int32_t s) override { return moltera7_sele_cpu_card(t_, s); }
    int32_t restar_cpu_card(unsigned char* to) override { return moltera7_restar_cpu_card(t_, to); }
    int32_t sele_pboc_app(unsigned char* to) override { return moltera7_sele_pboc_app(t_, to); }
    int32_t r_pub_data(unsigned char* to) override { return moltera7_r_pub_data(t_, to); }
    int32_t Rcard(char* b, int32_t t) override { return moltera7_rcard(t_, b, t); }
    int32_t Wcard(char* t, int32_t w) override { return moltera7_wcard(t_, t, w); }
    int32_t Readkey(const char* s, char* to, int32_t m) override { return moltera7_readkey(t_, s, to, m); }

private:
    std::string device_;
    moltera7_terminal* t_ = nullptr;
};

// ---- Checks ----------------------------------------------------------------------------

class Checker {
public:
    explicit Checker(const Terminal& terminal, std::string who) : terminal_(terminal), who_(std::move(who)) {}
    // Read by the progress line while the soak runs.
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> failures{0};
    std::map<std::string, std::uint64_t> per_export;
    // Every (export, result) that came back: the library's own table of
    // result words must know each of them.
    std::map<std::pair<std::string, int32_t>, std::uint64_t> seen;
    std::string step;  // the step being run, for the failure lines

    // One export called; its results count under `words`, the name the
    // library's table of result words knows them by ("": none, for the -6
    // of a call on no terminal object, which no export gives).
    void called(const char* name, const char* words = nullptr) {
        ++calls;
        ++per_export[name];
        current_ = words ? words : name;
    }
    int32_t result(const char* call, int32_t got, int32_t want) {
        if (got != want) fail(std::string(call) + " = " + std::to_string(got) + ", expected " + std::to_string(want));
        if (!current_.empty()) ++seen[{current_, got}];
        return got;
    }
    // `want` at `p`, then the guard up to `room` + the guard band.
    void bytes(const char* call, const unsigned char* p, const Bytes& want, std::size_t room) {
        for (std::size_t i = 0; i < room + kGuardBand; ++i) {
            const bool data = i < want.size();
            const unsigned char expected = data ? want[i] : kGuard;
            if (!data && i < room) continue;  // room the export may use but need not
            if (p[i] != expected) {
                char line[160];
                std::snprintf(line, sizeof line, "%s: byte %zu is %02X, expected %02X", call, i, p[i], expected);
                fail(line);
                return;
            }
        }
    }
    void text(const char* call, const char* got, const std::string& want) {
        if (want != got) fail(std::string(call) + " handed back \"" + got + "\", expected \"" + want + "\"");
    }
    void check(bool ok, const std::string& what) {
        if (!ok) fail(what);
    }
    void fail(const std::string& what) {
        // What the system said behind the call that failed, if anything.
        char cause[400] = {};
        terminal_.reason(cause, sizeof cause);
        if (++failures <= 100)
            std::fprintf(stderr, "FAIL %scall %" PRIu64 " (%s): %s%s%s\n", who_.c_str(), calls.load(), step.c_str(),
                         what.c_str(), cause[0] ? "; the system: " : "", cause);
    }

private:
    const Terminal& terminal_;
    std::string who_;  // which soak of the process, on its failure lines
    std::string current_;
};

// Descriptors of this process: the entries of /proc/self/fd, less the one
// that reads them.
int descriptor_count() {
    // The open directory has a descriptor of its own, which shows up in the listing and is taken
    // off at the end. With 0, 1, 2 and the progress file open, five entries are counted and 4 is
    // returned.
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;
}

// Escape, pressed by the soak for its own waits: a soak runs on one thread.
thread_local bool t_escape = false;
int escape_query() { return t_escape ? 1 : 0; }
// A terminal object's test: its user pointer must be its own soak's.
int MOLTERA7_CALL escape_test(void* user);

thread_local const void* t_soak = nullptr;  // the soak on this thread
std::atomic<std::uint64_t> g_foreign_user{0};  // Escape tests handed another soak's pointer

class Soak {
public:
    // On the exports' own terminal.
    Soak(unsigned seed, Exports& exports) : c(exports, ""), api_(exports), exports_(&exports), rng_(seed) {}
    // On a terminal object: the number tells it and its failure lines apart.
    Soak(unsigned seed, Object& object, int number)
        : c(object, "terminal " + std::to_string(number) + ": "), api_(object), object_(&object), number_(number),
          rng_(seed) {}

    // A terminal object's opening, and a text of its own on its card, so
    // that from the first call on no two terminals' cards are alike.
    void begin() {
        if (!object_) return;
        t_soak = this;
        reopen("9600,n,8,1");
        const std::string tag = "MOLTERA7 soak, terminal " + std::to_string(number_);
        const auto n = static_cast<int32_t>(tag.size());
        c.called("wr_ic");
        if (c.result("wr_ic(the terminal's own text)", api_.wr_ic(kType, kWriteStart, n, tag.c_str()), 1) == 1)
            std::memcpy(m_.memory.data() + kWriteStart, tag.data(), tag.size());
        read_range(kWriteStart, n);
    }
    void run_one() {
        const Step& s = pick();
        c.step = s.name;
        s.run();
    }
    void finish() {
        if (object_) {
            c.called("moltera7_close");
            object_->close();
        } else {
            close();  // the last descriptor count, with no port open
        }
        const auto seen = c.seen;
        for (const auto& [key, count] : seen) {
            const auto& [name, result] = key;
            c.called("moltera7_result_text");
            const char* words = moltera7_result_text(name.c_str(), result);
            c.check(words && *words, name + " gave " + std::to_string(result) + ", which has no result words");
        }
    }
    Checker c;
    int descriptors_first = -1;
    int descriptors_last = -1;

private:
    Terminal& api_;
    Exports* exports_ = nullptr;  // one of the two
    Object* object_ = nullptr;
    int number_ = 0;

    struct Step {
        const char* name;
        unsigned weight;
        std::function<void()> run;
    };

    // ---- helpers --------------------------------------------------------------------

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // uniform includes both ends, so chance(20) is true for 1 to 20 out of 1 to 100.
    bool chance(int percent) { return uniform(1, 100) <= percent; }
    std::string random_text(std::size_t lo, std::size_t hi, const char* alphabet) {
        const std::size_t n = static_cast<std::size_t>(uniform(static_cast<int>(lo), static_cast<int>(hi)));
        // The index of the last character, so the alphabet's terminating zero is never drawn.
        const int last = static_cast<int>(std::strlen(alphabet)) - 1;
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += alphabet[uniform(0, last)];
        return s;
    }
    std::string random_code() {
        static const char hex[] = "0123456789ABCDEF";
        std::string s;
        for (int i = 0; i < 4; ++i) s += hex[uniform(0, 15)];
        return s;
    }
    // Only A to F change, which is enough for hexadecimal codes.
    static std::string lower(std::string s) {
        for (char& ch : s)
            if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
        return s;
    }
    // What a contact command's reopening and probe give before the command's own work.
    int32_t preamble() const { return !m_.settings_name_com1 ? -1 : !m_.powered ? -2 : 1; }
    // What a reopening alone gives.
    int32_t reopening() const { return m_.settings_name_com1 ? 1 : -1; }

    // ---- link -----------------------------------------------------------------------

    void init_good() {
        static const char* const settings[] = {"1,9600,n,8,1", "1,4800,n,8,1", "1,2400,n,8,1", "1,1200,n,8,1"};
        const char* chosen = settings[uniform(0, 3)];
        if (object_) return reopen(chosen + 2);  // the same rates, without the port digit
        c.called("Init_com");
        c.result("Init_com", exports_->Init_com(chosen), 1);
        m_.settings_name_com1 = true;
    }
    // A terminal object closed and opened anew: the terminal keeps its card
    // and its state, the object its Escape test only once it is given again.
    void reopen(const char* settings) {
        c.called("moltera7_close");
        object_->close();
        c.called("moltera7_open", "Init_com");
        c.result("moltera7_open", object_->open(settings), 1);
        c.check(object_->handle() != nullptr, "moltera7_open gave 1 and no terminal");
        c.called("moltera7_set_escape");
        moltera7_set_escape(object_->handle(), escape_test, this);
    }
    // Openings refused, each with no terminal handed back, beside the one
    // that is open (which goes on as before), and calls on no terminal.
    void open_refusals() {
        struct Refused {
            const char* what;
            const char* device;  // nullptr: none; "": the terminal's own line
            const char* settings;
            int32_t want;
        };
        static const Refused kRefused[] = {
            {"moltera7_open(NULL device)", nullptr, "9600,n,8,1", -6},
            {"moltera7_open(NULL settings)", "", nullptr, -6},
            {"moltera7_open(an Init_com text)", "", "1,9600,n,8,1", -3},
            {"moltera7_open(parity x)", "", "9600,x,8,1", -3},
            {"moltera7_open(7 data bits)", "", "9600,n,7,1", -3},
            {"moltera7_open(no settings)", "", "", -3},
            {"moltera7_open(no such device)", "/nonexistent/moltera7-soak", "9600,n,8,1", -1},
            // Open already, by this very process: a port has one owner.
            {"moltera7_open(the line it holds)", "", "9600,n,8,1", -1},
        };
        const std::size_t pick = static_cast<std::size_t>(uniform(0, static_cast<int>(std::size(kRefused)) - 1));
        const Refused& r = kRefused[pick];
        if (pick == std::size(kRefused) - 1) {
            // A card command leaves the line open behind it.
            c.called("sele_card");
            c.result("sele_card before a second opening", api_.sele_card(kType), 1);
        }
        const char* device = r.device && !*r.device ? object_->device().c_str() : r.device;
        int placeholder = 0;
        auto* got = reinterpret_cast<moltera7_terminal*>(&placeholder);
        c.called("moltera7_open", "Init_com");
        const int32_t opened = c.result(r.what, moltera7_open(device, r.settings, &got), r.want);
        if (opened == 1) {
            c.called("moltera7_close");
            moltera7_close(got);
        } else {
            c.check(got == nullptr, std::string(r.what) + " handed back a terminal");
        }
        if (r.want == -1) {
            char why[400] = {};
            c.check(moltera7_last_error(why, sizeof why) > 0, std::string(r.what) + ": no reason for the thread");
        }
        c.called("moltera7_open", "Init_com");
        c.result("moltera7_open(no room for the terminal)", moltera7_open(object_->device().c_str(), "9600,n,8,1", nullptr),
                 -6);
        unsigned char data[8 + kGuardBand];
        std::memset(data, kGuard, sizeof data);
        c.called("rd_ic", "");
        c.result("rd_ic(no terminal)", moltera7_rd_ic(nullptr, kType, 0, 8, data), -6);
        c.bytes("rd_ic(no terminal)", data, {}, 0);
        c.called("sele_card", "");
        c.result("sele_card(no terminal)", moltera7_sele_card(nullptr, kType), -6);
    }
    void init_bad() {
        if (object_) return open_refusals();
        c.called("Init_com");
        c.result("Init_com(NULL)", exports_->Init_com(nullptr), -6);  // the stored settings stay
        if (!chance(50)) return;
        // Stored all the same: every command's reopening fails until the next good Init_com.
        c.called("Init_com");
        c.result("Init_com(port 0)", exports_->Init_com(chance(50) ? "0,9600,n,8,1" : ""), -1);
        m_.settings_name_com1 = false;
        c.called("sele_card");
        c.result("sele_card after a bad Init_com", api_.sele_card(kType), -1);
        unsigned char data[8 + kGuardBand];
        std::memset(data, kGuard, sizeof data);
        c.called("rd_ic");
        c.result("rd_ic after a bad Init_com", api_.rd_ic(kType, 0, 8, data), -1);
        c.bytes("rd_ic after a bad Init_com", data, {}, 0);
        c.called("Rcard");
        char buffer[MOLTERA7_TRACK_TEXT_SIZE] = {};
        c.result("Rcard after a bad Init_com", api_.Rcard(buffer, 2), -1);
        init_good();
    }
    void close() {
        if (object_) return reopen("9600,n,8,1");
        c.called("close_com");
        exports_->close_com();
        const int n = descriptor_count();
        if (descriptors_first < 0) descriptors_first = n;
        descriptors_last = n;
        c.check(n == descriptors_first, "descriptors after close_com: " + std::to_string(n) + ", after the first " +
                                            std::to_string(descriptors_first));
    }
    void exp_port() {
        static const int32_t letters[] = {'A', 'B', 'C', 'K', 'Z', 0x141};  // 0x141: only the low byte counts
        c.called("sele_exp_port");
        c.result("sele_exp_port", api_.sele_exp_port(uniform(1, 4), letters[uniform(0, 5)]), 1);
        c.called("sele_exp_port");
        c.result("sele_exp_port(port outside 1-4)", api_.sele_exp_port(chance(50) ? 0 : 5, 'A'), -1);
    }
    void escape_hook() {
        if (object_) {
            c.called("moltera7_set_escape");
            moltera7_set_escape(object_->handle(), chance(50) ? nullptr : escape_test, this);
            c.called("moltera7_set_escape");
            moltera7_set_escape(object_->handle(), escape_test, this);
            return;
        }
        c.called("moltera7_set_escape_query");
        moltera7_set_escape_query(chance(50) ? nullptr : escape_query);
        c.called("moltera7_set_escape_query");
        moltera7_set_escape_query(escape_query);
    }

    // ---- contact cards ----------------------------------------------------------------

    void select_card() {
        c.called("sele_card");
        c.result("sele_card(7)", api_.sele_card(kType), reopening());
        c.called("sele_card");
        c.result("sele_card(no type)", api_.sele_card(chance(50) ? 0 : uniform(13, 1000)), reopening());
    }
    void power_cycle() {
        c.called("power_on_off");
        c.result("power_on_off(2)", api_.power_on_off(2), reopening());
        if (m_.settings_name_com1) m_.powered = false;
        c.called("power_on_off");
        c.result("power_on_off(2) when off", api_.power_on_off(2), reopening());
        // Every contact and CPU card command now finds the card not powered.
        unsigned char data[8 + kGuardBand];
        std::memset(data, kGuard, sizeof data);
        c.called("rd_ic");
        c.result("rd_ic when off", api_.rd_ic(kType, 0, 8, data), preamble());
        c.bytes("rd_ic when off", data, {}, 0);
        c.called("sele_area");
        c.result("sele_area when off", api_.sele_area(uniform(0, 8)), preamble());
        c.called("chk_pwd");
        c.result("chk_pwd when off", api_.chk_pwd(kType, m_.code.c_str()), preamble());
        unsigned char atr[MOLTERA7_RESET_ANSWER_SIZE + kGuardBand];
        std::memset(atr, kGuard, sizeof atr);
        c.called("restar_cpu_card");
        c.result("restar_cpu_card when off", api_.restar_cpu_card(atr), preamble());
        c.bytes("restar_cpu_card when off", atr, {}, 0);
        c.called("power_on_off");
        c.result("power_on_off(3)", api_.power_on_off(3), m_.settings_name_com1 ? -6 : -1);
        c.called("power_on_off");
        c.result("power_on_off(1)", api_.power_on_off(1), reopening());
        if (m_.settings_name_com1) m_.powered = true;
        c.called("power_on_off");
        c.result("power_on_off(1) when on", api_.power_on_off(1), reopening());
    }
    void select_area() {
        c.called("sele_area");
        c.result("sele_area", api_.sele_area(uniform(0, 8)), m_.settings_name_com1 ? preamble() : -1);
        c.called("sele_area");
        c.result("sele_area(outside 0-8)", api_.sele_area(chance(50) ? 9 : -1), reopening() == 1 ? -6 : -1);
    }
    void write_then_read() {
        const int32_t length = chance(80) ? uniform(1, 64) : uniform(65, kWriteEnd - kWriteStart);
        const int32_t start = uniform(kWriteStart, kWriteEnd - length);
        std::string data;
        for (int32_t i = 0; i < length; ++i) data += static_cast<char>(uniform(1, 255));  // a text: no 00
        if (length >= 2 && chance(3)) data.replace(0, 2, "\x62\x02");  // data that read as a refusal
        c.called("wr_ic");
        if (c.result("wr_ic", api_.wr_ic(kType, start, length, data.c_str()), preamble()) == 1)
            std::memcpy(m_.memory.data() + start, data.data(), static_cast<std::size_t>(length));
        // Read back what the read range holds of it.
        const int32_t end = std::min(start + length, kReadEnd);
        if (end > start) read_range(start, end - start);
    }
    void read_range(int32_t start, int32_t length) {
        std::vector<unsigned char> buffer(static_cast<std::size_t>(length) + kGuardBand, kGuard);
        // A refusal is a status reply with 62 02 at offsets 3 and 4, where a
        // data reply holds its first two data bytes: data that begin 62 02
        // read as refused, and the read stops with 0 and a 00 where they
        // would have gone.
        const bool reads_as_refused = length >= 2 && m_.memory[start] == 0x62 && m_.memory[start + 1] == 0x02;
        const int32_t p = preamble();
        c.called("rd_ic");
        const int32_t r = c.result("rd_ic", api_.rd_ic(kType, start, length, buffer.data()),
                                   p != 1 ? p : reads_as_refused ? 0 : 1);
        const auto from = m_.memory.begin() + start;
        if (r == 1)
            c.bytes("rd_ic", buffer.data(), Bytes(from, from + length), static_cast<std::size_t>(length));
        else
            c.bytes("rd_ic", buffer.data(), r == 0 ? Bytes{0x00} : Bytes{}, 0);
    }
    void read_random() {
        const int32_t start = uniform(0, kReadEnd - 1);
        read_range(start, uniform(1, kReadEnd - start));
    }
    void bad_arguments() {
        unsigned char data[8 + kGuardBand];
        std::memset(data, kGuard, sizeof data);
        c.called("rd_ic");
        c.result("rd_ic(NULL)", api_.rd_ic(kType, 0, 4, nullptr), -6);
        const int32_t p = preamble();
        c.called("rd_ic");
        c.result("rd_ic past the end", api_.rd_ic(kType, kReadEnd - 4, 8, data), p == 1 ? -6 : p);
        c.called("rd_ic");
        c.result("rd_ic of 0 bytes", api_.rd_ic(kType, 40, 0, data), p == 1 ? -6 : p);
        c.bytes("rd_ic refused", data, {}, 0);
        c.called("wr_ic");
        c.result("wr_ic below 32", api_.wr_ic(kType, 20, 4, "ABCD"), p == 1 ? -6 : p);
        c.called("wr_ic");
        c.result("wr_ic past the end", api_.wr_ic(kType, kWriteEnd - 2, 4, "ABCD"), p == 1 ? -6 : p);
        c.called("wr_ic");
        c.result("wr_ic of a short text", api_.wr_ic(kType, 40, 8, "ABC"), p == 1 ? -6 : p);
        c.called("wr_ic");
        c.result("wr_ic(NULL)", api_.wr_ic(kType, 40, 4, nullptr), -6);
        c.called("era_cmd");
        c.result("era_cmd below 14", api_.era_cmd(kType, kEraseStart - 1, 1), p == 1 ? -6 : p);
        c.called("era_cmd");
        c.result("era_cmd past 178", api_.era_cmd(kType, 170, 9), p == 1 ? -6 : p);
        c.called("chk_pwd");
        c.result("chk_pwd(NULL)", api_.chk_pwd(kType, nullptr), -6);
        c.called("rd_pwd");
        c.result("rd_pwd(NULL)", api_.rd_pwd(nullptr), -6);
        c.called("wr_pwd");
        c.result("wr_pwd(short)", api_.wr_pwd(kType, "12"), p == 1 ? -6 : p);
        c.called("wr_pwd");
        c.result("wr_pwd(not hexadecimal)", api_.wr_pwd(kType, "12G4"), p == 1 ? -6 : p);
        c.called("wr_pwd");
        c.result("wr_pwd(type 6)", api_.wr_pwd(6, "1234"), p == 1 ? -6 : p);
        c.called("wr_pwd");
        c.result("wr_pwd(NULL)", api_.wr_pwd(kType, nullptr), -6);
    }
    void erase() {
        const int32_t start = uniform(kEraseStart, kWriteEnd - 1);
        const int32_t count = uniform(1, std::min(kWriteEnd - start, 48));
        c.called("era_cmd");
        if (c.result("era_cmd", api_.era_cmd(kType, start, count), preamble()) == 1)
            std::fill_n(m_.memory.begin() + start, count, 0xFF);
        const int32_t end = std::min(start + count, kReadEnd);
        if (end > start) read_range(start, end - start);
    }
    void present_code() {
        if (chance(40)) {
            // One wrong code at a time: the next right one gives the three attempts back.
            std::string wrong = random_code();
            if (wrong == m_.code) wrong[0] = wrong[0] == '0' ? '1' : '0';
            c.called("chk_pwd");
            c.result("chk_pwd(wrong)", api_.chk_pwd(kType, wrong.c_str()), preamble() == 1 ? 0 : preamble());
        }
        c.called("chk_pwd");
        c.result("chk_pwd", api_.chk_pwd(kType, (chance(50) ? lower(m_.code) : m_.code).c_str()), preamble());
    }
    void read_code() {
        unsigned char code[MOLTERA7_CODE_SIZE + kGuardBand];
        std::memset(code, kGuard, sizeof code);
        c.called("rd_pwd");
        const int32_t r = c.result("rd_pwd", api_.rd_pwd(code), preamble());
        Bytes want;
        if (r == 1)
            for (std::size_t i = 0; i < m_.code.size(); i += 2)
                want.push_back(static_cast<unsigned char>(std::stoi(m_.code.substr(i, 2), nullptr, 16)));
        c.bytes("rd_pwd", code, want, r == 1 ? want.size() : 0);
    }
    void write_code() {
        const std::string code = random_code();
        c.called("wr_pwd");
        if (c.result("wr_pwd", api_.wr_pwd(kType, (chance(50) ? lower(code) : code).c_str()), preamble()) == 1) {
            m_.code = code;
            // A type 7 card has its code area erased first.
            m_.memory[10] = m_.memory[11] = 0xFF;
        }
        c.called("chk_pwd");
        c.result("chk_pwd of the new code", api_.chk_pwd(kType, m_.code.c_str()), preamble());
    }

    // ---- CPU cards ---------------------------------------------------------------------

    void select_slot() {
        const int slot = chance(85) ? 1 : chance(50) ? 2 : 7;  // 2 is empty, 7 sends nothing
        c.called("sele_cpu_card");
        if (c.result("sele_cpu_card", api_.sele_cpu_card(slot), reopening()) == 1 && slot <= 6) m_.slot = slot;
    }
    template <std::size_t Room>
    void cpu_answer(const char* call, int32_t (Terminal::*fn)(unsigned char*), const Bytes& want) {
        unsigned char answer[Room + kGuardBand];
        std::memset(answer, kGuard, sizeof answer);
        c.called(call);
        const int32_t p = preamble();
        const int32_t expected = p != 1 ? p : want.empty() ? 0 : 1;
        const int32_t r = c.result(call, (api_.*fn)(answer), expected);
        c.bytes(call, answer, r == 1 ? want : Bytes{}, r == 1 ? Room : 0);
    }
    void reset_cpu() {
        const bool card = m_.slot == 1;
        cpu_answer<MOLTERA7_RESET_ANSWER_SIZE>("restar_cpu_card", &Terminal::restar_cpu_card, card ? kAtr : Bytes{});
        if (preamble() == 1 && card) m_.directory_selected = false;
    }
    void select_directory() {
        const bool card = m_.slot == 1;
        cpu_answer<MOLTERA7_SELECT_ANSWER_SIZE>("sele_pboc_app", &Terminal::sele_pboc_app, card ? kFci : Bytes{});
        if (preamble() == 1 && card) m_.directory_selected = true;
    }
    void public_data() {
        const bool readable = m_.slot == 1 && m_.directory_selected;
        cpu_answer<MOLTERA7_PUBLIC_DATA_SIZE>("r_pub_data", &Terminal::r_pub_data, readable ? kPublicData : Bytes{});
    }
    void cpu_null() {
        c.called("restar_cpu_card");
        c.result("restar_cpu_card(NULL)", api_.restar_cpu_card(nullptr), -6);
        c.called("sele_pboc_app");
        c.result("sele_pboc_app(NULL)", api_.sele_pboc_app(nullptr), -6);
        c.called("r_pub_data");
        c.result("r_pub_data(NULL)", api_.r_pub_data(nullptr), -6);
    }

    // ---- magnetic stripe ----------------------------------------------------------------

    static constexpr const char* kTrack1Letters = "BCDEFGHIJKLMNOPQRSTUVWXYZ0123456789^/";
    // Neither alphabet holds the letter a, which joins two tracks in one text, so a random track
    // cannot contain a false separator.
    static constexpr const char* kDigits = "0123456789=";

    // Reads `type` and checks the text against the tracks the model holds.
    void read_tracks(int32_t type) {
        char buffer[MOLTERA7_TRACK_TEXT_SIZE + kGuardBand];
        std::memset(buffer, kGuard, sizeof buffer);
        const std::string* t = m_.track;
        std::string want;
        int32_t expected = 1;
        switch (type) {
            case 1: want = t[0]; break;
            case 2: want = t[1]; break;
            case 3: want = t[2]; break;
            case 4: want = t[1] + "a" + t[0]; break;
            default: want = t[1] + "a" + (t[2].empty() ? "\x7F" : t[2]); break;
        }
        if (type == 3 && t[2].empty()) {
            expected = -4;
            want.clear();
        } else if (type == 5 && t[2].empty()) {
            expected = -43;
        }
        if (!m_.settings_name_com1) {
            expected = -1;
            want.clear();
        }
        c.called("Rcard");
        const std::string call = "Rcard(" + std::to_string(type) + ")";
        c.result(call.c_str(), api_.Rcard(buffer, type), expected);
        if (expected != -1) c.text(call.c_str(), buffer, want);
        c.bytes(call.c_str(), reinterpret_cast<unsigned char*>(buffer), {}, MOLTERA7_TRACK_TEXT_SIZE);
    }
    // Writes `text` with `type`; true when written.
    bool write_tracks(std::string text, int32_t type, const std::string& changed) {
        c.called("Wcard");
        const std::string call = "Wcard(" + std::to_string(type) + ")";
        const bool ok = c.result(call.c_str(), api_.Wcard(text.data(), type), reopening()) == 1;
        if (m_.settings_name_com1) c.text((call + " text afterwards").c_str(), text.c_str(), changed);
        return ok;
    }
    void stripe_one_track() {
        const int32_t type = uniform(1, 3);
        const std::string text = type == 1 ? random_text(10, 60, kTrack1Letters) : random_text(10, 37, kDigits);
        if (write_tracks(text, type, text)) m_.track[type - 1] = text;
        read_tracks(type);
    }
    void stripe_two_tracks() {
        const int32_t type = chance(50) ? 4 : 5;
        const std::string t2 = random_text(10, 37, kDigits);
        // Now and then track 3 goes empty, and the reads say so.
        const std::string other = type == 4 ? random_text(10, 60, kTrack1Letters)
                                  : chance(20) ? std::string()
                                               : random_text(10, 100, kDigits);
        const std::string joined = t2 + "a" + other;
        if (write_tracks(joined, type, t2 + (type == 4 ? "\x02" : "A") + other)) {
            m_.track[1] = t2;
            m_.track[type == 4 ? 0 : 2] = other;
        }
        read_tracks(type);
        read_tracks(type == 4 ? 1 : 3);
    }
    void stripe_escape() {
        t_escape = true;
        char buffer[MOLTERA7_TRACK_TEXT_SIZE] = "x";
        c.called("Rcard");
        if (c.result("Rcard with Escape", api_.Rcard(buffer, uniform(1, 5)), m_.settings_name_com1 ? -5 : -1) == -5)
            c.text("Rcard with Escape", buffer, "");
        std::string text = random_text(10, 37, kDigits);
        c.called("Wcard");
        c.result("Wcard with Escape", api_.Wcard(text.data(), 2), m_.settings_name_com1 ? -5 : -1);
        t_escape = false;
    }
    void stripe_refusals() {
        char reset[] = "";
        c.called("Wcard");
        c.result("Wcard(6)", api_.Wcard(reset, 6), reopening());
        c.called("Rcard");
        c.result("Rcard(NULL)", api_.Rcard(nullptr, 2), -6);
        c.called("Wcard");
        c.result("Wcard(NULL)", api_.Wcard(nullptr, 2), -6);
        std::string long_text(494, '1');
        c.called("Wcard");
        c.result("Wcard(too long)", api_.Wcard(long_text.data(), 2), reopening() == 1 ? -6 : -1);
        c.check(long_text == std::string(494, '1'), "Wcard changed a text it refused");
    }

    void library_info() {
        c.called("moltera7_version");
        const char* version = moltera7_version();
        c.check(version && std::string(version) == M7_VERSION, "moltera7_version");
        c.called("moltera7_result_text");
        const char* words = moltera7_result_text("rd_ic", -4);
        // Fixed words for a known pair, then NULL for an unknown result, an unknown export and a
        // null name. finish() depends on this difference to find results without words.
        c.check(words && std::string(words) == "no card in the reader", "moltera7_result_text(rd_ic, -4)");
        c.called("moltera7_result_text");
        c.check(moltera7_result_text("rd_ic", 42) == nullptr, "moltera7_result_text(rd_ic, 42) is not NULL");
        c.called("moltera7_result_text");
        c.check(moltera7_result_text("no_such_export", 1) == nullptr, "moltera7_result_text of no export");
        c.called("moltera7_result_text");
        c.check(moltera7_result_text(nullptr, 1) == nullptr, "moltera7_result_text(NULL)");
    }

    // ---- PIN pad -----------------------------------------------------------------------

    void pin_entry() {
        char keys[MOLTERA7_KEY_ENTRY_SIZE + kGuardBand];
        std::memset(keys, kGuard, sizeof keys);
        const int32_t mode = chance(50) ? 1 : 2;
        c.called("Readkey");
        if (c.result("Readkey", api_.Readkey(kPadSettings, keys, mode), 1) == 1) c.text("Readkey", keys, kPinEntry);
        c.bytes("Readkey", reinterpret_cast<unsigned char*>(keys), {}, MOLTERA7_KEY_ENTRY_SIZE);
    }
    void pin_other() {
        char keys[MOLTERA7_KEY_ENTRY_SIZE] = "x";
        c.called("Readkey");
        if (c.result("Readkey(mode 3)", api_.Readkey(kPadSettings, keys, 3), 1) == 1) c.text("Readkey(mode 3)", keys, "");
        t_escape = true;
        std::strcpy(keys, "x");
        c.called("Readkey");
        if (c.result("Readkey with Escape", api_.Readkey(kPadSettings, keys, 1), -5) == -5)
            c.text("Readkey with Escape", keys, "");
        t_escape = false;
        std::strcpy(keys, "x");
        c.called("Readkey");
        c.result("Readkey(mode 4)", api_.Readkey(kPadSettings, keys, chance(50) ? 0 : 4), -6);
        c.text("Readkey(mode 4)", keys, "x");
        c.called("Readkey");
        // A terminal object's pad is on its own line, whatever the digit.
        const int32_t r = c.result("Readkey(port 0)", api_.Readkey("0,9600,n,8,1", keys, 1), object_ ? 1 : -1);
        if (r == 1) c.text("Readkey(port 0)", keys, kPinEntry);
        c.called("Readkey");
        c.result("Readkey(NULL)", api_.Readkey(nullptr, keys, 1), -6);
    }

    const Step& pick() {
        unsigned total = 0;
        for (const Step& s : steps_) total += s.weight;
        // A draw from 0 to the total less one, then each weight is taken off until the rest falls
        // inside a step. A draw of 13 passes "init good" with its 12, leaves 1, and lands in "init
        // bad". The draw is below the total, so the loop finds a step.
        unsigned at = static_cast<unsigned>(uniform(0, static_cast<int>(total) - 1));
        for (const Step& s : steps_) {
            if (at < s.weight) return s;
            at -= s.weight;
        }
        return steps_.back();
    }

    std::mt19937 rng_;
    Model m_;
    // Weighted so that the slow calls (a CPU card answer takes 1 s, a swipe
    // 220 ms, a PIN entry 150 ms) do not crowd out the rest.
    const std::vector<Step> steps_ = {
        {"init good", 12, [this] { init_good(); }},
        {"init bad", 6, [this] { init_bad(); }},
        {"close", 12, [this] { close(); }},
        {"external port", 10, [this] { exp_port(); }},
        {"escape hook", 4, [this] { escape_hook(); }},
        {"library info", 4, [this] { library_info(); }},
        {"select card", 10, [this] { select_card(); }},
        {"power cycle", 2, [this] { power_cycle(); }},
        {"select area", 10, [this] { select_area(); }},
        {"write then read", 60, [this] { write_then_read(); }},
        {"read", 60, [this] { read_random(); }},
        {"bad arguments", 8, [this] { bad_arguments(); }},
        {"erase", 24, [this] { erase(); }},
        {"present code", 24, [this] { present_code(); }},
        {"read code", 16, [this] { read_code(); }},
        {"write code", 12, [this] { write_code(); }},
        {"select slot", 6, [this] { select_slot(); }},
        {"reset cpu", 1, [this] { reset_cpu(); }},
        {"select directory", 1, [this] { select_directory(); }},
        {"public data", 1, [this] { public_data(); }},
        {"cpu null", 4, [this] { cpu_null(); }},
        {"stripe one track", 3, [this] { stripe_one_track(); }},
        {"stripe two tracks", 2, [this] { stripe_two_tracks(); }},
        {"stripe escape", 4, [this] { stripe_escape(); }},
        {"stripe refusals", 4, [this] { stripe_refusals(); }},
        {"pin entry", 3, [this] { pin_entry(); }},
        {"pin other", 2, [this] { pin_other(); }},
    };
};

int MOLTERA7_CALL escape_test(void* user) {
    if (user != t_soak) ++g_foreign_user;
    return t_escape ? 1 : 0;
}

// One fixed-width line at the start of the file, so that a reader never
// sees two lines and the file never grows.
void write_progress(int fd, std::uint64_t calls, std::uint64_t failures, int descriptors) {
    if (fd < 0) return;
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%12" PRIu64 " %12" PRIu64 " %6d\n", calls, failures, descriptors);
    if (n > 0 && pwrite(fd, line, static_cast<std::size_t>(n), 0) != n) std::perror("progress");
}

int usage() {
    std::fprintf(stderr, "usage: soak_host --seconds S [--seed N] [--progress FILE] [--terminals DEVICE,DEVICE...]\n");
    return 2;
}

using Clock = std::chrono::steady_clock;

// What the soaks of the process did, added up, on standard output.
struct Totals {
    std::uint64_t calls = 0;
    std::uint64_t failures = 0;
    std::map<std::string, std::uint64_t> per_export;
    std::map<std::pair<std::string, int32_t>, std::uint64_t> seen;
    void add(const Checker& c) {
        calls += c.calls;
        failures += c.failures;
        for (const auto& [name, count] : c.per_export) per_export[name] += count;
        for (const auto& [key, count] : c.seen) seen[key] += count;
    }
    void print() const {
        for (const auto& [name, count] : per_export) std::printf("export %-26s %10" PRIu64 "\n", name.c_str(), count);
        for (const auto& [key, count] : seen)
            std::printf("result %-26s %4d %10" PRIu64 "\n", key.first.c_str(), key.second, count);
    }
};

// The exports' own terminal, on com1 to com9 as the environment maps them.
int soak_exports(unsigned seed, Clock::time_point end, int progress_fd) {
    // Every port a call can name must lead to the simulator, never to a real device.
    for (char n = '1'; n <= '9'; ++n) {
        const std::string variable = std::string("MOLTERA7_COM") + n;
        const char* v = std::getenv(variable.c_str());
        if (!v || !*v) {
            std::fprintf(stderr, "soak_host: %s is not set; map com1 to com9 to the simulator\n", variable.c_str());
            return 2;
        }
    }
    Exports exports;
    Soak soak(seed, exports);
    moltera7_set_escape_query(escape_query);
    soak.c.called("moltera7_set_escape_query");
    soak.c.called("Init_com");
    soak.c.result("Init_com", Init_com("1,9600,n,8,1"), 1);

    auto next_report = Clock::now();
    while (Clock::now() < end) {
        soak.run_one();
        if (Clock::now() >= next_report) {
            write_progress(progress_fd, soak.c.calls, soak.c.failures, soak.descriptors_last);
            next_report = Clock::now() + std::chrono::seconds(1);
        }
    }
    soak.finish();
    write_progress(progress_fd, soak.c.calls, soak.c.failures, soak.descriptors_last);

    Totals totals;
    totals.add(soak.c);
    totals.print();
    std::printf("soak_host seed %u: %" PRIu64 " calls, %" PRIu64 " failures, descriptors after close_com %d first, %d last\n",
                seed, totals.calls, totals.failures, soak.descriptors_first, soak.descriptors_last);
    return soak.c.failures == 0 && soak.descriptors_first == soak.descriptors_last ? 0 : 1;
}

// A terminal object on each device, each soaked on a thread of its own.
// The process's descriptors are counted before the first opening and after
// the last close: the same count, or a descriptor was left behind.
int soak_objects(unsigned seed, const std::vector<std::string>& devices, Clock::time_point end, int progress_fd) {
    // No export runs here; should one, no port it names leads anywhere.
    for (char n = '1'; n <= '9'; ++n)
        setenv((std::string("MOLTERA7_COM") + n).c_str(), "/nonexistent/moltera7-soak-objects", 1);
    const int descriptors_first = descriptor_count();
    std::vector<std::unique_ptr<Object>> objects;
    std::vector<std::unique_ptr<Soak>> soaks;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        objects.push_back(std::make_unique<Object>(devices[i]));
        soaks.push_back(std::make_unique<Soak>(seed * 1000 + static_cast<unsigned>(i), *objects.back(),
                                               static_cast<int>(i + 1)));
    }
    std::atomic<std::size_t> running{soaks.size()};
    std::vector<std::thread> threads;
    for (auto& soak : soaks)
        threads.emplace_back([&soak, &running, end] {
            soak->begin();
            while (Clock::now() < end) soak->run_one();
            soak->finish();
            --running;
        });
    const auto progress_now = [&] {
        std::uint64_t calls = 0;
        std::uint64_t failures = 0;
        for (const auto& soak : soaks) {
            calls += soak->c.calls;
            failures += soak->c.failures;
        }
        write_progress(progress_fd, calls, failures, -1);
    };
    while (running.load() > 0) {
        progress_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (std::thread& t : threads) t.join();
    progress_now();
    objects.clear();
    const int descriptors_last = descriptor_count();

    Totals totals;
    for (const auto& soak : soaks) totals.add(soak->c);
    if (g_foreign_user.load() != 0) {
        std::fprintf(stderr, "FAIL %" PRIu64 " Escape tests were handed another terminal's user pointer\n",
                     g_foreign_user.load());
        totals.failures += g_foreign_user.load();
    }
    totals.print();
    std::printf("soak_host seed %u, %zu terminals: %" PRIu64 " calls, %" PRIu64
                " failures, descriptors after moltera7_close %d first, %d last\n",
                seed, devices.size(), totals.calls, totals.failures, descriptors_first, descriptors_last);
    return totals.failures == 0 && descriptors_first == descriptors_last ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = -1;
    unsigned seed = 1;
    const char* progress = nullptr;
    std::vector<std::string> devices;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (flag == "--seed") {
            seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (flag == "--progress") {
            progress = argv[i + 1];
        } else if (flag == "--terminals") {
            std::string list = argv[i + 1];
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                if (comma > at) devices.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
            if (devices.empty()) return usage();
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0 || seconds <= 0) return usage();
    const int progress_fd = progress ? open(progress, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (progress && progress_fd < 0) {
        std::perror(progress);
        return 2;
    }
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const int status = devices.empty() ? soak_exports(seed, end, progress_fd)
                                       : soak_objects(seed, devices, end, progress_fd);
    if (progress_fd >= 0) ::close(progress_fd);
    return status;
}
