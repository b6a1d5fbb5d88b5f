/*
 * Holds a table that pairs scripted terminal answers with one export call and its expected result,
 * and puts the library into the state such a call needs. prepare() replaces the single fake,
 * resets the link state, opens the link and then adds the scenario's answers; the caller runs the
 * call itself and compares the result. A second run needs another prepare(), because the first has
 * already moved the fake and the link on. release_fake() drops both again.
 */
#include "bench/fake_cases.h"

#include <string>

#include "Unit1_dll/link.h"
#include "moltera7.h"

namespace m7::bench {
namespace {

using fake::Bytes;
using fake::Chunk;
using fake::hex;

constexpr const char* kSettings = "1,9600,n,8,1";
const Bytes kPowered = hex("00 00 00 90 00");
const Bytes kNotPowered = hex("00 00 00 62 01");

// Sole owner of the fake: the reference prepare() returns dies at the next prepare() or
// release_fake().
std::unique_ptr<fake::Fake> g_fake;

// Scenarios spell only what follows the common five bytes: head("4D") gives 1B 25 54 43 45 4D.
Bytes head(const char* rest) { return hex(std::string("1B 25 54 43 45 ") + rest); }
Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}
// The three leading bytes stay the same whatever n is, so n = 128 gives a reply of 131 bytes.
Bytes data_reply(std::size_t n) {
    Bytes b = hex("02 00 00");
    const Bytes d = counting(n);
    b.insert(b.end(), d.begin(), d.end());
    return b;
}
// Every probe answers "present and powered".
void powered(fake::Fake& f) { f.answer_probe(kSwSuccess, -1); }
// A powered card, and `reply` once the host's bytes end with `command`.
std::function<void(fake::Fake&)> powered_answer(Bytes command, Bytes reply) {
    // Captured by copy, since the table keeps the lambda long after the arguments are gone.
    return [command, reply](fake::Fake& f) {
        powered(f);
        f.on(command, reply);
    };
}
// The public data file: 30 bytes and 90 00.
Bytes public_data() {
    // 30 is the 1E that ends the command in the r_pub_data scenario; the two must change together.
    Bytes answer = counting(30);
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
}

unsigned char g_buffer[400];
char g_text[400];
char g_tracks[] = "1234567890";
const char kMemoryData[] = "0123456789ABCDEF";

// Built at start-up in the order of definition within this file, and it copies kPowered, so that
// constant must stay above it.
const std::vector<FakeCase> kCases = {
    {"Init_com", [](fake::Fake&) {}, [] { return Init_com(kSettings); }, kOk},
    {"close_com", [](fake::Fake&) {}, [] { close_com(); return kOk; }, kOk},
    {"sele_exp_port", [](fake::Fake&) {}, [] { return sele_exp_port(2, 'B'); }, kOk},
    {"sele_card", [](fake::Fake&) {}, [] { return sele_card(1); }, kOk},
    {"power_on_off",
     [](fake::Fake& f) {
         // Unlike the scenarios that start from powered(), the probe reports no power here, and
         // the 4D command gets the powered answer.
         f.answer_probe(kSwNotPowered);
         f.on(head("4D"), kPowered);
     },
     [] { return power_on_off(1); }, kOk},
    {"sele_area", powered, [] { return sele_area(1); }, kOk},
    {"rd_ic",
     powered_answer(head("47 00 00 00 80"), data_reply(128)),
     [] { return rd_ic(1, 0, 128, g_buffer); }, kOk},
    {"wr_ic",
     powered_answer(hex("46"), kPowered),  // after the last data byte, 'F'
     [] { return wr_ic(1, 0, 16, kMemoryData); }, kOk},
    {"chk_pwd",
     powered_answer(head("49 00 02 12 34"), kPowered),
     [] { return chk_pwd(7, "1234"); }, kOk},
    {"era_cmd",
     powered_answer(head("4C 00 0E 00 04"), kPowered),
     [] { return era_cmd(7, 14, 4); }, kOk},
    {"rd_pwd",
     powered_answer(head("4A"), hex("02 00 02 11 22 00")),
     [] { return rd_pwd(g_buffer); }, kOk},
    {"wr_pwd",
     powered_answer(head("4B 00 02 12 34"), kPowered),
     [] { return wr_pwd(9, "1234"); }, kOk},
    {"sele_cpu_card", [](fake::Fake&) {}, [] { return sele_cpu_card(1); }, kOk},
    {"restar_cpu_card",
     powered_answer(head("38"), hex("3B 02 14 50 90 00")),
     [] { return restar_cpu_card(g_buffer); }, kOk},
    {"sele_pboc_app",
     powered_answer(head("41 00 07 00 A4 00 00 02 3F 01"), hex("6F 10 84 0E 31 50 41 59 90 00")),
     [] { return sele_pboc_app(g_buffer); }, kOk},
    {"r_pub_data",
     powered_answer(head("41 00 05 00 B0 95 00 1E"), public_data()),
     [] { return r_pub_data(g_buffer); }, kOk},
    {"Rcard",
     [](fake::Fake& f) {
         f.on(hex("1B 5D 1B 6A"), std::vector<Chunk>{{40, hex("58 73 31 32 33"), 0}, {60, hex("34 35 3F"), 0}});
     },
     [] { return Rcard(g_text, 2); }, kOk},
    {"Wcard", [](fake::Fake& f) { f.on(hex("1D 1B 5C 1B 6A"), std::vector<Chunk>{{40, hex("58 70"), 0}}); },
     [] {
         // Refills the writable buffer before each run. copy() adds no terminator, so the one from
         // the array's initialiser, after the ten digits, must stay in place.
         std::string("1234567890").copy(g_tracks, 10);
         return Wcard(g_tracks, 2);
     },
     kOk},
    {"Readkey",
     [](fake::Fake& f) {
         // One key per chunk, 30 apart, with the closing 0D at 150.
         f.on(hex("82"), std::vector<Chunk>{{30, hex("31"), 0}, {60, hex("32"), 0}, {90, hex("33"), 0},
                                            {120, hex("34"), 0}, {150, hex("0D"), 0}});
     },
     [] { return Readkey(kSettings, g_text, 1); }, kOk},
};

}  // namespace

const std::vector<FakeCase>& fake_cases() { return kCases; }

fake::Fake& prepare(const FakeCase& c) {
    // Destroyed first, because the assignment below would otherwise construct the new fake while
    // the old one still exists.
    g_fake.reset();
    link_state() = LinkState{};
    g_fake = std::make_unique<fake::Fake>();
    // Must come before Init_com, which waits for this answer to its handshake.
    g_fake->answer_handshake();
    Init_com(kSettings);
    c.setup(*g_fake);
    return *g_fake;
}

void release_fake() {
    g_fake.reset();
    link_state() = LinkState{};
}

}  // namespace m7::bench
