// Turns the kernel's parity-marked input stream back into data bytes plus line events.
//
// The device runs with PARMRK (and without IGNPAR/IGNBRK/BRKINT/ISTRIP), so the kernel marks a
// break as FF 00 00, a byte received with a parity or framing error as FF 00 c, and doubles a real
// FF.
// Keeps: the Win32 view: CE_BREAK + EV_BREAK for a break (no data byte, as a COM port delivers
// none), CE_RXPARITY or CE_FRAME + EV_ERR for an error byte, EV_RXFLAG when the event character is
// among the data. An error byte is kept as received, or replaced by ErrorChar when fErrorChar is
// set (what a COM port does).
// Differs: the kernel does not tell parity from framing errors; the flag is CE_RXPARITY while
// parity is checked and CE_FRAME otherwise.
// A mark split across reads is carried over to the next chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

namespace orvane::posix {

struct DecodeOptions {
    bool marked = true;          // the kernel marks the input (else bytes pass through unchanged)
    bool parityChecked = false;  // an error mark means a parity error (else a framing error)
    bool replaceErrors = false;  // fErrorChar: an error byte becomes errorChar
    uint8_t errorChar = 0;
    int eventChar = -1;  // EvtChar to report as EV_RXFLAG, -1 for none
};

struct DecodeResult {
    size_t produced = 0;  // data bytes written to the output
    DWORD errors = 0;     // CE_* flags seen
    DWORD events = 0;     // EV_BREAK, EV_ERR, EV_RXFLAG seen
};

class InputDecoder {
  public:
    // Decodes count raw bytes into out, which may be the same memory as in (the output never
    // runs ahead of the input, so in-place decoding is safe). At most count bytes are produced.
    DecodeResult Decode(const uint8_t* in, size_t count, uint8_t* out,
                        const DecodeOptions& options);

    // True while a mark has been seen whose end has not arrived yet.
    bool InSequence() const { return state_ != State::kData; }

    // Forgets a half-seen mark (after the input queue was flushed).
    void Reset() { state_ = State::kData; }

  private:
    enum class State : uint8_t { kData, kMark, kMarkZero };
    State state_ = State::kData;
};

}  // namespace orvane::posix
