// DCB <-> termios mapping as pure functions: what a DCB becomes, what comes back, what is refused.
#include "platform/posix/termios_map.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>

namespace orvane::posix {
namespace {

// A valid 9600 8N1 record that the tests below change one aspect at a time, so a refusal or a flag
// can be put down to that change. The two flow characters differ on purpose: ApplyDcb must refuse
// equal ones once fOutX is set.
DCB BaseDcb() {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.fBinary = 1;
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// Starts with the translating and line-editing flags set, so a test can tell a flag that was
// cleared from one that was never there. With a zeroed record those checks would pass for nothing.
Termios2 CookedTermios() {
    Termios2 t{};
    t.c_iflag = ICRNL | IXON | BRKINT | ISTRIP | IGNPAR;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag = B38400 | CS8 | HUPCL | CRTSCTS;
    return t;
}

// A Linux request number carries the size of its argument: 0x2C in the second byte is 44 bytes,
// 0x54 is 'T', and the top bits give the direction. A changed Termios2 layout would therefore show
// up here.
TEST(TermiosMap, RequestNumbersMatchTheKernelsTermios2Ioctls) {
    EXPECT_EQ(TermiosGetRequest(), 0x802C542Aul);
    EXPECT_EQ(TermiosSetRequest(), 0x402C542Bul);
}

TEST(TermiosMap, MakeRawLeavesNoTranslationButKeepsTheLine) {
    Termios2 t = CookedTermios();
    MakeRaw(t);
    // PARMRK without IGNPAR makes the kernel mark a damaged byte in the input instead of dropping
    // it, so line errors can be found in the data.
    EXPECT_EQ(t.c_iflag, static_cast<uint32_t>(PARMRK | INPCK));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<uint32_t>(B38400));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<uint32_t>(CS8));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<uint32_t>(CREAD | CLOCAL));
}

struct LineCase {
    const char* id;
    DWORD baud;
    BYTE size, parity, stop;
    uint32_t cflagBits;  // expected among CSIZE|CSTOPB|PARENB|PARODD|CMSPAR
    // True even for the rows without parity, where fParity is 0: only a parity that is generated
    // but not checked turns INPCK off.
    bool inpck;
};

// Termios has no flag for one and a half stop bits: CSTOPB stands for it at five data bits, so
// 5N1.5 expects CS5 | CSTOPB.
TEST(TermiosMap, AppliesEveryExpressibleLine) {
    const LineCase cases[] = {
        {"8N1", 115200, 8, NOPARITY, ONESTOPBIT, CS8, true},
        {"7E2", 9600, 7, EVENPARITY, TWOSTOPBITS, CS7 | CSTOPB | PARENB, true},
        {"7O1", 9600, 7, ODDPARITY, ONESTOPBIT, CS7 | PARENB | PARODD, true},
        {"8M1", 9600, 8, MARKPARITY, ONESTOPBIT, CS8 | PARENB | PARODD | CMSPAR, true},
        {"8S1", 9600, 8, SPACEPARITY, ONESTOPBIT, CS8 | PARENB | CMSPAR, true},
        {"5N1.5", 300, 5, NOPARITY, ONE5STOPBITS, CS5 | CSTOPB, true},
        {"6N1", 1200, 6, NOPARITY, ONESTOPBIT, CS6, true},
    };
    for (const LineCase& c : cases) {
        DCB dcb = BaseDcb();
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        dcb.fParity = c.parity != NOPARITY;
        dcb.StopBits = c.stop;
        Termios2 t = CookedTermios();
        ASSERT_EQ(ApplyDcb(dcb, t), 0u) << c.id;
        const uint32_t lineBits = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
        EXPECT_EQ(t.c_cflag & lineBits, c.cflagBits) << c.id;
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.inpck) << c.id;
        EXPECT_EQ(t.c_iflag & (IGNPAR | IGNBRK | BRKINT | ISTRIP | ICRNL), 0u) << c.id;
        EXPECT_EQ(BaudRateOf(t), c.baud) << c.id;

        // ReadDcb updates an existing record, so the copy keeps the fields it leaves alone. Size
        // and parity are spoiled first, so the comparison passes only if both are rewritten from
        // the termios.
        DCB back = dcb;
        back.ByteSize = 0;
        back.Parity = 9;
        ReadDcb(t, back);
        EXPECT_EQ(0, std::memcmp(&back, &dcb, sizeof dcb)) << c.id << ": read back differs";
    }
}

