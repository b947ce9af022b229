// The --hex layout (see hex_dump.h).
#include "hex_dump.h"

#include <cstdio>

namespace orvane::term {

std::string HexDump::Lines(const unsigned char* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    size_t at = 0;
    while (at < size) {
        // Each pass makes one line. With offset_ 21 and 20 bytes, base is 16, first is 5 and count
        // is 11; the next line starts at 32 and takes the other 9.
        const uint64_t base = offset_ & ~uint64_t{15};
        const size_t first = static_cast<size_t>(offset_ - base);
        const size_t count = size - at < 16 - first ? size - at : 16 - first;
        char number[24];
        std::snprintf(number, sizeof number, "%08llx  ", static_cast<unsigned long long>(base));
        out += number;
        std::string ascii;
        for (size_t column = 0; column < 16; ++column) {
            if (column >= first && column < first + count) {
                const unsigned char byte = data[at + column - first];
                out += kDigits[byte >> 4];
                out += kDigits[byte & 15];
                out += ' ';
                ascii += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
            } else {
                out += "   ";
                // Only the columns before the first byte are padded in the ASCII part; after the
                // last byte the closing bar follows directly.
                if (column < first)
                    ascii += ' ';
            }
            // Added for blank columns too, so the second group of eight stays aligned on partial
            // lines.
            if (column == 7)
                out += ' ';
        }
        out += " |";
        out += ascii;
        out += "|\n";
        at += count;
        offset_ += count;
    }
    return out;
}

}  // namespace orvane::term
