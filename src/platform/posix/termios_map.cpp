// DCB <-> termios mapping; see termios_map.h.
#include "platform/posix/termios_map.h"

#include <sys/ioctl.h>
#include <termios.h>

namespace orvane::posix {
namespace {

// BOTHER ("speed in c_ospeed") and the input-speed field, from the kernel's documented values.
#ifndef BOTHER
constexpr uint32_t kBother = 0010000;
#else
constexpr uint32_t kBother = BOTHER;
#endif
// The mask has to cover the kBother bit too, or clearing the old speed would leave it set.
constexpr uint32_t kBaudMask = CBAUD;
constexpr int kInputSpeedShift = 16;
constexpr uint32_t kInputBaudMask = kBaudMask << kInputSpeedShift;

struct SpeedCode {
    uint32_t code;
    DWORD rate;
};

constexpr SpeedCode kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

// Only exact rates match: 9600 gives B9600, while 250000 gives kBother, which tells the kernel to
// take the number in c_ospeed.
uint32_t CodeForRate(DWORD rate) {
    for (const SpeedCode& s : kSpeeds) {
        if (s.rate == rate)
            return s.code;
    }
    return kBother;
}

}  // namespace

// The request number encodes the size of Termios2, so a change to that struct's layout changes the
// request as well.
unsigned long TermiosGetRequest() {
    return _IOR('T', 0x2A, Termios2);
}
unsigned long TermiosSetRequest() {
    return _IOW('T', 0x2B, Termios2);
}

// Speed, character size, parity and stop bits stay as they are in t; only the modes around them
// are reset.
void MakeRaw(Termios2& t, bool markErrors) {
    // With PARMRK a bad byte arrives as FF 00 and the byte, and a genuine FF arrives doubled, so
    // whoever reads the data must decode it.
    t.c_iflag = markErrors ? PARMRK | INPCK : 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag &= ~static_cast<uint32_t>(CRTSCTS);
    t.c_cflag |= CREAD | CLOCAL;
    // A parity bit that is generated is checked: the open keeps fParity = parity enabled.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
}

// Every check comes before the first write to t, so a refused DCB leaves t untouched. Output
// modes, local modes, VMIN and VTIME are not set here; they keep what MakeRaw or the device gave
// them.
DWORD ApplyDcb(const DCB& dcb, Termios2& t, bool markErrors) {
    if (dcb.BaudRate == 0)
        return ERROR_INVALID_PARAMETER;  // B0 would hang the line up
    // This range also keeps the kSizes index below within 0 to 3.
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8)
        return ERROR_INVALID_PARAMETER;
    if (dcb.Parity > SPACEPARITY)
        return ERROR_INVALID_PARAMETER;
    if (dcb.StopBits > TWOSTOPBITS)
        return ERROR_INVALID_PARAMETER;
    if ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar)
        return ERROR_INVALID_PARAMETER;

    uint32_t cflag = t.c_cflag;
    // Speed and size are multi-bit codes, so the old ones must be cleared first: B9600 (octal 15)
    // ORed onto B19200 (octal 16) would read as B38400 (octal 17).
    cflag &= ~(kBaudMask | kInputBaudMask |
               static_cast<uint32_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS));
    cflag |= CodeForRate(dcb.BaudRate);  // input speed field 0: same as output
    static constexpr uint32_t kSizes[] = {CS5, CS6, CS7, CS8};
    cflag |= kSizes[dcb.ByteSize - 5];
    if (dcb.StopBits != ONESTOPBIT)
        cflag |= CSTOPB;
    switch (dcb.Parity) {
        case ODDPARITY:
            cflag |= PARENB | PARODD;
            break;
        case EVENPARITY:
            cflag |= PARENB;
            break;
        // CMSPAR makes the parity bit constant: 1 with PARODD, 0 without.
        case MARKPARITY:
            cflag |= PARENB | CMSPAR | PARODD;
            break;
        case SPACEPARITY:
            cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    // One flag drives both directions, so asking for either CTS or RTS handshaking turns on both.
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
        cflag |= CRTSCTS;
    cflag |= CREAD | CLOCAL;

    uint32_t iflag = 0;
    // Check what arrives unless a parity bit is sent but the caller asked not to check it.
    if (markErrors)
        iflag |= (dcb.Parity == NOPARITY || dcb.fParity) ? PARMRK | INPCK : PARMRK;
    if (dcb.fOutX)
        iflag |= IXON;
    if (dcb.fInX)
        iflag |= IXOFF;

    t.c_cflag = cflag;
    t.c_iflag = iflag;
    // The plain number is stored for table rates too, so BaudRateOf can fall back on it whatever
    // the code is.
    t.c_ispeed = dcb.BaudRate;
    t.c_ospeed = dcb.BaudRate;
    t.c_cc[VSTART] = static_cast<uint8_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<uint8_t>(dcb.XoffChar);
    return 0;
}

DWORD BaudRateOf(const Termios2& t) {
    const uint32_t code = t.c_cflag & kBaudMask;
    if (code == kBother)
        return t.c_ospeed;
    // A code the table lacks, B0 included, falls through to c_ospeed.
    for (const SpeedCode& s : kSpeeds) {
        if (s.code == code)
            return s.rate;
    }
    return t.c_ospeed;
}

// Both flags are needed because ApplyDcb sets INPCK for NOPARITY as well, where there is no parity
// bit to check.
bool ParityChecked(const Termios2& t) {
    return (t.c_cflag & PARENB) && (t.c_iflag & INPCK);
}

// Updates dcb in place, so it must come in holding the caller's earlier settings: StopBits and
// fRtsControl are read before they are written, and fields termios cannot express, such as
// fParity, are left alone.
void ReadDcb(const Termios2& t, DCB& dcb) {
    dcb.BaudRate = BaudRateOf(t);
    switch (t.c_cflag & CSIZE) {
        case CS5:
            dcb.ByteSize = 5;
            break;
        case CS6:
            dcb.ByteSize = 6;
            break;
        case CS7:
            dcb.ByteSize = 7;
            break;
        default:
            dcb.ByteSize = 8;
            break;
    }
    if (!(t.c_cflag & PARENB)) {
        dcb.Parity = NOPARITY;
    } else if (t.c_cflag & CMSPAR) {
        dcb.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        dcb.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    if (!(t.c_cflag & CSTOPB)) {
        dcb.StopBits = ONESTOPBIT;
    } else if (dcb.StopBits != ONE5STOPBITS) {
        dcb.StopBits = TWOSTOPBITS;  // CSTOPB is both 1.5 and 2: keep what the caller asked for
    }
    // Only the cleared flag is conclusive. When it is set, dcb keeps its values, as the flag
    // cannot tell which of the two handshakes was asked for; when clear, RTS_CONTROL_HANDSHAKE
    // becomes ENABLE but DISABLE stays.
    if (!(t.c_cflag & CRTSCTS)) {
        dcb.fOutxCtsFlow = 0;
        if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    dcb.fOutX = (t.c_iflag & IXON) ? 1 : 0;
    dcb.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
    dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
}

}  // namespace orvane::posix
