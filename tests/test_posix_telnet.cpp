// The telnet client on its own (built for the POSIX provider only): server
// bytes in, data and protocol state out, whatever the split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/telnet.h"

namespace m7::telnet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds `in` in pieces of `step` bytes (0: all at once); the data that came out.
Bytes feed(Client& c, const Bytes& in, std::size_t step = 0) {
    Bytes data(in.size() + 1);
    std::size_t got = 0;
    if (step == 0) step = in.size() ? in.size() : 1;
    for (std::size_t at = 0; at < in.size(); at += step) {
        const std::size_t n = in.size() - at < step ? in.size() - at : step;
        got += c.feed(in.data() + at, n, data.data() + got);
    }
    data.resize(got);
    return data;
}

Bytes output(Client& c) {
    Bytes out(c.output(), c.output() + c.output_size());
    c.sent(c.output_size());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Bytes kDoComPort = {kIac, kDo, kComPortOption};
// What a device server says first: its own offers and requests.
const Bytes kServerHello = {kIac, kWill, kSuppressGoAhead, kIac, kDo, kSuppressGoAhead, kIac, kWill, kEcho,
                            kIac, kDont, kEcho, kIac, kDo, kBinary, kIac, kWill, kBinary, kIac, kDo, kComPortOption};
const Bytes kRateAnswer = {kIac, kSb, kComPortOption, 101, 0x00, 0x00, 0x25, 0x80, kIac, kSe};  // 9600

struct StreamCase {
    const char* name;
    Bytes in;
    Bytes data;
};

// Every stream gives its data whether it comes at once or split at any point.
TEST(Telnet, DataComesOutWhateverTheSplit) {
    const std::vector<StreamCase> cases = {
        {"plain", {0x1B, 0x79}, {0x1B, 0x79}},
        {"doubled FF is one data byte", {0x01, kIac, kIac, 0x02, kIac, kIac, kIac, kIac}, {0x01, 0xFF, 0x02, 0xFF, 0xFF}},
        {"negotiation between data", cat({{0x41}, kServerHello, {0x42}}), {0x41, 0x42}},
        {"subnegotiation between data", cat({{0x41}, kRateAnswer, {0x42}}), {0x41, 0x42}},
        {"FF inside a subnegotiation",
         {0x41, kIac, kSb, kComPortOption, 101, 0x00, 0x00, kIac, kIac, kIac, kIac, kIac, kSe, 0x42},
         {0x41, 0x42}},
        {"NOP and GA carry nothing", {kIac, 241, 0x41, kIac, 249, 0x42}, {0x41, 0x42}},
        {"a command inside a subnegotiation ends it", {kIac, kSb, kComPortOption, 101, kIac, 241, 0x41}, {0x41}},
        {"a stray SE", {kIac, kSe, 0x41}, {0x41}},
    };
    for (const StreamCase& c : cases)
        for (std::size_t step : {0, 1, 2, 3, 5}) {
            Client client;
            EXPECT_EQ(feed(client, c.in, step), c.data) << c.name << ", pieces of " << step;
        }
}

TEST(Telnet, EveryCutOfAStreamGivesTheSameDataAndState) {
    const Bytes stream = cat({{0xFF - 1}, kServerHello, {kIac, kIac}, kRateAnswer, {0x10, kIac, kIac}});
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Client c;
        c.begin();
        Bytes data(stream.size());
        std::size_t got = c.feed(stream.data(), cut, data.data());
        got += c.feed(stream.data() + cut, stream.size() - cut, data.data() + got);
        data.resize(got);
        EXPECT_EQ(data, (Bytes{0xFE, 0xFF, 0x10, 0xFF})) << cut;
        EXPECT_EQ(c.com_port(), ComPort::Agreed) << cut;
        EXPECT_EQ(c.answers(kSetBaudRate), 1u) << cut;
        EXPECT_EQ(c.answer_value(kSetBaudRate), 9600u) << cut;
    }
}

TEST(Telnet, OffersAndAnswersOnceEachWay) {
    Client c;
    c.begin();
    EXPECT_EQ(output(c), (Bytes{kIac, kWill, kComPortOption, kIac, kWill, kBinary, kIac, kDo, kBinary}));
    EXPECT_EQ(c.com_port(), ComPort::Asked);
    feed(c, kServerHello);
    // SGA taken both ways, ECHO declined; the answers to our own offers get no reply.
    EXPECT_EQ(output(c), (Bytes{kIac, kDo, kSuppressGoAhead, kIac, kWill, kSuppressGoAhead, kIac, kDont, kEcho}));
    EXPECT_EQ(c.com_port(), ComPort::Agreed);
    // The same requests again change nothing and get nothing.
    feed(c, kServerHello);
    EXPECT_TRUE(output(c).empty());
}

