// Magnetic stripe read and write: answers of any length in chunks at any
// spacing around the 200 ms quiet time and the 15000 ms swipe time-out,
// Escape at any moment, track texts of any length and content.
#include <cstring>

#include "harness.h"
#include "moltera7.h"

using namespace m7;
using namespace m7::fuzz;
using namespace m7::reliability;

namespace {

const Bytes kAbort = {0x1B, 0x30};

const Bytes& read_command(std::int32_t type) {
    static const Bytes commands[] = {
        {},
        {0x1B, 0x72, 0x1B, 0x6A},
        {0x1B, 0x5D, 0x1B, 0x6A},
        {0x1B, 0x54, 0x5D, 0x1B, 0x6A},
        {0x1B, 0x44, 0x5D, 0x1B, 0x6A},
        {0x1B, 0x42, 0x5D, 0x1B, 0x6A},
    };
    return commands[type >= 1 && type <= 5 ? type : 0];
}

const std::vector<Bytes> kTriggers = {
    handshake(),
    read_command(1),
    read_command(2),
    read_command(3),
    read_command(4),
    read_command(5),
    {0x1D, 0x1B, 0x5C, 0x1B, 0x6A},  // the write trailer
    {0x1B, 0x6A},                    // the end of every read command and write frame
    {0x1B, 0x61},                    // reset
};

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The host text hosts size for: 298 characters and the zero.
constexpr std::size_t kReadBuffer = 299;

void read_tracks(Session& s) {
    const std::int32_t type = s.in().number(0, 6);
    if (null_pointer(s.in())) {
        const std::int32_t r = s.run(kRcard, [&] { return Rcard(nullptr, type); });
        M7_CHECK(r == -6 && s.written().empty());
        return;
    }
    Guarded buffer(kReadBuffer);
    const std::int32_t r = s.run(kRcard, [&] { return Rcard(buffer.text(), type); });
    M7_CHECK(buffer.intact());
    M7_CHECK(s.only_sent(cat(cat(handshake(), read_command(type)), kAbort)));
    if (r == -1 || r == -3 || r == -8) {
        M7_CHECK(buffer.untouched());
        return;
    }
    const char* text = buffer.text();
    M7_CHECK(std::memchr(text, 0, kReadBuffer) != nullptr);  // 298 characters at most, and the zero
    if (r == -5 || r == -6) M7_CHECK(text[0] == '\0');
}

void write_tracks(Session& s) {
    const std::int32_t type = s.in().number(0, 7);
    const auto t = static_cast<std::uint32_t>(type);
    if (null_pointer(s.in())) {
        const std::int32_t r = s.run(kWcard, [&] { return Wcard(nullptr, type); });
        if (t >= 1 && t <= 5) M7_CHECK(r == -6 && s.written().empty());
        return;
    }
    const std::string track = s.in().text(600);
    Guarded text(track.size() + 1);
    std::memcpy(text.data(), track.data(), track.size());
    text.data()[track.size()] = 0;
    const Bytes before(text.data(), text.data() + text.size());
    const std::int32_t r = s.run(kWcard, [&] { return Wcard(text.text(), type); });
    M7_CHECK(text.intact());

    // Types 4 and 5 turn the first 'a' of the text into the terminal's
    // separator; nothing else of the host's text changes.
    const std::size_t length = std::strlen(reinterpret_cast<const char*>(before.data()));
    const void* a = std::memchr(before.data(), 'a', length);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.data()[i] == before[i]) continue;
        ++changed;
        M7_CHECK(before.data() + i == a);
        M7_CHECK(text.data()[i] == (t == 4 ? 0x02 : 0x41));
        M7_CHECK(t == 4 || t == 5);
    }
    M7_CHECK(changed <= 1);

    static const Bytes prefixes[] = {{}, {0x1B, 0x77, 0x02}, {0x1B, 0x74}, {0x1B, 0x74, 0x41}, {0x1B, 0x77}, {0x1B, 0x74}};
    Bytes frame;
    if (t >= 1 && t <= 5) {
        frame = cat(prefixes[t], Bytes(text.data(), text.data() + std::strlen(text.text())));
        frame = cat(frame, {0x1D, 0x1B, 0x5C, 0x1B, 0x6A});
    }
    if (t == 6) frame = {0x1B, 0x61};
    M7_CHECK(s.only_sent(cat(cat(handshake(), frame), kAbort)));
    // A text too long for the frame is refused before it is sent or changed.
    const std::size_t room = t == 1 || t == 3 ? 492 : 493;
    if (t >= 1 && t <= 5 && length > room) M7_CHECK(r != 1 && s.only_sent(handshake()) && changed == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session s(data, size, kTriggers);
    s.store_settings(s.in().u8() % 8 ? "1,9600,n,8,1" : "");
    for (int n = s.calls(); n > 0; --n) {
        if (s.in().u8() % 2)
            write_tracks(s);
        else
            read_tracks(s);
    }
    return 0;
}
