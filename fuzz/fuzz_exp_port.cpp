// External port selection, between openings of the link: port numbers and
// selector words of any value.
#include "harness.h"
#include "moltera7.h"

using namespace m7;
using namespace m7::fuzz;
using namespace m7::reliability;

namespace {

const std::vector<Bytes> kTriggers = {handshake(), {0x1B, 0x25, 0x41}, {0x1B, 0x25, 0x4B}};

// Selects with a port from -1 to 6 or so, then checks the outcome against the recorded calls and
// the bytes sent.
void select(Session& s) {
    const std::int32_t port = s.in().number(-1, 6);
    const std::uint8_t pick = s.in().u8();
    // The lower-case a and the D are near misses: they must send nothing.
    const char letters[] = "ABCKaD";
    // An odd pick puts a listed letter in the low byte under 24 random bits; pick 7 gives 7 / 2 %
    // 6 = 3, the K. An even pick leaves the whole word random.
    const std::int32_t selector =
        pick % 2 ? static_cast<std::int32_t>(s.in().u32() << 8 | static_cast<std::uint8_t>(letters[pick / 2 % 6]))
                 : static_cast<std::int32_t>(s.in().u32());
    const std::int32_t r = s.run(kSeleExpPort, [&] { return sele_exp_port(port, selector); });
    bool opened = false;
    for (std::size_t i = s.mark(); i < s.fake().calls().size(); ++i) opened |= s.fake().calls()[i].op == "open";
    // A port outside 1 to 4 must fail before any open is tried.
    if (port < 1 || port > 4) M7_CHECK(r == -1 && !opened);
    // Only the low byte counts, so 0x12345641 still selects A.
    const auto letter = static_cast<std::uint8_t>(selector);
    const bool known = letter == 'A' || letter == 'B' || letter == 'C' || letter == 'K';
    // 0: the line failed while the selection went out.
    M7_CHECK(s.only_sent((r == 1 || r == 0) && known ? Bytes{0x1B, 0x25, letter} : Bytes{}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session s(data, size, kTriggers);
    s.store_settings("1,9600,n,8,1");
    for (int n = s.calls(); n > 0; --n) {
        switch (s.in().u8() % 3) {
            case 0: {
                // The argument is the library's own kept text, so source and destination may
                // overlap.
                s.run(kInitCom, [] { return Init_com(link_state().settings_text); });
                break;
            }
            case 1:
                s.begin();
                close_com();
                s.end(kCloseCom, 0);
                break;
            default:
                select(s);
                break;
        }
    }
    return 0;
}
