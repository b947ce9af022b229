// The Telnet codec of remote ports, as a pure component: data escaped and unescaped with every
// byte value, sequences split at every point across reads, option requests answered once per
// change of state (no loop between two ends), subnegotiations taken whole or dropped.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/remote/telnet_codec.h"

namespace orvane::posix::telnet {
namespace {

using Bytes = std::vector<uint8_t>;

struct Fed {
    Bytes data;
    std::vector<Subnegotiation> subs;
    Bytes reply;
};

// Feeds the wire in pieces that end at the given offsets (the rest in one last piece).
Fed FeedSplit(Codec& codec, const Bytes& wire, const std::vector<size_t>& cuts) {
    Fed fed;
    size_t at = 0;
    for (size_t cut : cuts) {
        codec.Feed(wire.data() + at, cut - at, fed.data, fed.subs, fed.reply);
        at = cut;
    }
    codec.Feed(wire.data() + at, wire.size() - at, fed.data, fed.subs, fed.reply);
    return fed;
}

Bytes AllByteValuesTwice() {
    Bytes all;
    for (int round = 0; round < 2; ++round) {
        for (int b = 0; b < 256; ++b)
            all.push_back(static_cast<uint8_t>(b));
    }
    all.insert(all.end(), {0xFF, 0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A, 0xFF});
    return all;
}

TEST(TelnetCodec, EveryByteValueSurvivesEscapeAndUnescapeWhereverTheReadsSplitIt) {
    const Bytes data = AllByteValuesTwice();
    Bytes wire;
    AppendEscaped(data.data(), data.size(), wire);
    // Each 0xFF is doubled and nothing else changes.
    size_t iacs = 0;
    for (uint8_t b : data)
        iacs += b == kIac;
    EXPECT_EQ(wire.size(), data.size() + iacs);
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        Codec codec;
        const Fed fed = FeedSplit(codec, wire, {cut});
        ASSERT_EQ(fed.data, data) << "split at " << cut;
        EXPECT_TRUE(fed.subs.empty());
        EXPECT_TRUE(fed.reply.empty());
    }
    // And byte by byte.
    Codec codec;
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < wire.size(); ++i)
        everyByte.push_back(i);
    EXPECT_EQ(FeedSplit(codec, wire, everyByte).data, data);
}

TEST(TelnetCodec, ASubnegotiationSplitAnywhereIsTakenWholeWithItsEscapedBytes) {
    // SET-BAUDRATE's answer with a value holding 0xFF twice, between data bytes.
    const uint8_t value[] = {0x00, 0xFF, 0x01, 0xFF};
    Bytes wire = {'a', 'b'};
    AppendComPortRequest(kSetBaudRate + kServerOffset, value, sizeof value, wire);
    wire.insert(wire.end(), {'c', kIac, kIac, 'd'});
    for (size_t first = 0; first <= wire.size(); ++first) {
        for (size_t second = first; second <= wire.size(); ++second) {
            Codec codec;
            const Fed fed = FeedSplit(codec, wire, {first, second});
            ASSERT_EQ(fed.data, (Bytes{'a', 'b', 'c', 0xFF, 'd'})) << first << "/" << second;
            ASSERT_EQ(fed.subs.size(), 1u) << first << "/" << second;
            EXPECT_EQ(fed.subs[0].option, kOptionComPort);
            EXPECT_EQ(fed.subs[0].payload, (Bytes{101, 0x00, 0xFF, 0x01, 0xFF}));
        }
    }
}

