// The soak host: one process against one simulator (tests/soak/soak.json on
// the pty that MOLTERA7_COM1 to MOLTERA7_COM9 all name), calling the shipped
// library for a given time with calls drawn at random over every export.
//
// A model of the terminal's state (memory, code, power, CPU slot and file,
// tracks, stored settings) gives the exact result and the exact bytes of
// every call, and every destination carries a guard band behind the room the
// export may use; at the end, every result that came back must have words
// in the library's own table (moltera7_result_text). After every close_com
// the process's descriptors are counted: no port is open then, so the count
// must stay what it was the first time. scripts/soak starts these hosts, samples their descriptors and
// memory, and judges the run.
//
// Usage: soak_host --seconds S [--seed N] [--progress FILE]
// The progress file holds one line, rewritten in place about once a second:
// calls, failures, the descriptors after the latest close_com.
// Standard output ends with the calls of each export, the count of each
// result of each export, and a summary line; failures go to standard
// error. Exit status 0 clean, 1 on any failure, 2 on bad usage or unmapped
// ports.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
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

// ---- Checks ----------------------------------------------------------------------------

class Checker {
public:
    std::uint64_t calls = 0;
    std::uint64_t failures = 0;
    std::map<std::string, std::uint64_t> per_export;
    // Every (export, result) that came back: the library's own table of
    // result words must know each of them.
    std::map<std::pair<std::string, int32_t>, std::uint64_t> seen;
    std::string step;  // the step being run, for the failure lines

