// Parity-mark decoding; see input_decoder.h.
#include "platform/posix/input_decoder.h"

#include <cstring>

namespace orvane::posix {

DecodeResult InputDecoder::Decode(const uint8_t* in, size_t count, uint8_t* out,
                                  const DecodeOptions& options) {
    DecodeResult result;
    if (!options.marked) {
        // A line without errors (a pty): the input is the data; only the event character counts.
        if (out != in)
            std::memmove(out, in, count);
        if (options.eventChar >= 0 && std::memchr(out, options.eventChar, count))
            result.events |= EV_RXFLAG;
        result.produced = count;
        return result;
    }
    size_t w = 0;
    auto emit = [&](uint8_t byte) {
        out[w++] = byte;
        if (options.eventChar >= 0 && byte == static_cast<uint8_t>(options.eventChar)) {
            result.events |= EV_RXFLAG;
        }
    };
    for (size_t r = 0; r < count; ++r) {
        const uint8_t byte = in[r];
        switch (state_) {
            case State::kData:
                if (byte == 0xFF) {
                    state_ = State::kMark;
                } else {
                    emit(byte);
                }
                break;
            case State::kMark:
                if (byte == 0xFF) {
                    state_ = State::kData;
                    emit(0xFF);
                } else if (byte == 0x00) {
                    state_ = State::kMarkZero;
                } else {
                    // Not a mark the kernel makes: pass both bytes on. When the FF came in the
                    // previous chunk there is no room for it in place, and it is dropped.
                    state_ = State::kData;
                    if (w < r)
                        emit(0xFF);
                    emit(byte);
                }
                break;
            case State::kMarkZero:
                state_ = State::kData;
                if (byte == 0x00) {
                    result.errors |= CE_BREAK;
                    result.events |= EV_BREAK;
                } else {
                    result.errors |= options.parityChecked ? CE_RXPARITY : CE_FRAME;
                    result.events |= EV_ERR;
                    emit(options.replaceErrors ? options.errorChar : byte);
                }
                break;
        }
    }
    result.produced = w;
    return result;
}

}  // namespace orvane::posix