TEST(TelnetCodec, OptionRequestsAreAnsweredOncePerChangeAndUnaskedOptionsRefused) {
    struct Case {
        const char* what;
        Bytes before;  // what we asked for first (RequestLocal/RequestRemote done below)
        Bytes wire;
        Bytes reply;
    };
    const Case cases[] = {
        {"DO binary, not asked: accepted", {}, {kIac, kDo, 0}, {kIac, kWill, 0}},
        {"DO binary twice: answered once", {}, {kIac, kDo, 0, kIac, kDo, 0}, {kIac, kWill, 0}},
        {"WILL binary, not asked: accepted", {}, {kIac, kWill, 0}, {kIac, kDo, 0}},
        {"DO echo: refused", {}, {kIac, kDo, 1}, {kIac, kWont, 1}},
        {"WILL echo: refused", {}, {kIac, kWill, 1}, {kIac, kDont, 1}},
        {"WILL com port on the server's side: refused", {}, {kIac, kWill, 44}, {kIac, kDont, 44}},
        {"DONT for an option that is off: no answer", {}, {kIac, kDont, 3}, {}},
        {"WONT for an option that is off: no answer", {}, {kIac, kWont, 3}, {}},
        {"DO then DONT binary: WILL then WONT",
         {},
         {kIac, kDo, 0, kIac, kDont, 0},
         {kIac, kWill, 0, kIac, kWont, 0}},
        {"a command without an option (NOP, GA) is skipped", {}, {kIac, 241, 'x', kIac, 249}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Codec codec;
        const Fed fed = FeedSplit(codec, c.wire, {});
        EXPECT_EQ(fed.reply, c.reply);
    }
}

TEST(TelnetCodec, OurOwnRequestsAreConfirmedWithoutAnAnswerOrRefused) {
    Codec codec;
    Bytes wire;
    codec.RequestLocal(kOptionComPort, wire);
    codec.RequestRemote(kOptionBinary, wire);
    codec.RequestLocal(kOptionComPort, wire);  // already asked: nothing more
    EXPECT_EQ(wire, (Bytes{kIac, kWill, 44, kIac, kDo, 0}));
    EXPECT_EQ(codec.Local(kOptionComPort), OptionState::kWantYes);

    Fed fed = FeedSplit(codec, {kIac, kDo, 44, kIac, kWill, 0}, {1, 4});
    EXPECT_TRUE(fed.reply.empty());  // confirmations are not answered again
    EXPECT_EQ(codec.Local(kOptionComPort), OptionState::kYes);
    EXPECT_EQ(codec.Remote(kOptionBinary), OptionState::kYes);

    Codec refusing;
    wire.clear();
    refusing.RequestLocal(kOptionComPort, wire);
    refusing.RequestRemote(kOptionBinary, wire);
    fed = FeedSplit(refusing, {kIac, kDont, 44, kIac, kWont, 0}, {});
    EXPECT_TRUE(fed.reply.empty());
    EXPECT_TRUE(refusing.Refused(kOptionComPort));
    EXPECT_TRUE(refusing.Refused(kOptionBinary));
    EXPECT_EQ(refusing.Local(kOptionComPort), OptionState::kNo);
}

// A hostile or broken server: every option asked for over and over, a subnegotiation that never
// ends, one broken off by a command. The codec answers each option once, keeps no unbounded
// state, and reads the data after the breakage.
TEST(TelnetCodec, AFloodOfRequestsAndBrokenSubnegotiationsCostBoundedStateAndNoLoop) {
    Codec codec;
    Bytes wire;
    for (int round = 0; round < 3; ++round) {
        for (int option = 0; option < 256; ++option) {
            wire.insert(wire.end(), {kIac, kDo, static_cast<uint8_t>(option)});
            wire.insert(wire.end(), {kIac, kWill, static_cast<uint8_t>(option)});
        }
    }
    Fed fed = FeedSplit(codec, wire, {});
    // Round one: an answer per request (3 bytes each); rounds two and three add only the
    // refusals of options still off (a refused option stays off, and WONT/DONT is its answer).
    size_t acceptances = 0;
    for (size_t i = 0; i + 2 < fed.reply.size(); i += 3) {
        if (fed.reply[i + 1] == kWill || fed.reply[i + 1] == kDo)
            ++acceptances;
    }
    EXPECT_EQ(acceptances, 3u);  // WILL binary, WILL com port, DO binary: once each

    // A subnegotiation longer than the limit is dropped; what follows its end is data again.
    Codec overflow;
    Bytes longSub = {kIac, kSb, 44, 106};
    longSub.insert(longSub.end(), 100000, 0x10);
    longSub.insert(longSub.end(), {kIac, kSe, 'o', 'k'});
    fed = FeedSplit(overflow, longSub, {50000});
    EXPECT_TRUE(fed.subs.empty());
    EXPECT_EQ(fed.data, (Bytes{'o', 'k'}));

    // Broken off by a WILL: the subnegotiation is forgotten and the WILL answered.
    Codec broken;
    fed = FeedSplit(broken, {kIac, kSb, 44, 106, 0x10, kIac, kWill, 1, 'z'}, {});
    EXPECT_TRUE(fed.subs.empty());
    EXPECT_EQ(fed.reply, (Bytes{kIac, kDont, 1}));
    EXPECT_EQ(fed.data, (Bytes{'z'}));
}

TEST(TelnetCodec, ComPortRequestsAreFramedWithTheirValueEscaped) {
    struct Case {
        uint8_t command;
        Bytes value;
        Bytes wire;
    };
    const Case cases[] = {
        {kSetBaudRate, {0x00, 0x01, 0xC2, 0x00}, {kIac, kSb, 44, 1, 0, 1, 0xC2, 0, kIac, kSe}},
        {kSetDataSize, {7}, {kIac, kSb, 44, 2, 7, kIac, kSe}},
        {kSetModemStateMask, {0xFF}, {kIac, kSb, 44, 11, 0xFF, 0xFF, kIac, kSe}},
    };
    for (const Case& c : cases) {
        Bytes wire;
        AppendComPortRequest(c.command, c.value.data(), c.value.size(), wire);
        EXPECT_EQ(wire, c.wire) << int(c.command);
    }
}

}  // namespace
}  // namespace orvane::posix::telnet
