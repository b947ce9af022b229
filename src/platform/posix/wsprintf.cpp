// wsprintfA: the formatter of the modem-line messages.
//
// Keeps: writes at most 1024 bytes (the terminating zero included) and returns the characters
// stored without the zero.
// Differs: supports %s %c %d %i %u %x %X and %% with flags '-', '0', '#', a width, a precision and
// the size prefixes 'h' and 'l' ('l' is 32 bits, as Windows' long); any other conversion is copied
// as it stands and consumes no argument.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/win32.h"

namespace {

constexpr std::size_t kWsprintfLimit = 1024;

class Output {
  public:
    explicit Output(char* buffer) : buffer_(buffer) {}

    void Append(const char* text, std::size_t length) {
        std::size_t room = kWsprintfLimit - 1 - length_;
        if (length > room)
            length = room;
        std::memcpy(buffer_ + length_, text, length);
        length_ += length;
    }

    int Finish() {
        buffer_[length_] = '\0';
        return static_cast<int>(length_);
    }

  private:
    char* buffer_;
    std::size_t length_ = 0;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

extern "C" int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    if (buffer == nullptr || format == nullptr)
        return 0;
    Output out(buffer);
    va_list arguments;
    va_start(arguments, format);
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            const char* run = p;
            while (*p && *p != '%')
                ++p;
            out.Append(run, static_cast<std::size_t>(p - run));
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out.Append("%", 1);
            ++p;
            continue;
        }
        // A conversion is rebuilt from parsed, checked parts only; nothing of the data or of an
        // unchecked format reaches snprintf as a format.
        char pieceFormat[32];
        std::size_t used = 0;
        pieceFormat[used++] = '%';
        while (*p == '-' || *p == '0' || *p == '#') {
            if (used < 8)
                pieceFormat[used++] = *p;
            ++p;
        }
        int width = 0;
        while (IsDigit(*p)) {
            if (width < 10000)
                width = width * 10 + (*p - '0');
            ++p;
        }
        bool hasPrecision = false;
        int precision = 0;
        if (*p == '.') {
            hasPrecision = true;
            ++p;
            while (IsDigit(*p)) {
                if (precision < 10000)
                    precision = precision * 10 + (*p - '0');
                ++p;
            }
        }
        bool isShort = false;
        if (*p == 'l') {
            ++p;
        } else if (*p == 'h') {
            isShort = true;
            ++p;
        }
        char conversion = *p;
        if (conversion == '\0' || std::strchr("scdiuxX", conversion) == nullptr) {
            out.Append(start, static_cast<std::size_t>(p - start));  // not ours: copy as is
            continue;
        }
        ++p;
        used += static_cast<std::size_t>(std::snprintf(
            pieceFormat + used, sizeof pieceFormat - used, "%d", width > 9999 ? 9999 : width));
        if (hasPrecision) {
            used += static_cast<std::size_t>(std::snprintf(pieceFormat + used,
                                                           sizeof pieceFormat - used, ".%d",
                                                           precision > 9999 ? 9999 : precision));
        }
        pieceFormat[used++] = conversion;
        pieceFormat[used] = '\0';

        char piece[kWsprintfLimit];
        int length = 0;
        switch (conversion) {
            case 's': {
                const char* text = va_arg(arguments, const char*);
                length = std::snprintf(piece, sizeof piece, pieceFormat, text ? text : "(null)");
                break;
            }
            case 'c': {
                int c = va_arg(arguments, int);
                length =
                    std::snprintf(piece, sizeof piece, pieceFormat, static_cast<unsigned char>(c));
                break;
            }
            case 'd':
            case 'i': {
                int value = va_arg(arguments, int);
                if (isShort)
                    value = static_cast<short>(value);
                length = std::snprintf(piece, sizeof piece, pieceFormat, value);
                break;
            }
            default: {  // u x X
                unsigned value = va_arg(arguments, unsigned);
                if (isShort)
                    value = static_cast<unsigned short>(value);
                length = std::snprintf(piece, sizeof piece, pieceFormat, value);
                break;
            }
        }
        if (length > 0) {
            std::size_t stored = static_cast<std::size_t>(length);
            if (stored >= sizeof piece)
                stored = sizeof piece - 1;
            out.Append(piece, stored);
        }
    }
    va_end(arguments);
    return out.Finish();
}
