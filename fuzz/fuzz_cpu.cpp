// CPU cards: slot selection, reset, PBOC directory and public data, with
// answers of any length and content within and after the 1000 ms wait.
#include <cstring>

#include "harness.h"
#include "moltera7.h"

using namespace m7;
using namespace m7::fuzz;
using namespace m7::reliability;

namespace {

const std::vector<Bytes> kTriggers = {
    handshake(),
    probe(),
    {0x1B, 0x25, 0x54, 0x43, 0x45, 0x38},  // reset
    {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01},  // SELECT of the PBOC directory
    {0x00, 0xB0, 0x95, 0x00, 0x1E},        // READ BINARY of the public data
    {0x1B, 0x25, 0x54, 0x43, 0x45, 0x31},  // slot 1
};

// The bytes the last read after the command brought: the card's answer as
// the library had it (empty when nothing was read after the last write).
Bytes answer_read(const fake::Fake& f, std::size_t from) {
    Bytes answer;
    for (std::size_t i = from; i < f.calls().size(); ++i) {
        const fake::Call& c = f.calls()[i];
        if (c.op == "write") answer.clear();
        if (c.op == "read") answer = c.data;
    }
    return answer;
}

// What the destination must hold for an answer: the answer up to the first
// 90 after its byte 0, then 90 00; nothing when it does not end 90 00.
Bytes expected_copy(const Bytes& a) {
    const std::size_t n = a.size();
    if (n < 2 || a[n - 2] != 0x90 || a[n - 1] != 0x00) return {};
    std::size_t k = n - 2 < 1 ? n - 2 : 1;
    while (k < n - 2 && a[k] != 0x90) ++k;
    Bytes d(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(k));
    d.push_back(0x90);
    d.push_back(0x00);
    return d;
}

void answered(Session& s, Export e, std::int32_t (*f)(unsigned char*), std::size_t area) {
    if (null_pointer(s.in())) {
        s.begin();
        const std::int32_t r = f(nullptr);
        s.end(e, r);
        M7_CHECK(r == -6 && s.calls_made() == 0);
        return;
    }
    Guarded d(area);
    s.begin();
    const std::int32_t r = f(d.data());
    s.end(e, r);
    M7_CHECK(d.intact());
    if (r == 1 || r == 0) {
        const Bytes answer = answer_read(s.fake(), s.mark());
        M7_CHECK(answer.size() <= area);
        const Bytes copy = expected_copy(answer);
        M7_CHECK((r == 1) == !copy.empty());
        if (r == 1) M7_CHECK(std::memcmp(d.data(), copy.data(), copy.size()) == 0);
        // Nothing beyond the copy is touched.
        for (std::size_t i = copy.size(); i < area; ++i) M7_CHECK(d.data()[i] == 0xA5);
    } else {
        M7_CHECK(d.untouched());
    }
    // A failed opening ends before any byte of the command.
    if (r == -1 || r == -3 || r == -8 || r == -4 || r == -2) M7_CHECK(s.only_sent(handshake_and_probe()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session s(data, size, kTriggers);
    s.store_settings(s.in().u8() % 8 ? "1,9600,n,8,1" : "");
    for (int n = s.calls(); n > 0; --n) {
        switch (s.in().u8() % 4) {
            case 0: {
                const std::int32_t slot = s.in().number(-1, 8);
                const std::int32_t r = s.run(kSeleCpuCard, [&] { return sele_cpu_card(slot); });
                // 0: the line failed while the slot went out.
                const bool sends = (r == 1 || r == 0) && slot >= 1 && slot <= 6;
                const Bytes command = {0x1B, 0x65, 0x1B, 0x25, 0x54, 0x43, 0x45, static_cast<std::uint8_t>(0x30 + (slot & 0x0F))};
                M7_CHECK(s.only_sent(sends ? command : handshake()));
                break;
            }
            case 1:
                answered(s, kRestarCpuCard, restar_cpu_card, 21);
                break;
            case 2:
                answered(s, kSelePbocApp, sele_pboc_app, 301);
                break;
            default:
                answered(s, kRPubData, r_pub_data, 34);
                break;
        }
    }
    return 0;
}
