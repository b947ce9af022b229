// DCB <-> termios, as pure functions over the kernel's termios2 record.
//
// Keeps: any BaudRate the driver takes (termios2 with BOTHER for non-standard rates), 5-8 data
// bits, the five parity codes (mark and space through CMSPAR), 1 and 2 stop bits, RTS/CTS
// handshake (CRTSCTS) and XON/XOFF with their characters; a DCB termios cannot express is refused
// as a whole with ERROR_INVALID_PARAMETER. The line is always binary and raw.
// Differs: 1.5 stop bits are CSTOPB, which UART drivers send as 1.5 with 5 data bits and as 2
// otherwise; the separate CTS and RTS handshakes of a DCB are one CRTSCTS flag; framing errors are
// visible (INPCK) unless a parity bit is generated but not checked (fParity clear).
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace orvane::posix {

// The kernel's termios2 record, as TCGETS2/TCSETS2 take it (tcflag_t and speed_t are 32 bits,
// cc_t 8 bits, 19 control characters). Declared here because <asm/termbits.h>, its own home,
// conflicts with <termios.h>.
struct Termios2 {
    uint32_t c_iflag;
    uint32_t c_oflag;
    uint32_t c_cflag;
    uint32_t c_lflag;
    uint8_t c_line;
    uint8_t c_cc[19];
    uint32_t c_ispeed;
    uint32_t c_ospeed;
};
static_assert(sizeof(Termios2) == 44, "termios2 is 44 bytes");

// The ioctl requests that read and write a Termios2.
unsigned long TermiosGetRequest();
unsigned long TermiosSetRequest();

// Makes t binary and raw as a COM port is from its open on: no echo, no line editing, no
// translation, no signals, no software or hardware flow control; receiver on, modem status
// ignored; parity marking on when markErrors (a line that can have errors). The line's speed,
// size, parity and stop bits stay.
void MakeRaw(Termios2& t, bool markErrors = true);

// Applies the line fields of dcb to t: 0, or ERROR_INVALID_PARAMETER with t untouched. Input is
// parity-marked (and checked) only when markErrors.
DWORD ApplyDcb(const DCB& dcb, Termios2& t, bool markErrors = true);

// Overwrites the fields of dcb that t holds (BaudRate, ByteSize, Parity, StopBits, fOutX, fInX,
// XonChar, XoffChar; fOutxCtsFlow/fRtsControl when the driver dropped CRTSCTS). The other fields,
// which termios has no place for, are left as the caller kept them.
void ReadDcb(const Termios2& t, DCB& dcb);

// The output speed t holds, in bits per second.
DWORD BaudRateOf(const Termios2& t);

// True when the line generates and checks parity (an error mark is then a parity error).
bool ParityChecked(const Termios2& t);

}  // namespace orvane::posix
