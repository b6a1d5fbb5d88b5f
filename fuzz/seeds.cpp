// Writes the seed corpus of every fuzz target: the typical exchanges of each
// family (answered, refused, cut short, silent, floods, Escape), from which
// the fuzzer starts. Usage: fuzz_seeds FOLDER (writes FOLDER/<target>/<name>).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "encode.h"

using namespace m7::fuzz::seed;

namespace {

// Takes ints so that callers such as status() can pass int variables in a braced list; each value
// is cut to its low 8 bits.
Bytes b(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}
Bytes s(const std::string& t) { return Bytes(t.begin(), t.end()); }
Bytes operator+(Bytes a, const Bytes& c) {
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// `trigger` counts from 0 in the list above each family: for the CPU cards 2 is the reset. The
// harness reads `times` modulo 4 and hands a 0 to the fake as -1.
Rule answer(int trigger, Bytes reply, std::uint16_t delay = 0, std::uint8_t gap = 0, int times = 0) {
    Rule r;
    r.trigger = trigger;
    r.chunks.push_back(Chunk{delay, std::move(reply), gap, 1});
    r.times = times;
    return r;
}

// A flood of `repeat` copies of `piece` (255 bytes at most each).
Rule flood(int trigger, Bytes piece, int repeat, std::uint8_t gap = 0) {
    // The harness can repeat a piece at most 65 times. The usual 41 copies of 250 bytes make 10250
    // bytes, starting 10 ms after the trigger.
    Rule r;
    r.trigger = trigger;
    r.chunks.push_back(Chunk{10, std::move(piece), gap, repeat});
    return r;
}

// Three zero bytes, then the two status bytes: five in all.
Bytes status(int sw1, int sw2) { return b({0, 0, 0, sw1, sw2}); }
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

using Seeds = std::map<std::string, Bytes>;

// --- CPU cards (triggers: handshake, probe, reset, SELECT, READ BINARY, slot 1)

Seeds cpu() {
    Seeds out;
    // `which` selects the call: 0 carries a slot number, the others a byte that decides on the
    // NULL pointer, where 15 is the remainder null_pointer() looks for. The 6 is the number of
    // triggers listed above and has to follow that list. The terminal is passed by value, so a
    // seed is not affected by later changes to `t`. A name used twice would keep only the last
    // seed.
    auto one = [&](const char* name, Terminal t, int which, bool null = false, std::int32_t slot = 3) {
        Encoder e;
        e.terminal(t, 6).u8(1).u8(0).u8(static_cast<std::uint8_t>(which));
        if (which == 0)
            e.number(slot, -1);
        else
            e.u8(null ? 15 : 0);
        out[name] = e.data();
    };
    Terminal powered;
    powered.card_powered = true;
    Terminal t = powered;
    t.rules = {answer(2, b({0x3B, 0x02, 0x14, 0x50, 0x90, 0x00}), 100)};
    one("reset_answered", t, 1);
    // Here 90 also appears as the second byte, ahead of the closing 90 00, so a reader that stops
    // at the first 90 ends too early.
    t.rules = {answer(2, b({0x3B, 0x90, 0x11, 0x22, 0x90, 0x00}), 100)};
    one("reset_cut_at_90", t, 1);
    // 23 bytes and the status make 25, past the 21 in the name.
    t.rules = {answer(2, filled(23, 0x11) + b({0x90, 0x00}), 100)};
    one("reset_over_21", t, 1);
    t.rules = {answer(2, b({0x3B, 0x02, 0x6A, 0x82}), 100)};
    one("reset_refused", t, 1);
    // Same bytes as reset_answered, only at 1200 ms instead of 100.
    t.rules = {answer(2, b({0x3B, 0x02, 0x14, 0x50, 0x90, 0x00}), 1200)};
    one("reset_too_late", t, 1);
    t.rules = {answer(3, b({0x6F, 0x15, 0x84, 0x0E}) + filled(14, 0x31) + b({0x90, 0x00}), 200)};
    one("pboc_answered", t, 2);
    t.rules = {answer(3, filled(200, 0x22), 20, 1)};
    // Both delays count from the trigger. The first 200 bytes, 1 ms apart from 20 ms on, are
    // through at about 220 ms, so this chunk follows at 300 ms and brings the total to 350 bytes.
    // Two chunks are needed because a piece has a one-byte length, at most 255.
    t.rules[0].chunks.push_back(Chunk{300, filled(148, 0x22) + b({0x90, 0x00}), 1, 1});
    one("pboc_over_301", t, 2);
    t.rules = {answer(4, filled(30, 0x41) + b({0x90, 0x00}), 50)};
    one("pub_answered", t, 3);
    // 36 bytes with the status, against 32 in pub_answered.
    t.rules = {answer(4, filled(34, 0x41) + b({0x90, 0x00}), 50)};
    one("pub_over_34", t, 3);
    // The three floods differ in where a 90 00 can be found: this one has 90 but never 00 after
    // it, the next has no 90 at all, and the last has the pair at the head of each copy but never
    // at the end.
    t.rules = {flood(4, filled(250, 0x90), 41)};
    one("pub_flood_10k", t, 3);
    t.rules = {flood(3, filled(250, 0x00), 41)};
    one("pboc_flood_10k", t, 2);
    t.rules = {flood(2, b({0x90, 0x00}) + filled(248, 0x3B), 41)};
    one("reset_flood_10k", t, 1);
    // card_powered stays unset here, and a rule gives the probe's answer: 62 00 for no card, then
    // 62 01 for a card without power.
    Terminal nocard;
    nocard.rules = {answer(1, status(0x62, 0x00))};
    one("reset_no_card", nocard, 1);
    nocard.rules = {answer(1, status(0x62, 0x01))};
    one("pub_not_powered", nocard, 3);
    one("pub_null", powered, 3, true);
    one("slot_3", Terminal{}, 0, false, 3);
    one("slot_7", Terminal{}, 0, false, 7);
    Terminal silent;
    silent.silent_handshake = true;
    one("slot_no_handshake", silent, 0, false, 1);
    return out;
}

// --- Stripe (triggers: handshake, read 1-5, write trailer, ESC j, reset)

Seeds stripe() {
    Seeds out;
    // The read triggers 1 to 5 carry the same numbers as the read types, so a rule's trigger must
    // match the type passed here for the answer to be sent.
    auto read = [&](const char* name, Terminal t, std::int32_t type) {
        Encoder e;
        e.terminal(t, 9).u8(1).u8(0).u8(0).number(type, 0).u8(0);
        out[name] = e.data();
    };
    auto write = [&](const char* name, Terminal t, std::int32_t type, const std::string& text) {
        Encoder e;
        e.terminal(t, 9).u8(1).u8(0).u8(1).number(type, 0).u8(0).text(text);
        out[name] = e.data();
    };
    Terminal t;
    t.rules = {answer(2, s("X") + b({0x73}) + s("12?X"), 500)};
    read("read_track2", t, 2);
    t.rules = {answer(1, s("X") + b({0x73}) + s("X56?"), 500)};
    read("read_track1", t, 1);
    t.rules = {answer(4, s("X") + b({0x73}) + s("12") + b({0x02}) + s("56?"), 500)};
    read("read_tracks21", t, 4);
    // 7F takes the place of the second track after the 02; in the type 5 seed below it comes
    // first, with 41 ahead of the digits 56.
    t.rules = {answer(4, s("X") + b({0x73, 0x31, 0x32, 0x02, 0x7F, 0x3F}), 500)};
    read("read_track1_empty", t, 4);
    t.rules = {answer(5, s("X") + b({0x73, 0x7F, 0x41, 0x35, 0x36, 0x3F}), 500)};
    read("read_track2_empty", t, 5);
    // The frame is split by a pause of 150 ms: its start at 400 ms, the rest with the closing '?'
    // at 550 ms.
    Rule split = answer(2, s("X") + b({0x73}) + s("12"), 400);
    split.chunks.push_back(Chunk{550, s("34?"), 0, 1});
    t.rules = {split};
    read("read_two_chunks", t, 2);
    // No '?' ever arrives, so the frame never closes however much is read.
    t.rules = {flood(2, s("X") + b({0x73}) + filled(248, 0x31), 41)};
    read("read_flood_10k", t, 2);
    // With a gap of 1 ms the 10250 bytes keep coming for over ten seconds instead of arriving at
    // once.
    t.rules = {flood(4, filled(250, 0x02), 41, 1)};
    read("read_flood_spaced", t, 4);
    t.rules = {answer(2, s("X") + b({0x73}) + s("12"), 500)};  // stops mid-frame, no '?'
    read("read_cut_mid_frame", t, 2);
    read("read_silent", Terminal{}, 3);
    Terminal esc;
    esc.presses = {Press{3000, 50}};
    read("read_escape", esc, 2);
    read("read_type_0", Terminal{}, 0);

    Terminal w;
    w.rules = {answer(6, s("p"), 800)};
    write("write_track1", w, 1, "12");
    // The 'a' in the text separates the digits of the two tracks.
    write("write_tracks21", w, 4, "12a56");
    write("write_tracks23", w, 5, "12a56");
    // A 'p' at 100 ms is followed by an 'E' at 250 ms, so the outcome depends on whether the
    // reader waits for the later byte.
    w.rules = {answer(6, s("p"), 100)};
    w.rules[0].chunks.push_back(Chunk{250, s("E"), 0, 1});
    write("write_last_byte_decides", w, 2, "1234");
    w.rules = {flood(6, filled(250, 0x70), 41)};
    write("write_flood_10k", w, 3, "12");
    write("write_reset", Terminal{}, 6, "");
    write("write_too_long", Terminal{}, 2, std::string(520, '7'));
    write("write_silent", Terminal{}, 2, "1234");
    return out;
}

// --- PIN pad (triggers: 82, 81, 80, 83)

Seeds pin() {
    Seeds out;
    // `settings` is stored as an odd byte: 0, 1, 2 and 3 become 1, 3, 5 and 7.
    auto keys = [&](const char* name, Terminal t, std::int32_t mode, int settings = 0) {
        Encoder e;
        e.terminal(t, 4).u8(0).u8(static_cast<std::uint8_t>(settings * 2 + 1)).number(mode, 0).u8(0).u8(0);
        out[name] = e.data();
    };
    Terminal t;
    t.rules = {answer(0, s("1234\r"), 10, 10)};
    keys("entry_1234", t, 1);
    t.rules = {answer(1, s("12") + b({0x08}) + s("3\r"), 10, 30)};
    keys("entry_backspace_mode2", t, 2, 1);
    // The '5' comes 40 ms after the 0D, so it is a key pressed once the entry has already ended.
    t.rules = {answer(0, s("1,2\r5"), 10, 40)};
    keys("entry_key_after_enter", t, 1, 2);
    t.rules = {flood(0, filled(250, 0x35), 41)};
    keys("entry_flood_10k", t, 1);
    // Each 250-byte copy ends in 0D, so an Enter arrives after every 249 digits, while the flood
    // before it has none.
    t.rules = {flood(0, filled(249, 0x35) + b({0x0D}), 41)};
    keys("entry_flood_with_enters", t, 1);
    Rule slow = answer(0, s("1"), 10);  // a key every 7 s, and no 0D
    slow.chunks.push_back(Chunk{7010, s("2"), 0, 1});
    slow.chunks.push_back(Chunk{14010, s("3"), 0, 1});
    t.rules = {slow};
    keys("entry_no_enter", t, 1, 3);
    keys("entry_mode3", Terminal{}, 3);
    Terminal esc;
    esc.presses = {Press{2000, 10}};
    keys("entry_escape", esc, 1);
    return out;
}

// --- External port (triggers: handshake, ESC % A, ESC % K)

Seeds exp_port() {
    Seeds out;
    // calls() reads a 1 as two calls and a 0 as one, so open_first also adds the byte for the
    // extra call ahead of the selection.
    auto sel = [&](const char* name, std::int32_t port, char letter, bool open_first) {
        Encoder e;
        e.terminal(Terminal{}, 3).u8(open_first ? 1 : 0);
        if (open_first) e.u8(0);
        const char letters[] = "ABCKaD";
        // The letter travels as its index, doubled plus one: B is 1 and becomes 3, 'a' is 4 and
        // becomes 9. The order of `letters` is therefore part of the format, and a letter outside
        // it has no valid index.
        const int i = static_cast<int>(std::string(letters).find(letter));
        e.u8(2).number(port, -1).u8(static_cast<std::uint8_t>(i * 2 + 1)).u32(0);
        out[name] = e.data();
    };
    sel("port2_B", 2, 'B', false);
    sel("port1_K", 1, 'K', true);
    sel("port1_lower_a", 1, 'a', false);
    sel("port5", 5, 'A', false);
    return out;
}

// --- Link (triggers: handshake, 65, slot 3)

Seeds link() {
    Seeds out;
    // As in exp_port, the leading byte asks for one call or two; here the extra call's byte comes
    // after the settings text.
    auto init = [&](const char* name, Terminal t, const std::string& text, bool then_command) {
        Encoder e;
        e.terminal(t, 3).u8(then_command ? 1 : 0).u8(2).u8(0).text(text);
        if (then_command) e.u8(0);
        out[name] = e.data();
    };
    init("init_answered", Terminal{}, "1,9600,n,8,1", true);
    init("init_none", Terminal{}, "2,none", false);
    init("init_cut_at_12", Terminal{}, "1,,,,,,,,,,9600", false);
    init("init_com7", Terminal{}, "7,9600,n,8,1", false);
    init("init_letter", Terminal{}, "x,9600", false);
    Terminal silent;
    silent.silent_handshake = true;
    init("init_silent", silent, "1,9600,n,8,1", true);
    // Copied from `silent` so that the rule's 1B 78 is the only answer the handshake gets.
    Terminal wrong = silent;
    wrong.rules = {answer(0, b({0x1B, 0x78}))};
    init("init_wrong_answer", wrong, "1,4800,o,8,1", false);
    return out;
}

// --- Contact cards (triggers: handshake, probe, then the heads of 4D power on,
// 39 power off, 4F area, 47 read, 48 write, 49 present, 4A read code,
// 4B write code, 4C erase, and the pre-write erase)

Seeds contact() {
    Seeds out;
    // Writes the part common to the family, then lets `call` append the selector and arguments of
    // one command. The order of the appended values must match the order in which the target reads
    // them.
    auto seed = [&](const char* name, Terminal t, const std::function<void(Encoder&)>& call) {
        Encoder e;
        e.terminal(t, 12).u8(1).u8(0);
        call(e);
        out[name] = e.data();
    };
    // Writes the length, then each character as its index in `digits`: "12ab56" becomes 1, 2, 16,
    // 17, 5, 6. Lower case has its own indexes, so 'A' is 10 and 'a' is 16. Characters outside the
    // list have no valid index.
    auto code = [](Encoder& e, const std::string& text) {
        const std::string digits = "0123456789ABCDEFabcdef";
        e.u8(1).u8(static_cast<std::uint8_t>(text.size()));
        for (char c : text) e.u8(static_cast<std::uint8_t>(digits.find(c)));
    };
    Terminal t;
    t.card_powered = true;
    t.rules = {answer(5, b({0x02, 0, 0}) + filled(16, 0x5A), 20)};
    seed("read_16", t, [](Encoder& e) { e.u8(1).number(1, -1).number(0, -16).number(16, -2).u8(0); });
    // 3 + 252 = 255 bytes is the longest piece the one-byte length can carry.
    t.rules = {answer(5, b({0x02, 0, 0}) + filled(252, 0x5A), 20)};  // a chunk cut short: still 02
    seed("read_two_chunks", t, [](Encoder& e) { e.u8(1).number(3, -1).number(16, -16).number(300, -2).u8(0); });
    t.rules = {answer(5, status(0x62, 0x02), 20)};
    seed("read_refused", t, [](Encoder& e) { e.u8(1).number(2, -1).number(0, -16).number(8, -2).u8(0); });
    t.rules = {flood(5, filled(250, 0x02), 41)};
    seed("read_flood_10k", t, [](Encoder& e) { e.u8(1).number(0, -1).number(0, -16).number(600, -2).u8(0); });
    // `t` still holds the flood rule of the seed before; only the type and the length of 177
    // differ in kind.
    seed("read_over_limit", t, [](Encoder& e) { e.u8(1).number(7, -1).number(0, -16).number(177, -2).u8(0); });
    t.rules = {answer(6, status(0x90, 0x00), 20)};
    seed("write_type_7", t, [](Encoder& e) { e.u8(2).number(7, -1).number(32, -16).number(4, -2).u8(0).text("1234"); });
    seed("write_two_chunks", t,
         [](Encoder& e) { e.u8(2).number(6, -1).number(32, -16).number(300, -2).u8(0).text(std::string(300, '7')); });
    // Asks for 8 bytes but supplies a text of 2.
    seed("write_text_short", t, [](Encoder& e) { e.u8(2).number(1, -1).number(0, -16).number(8, -2).u8(0).text("12"); });
    t.rules = {answer(7, status(0x90, 0x00), 20)};
    seed("present_type_9", t, [&](Encoder& e) { e.u8(3).number(9, 5).u8(0); code(e, "123456"); });
    t.rules = {answer(7, status(0x6C, 0x00), 20)};
    seed("present_blocked", t, [&](Encoder& e) { e.u8(3).number(7, 5).u8(0); code(e, "abcd"); });
    // Trigger 10 is the erase and 9 the write of the code. Both are answered with 90 00, and the
    // erase seeds below reuse the first rule.
    t.rules = {answer(10, status(0x90, 0x00), 20), answer(9, status(0x90, 0x00), 20)};
    seed("write_code_type_7", t, [&](Encoder& e) { e.u8(4).number(7, 5).u8(0); code(e, "1234"); });
    seed("write_code_type_11", t, [&](Encoder& e) { e.u8(4).number(11, 5).u8(0); code(e, "12ab56"); });
    seed("erase_type_7", t, [](Encoder& e) { e.u8(6).number(7, 5).number(14, 0).number(10, 0); });
    seed("erase_below_start", t, [](Encoder& e) { e.u8(6).number(8, 5).number(12, 0).number(10, 0); });
    t.rules = {answer(8, b({0x02, 0x00, 0x03, 0xA1, 0xA2, 0xA3}), 20)};
    seed("read_code", t, [](Encoder& e) { e.u8(5).u8(0); });
    // Each copy has FF where read_code has 03 ahead of its three bytes, yet only 200 bytes follow
    // before the next copy starts.
    t.rules = {flood(8, b({0x02, 0x00, 0xFF}) + filled(200, 0xEE), 41)};
    seed("read_code_flood", t, [](Encoder& e) { e.u8(5).u8(0); });

    Terminal off;
    off.rules = {answer(1, status(0x62, 0x01)), answer(2, status(0x90, 0x00), 20)};
    seed("power_on", off, [](Encoder& e) { e.u8(0).u8(1).number(1, 0); });
    Terminal on;
    // The order of the two rules matters: the first answers the probe once with 90 00, and after
    // that the second reports 62 01, as for a card that has lost its power.
    on.rules = {answer(1, status(0x90, 0x00), 0, 0, 1), answer(1, status(0x62, 0x01))};
    seed("power_off", on, [](Encoder& e) { e.u8(0).u8(1).number(2, 0); });
    seed("area_4", t, [](Encoder& e) { e.u8(0).u8(2).number(4, -1); });
    seed("card_type_3", t, [](Encoder& e) { e.u8(0).u8(0).number(3, -1); });
    Terminal nocard;
    nocard.rules = {answer(1, status(0x62, 0x00), 0, 0, 0)};
    seed("read_no_card", nocard, [](Encoder& e) { e.u8(1).number(1, -1).number(0, -16).number(16, -2).u8(0); });
    return out;
}

}  // namespace

// Families whose seeds a later build adds register here.
std::map<std::string, std::function<Seeds()>>& families() {
    // Built on the first call, so code that registers a family during static initialisation finds
    // the map ready. The key becomes the name of the target's folder.
    static std::map<std::string, std::function<Seeds()>> f = {
        {"fuzz_contact", contact}, {"fuzz_cpu", cpu}, {"fuzz_stripe", stripe}, {"fuzz_pin", pin}, {"fuzz_exp_port", exp_port}, {"fuzz_link", link},
    };
    return f;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    for (const auto& [target, make] : families()) {
        const std::filesystem::path dir = std::filesystem::path(argv[1]) / target;
        // An existing folder is no error. Seeds of the same name are overwritten, but files of
        // seeds that no longer exist stay behind.
        std::filesystem::create_directories(dir);
        for (const auto& [name, data] : make()) {
            // Binary mode keeps 0A and 0D bytes as they are on platforms that translate line ends.
            std::ofstream f(dir / name, std::ios::binary);
            f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        }
    }
    return 0;
}
