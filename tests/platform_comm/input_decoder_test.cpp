// Parity-mark decoding of the input stream: data bytes, CE_* flags and line events, also when a
// mark is split across reads.
#include "platform/posix/input_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orvane::posix {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds byte sequences to InputDecoder and compares the data, error flags and events it returns.
// The table drives two tests: one decodes each input in a single call, the other cuts inputs in
// two, so the decoder must carry a half-seen mark from call to call. FF FF stands for one data
// byte FF, FF 00 00 for a break and FF 00 x for a byte x received with an error. Further tests
// cover decoding in place, unmarked input, Reset and an FF that begins no mark.
struct DecodeCase {
    const char* id;
    Bytes input;
    DecodeOptions options;
    Bytes data;
    DWORD errors;
    DWORD events;
};

// With parity checking on, FF 00 x is reported as CE_RXPARITY; with the default options the same
// three bytes give CE_FRAME.
DecodeOptions Parity() {
    DecodeOptions o;
    o.parityChecked = true;
    return o;
}
// The replacement affects only the data: FF 00 x yields errorChar in place of x and still reports
// CE_FRAME and EV_ERR.
DecodeOptions ErrorChar(uint8_t c) {
    DecodeOptions o;
    o.replaceErrors = true;
    o.errorChar = c;
    return o;
}
// The character is matched against decoded data, so FF FF with 0xFF as event character is one FF
// and sets EV_RXFLAG.
DecodeOptions EventChar(int c) {
    DecodeOptions o;
    o.eventChar = c;
    return o;
}

const DecodeCase kCases[] = {
    {"plain", {'a', 0x00, 'b', 0x11, 0x13}, {}, {'a', 0x00, 'b', 0x11, 0x13}, 0, 0},
    {"doubled_ff", {'a', 0xFF, 0xFF, 'b'}, {}, {'a', 0xFF, 'b'}, 0, 0},
    {"two_ff", {0xFF, 0xFF, 0xFF, 0xFF}, {}, {0xFF, 0xFF}, 0, 0},
    {"break", {'a', 0xFF, 0x00, 0x00, 'b'}, {}, {'a', 'b'}, CE_BREAK, EV_BREAK},
    {"framing", {0xFF, 0x00, 'x'}, {}, {'x'}, CE_FRAME, EV_ERR},
    {"parity", {0xFF, 0x00, 'x'}, Parity(), {'x'}, CE_RXPARITY, EV_ERR},
    {"error_char", {'a', 0xFF, 0x00, 'x'}, ErrorChar('?'), {'a', '?'}, CE_FRAME, EV_ERR},
    {"error_on_ff", {0xFF, 0x00, 0xFF}, {}, {0xFF}, CE_FRAME, EV_ERR},
    {"break_and_error",
     {0xFF, 0x00, 0x00, 0xFF, 0x00, 'q'},
     Parity(),
     {'q'},
     CE_BREAK | CE_RXPARITY,
     EV_BREAK | EV_ERR},
    {"event_char", {'a', '\n', 'b'}, EventChar('\n'), {'a', '\n', 'b'}, 0, EV_RXFLAG},
    {"event_char_absent", {'a', 'b'}, EventChar('\n'), {'a', 'b'}, 0, 0},
    {"event_char_ff", {0xFF, 0xFF}, EventChar(0xFF), {0xFF}, 0, EV_RXFLAG},
    {"stray_ff", {0xFF, 'z'}, {}, {0xFF, 'z'}, 0, 0},
};

TEST(InputDecoder, DecodesMarksInOneChunk) {
    for (const DecodeCase& c : kCases) {
        InputDecoder decoder;
        // The filler exposes a count larger than the bytes really written: the surplus would show
        // as AA, which no row expects.
        Bytes out(c.input.size() + 1, 0xAA);
        const DecodeResult r =
            decoder.Decode(c.input.data(), c.input.size(), out.data(), c.options);
        out.resize(r.produced);
        EXPECT_EQ(out, c.data) << c.id;
        EXPECT_EQ(r.errors, c.errors) << c.id;
        EXPECT_EQ(r.events, c.events) << c.id;
        EXPECT_FALSE(decoder.InSequence()) << c.id;
    }
}

