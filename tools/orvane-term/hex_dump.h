// --hex: received bytes as lines of 16, each with its offset in the stream and an ASCII column,
// laid out as `hexdump -C` does. Bytes are shown as soon as they come: a block that ends within
// a line ends that line, and the next block goes on in the same columns on a new line with the
// same offset, so every byte keeps the column of its offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::term {

class HexDump {
  public:
    // The lines for the next bytes of the stream, each ending in "\n".
    std::string Lines(const unsigned char* data, size_t size);

  private:
    uint64_t offset_ = 0;  // of the next byte
};

}  // namespace orvane::term
