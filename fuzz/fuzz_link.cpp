// Opening the link: settings texts of any length and content, handshake
// answers of any form, and the card commands' reopening on the kept text.
#include <cstring>

#include "harness.h"
#include "moltera7.h"

using namespace m7;
using namespace m7::fuzz;
using namespace m7::reliability;

namespace {

const std::vector<Bytes> kTriggers = {handshake(), {0x65}, {0x1B, 0x25, 0x54, 0x43, 0x45, 0x33}};

// The rate and parity a stored text gives, on top of what the port reported.
LineSettings expected_settings(const char* text, LineSettings reported) {
    const char* rates[] = {"9600", "4800", "2400", "1200"};
    const std::uint32_t values[] = {9600, 4800, 2400, 1200};
    for (int i = 0; i < 4; ++i)
        if (std::strstr(text, rates[i])) reported.baud_rate = values[i];
    const char letters[] = {'n', 'o', 'e'};
    for (std::uint8_t i = 0; i < 3; ++i)
        if (std::strchr(text, letters[i])) reported.parity = i;
    reported.byte_size = 8;
    reported.stop_bits = kOneStopBit;
    return reported;
}

void open_link(Session& s) {
    const bool null = null_pointer(s.in());
    const std::string text = s.in().text(24);
    const std::int32_t r = s.run(kInitCom, [&] { return Init_com(null ? nullptr : text.c_str()); });
    if (null) {
        M7_CHECK(r == -6 && s.calls_made() == 0);
        return;
    }
    // The first 12 characters are kept, whatever the outcome.
    const std::string kept = text.substr(0, std::strlen(text.c_str())).substr(0, kSettingsTextMax);
    M7_CHECK(kept == link_state().settings_text);
    const std::vector<fake::Call>& calls = s.fake().calls();
    const fake::Call* got = nullptr;
    bool opened = false;
    for (std::size_t i = s.mark(); i < calls.size(); ++i) {
        if (calls[i].op == "open") {
            opened = true;
            M7_CHECK(calls[i].port == std::string("com") + kept[0]);
        }
        if (calls[i].op == "get_settings" && calls[i].ok) got = &calls[i];
        if (calls[i].op == "set_settings" && got) {
            const LineSettings want = expected_settings(kept.c_str(), got->settings);
            const LineSettings& set = calls[i].settings;
            M7_CHECK(set.baud_rate == want.baud_rate && set.parity == want.parity && set.byte_size == 8 &&
                     set.stop_bits == kOneStopBit && std::memcmp(set.native, want.native, sizeof set.native) == 0);
        }
    }
    // Only COM1 to COM9 are opened: another first character names a file.
    if (kept.empty() || kept[0] < '1' || kept[0] > '9') M7_CHECK(r == -1 && !opened);
    if (r == -1 || r == -3) M7_CHECK(s.written().empty());
    M7_CHECK(s.only_sent(handshake()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session s(data, size, kTriggers);
    for (int n = s.calls(); n > 0; --n) {
        switch (s.in().u8() % 3) {
            case 0: {
                // A card command reopens the port of the kept text.
                const std::int32_t r = s.run(kSeleCpuCard, [&] { return sele_cpu_card(3); });
                M7_CHECK(s.only_sent(r == 1 || r == 0 ? Bytes{0x1B, 0x65, 0x1B, 0x25, 0x54, 0x43, 0x45, 0x33}
                                                      : handshake()));
                break;
            }
            case 1:
                s.begin();
                close_com();
                s.end(kCloseCom, 0);
                M7_CHECK(s.written().empty());
                break;
            default:
                open_link(s);
                break;
        }
    }
    return 0;
}