    // One export called.
    void called(const char* name) {
        // Must come before result(), which files the result under the export named here. A call
        // made without it would be counted for the export before.
        ++calls;
        ++per_export[name];
        current_ = name;
    }
    // Hands back what the library gave, not what was expected, so that a step changes the model
    // only when the call really succeeded. A wrong result is recorded in seen as well, and is
    // later checked for words too.
    int32_t result(const char* call, int32_t got, int32_t want) {
        if (got != want) fail(std::string(call) + " = " + std::to_string(got) + ", expected " + std::to_string(want));
        ++seen[{current_, got}];
        return got;
    }
    // `want` at `p`, then the guard up to `room` + the guard band.
    void bytes(const char* call, const unsigned char* p, const Bytes& want, std::size_t room) {
        // Three zones: the wanted bytes must match, the rest of the room is skipped, and the 16
        // bytes behind the room must still be EE. With 8 wanted bytes and a room of 21, bytes 0 to
        // 7 are compared, 8 to 20 skipped and 21 to 36 are guard. An empty want with room 0 checks
        // that nothing was written at the start. The buffer must hold room + 16 bytes.
        for (std::size_t i = 0; i < room + kGuardBand; ++i) {
            const bool data = i < want.size();
            const unsigned char expected = data ? want[i] : kGuard;
            if (!data && i < room) continue;  // room the export may use but need not
            if (p[i] != expected) {
                char line[160];
                std::snprintf(line, sizeof line, "%s: byte %zu is %02X, expected %02X", call, i, p[i], expected);
                fail(line);
                // One line for a wrong buffer is enough; the bytes behind the first difference
                // would mostly repeat it.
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
        ++failures;
        // What the system said behind the call that failed, if anything.
        char cause[400] = {};
        moltera7_last_error(cause, sizeof cause);
        // Later failures are still counted and still decide the exit status, but only the first
        // 100 are printed, so a run that goes wrong early does not fill the log for hours.
        if (failures <= 100)
            std::fprintf(stderr, "FAIL call %" PRIu64 " (%s): %s%s%s\n", calls, step.c_str(), what.c_str(),
                         cause[0] ? "; the system: " : "", cause);
    }

private:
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

// A global because the query is a plain function without a context argument. A step that sets it
// must clear it again, or every later swipe or key wait would end with -5.
bool g_escape = false;
int escape_query() { return g_escape ? 1 : 0; }

class Soak {
public:
    // The seed fixes the sequence of draws, but the run ends by time, so two runs with one seed
    // may stop at different steps. The steps capture this, so the object must stay where it was
    // built: the steps of a copy would work on the original.
    Soak(unsigned seed) : rng_(seed) {}

    void run_one() {
        const Step& s = pick();
        // Set before the step runs, so that each failure line names the step it happened in.
        c.step = s.name;
        s.run();
    }
    void finish() {
        // Also gives a count in a run so short that no close step was drawn.
        close();  // the last descriptor count, with no port open
        const auto seen = c.seen;
        // One question for each distinct pair of export and result, however often it came back. A
        // result that differs from the model's expectation may still have words, so this check is
        // separate from result().
        for (const auto& [key, count] : seen) {
            const auto& [name, result] = key;
            c.called("moltera7_result_text");
            const char* words = moltera7_result_text(name.c_str(), result);
            c.check(words && *words, name + " gave " + std::to_string(result) + ", which has no result words");
        }
    }
    Checker c;
    // -1 until the first close_com. The first count becomes the reference for all later ones.
    int descriptors_first = -1;
    int descriptors_last = -1;

private:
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
        // All four name port 1 and differ only in speed, so any of them makes the stored settings
        // good again.
        static const char* const settings[] = {"1,9600,n,8,1", "1,4800,n,8,1", "1,2400,n,8,1", "1,1200,n,8,1"};
        c.called("Init_com");
        c.result("Init_com", Init_com(settings[uniform(0, 3)]), 1);
        m_.settings_name_com1 = true;
    }
    void init_bad() {
        c.called("Init_com");
        // Unlike the texts below, a null pointer is refused before anything is stored, so the
        // model's flag does not change.
        c.result("Init_com(NULL)", Init_com(nullptr), -6);  // the stored settings stay
        if (!chance(50)) return;
        // Stored all the same: every command's reopening fails until the next good Init_com.
        c.called("Init_com");
        c.result("Init_com(port 0)", Init_com(chance(50) ? "0,9600,n,8,1" : ""), -1);
        m_.settings_name_com1 = false;
        c.called("sele_card");
        c.result("sele_card after a bad Init_com", sele_card(kType), -1);
        unsigned char data[8 + kGuardBand];
        std::memset(data, kGuard, sizeof data);
        c.called("rd_ic");
        c.result("rd_ic after a bad Init_com", rd_ic(kType, 0, 8, data), -1);
        // The same check as for any refused call: the first 16 bytes must be untouched, although
        // the terminal could have filled 8 of them.
        c.bytes("rd_ic after a bad Init_com", data, {}, 0);
        c.called("Rcard");
        char buffer[MOLTERA7_TRACK_TEXT_SIZE] = {};
        c.result("Rcard after a bad Init_com", Rcard(buffer, 2), -1);
        // Restores working settings before the step ends. The other steps can therefore count on a
        // line that reopens.
        init_good();
    }
    void close() {
        c.called("close_com");
        close_com();
        const int n = descriptor_count();
        // The progress file is open by this time, so it is part of the reference count and does
        // not look like a leak.
        if (descriptors_first < 0) descriptors_first = n;
        descriptors_last = n;
        c.check(n == descriptors_first, "descriptors after close_com: " + std::to_string(n) + ", after the first " +
                                            std::to_string(descriptors_first));
    }
    void exp_port() {
        // K and Z are accepted like the other letters: the export answers 1 for all of these and
        // refuses only the port number.
        static const int32_t letters[] = {'A', 'B', 'C', 'K', 'Z', 0x141};  // 0x141: only the low byte counts
        c.called("sele_exp_port");
        c.result("sele_exp_port", sele_exp_port(uniform(1, 4), letters[uniform(0, 5)]), 1);
        c.called("sele_exp_port");
        c.result("sele_exp_port(port outside 1-4)", sele_exp_port(chance(50) ? 0 : 5, 'A'), -1);
    }
    void escape_hook() {
        c.called("moltera7_set_escape_query");
        moltera7_set_escape_query(chance(50) ? nullptr : escape_query);
        c.called("moltera7_set_escape_query");
        // Ends with the real query installed whatever was drawn above, because the Escape steps
        // need it to be asked.
        moltera7_set_escape_query(escape_query);
    }

    // ---- contact cards ----------------------------------------------------------------

    void select_card() {
        c.called("sele_card");
        c.result("sele_card(7)", sele_card(kType), reopening());
        c.called("sele_card");
        // A type the library does not know gives the same result as a known one; only the
        // reopening decides it.
        c.result("sele_card(no type)", sele_card(chance(50) ? 0 : uniform(13, 1000)), reopening());
    }
    void power_cycle() {
        c.called("power_on_off");
        c.result("power_on_off(2)", power_on_off(2), reopening());
        // The model follows only when the line could be opened, since otherwise the terminal never
        // got the command.
        if (m_.settings_name_com1) m_.powered = false;
        c.called("power_on_off");
        c.result("power_on_off(2) when off", power_on_off(2), reopening());
        // Every contact and CPU card command now finds the card not powered.
        unsigned char data[8 + kGuardBand];
        std::memset(data, kGuard, sizeof data);
        c.called("rd_ic");
        c.result("rd_ic when off", rd_ic(kType, 0, 8, data), preamble());
        c.bytes("rd_ic when off", data, {}, 0);
        c.called("sele_area");
        c.result("sele_area when off", sele_area(uniform(0, 8)), preamble());
        c.called("chk_pwd");
        c.result("chk_pwd when off", chk_pwd(kType, m_.code.c_str()), preamble());
        unsigned char atr[MOLTERA7_RESET_ANSWER_SIZE + kGuardBand];
        std::memset(atr, kGuard, sizeof atr);
        c.called("restar_cpu_card");
        c.result("restar_cpu_card when off", restar_cpu_card(atr), preamble());
        c.bytes("restar_cpu_card when off", atr, {}, 0);
        c.called("power_on_off");
        // The line is opened before the argument is looked at, so stored settings that open
        // nothing give -1 and not -6.
        c.result("power_on_off(3)", power_on_off(3), m_.settings_name_com1 ? -6 : -1);
        c.called("power_on_off");
        c.result("power_on_off(1)", power_on_off(1), reopening());
        // Power comes back within the step, so no other step meets a card that is off.
        if (m_.settings_name_com1) m_.powered = true;
        c.called("power_on_off");
        c.result("power_on_off(1) when on", power_on_off(1), reopening());
    }
    void select_area() {
        c.called("sele_area");
        c.result("sele_area", sele_area(uniform(0, 8)), m_.settings_name_com1 ? preamble() : -1);
        c.called("sele_area");
        // Here the argument is refused without regard to power, so the expectation uses
        // reopening() and not preamble(). rd_ic and the other card commands report -2 first.
        c.result("sele_area(outside 0-8)", sele_area(chance(50) ? 9 : -1), reopening() == 1 ? -6 : -1);
    }
    void write_then_read() {
        // Four in five writes are short. The rest go up to 146 bytes, the whole range from 32 to
        // 178, which leaves 32 as the only possible start.
        const int32_t length = chance(80) ? uniform(1, 64) : uniform(65, kWriteEnd - kWriteStart);
        const int32_t start = uniform(kWriteStart, kWriteEnd - length);
        std::string data;
        // wr_ic takes its data as a text, and one that ends before the length given is refused
        // with -6, as bad_arguments checks. A random 00 would turn a good write into such a
        // refusal.
        for (int32_t i = 0; i < length; ++i) data += static_cast<char>(uniform(1, 255));  // a text: no 00
        if (length >= 2 && chance(3)) data.replace(0, 2, "\x62\x02");  // data that read as a refusal
        c.called("wr_ic");
        if (c.result("wr_ic", wr_ic(kType, start, length, data.c_str()), preamble()) == 1)
            std::memcpy(m_.memory.data() + start, data.data(), static_cast<std::size_t>(length));
        // Read back what the read range holds of it.
        const int32_t end = std::min(start + length, kReadEnd);
        if (end > start) read_range(start, end - start);
    }
    void read_range(int32_t start, int32_t length) {
        // Sized to the request, so the guard begins right behind the last byte asked for.
        std::vector<unsigned char> buffer(static_cast<std::size_t>(length) + kGuardBand, kGuard);
        // A refusal is a status reply with 62 02 at offsets 3 and 4, where a
        // data reply holds its first two data bytes: data that begin 62 02
        // read as refused, and the read stops with 0 and a 00 where they
        // would have gone.
        const bool reads_as_refused = length >= 2 && m_.memory[start] == 0x62 && m_.memory[start + 1] == 0x02;
        const int32_t p = preamble();
        c.called("rd_ic");
        // What happens before the read wins: a failed preamble, then data that look like a
        // refusal, then success.
        const int32_t r = c.result("rd_ic", rd_ic(kType, start, length, buffer.data()),
                                   p != 1 ? p : reads_as_refused ? 0 : 1);
        const auto from = m_.memory.begin() + start;
        if (r == 1)
            c.bytes("rd_ic", buffer.data(), Bytes(from, from + length), static_cast<std::size_t>(length));
        else
            c.bytes("rd_ic", buffer.data(), r == 0 ? Bytes{0x00} : Bytes{}, 0);
    }
    void read_random() {
        // The start may be as low as 0, so these reads also cover the bytes below 32 that only
        // erasing or a new code can change.
        const int32_t start = uniform(0, kReadEnd - 1);
        read_range(start, uniform(1, kReadEnd - start));
    }
    // Two kinds of refusal. A null pointer gives -6 in any state, before the line is touched; a
    // bad range or text is judged only after the preamble, so its failure comes first. Nothing
    // here may change the model.
    void bad_arguments() {
        unsigned char data[8 + kGuardBand];
        std::memset(data, kGuard, sizeof data);
        c.called("rd_ic");
        c.result("rd_ic(NULL)", rd_ic(kType, 0, 4, nullptr), -6);
        const int32_t p = preamble();
        c.called("rd_ic");
        // Starts at 172 and would end at 180, past the 176 a read may reach.
        c.result("rd_ic past the end", rd_ic(kType, kReadEnd - 4, 8, data), p == 1 ? -6 : p);
        c.called("rd_ic");
        c.result("rd_ic of 0 bytes", rd_ic(kType, 40, 0, data), p == 1 ? -6 : p);
        // One check for both refused reads, as neither may have written into the buffer they
        // share.
        c.bytes("rd_ic refused", data, {}, 0);
        c.called("wr_ic");
        c.result("wr_ic below 32", wr_ic(kType, 20, 4, "ABCD"), p == 1 ? -6 : p);
        c.called("wr_ic");
        // Starts at 176, which a write may reach, but ends at 180, past 178.
        c.result("wr_ic past the end", wr_ic(kType, kWriteEnd - 2, 4, "ABCD"), p == 1 ? -6 : p);
        c.called("wr_ic");
        c.result("wr_ic of a short text", wr_ic(kType, 40, 8, "ABC"), p == 1 ? -6 : p);
        c.called("wr_ic");
        c.result("wr_ic(NULL)", wr_ic(kType, 40, 4, nullptr), -6);
        c.called("era_cmd");
        c.result("era_cmd below 14", era_cmd(kType, kEraseStart - 1, 1), p == 1 ? -6 : p);
        c.called("era_cmd");
        // 170 and 9 make 179, one past the end, so this tests the limit itself.
        c.result("era_cmd past 178", era_cmd(kType, 170, 9), p == 1 ? -6 : p);
        c.called("chk_pwd");
        c.result("chk_pwd(NULL)", chk_pwd(kType, nullptr), -6);
        c.called("rd_pwd");
        c.result("rd_pwd(NULL)", rd_pwd(nullptr), -6);
        c.called("wr_pwd");
        c.result("wr_pwd(short)", wr_pwd(kType, "12"), p == 1 ? -6 : p);
        c.called("wr_pwd");
        c.result("wr_pwd(not hexadecimal)", wr_pwd(kType, "12G4"), p == 1 ? -6 : p);
        c.called("wr_pwd");
        c.result("wr_pwd(type 6)", wr_pwd(6, "1234"), p == 1 ? -6 : p);
        c.called("wr_pwd");
        c.result("wr_pwd(NULL)", wr_pwd(kType, nullptr), -6);
    }
    void erase() {
        const int32_t start = uniform(kEraseStart, kWriteEnd - 1);
        // Never past 178 and never more than 48 bytes: from 170 at most 8, from 14 at most 48.
        const int32_t count = uniform(1, std::min(kWriteEnd - start, 48));
        c.called("era_cmd");
        if (c.result("era_cmd", era_cmd(kType, start, count), preamble()) == 1)
            std::fill_n(m_.memory.begin() + start, count, 0xFF);
        const int32_t end = std::min(start + count, kReadEnd);
        if (end > start) read_range(start, end - start);
    }
    void present_code() {
        if (chance(40)) {
            // One wrong code at a time: the next right one gives the three attempts back.
            std::string wrong = random_code();
            // The random code may be the right one by chance. Changing its first digit to 0, or to
            // 1 where it was 0, makes it differ in every case.
            if (wrong == m_.code) wrong[0] = wrong[0] == '0' ? '1' : '0';
            c.called("chk_pwd");
            c.result("chk_pwd(wrong)", chk_pwd(kType, wrong.c_str()), preamble() == 1 ? 0 : preamble());
        }
        c.called("chk_pwd");
        // Half of the time in small letters, which must be accepted as the same code. This call
        // comes last in the step, so a wrong code never leaves attempts used up for the next one.
        c.result("chk_pwd", chk_pwd(kType, (chance(50) ? lower(m_.code) : m_.code).c_str()), preamble());
    }
    void read_code() {
        unsigned char code[MOLTERA7_CODE_SIZE + kGuardBand];
        std::memset(code, kGuard, sizeof code);
        c.called("rd_pwd");
        const int32_t r = c.result("rd_pwd", rd_pwd(code), preamble());
        Bytes want;
        // Two digits make one byte: "1234" is expected as 12 34.
        if (r == 1)
            for (std::size_t i = 0; i < m_.code.size(); i += 2)
                want.push_back(static_cast<unsigned char>(std::stoi(m_.code.substr(i, 2), nullptr, 16)));
        // The room is the two bytes of this card's code and not MOLTERA7_CODE_SIZE, so a third
        // byte written behind them counts as a failure.
        c.bytes("rd_pwd", code, want, r == 1 ? want.size() : 0);
    }
    void write_code() {
        const std::string code = random_code();
        c.called("wr_pwd");
        if (c.result("wr_pwd", wr_pwd(kType, (chance(50) ? lower(code) : code).c_str()), preamble()) == 1) {
            // Stored in capitals even when it was sent in small letters, so later comparisons and
            // conversions see one form.
            m_.code = code;
            // A type 7 card has its code area erased first.
            m_.memory[10] = m_.memory[11] = 0xFF;
        }
        // Proves that the terminal took the new code, and not only that it answered 1.
        c.called("chk_pwd");
        c.result("chk_pwd of the new code", chk_pwd(kType, m_.code.c_str()), preamble());
    }

    // ---- CPU cards ---------------------------------------------------------------------

    void select_slot() {
        // 85 in 100 draws choose the slot that has a card; the others split evenly between 2 and
        // 7.
        const int slot = chance(85) ? 1 : chance(50) ? 2 : 7;  // 2 is empty, 7 sends nothing
        c.called("sele_cpu_card");
        // Slot 7 is answered with 1 too, but the terminal is sent nothing and keeps its slot, so
        // the model must keep it as well.
        if (c.result("sele_cpu_card", sele_cpu_card(slot), reopening()) == 1 && slot <= 6) m_.slot = slot;
    }
    // Room is what the header promises the export may fill. An empty want stands for a card that
    // does not answer: the expected result is then 0 and the buffer must stay as it was. A shorter
    // answer than Room is fine as long as nothing is written behind Room.
    template <std::size_t Room>
    void cpu_answer(const char* call, int32_t (*fn)(unsigned char*), const Bytes& want) {
        unsigned char answer[Room + kGuardBand];
        std::memset(answer, kGuard, sizeof answer);
        c.called(call);
        const int32_t p = preamble();
        const int32_t expected = p != 1 ? p : want.empty() ? 0 : 1;
        const int32_t r = c.result(call, fn(answer), expected);
        c.bytes(call, answer, r == 1 ? want : Bytes{}, r == 1 ? Room : 0);
    }
    void reset_cpu() {
        const bool card = m_.slot == 1;
        cpu_answer<MOLTERA7_RESET_ANSWER_SIZE>("restar_cpu_card", restar_cpu_card, card ? kAtr : Bytes{});
        // A reset takes the card back to its start, so public data need a new select first. With
        // slot 2 chosen the card in slot 1 is not reset, and its selection stays.
        if (preamble() == 1 && card) m_.directory_selected = false;
    }
    void select_directory() {
        const bool card = m_.slot == 1;
        cpu_answer<MOLTERA7_SELECT_ANSWER_SIZE>("sele_pboc_app", sele_pboc_app, card ? kFci : Bytes{});
        if (preamble() == 1 && card) m_.directory_selected = true;
    }
    void public_data() {
        // Needs both the right slot and a select since the last reset; otherwise the export is
        // expected to give 0.
        const bool readable = m_.slot == 1 && m_.directory_selected;
        cpu_answer<MOLTERA7_PUBLIC_DATA_SIZE>("r_pub_data", r_pub_data, readable ? kPublicData : Bytes{});
    }
    void cpu_null() {
        c.called("restar_cpu_card");
        c.result("restar_cpu_card(NULL)", restar_cpu_card(nullptr), -6);
        c.called("sele_pboc_app");
        c.result("sele_pboc_app(NULL)", sele_pboc_app(nullptr), -6);
        c.called("r_pub_data");
        c.result("r_pub_data(NULL)", r_pub_data(nullptr), -6);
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
            // Type 5 puts the character 7F where an empty track 3 would be, and -43 reports it.
            // Type 3 has nothing else to give, so the same empty track is -4 with an empty text.
            default: want = t[1] + "a" + (t[2].empty() ? "\x7F" : t[2]); break;
        }
        if (type == 3 && t[2].empty()) {
            expected = -4;
            want.clear();
        } else if (type == 5 && t[2].empty()) {
            expected = -43;
        }
        // Comes after the track rules because it overrides them: without a line no track is read.
        if (!m_.settings_name_com1) {
            expected = -1;
            want.clear();
        }
        c.called("Rcard");
        const std::string call = "Rcard(" + std::to_string(type) + ")";
        c.result(call.c_str(), Rcard(buffer, type), expected);
        // After -1 the buffer is expected to hold only guard bytes, with no terminating zero, so
        // it cannot be compared as a text.
        if (expected != -1) c.text(call.c_str(), buffer, want);
        c.bytes(call.c_str(), reinterpret_cast<unsigned char*>(buffer), {}, MOLTERA7_TRACK_TEXT_SIZE);
    }
    // Writes `text` with `type`; true when written.
    bool write_tracks(std::string text, int32_t type, const std::string& changed) {
        c.called("Wcard");
        const std::string call = "Wcard(" + std::to_string(type) + ")";
        const bool ok = c.result(call.c_str(), Wcard(text.data(), type), reopening()) == 1;
        if (m_.settings_name_com1) c.text((call + " text afterwards").c_str(), text.c_str(), changed);
        return ok;
    }
    void stripe_one_track() {
        const int32_t type = uniform(1, 3);
        const std::string text = type == 1 ? random_text(10, 60, kTrack1Letters) : random_text(10, 37, kDigits);
        // Updated before the read, which then compares the stripe with the new text. Types 1 to 3
        // are the track numbers themselves.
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
        // Wcard overwrites the joining a, with 02 for type 4 and with A for type 5:
        // "4711=2512a011234" with type 5 is left as "4711=2512A011234".
        if (write_tracks(joined, type, t2 + (type == 4 ? "\x02" : "A") + other)) {
            m_.track[1] = t2;
            m_.track[type == 4 ? 0 : 2] = other;
        }
        read_tracks(type);
        // Reads the second track of the pair alone too. After a type 5 write with an empty track
        // 3, the first read gives -43 and this one -4.
        read_tracks(type == 4 ? 1 : 3);
    }
    void stripe_escape() {
        // Pressed before the call, so the wait ends at once instead of waiting for a swipe. The
        // written text never reaches a card, so the model's tracks stay.
        g_escape = true;
        char buffer[MOLTERA7_TRACK_TEXT_SIZE] = "x";
        c.called("Rcard");
        if (c.result("Rcard with Escape", Rcard(buffer, uniform(1, 5)), m_.settings_name_com1 ? -5 : -1) == -5)
            c.text("Rcard with Escape", buffer, "");
        std::string text = random_text(10, 37, kDigits);
        c.called("Wcard");
        c.result("Wcard with Escape", Wcard(text.data(), 2), m_.settings_name_com1 ? -5 : -1);
        g_escape = false;
    }
    void stripe_refusals() {
        char reset[] = "";
        c.called("Wcard");
        // A writable empty array, as type 6 has no track text to give. The result is that of the
        // reopening alone.
        c.result("Wcard(6)", Wcard(reset, 6), reopening());
        c.called("Rcard");
        c.result("Rcard(NULL)", Rcard(nullptr, 2), -6);
        c.called("Wcard");
        c.result("Wcard(NULL)", Wcard(nullptr, 2), -6);
        std::string long_text(494, '1');
        c.called("Wcard");
        c.result("Wcard(too long)", Wcard(long_text.data(), 2), reopening() == 1 ? -6 : -1);
        // A refused text must come back unchanged, without the replaced separator or any other
        // trace of the attempt.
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
        // Expects 1 whatever the stored settings are, as kPadSettings is opened instead of them.
        // Both modes give the same entry.
        if (c.result("Readkey", Readkey(kPadSettings, keys, mode), 1) == 1) c.text("Readkey", keys, kPinEntry);
        c.bytes("Readkey", reinterpret_cast<unsigned char*>(keys), {}, MOLTERA7_KEY_ENTRY_SIZE);
    }
    void pin_other() {
        char keys[MOLTERA7_KEY_ENTRY_SIZE] = "x";
        c.called("Readkey");
        if (c.result("Readkey(mode 3)", Readkey(kPadSettings, keys, 3), 1) == 1) c.text("Readkey(mode 3)", keys, "");
        g_escape = true;
        // Set back to "x" before the next call, so that an empty text shows what that call wrote
        // and not what the one before left.
        std::strcpy(keys, "x");
        c.called("Readkey");
        if (c.result("Readkey with Escape", Readkey(kPadSettings, keys, 1), -5) == -5)
            c.text("Readkey with Escape", keys, "");
        g_escape = false;
        std::strcpy(keys, "x");
        c.called("Readkey");
        c.result("Readkey(mode 4)", Readkey(kPadSettings, keys, chance(50) ? 0 : 4), -6);
        // A mode outside 1 to 3 is refused before the buffer is touched, so the "x" must still be
        // there.
        c.text("Readkey(mode 4)", keys, "x");
        c.called("Readkey");
        c.result("Readkey(port 0)", Readkey("0,9600,n,8,1", keys, 1), -1);
        c.called("Readkey");
        c.result("Readkey(NULL)", Readkey(nullptr, keys, 1), -6);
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

// One fixed-width line at the start of the file, so that a reader never
// sees two lines and the file never grows.
void write_progress(int fd, const Soak& soak) {
    // Without --progress there is no file and nothing to write.
    if (fd < 0) return;
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%12" PRIu64 " %12" PRIu64 " %6d\n", soak.c.calls,
                                soak.c.failures, soak.descriptors_last);
    if (n > 0 && pwrite(fd, line, static_cast<std::size_t>(n), 0) != n) std::perror("progress");
}

int usage() {
    std::fprintf(stderr, "usage: soak_host --seconds S [--seed N] [--progress FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = -1;
    unsigned seed = 1;
    const char* progress = nullptr;
    // Takes the arguments in pairs of flag and value; a flag left without a value is not looked at
    // here.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (flag == "--seed")
            seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (flag == "--progress")
            progress = argv[i + 1];
        else
            return usage();
    }
    // argc counts the program's name, so an even count means a flag without its value. A missing
    // --seconds leaves -1 and a text that is no number gives 0, and both are refused.
    if (argc % 2 == 0 || seconds <= 0) return usage();
    // Every port a call can name must lead to the simulator, never to a real device.
    for (char n = '1'; n <= '9'; ++n) {
        const std::string variable = std::string("MOLTERA7_COM") + n;
        const char* v = std::getenv(variable.c_str());
        // An empty value counts as not set.
        if (!v || !*v) {
            std::fprintf(stderr, "soak_host: %s is not set; map com1 to com9 to the simulator\n", variable.c_str());
            return 2;
        }
    }
    // Opened before the first close_com, so that its descriptor is in every count alike.
    // Truncating removes the last line of an earlier run.
    const int progress_fd = progress ? open(progress, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (progress && progress_fd < 0) {
        std::perror(progress);
        return 2;
    }

    Soak soak(seed);
    moltera7_set_escape_query(escape_query);
    soak.c.called("moltera7_set_escape_query");
    soak.c.called("Init_com");
    // Brings the library to the state the model starts in, with stored settings that open com1.
    // Any step may be drawn first, and most of them reopen the line from those settings. A failure
    // here is counted, and the run goes on.
    soak.c.result("Init_com", Init_com("1,9600,n,8,1"), 1);

    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next_report = Clock::now();
    // The time is looked at between steps only, so the run lasts up to one step longer than asked.
    // The steady clock keeps a change of the system time from cutting it short or stretching it.
    while (Clock::now() < end) {
        soak.run_one();
        // Due at once for the first step, so the file has a line early in the run.
        if (Clock::now() >= next_report) {
            write_progress(progress_fd, soak);
            next_report = Clock::now() + std::chrono::seconds(1);
        }
    }
    // Before the last progress line and the summary, so that both include its calls and the
    // failures it finds.
    soak.finish();
    write_progress(progress_fd, soak);
    if (progress_fd >= 0) ::close(progress_fd);

    for (const auto& [name, count] : soak.c.per_export) std::printf("export %-26s %10" PRIu64 "\n", name.c_str(), count);
    for (const auto& [key, count] : soak.c.seen)
        std::printf("result %-26s %4d %10" PRIu64 "\n", key.first.c_str(), key.second, count);
    std::printf("soak_host seed %u: %" PRIu64 " calls, %" PRIu64 " failures, descriptors after close_com %d first, %d last\n",
                seed, soak.c.calls, soak.c.failures, soak.descriptors_first, soak.descriptors_last);
    // Unequal first and last counts fail the run on their own, besides being counted as a failure
    // when close() saw them.
    return soak.c.failures == 0 && soak.descriptors_first == soak.descriptors_last ? 0 : 1;
}