TEST(TermiosMap, ALineWithoutErrorsIsNotMarked) {
    Termios2 t = CookedTermios();
    MakeRaw(t, false);
    EXPECT_EQ(t.c_iflag, 0u);
    DCB dcb = BaseDcb();
    dcb.Parity = EVENPARITY;
    dcb.fParity = 1;
    dcb.fOutX = 1;
    ASSERT_EQ(ApplyDcb(dcb, t, false), 0u);
    EXPECT_EQ(t.c_iflag, static_cast<uint32_t>(IXON));
    // Same record again: the marking flags must come back after a call that left them out, and
    // IXON must stay.
    ASSERT_EQ(ApplyDcb(dcb, t, true), 0u);
    EXPECT_EQ(t.c_iflag, static_cast<uint32_t>(IXON | PARMRK | INPCK));
}

TEST(TermiosMap, NonStandardRateUsesBotherAndStandardRatesTheirCode) {
    DCB dcb = BaseDcb();
    Termios2 t{};
    dcb.BaudRate = 123457;
    ASSERT_EQ(ApplyDcb(dcb, t), 0u);
    EXPECT_EQ(t.c_cflag & CBAUD, 0010000u);  // BOTHER
    EXPECT_EQ(t.c_ospeed, 123457u);
    EXPECT_EQ(BaudRateOf(t), 123457u);
    dcb.BaudRate = 57600;
    ASSERT_EQ(ApplyDcb(dcb, t), 0u);
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<uint32_t>(B57600));
    // With c_ospeed at 0 the rate has to come from the B57600 code in c_cflag.
    t.c_ospeed = 0;  // a driver that reports only the code
    EXPECT_EQ(BaudRateOf(t), 57600u);
}

// One termios record goes through all three steps. Either RTS handshake or CTS flow alone sets
// CRTSCTS, and the last step, with neither, must clear what the earlier ones left.
TEST(TermiosMap, FlowControlMapsToCrtsctsAndXonXoff) {
    DCB dcb = BaseDcb();
    Termios2 t{};
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    ASSERT_EQ(ApplyDcb(dcb, t), 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = 1;
    ASSERT_EQ(ApplyDcb(dcb, t), 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    dcb.fOutxCtsFlow = 0;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.XonChar = 'Q';
    dcb.XoffChar = 'S';
    ASSERT_EQ(ApplyDcb(dcb, t), 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<uint32_t>(IXON | IXOFF));
    EXPECT_EQ(t.c_cc[VSTART], 'Q');
    EXPECT_EQ(t.c_cc[VSTOP], 'S');
}

TEST(TermiosMap, DroppedHandshakeReadsBackAsNone) {
    DCB dcb = BaseDcb();
    dcb.fOutxCtsFlow = 1;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    Termios2 t{};
    t.c_cflag = CS8;  // the driver kept no CRTSCTS
    ReadDcb(t, dcb);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    // RTS falls back to plain enable, not to disable.
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
}

TEST(TermiosMap, ParityGeneratedButNotCheckedTurnsCheckingOff) {
    DCB dcb = BaseDcb();
    dcb.Parity = EVENPARITY;
    dcb.fParity = 0;
    Termios2 t{};
    ASSERT_EQ(ApplyDcb(dcb, t), 0u);
    EXPECT_EQ(t.c_iflag & INPCK, 0u);
    EXPECT_FALSE(ParityChecked(t));
    dcb.fParity = 1;
    ASSERT_EQ(ApplyDcb(dcb, t), 0u);
    EXPECT_TRUE(ParityChecked(t));
}

// Sizes 4 and 9 lie just outside the valid 5 to 8, parity 5 is one past SPACEPARITY, and stop 3 is
// one past TWOSTOPBITS.
TEST(TermiosMap, RefusesWhatTermiosCannotExpressAndLeavesTheRecord) {
    struct Bad {
        const char* id;
        void (*spoil)(DCB&);
    };
    const Bad cases[] = {
        {"baud0", [](DCB& d) { d.BaudRate = 0; }},
        {"size4", [](DCB& d) { d.ByteSize = 4; }},
        {"size9", [](DCB& d) { d.ByteSize = 9; }},
        {"parity5", [](DCB& d) { d.Parity = 5; }},
        {"stop3", [](DCB& d) { d.StopBits = 3; }},
        {"xon_is_xoff", [](DCB& d) { d.fOutX = 1, d.XonChar = d.XoffChar = 0x11; }},
    };
    for (const Bad& c : cases) {
        DCB dcb = BaseDcb();
        c.spoil(dcb);
        Termios2 t = CookedTermios();
        const Termios2 before = t;
        EXPECT_EQ(ApplyDcb(dcb, t), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.id;
        // A refusal must come before any field is written, so a caller never holds a half-changed
        // line setting.
        EXPECT_EQ(0, std::memcmp(&t, &before, sizeof t)) << c.id;
    }
}

}  // namespace
}  // namespace orvane::posix
