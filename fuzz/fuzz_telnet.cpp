// The telnet client over a server's bytes. The input is read two ways:
//
//  - as a program that builds a well-formed stream (data with 0xFF doubled,
//    option negotiation, subnegotiations of any length with their own
//    doubled 0xFF, one-byte commands) and cuts it where the input says:
//    the data that comes out is exactly the data put in, in whatever pieces
//    it is fed, and none of the protocol's bytes;
//  - as raw server bytes, fed in pieces, with requests in between: nothing
//    overruns, nothing comes out that did not go in, the answers stay
//    bounded and well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "os/telnet.h"

using namespace m7::telnet;
using Bytes = std::vector<std::uint8_t>;

#define M7_CHECK(c)           \
    do {                      \
        if (!(c)) std::abort(); \
    } while (0)

namespace {

class Input {
public:
    Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool empty() const { return at_ >= n_; }
    std::uint8_t u8() { return at_ < n_ ? d_[at_++] : 0; }

private:
    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t at_ = 0;
};

// Every answer the client queues is a whole command: IAC and a verb and an
// option, or a COM-PORT-OPTION subnegotiation closed by IAC SE.
void check_output(const Client& c) {
    M7_CHECK(c.output_size() <= Client::kOutputMax);
    const std::uint8_t* o = c.output();
    std::size_t i = 0;
    while (i < c.output_size()) {
        M7_CHECK(o[i] == kIac && i + 2 < c.output_size());
        if (o[i + 1] != kSb) {
            M7_CHECK(o[i + 1] >= kWill && o[i + 1] <= kDont);
            i += 3;
            continue;
        }
        M7_CHECK(o[i + 2] == kComPortOption);
        std::size_t j = i + 3;
        while (j + 1 < c.output_size() && !(o[j] == kIac && o[j + 1] == kSe)) j += o[j] == kIac ? 2 : 1;
        M7_CHECK(j + 1 < c.output_size());
        i = j + 2;
    }
}

void feed_in_pieces(Client& c, const Bytes& stream, Input& cuts, Bytes& data) {
    data.assign(stream.size(), 0);
    std::size_t got = 0;
    std::size_t at = 0;
    while (at < stream.size()) {
        std::size_t n = 1 + cuts.u8() % 17;
        if (n > stream.size() - at) n = stream.size() - at;
        const std::size_t k = c.feed(stream.data() + at, n, data.data() + got);
        M7_CHECK(k <= n);
        got += k;
        at += n;
        check_output(c);
        if (cuts.u8() % 4 == 0) c.sent(c.output_size());
    }
    data.resize(got);
}

void well_formed(Input& in) {
    Bytes stream, expected;
    while (!in.empty() && stream.size() < 4096) {
        const std::uint8_t op = in.u8();
        switch (op % 5) {
            case 0:
            case 1: {  // data
                const std::uint8_t b = in.u8();
                expected.push_back(b);
                stream.push_back(b);
                if (b == kIac) stream.push_back(kIac);
                break;
            }
            case 2:  // negotiation
                stream.insert(stream.end(), {kIac, static_cast<std::uint8_t>(kWill + in.u8() % 4), in.u8()});
                break;
            case 3: {  // subnegotiation
                stream.insert(stream.end(), {kIac, kSb, in.u8()});
                for (int n = in.u8() % 100; n > 0; --n) {
                    const std::uint8_t b = in.u8();
                    stream.push_back(b);
                    if (b == kIac) stream.push_back(kIac);
                }
                stream.insert(stream.end(), {kIac, kSe});
                break;
            }
            default: {  // a one-byte command (NOP, GA, DM, ...), never data
                std::uint8_t cmd = static_cast<std::uint8_t>(kSe + 1 + in.u8() % 9);  // 241..249
                stream.insert(stream.end(), {kIac, cmd});
                break;
            }
        }
    }
    Client c;
    c.begin();
    Bytes data;
    feed_in_pieces(c, stream, in, data);
    M7_CHECK(data == expected);
}

void hostile(Input& in) {
    Client c;
    if (in.u8() & 1) c.begin();
    Bytes stream;
    while (!in.empty() && stream.size() < 4096) stream.push_back(in.u8());
    Input cuts(stream.data(), stream.size());
    std::size_t at = 0;
    Bytes data(stream.size());
    std::size_t total_in = 0, total_out = 0;
    while (at < stream.size()) {
        std::size_t n = 1 + stream[at] % 64;
        if (n > stream.size() - at) n = stream.size() - at;
        const std::size_t k = c.feed(stream.data() + at, n, data.data());
        M7_CHECK(k <= n);
        // Each data byte that comes out is one the server sent.
        for (std::size_t i = 0; i < k; ++i) {
            bool found = false;
            for (std::size_t j = at; j < at + n && !found; ++j) found = stream[j] == data[i];
            M7_CHECK(found);
        }
        total_in += n;
        total_out += k;
        at += n;
        check_output(c);
        const std::uint8_t value[4] = {stream[at - 1], 0xFF, 0x00, 0xFF};
        c.request(static_cast<std::uint8_t>(1 + stream[at - 1] % kLastCommand), value, 1 + stream[at - 1] % 4);
        check_output(c);
        if (stream[at - 1] & 2) c.sent(c.output_size());
    }
    M7_CHECK(total_out <= total_in);
    (void)c.answers(kSetBaudRate);
    (void)c.com_port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Input in(data + 1, size - 1);
    if (data[0] & 1)
        well_formed(in);
    else
        hostile(in);
    return 0;
}
