// PIN pad entry: settings texts of any form, keys of any value at any
// spacing around the 100 ms and 8000 ms limits, entries longer than the
// entry area, Escape at any moment.
#include <cstring>

#include "harness.h"
#include "moltera7.h"

using namespace m7;
using namespace m7::fuzz;
using namespace m7::reliability;

namespace {

const std::vector<Bytes> kTriggers = {{0x82}, {0x81}, {0x80}, {0x83}};

// Hosts provide 128 bytes: 127 characters and the zero.
constexpr std::size_t kDestination = 128;

const char* const kSettings[] = {"1,9600,n,8,1", "2,2400,e,7,2", "3,1200,o,8,2", "1,9600,n"};

void read_keys(Session& s) {
    const std::uint8_t pick = s.in().u8();
    std::string settings = pick % 2 ? kSettings[pick / 2 % 4] : s.in().text(40);
    const std::int32_t mode = s.in().number(0, 4);
    const bool null_settings = null_pointer(s.in());
    const bool null_destination = null_pointer(s.in());
    Guarded destination(kDestination);
    const std::int32_t r = s.run(kReadkey, [&] { return Readkey(null_settings ? nullptr : settings.c_str(),
                                   null_destination ? nullptr : destination.text(), mode); });
    M7_CHECK(destination.intact());
    if (null_settings || null_destination || mode < 1 || mode > 3) {
        M7_CHECK(r == -6 && s.calls_made() == 0);
        return;
    }
    if (r == -1 || r == -3) {
        M7_CHECK(destination.untouched() && s.written().empty());
        return;
    }
    const char* text = destination.text();
    M7_CHECK(std::memchr(text, 0, kDestination) != nullptr);
    // Deleting keys are never stored.
    M7_CHECK(!std::strchr(text, 0x08) && !std::strchr(text, 0x2C));
    if (r != 1 || mode == 3) M7_CHECK(text[0] == '\0');
    const std::uint8_t start = mode == 1 ? 0x82 : mode == 2 ? 0x81 : 0x80;
    M7_CHECK(s.only_sent(mode == 3 ? Bytes{start} : Bytes{start, 0x83}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session s(data, size, kTriggers);
    for (int n = s.calls(); n > 0; --n) read_keys(s);
    return 0;
}
