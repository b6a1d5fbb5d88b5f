// Contact memory cards: card type, power, area, memory read and write,
// security codes and erase, with arguments of any value and answers of any
// length and content. The limit tests are checked against a table of their
// own: -6 comes exactly when the arguments break it.
#include <climits>
#include <cstring>

#include "harness.h"
#include "moltera7.h"

using namespace m7;
using namespace m7::fuzz;
using namespace m7::reliability;

namespace {

Bytes head(std::uint8_t op) { return {0x1B, 0x25, 0x54, 0x43, 0x45, op}; }
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Bytes> kTriggers = {
    handshake(), probe(),   head(0x4D), head(0x39), head(0x4F),
    head(0x47),  head(0x48), head(0x49), head(0x4A), head(0x4B),
    head(0x4C),  {0x1B, 0x25, 0x54, 0x43, 0x45, 0x4C, 0x00, 0x0A, 0x00, 0x02},
};

// Codes with which the opening (Init_com and the probe) ends a command.
bool opening_code(std::int32_t r) { return r == -1 || r == -3 || r == -8 || r == -4 || r == -2; }

// A range with neither end negative and its sum within 32 bits; only such
// a range reaches the capacity tests.
bool sound(std::int32_t start, std::int32_t length) {
    return start >= 0 && length >= 0 && std::int64_t{start} + length <= INT32_MAX;
}
std::int32_t end_of(std::int32_t start, std::int32_t length) { return start + length; }

// The capacity table: read limit, write limit, lowest write start (or INT_MIN).
bool within(std::int32_t type, std::int32_t start, std::int32_t length, bool write) {
    static const std::int32_t read_end[] = {128, 256, 512, 1024, 2048, 8192, 176, 2006, 256, 1020, 256};
    static const std::int32_t write_end[] = {128, 256, 512, 1024, 2048, 8192, 178, 2006, 256, 1020, 256};
    static const std::int32_t write_start[] = {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, 32, 32, INT_MIN, 32, 32};
    if (!sound(start, length)) return false;
    if (type < 1 || type > 11) return true;
    if (!write) return end_of(start, length) <= read_end[type - 1];
    return end_of(start, length) <= write_end[type - 1] && start >= write_start[type - 1];
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool code_text(const std::string& t, std::size_t characters) {
    if (std::strlen(t.c_str()) != characters) return false;
    for (std::size_t i = 0; i < characters; ++i)
        if (!hex_digit(t[i])) return false;
    return true;
}

// A code text: mostly hexadecimal digits of a length around 4 and 6.
std::string code(Input& in) {
    if (in.u8() % 4 == 0) return in.text(10);
    static const char digits[] = "0123456789ABCDEFabcdef";
    std::string t(in.u8() % 8, '0');
    for (char& c : t) c = digits[in.u8() % 22];
    return t;
}

void read_memory(Session& s) {
    const std::int32_t type = s.in().number(-1, 13);
    const std::int32_t start = s.in().number(-16, 9000);
    std::int32_t length = s.in().number(-2, 9000);
    // A read as long as the host asks for must fit the host's buffer.
    if (length > 9000 && within(type, start, length, false)) length = 9000;
    const bool refused = length <= 0 || !within(type, start, length, false);
    if (null_pointer(s.in())) {
        const std::int32_t r = s.run(kRdIc, [&] { return rd_ic(type, start, length, nullptr); });
        M7_CHECK(r == -6 && s.calls_made() == 0);
        return;
    }
    Guarded d(length > 0 && length <= 9000 ? static_cast<std::size_t>(length) : 16);
    const std::int32_t r = s.run(kRdIc, [&] { return rd_ic(type, start, length, d.data()); });
    M7_CHECK(d.intact());
    if (r == -6) M7_CHECK(refused && d.untouched() && s.only_sent(handshake_and_probe()));
    if (refused) M7_CHECK(r == -6 || opening_code(r));
}

void write_memory(Session& s) {
    const std::int32_t type = s.in().number(-1, 13);
    const std::int32_t start = s.in().number(-16, 2100);
    const std::int32_t length = s.in().number(-2, 700);
    const bool null = null_pointer(s.in());
    const std::string text = s.in().text(700);
    const std::int32_t r = s.run(kWrIc, [&] { return wr_ic(type, start, length, null ? nullptr : text.c_str()); });
    if (null) {
        M7_CHECK(r == -6 && s.calls_made() == 0);
        return;
    }
    const bool refused = length <= 0 || !within(type, start, length, true) ||
                         std::strlen(text.c_str()) < static_cast<std::size_t>(length);
    if (r == -6) M7_CHECK(refused && s.only_sent(handshake_and_probe()));
    if (refused) M7_CHECK(r == -6 || opening_code(r));
    // Nothing but the commands and the caller's own bytes goes out.
    if (!refused) {
        Bytes allowed = handshake_and_probe();
        for (std::int32_t done = 0; done < length; done += 256) {
            const std::int32_t n = length - done < 256 ? length - done : 256;
            const std::uint32_t address = static_cast<std::uint32_t>(start) + static_cast<std::uint32_t>(done);
            allowed = cat(allowed, head(0x48));
            allowed = cat(allowed, {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
            allowed.insert(allowed.end(), text.begin() + done, text.begin() + done + n);
        }
        M7_CHECK(s.only_sent(allowed));
    }
}

// chk_pwd and wr_pwd: -6 exactly when the card type carries no code or the
// text is not its length in hexadecimal digits. wr_pwd refuses before it
// sends anything, so the code area is never erased for nothing.
void code_command(Session& s, Export e, std::int32_t (*command)(std::int32_t, const char*)) {
    const std::int32_t type = s.in().number(5, 12);
    const bool null = null_pointer(s.in());
    const std::string t = code(s.in());
    const std::int32_t r = s.run(e, [&] { return command(type, null ? nullptr : t.c_str()); });
    if (null) {
        M7_CHECK(r == -6 && s.calls_made() == 0);
        return;
    }
    // Presented, type 9 takes six characters; written, four.
    const bool six = type == 11 || (e == kChkPwd && type == 9);
    const bool refused = type < 7 || type > 11 || !code_text(t, six ? 6 : 4);
    M7_CHECK((r == -6) == (refused && !opening_code(r)));
    if (e == kWrPwd && r == -6) M7_CHECK(s.only_sent(handshake_and_probe()));
}

void read_code(Session& s) {
    if (null_pointer(s.in())) {
        const std::int32_t r = s.run(kRdPwd, [&] { return rd_pwd(nullptr); });
        M7_CHECK(r == -6 && s.calls_made() == 0);
        return;
    }
    Guarded d(3);
    const std::int32_t r = s.run(kRdPwd, [&] { return rd_pwd(d.data()); });
    M7_CHECK(d.intact());
    if (r != 1) {
        M7_CHECK(d.untouched());
        return;
    }
    // The reply as the library read it (the header, then its code bytes, in
    // reads after the command's last byte), missing bytes as zeros: 02, any,
    // the count 2 or 3, the code bytes, copied as they came.
    Bytes reply;
    for (std::size_t i = s.mark(); i < s.fake().calls().size(); ++i) {
        const fake::Call& c = s.fake().calls()[i];
        if (c.op == "write") reply.clear();
        if (c.op == "read") reply.insert(reply.end(), c.data.begin(), c.data.end());
    }
    const std::size_t came = reply.size();
    reply.resize(6, 0);
    M7_CHECK(reply[0] == 0x02 && (reply[2] == 2 || reply[2] == 3));
    M7_CHECK(came >= 3u + reply[2]);  // every code byte came
    M7_CHECK(std::memcmp(d.data(), reply.data() + 3, reply[2]) == 0);
    if (reply[2] == 2) M7_CHECK(d.data()[2] == 0xA5);
}

void erase(Session& s) {
    const std::int32_t type = s.in().number(5, 10);
    const std::int32_t start = s.in().number(0, 3000);
    const std::int32_t count = s.in().number(0, 3000);
    const std::int32_t r = s.run(kEraCmd, [&] { return era_cmd(type, start, count); });
    bool refused = !sound(start, count);
    if (type == 7 && !refused) refused = start < 14 || end_of(start, count) > 178;
    if (type == 8 && !refused) refused = start < 13 || end_of(start, count) > 2048;
    M7_CHECK((r == -6) == (refused && !opening_code(r)));
    if (r == -6) M7_CHECK(s.only_sent(handshake_and_probe()));
}

void select(Session& s) {
    switch (s.in().u8() % 3) {
        case 0: {
            const std::int32_t type = s.in().number(-1, 14);
            const std::int32_t r = s.run(kSeleCard, [&] { return sele_card(type); });
            // 0: the line failed while the type went out.
            const bool sends = (r == 1 || r == 0) && type >= 1 && type <= 12;
            M7_CHECK(s.only_sent(sends ? cat(cat(handshake(), head(0x46)), {static_cast<std::uint8_t>(type)}) : handshake()));
            break;
        }
        case 1: {
            const std::int32_t mode = s.in().number(0, 3);
            const std::int32_t r = s.run(kPowerOnOff, [&] { return power_on_off(mode); });
            if (mode != 1 && mode != 2) M7_CHECK(s.only_sent(handshake_and_probe()) && r != 1 && r != 0);
            break;
        }
        default: {
            const std::int32_t area = s.in().number(-1, 9);
            const std::int32_t r = s.run(kSeleArea, [&] { return sele_area(area); });
            if (area < 0 || area > 8) M7_CHECK(s.only_sent(handshake()) && (r == -6 || opening_code(r)));
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session s(data, size, kTriggers);
    s.store_settings(s.in().u8() % 8 ? "1,9600,n,8,1" : "");
    for (int n = s.calls(); n > 0; --n) {
        switch (s.in().u8() % 7) {
            case 0: select(s); break;
            case 1: read_memory(s); break;
            case 2: write_memory(s); break;
            case 3: code_command(s, kChkPwd, chk_pwd); break;
            case 4: code_command(s, kWrPwd, wr_pwd); break;
            case 5: read_code(s); break;
            default: erase(s); break;
        }
    }
    return 0;
}