TEST(Telnet, ARefusedComPortOptionIsSeen) {
    for (const Bytes& refusal : {Bytes{kIac, kDont, kComPortOption}, Bytes{kIac, kWont, kComPortOption}}) {
        Client c;
        c.begin();
        output(c);
        feed(c, refusal, 1);
        // WONT is about the server's side: only DONT refuses ours.
        EXPECT_EQ(c.com_port(), refusal[1] == kDont ? ComPort::Refused : ComPort::Asked);
    }
    Client c;
    c.begin();
    feed(c, kDoComPort);
    feed(c, {kIac, kDont, kComPortOption});
    EXPECT_EQ(c.com_port(), ComPort::Refused);
    output(c);
}

TEST(Telnet, AServerThatRepeatsARequestCannotMakeTheClientAnswerWithoutEnd) {
    Client c;
    Bytes spam;
    for (int i = 0; i < 2000; ++i)
        for (std::uint8_t option : {std::uint8_t{kEcho}, std::uint8_t{200}, std::uint8_t{static_cast<std::uint8_t>(i)}})
            spam.insert(spam.end(), {kIac, kWill, option, kIac, kDo, option});
    feed(c, spam, 7);
    EXPECT_LE(c.output_size(), Client::kOutputMax);
    const std::size_t first = c.output_size();
    output(c);
    feed(c, spam);
    EXPECT_LE(c.output_size(), first);
}

TEST(Telnet, AnOverlongSubnegotiationIsCutAndIgnored) {
    Client c;
    Bytes in = {kIac, kSb, kComPortOption, 101};
    in.insert(in.end(), 10000, 0x42);
    in.insert(in.end(), {kIac, kSe, 0x41});
    EXPECT_EQ(feed(c, in, 333), Bytes{0x41});
    EXPECT_EQ(c.answers(kSetBaudRate), 0u);
    EXPECT_EQ(c.cut_subnegotiations(), 1u);
}

TEST(Telnet, AnswersOfEachCommandAreCountedWithTheirValues) {
    Client c;
    feed(c, {kIac, kSb, kComPortOption, 102, 7, kIac, kSe, kIac, kSb, kComPortOption, 103, 3, kIac, kSe,
             kIac, kSb, kComPortOption, 104, 2, kIac, kSe, kIac, kSb, kComPortOption, 112, 1, kIac, kSe,
             // a rate of fewer than four bytes, and a command past the last, count nothing
             kIac, kSb, kComPortOption, 101, 1, 2, kIac, kSe, kIac, kSb, kComPortOption, 120, 1, kIac, kSe,
             // another option's subnegotiation is not ours
             kIac, kSb, 24, 104, 1, kIac, kSe},
         1);
    EXPECT_EQ(c.answer_value(kSetDataSize), 7u);
    EXPECT_EQ(c.answer_value(kSetParity), 3u);
    EXPECT_EQ(c.answer_value(kSetStopSize), 2u);
    EXPECT_EQ(c.answers(kSetStopSize), 1u);
    EXPECT_EQ(c.answers(kPurgeData), 1u);
    EXPECT_EQ(c.answers(kSetBaudRate), 0u);
    EXPECT_EQ(c.answers(200), 0u);
}

TEST(Telnet, RequestsAndDataAreEscaped) {
    Client c;
    const std::uint8_t rate[] = {0x00, 0x00, 0x00, 0xFF};
    ASSERT_TRUE(c.request(kSetBaudRate, rate, sizeof rate));
    EXPECT_EQ(output(c), (Bytes{kIac, kSb, kComPortOption, kSetBaudRate, 0, 0, 0, kIac, kIac, kIac, kSe}));
    EXPECT_FALSE(c.request(kSetBaudRate, rate, 5));
    const std::uint8_t data[] = {0xFF, 0x00, 0xFF};
    std::uint8_t wire[6];
    ASSERT_EQ(escape(data, sizeof data, wire), 5u);
    EXPECT_EQ(Bytes(wire, wire + 5), (Bytes{0xFF, 0xFF, 0x00, 0xFF, 0xFF}));
    // A full queue takes no request at all, rather than half of one.
    Client full;
    while (full.request(kSetBaudRate, rate, sizeof rate)) {
    }
    EXPECT_LE(full.output_size(), Client::kOutputMax);
    EXPECT_EQ(full.output_size() % 11, 0u);
}

}  // namespace
}  // namespace m7::telnet