TEST(InputDecoder, GivesTheSameResultWhateverWhereTheChunksSplit) {
    for (const DecodeCase& c : kCases) {
        if (std::string(c.id) == "stray_ff")
            continue;  // not a kernel mark: see StrayMark test
        for (size_t split = 1; split < c.input.size(); ++split) {
            InputDecoder decoder;
            Bytes work = c.input;  // decoded in place, as the device does
            const DecodeResult a = decoder.Decode(work.data(), split, work.data(), c.options);
            Bytes out(work.begin(), work.begin() + a.produced);
            // The second chunk is written from split onwards, not right after the first chunk's
            // output, so the two results are joined by hand. For a FF FF b cut after two bytes,
            // the first call gives a and the second FF b.
            const DecodeResult b = decoder.Decode(work.data() + split, work.size() - split,
                                                  work.data() + split, c.options);
            out.insert(out.end(), work.begin() + split, work.begin() + split + b.produced);
            EXPECT_EQ(out, c.data) << c.id << " split " << split;
            EXPECT_EQ(a.errors | b.errors, c.errors) << c.id << " split " << split;
            EXPECT_EQ(a.events | b.events, c.events) << c.id << " split " << split;
        }
    }
}

TEST(InputDecoder, DecodesInPlaceAcrossManyMarks) {
    Bytes in;
    Bytes expected;
    for (int i = 0; i < 256; ++i) {
        const auto b = static_cast<uint8_t>(i);
        in.push_back(b);
        // Only FF needs doubling, so 257 bytes go in and 256 must come out.
        if (b == 0xFF)
            in.push_back(b);
        expected.push_back(b);
    }
    InputDecoder decoder;
    const DecodeResult r = decoder.Decode(in.data(), in.size(), in.data(), {});
    in.resize(r.produced);
    EXPECT_EQ(in, expected);
    EXPECT_EQ(r.errors, 0u);
}

TEST(InputDecoder, UnmarkedInputPassesThroughAndStillFindsTheEventCharacter) {
    DecodeOptions options;
    options.marked = false;
    options.eventChar = '\n';
    InputDecoder decoder;
    uint8_t in[] = {0xFF, 0x00, 0x00, 'a', '\n', 0xFF};
    uint8_t out[sizeof in];
    const DecodeResult r = decoder.Decode(in, sizeof in, out, options);
    ASSERT_EQ(r.produced, sizeof in);
    EXPECT_EQ(0, std::memcmp(in, out, sizeof in));
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.events, static_cast<DWORD>(EV_RXFLAG));
    options.eventChar = 'z';
    EXPECT_EQ(decoder.Decode(in, sizeof in, in, options).events, 0u);
}

TEST(InputDecoder, HalfSeenMarkIsForgottenOnReset) {
    InputDecoder decoder;
    uint8_t first[] = {'a', 0xFF, 0x00};
    uint8_t out[4];
    EXPECT_EQ(decoder.Decode(first, 3, out, {}).produced, 1u);
    EXPECT_TRUE(decoder.InSequence());
    decoder.Reset();
    uint8_t next[] = {0x00, 'b'};
    const DecodeResult r = decoder.Decode(next, 2, out, {});
    ASSERT_EQ(r.produced, 2u);  // the 00 is data now, not the end of a break
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(r.errors, 0u);
}

TEST(InputDecoder, StrayMarkSplitAcrossChunksNeverOverrunsTheInput) {
    InputDecoder decoder;
    uint8_t first[] = {0xFF};
    uint8_t out[2] = {0, 0};
    EXPECT_EQ(decoder.Decode(first, 1, out, {}).produced, 0u);
    uint8_t next[] = {'z'};
    const DecodeResult r = decoder.Decode(next, 1, next, {});
    // Alone in its chunk, the FF was held back with nothing produced. The second call has room for
    // one byte, so only z comes out, whereas FF z in a single chunk yields both bytes.
    EXPECT_EQ(r.produced, 1u);
    EXPECT_EQ(next[0], 'z');
}

}  // namespace
}  // namespace orvane::posix
