// The whole chain of a port open on Linux, through the built library's SerialOpen and
// SerialClose as a host calls them: an open refused at any step (the line's settings are refused
// after the device itself opened), and an open followed by its close, leave a cooked terminal as
// cooked as it was, not exclusive and not locked; a device another program holds is not opened;
// a pty whose host was killed with the port open opens again, and is handed back as the killed
// host found it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "capi/exported_api.h"
#include "platform_comm/other_program.h"
#include "support/child_process.h"
#include "support/pty_pair.h"
#include "support/terminal_settings.h"

namespace orvane::test {
namespace {

// A host that opens the port (9600 8N1), says "held" and waits to be killed.
ORVANE_CHILD_ROLE(serial_open_hold_until_killed) {
    std::string error;
    auto api = ExportedApi::Load(&error);
    if (!api || api->Open(args.at(0).c_str(), 9600, 8, 0, 0) < 0)
        return 1;
    ChildWriteLine("held");
    std::string line;
    ChildReadLine(line, 60000);
    return 0;
}

class SerialOpenSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        api = ExportedApi::Load(&error);
        ASSERT_TRUE(api) << error;
    }
    std::unique_ptr<ExportedApi> api;
};

TEST_F(SerialOpenSettings, ACookedTerminalStaysCookedAfterARefusedOpenAndAfterOpenAndClose) {
    struct Case {
        const char* what;
        int baudRate, dataBits, stopBits, parity;
        bool opens;
    };
    const Case cases[] = {
        {"9600 8N1, then closed", 9600, 8, 0, 0, true},
        {"115200 7E2, then closed", 115200, 7, 2, 2, true},
        {"9 data bits", 9600, 9, 0, 0, false},
        {"4 data bits", 9600, 4, 0, 0, false},
        {"parity code 5", 9600, 8, 0, 5, false},
        {"stop-bit code 3", 9600, 8, 3, 0, false},
        {"baud rate 0", 0, 8, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(MakeCooked(pty.master()));
        const int probe = open(pty.name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        const posix::Termios2 found = SettingsOf(pty.master());

        const int index =
            api->Open(pty.name().c_str(), c.baudRate, c.dataBits, c.stopBits, c.parity);
        if (c.opens) {
            ASSERT_GE(index, 0);
            EXPECT_EQ(SettingsOf(pty.master()).c_lflag & (ICANON | ECHO), 0u);  // raw while open
            EXPECT_EQ(ExclusiveState(probe), 1);
            EXPECT_EQ(api->Close(index), 1);
        } else {
            EXPECT_EQ(index, -1);
        }
        EXPECT_TRUE(SameSettings(SettingsOf(pty.master()), found));
        EXPECT_EQ(ExclusiveState(probe), 0);
        EXPECT_TRUE(FlockIsFree(pty.name()));
        close(probe);
    }
}

TEST_F(SerialOpenSettings, ADevicePicocomHoldsIsNotOpened) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    OtherProgram picocom(Picocom(pty.name()));
    ASSERT_TRUE(picocom.WaitForText("Terminal ready")) << picocom.output();
    const posix::Termios2 before = SettingsOf(pty.master());
    EXPECT_EQ(api->Open(pty.name().c_str(), 9600, 8, 0, 0), -1);
    EXPECT_TRUE(SameSettings(SettingsOf(pty.master()), before));
    ASSERT_TRUE(pty.WriteFar("still here\n"));
    EXPECT_TRUE(picocom.WaitForText("still here")) << picocom.output();
    picocom.CloseInput();
    EXPECT_EQ(picocom.Wait(10000), 0) << picocom.output();
    const int index = api->Open(pty.name().c_str(), 9600, 8, 0, 0);
    EXPECT_GE(index, 0);
    EXPECT_EQ(api->Close(index), 1);
}

TEST_F(SerialOpenSettings, APtyWhoseHostWasKilledOpensAgainAndIsHandedBackAsItFoundIt) {
    if (geteuid() != 0) {
        std::printf(
            "skipped: not root: the kernel refuses every open of a pty left in exclusive "
            "mode without CAP_SYS_ADMIN\n");
        GTEST_SKIP();
    }
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(MakeCooked(pty.master()));
    const posix::Termios2 found = SettingsOf(pty.master());
    auto host = StartChild("serial_open_hold_until_killed", {pty.name()});
    ASSERT_TRUE(host);
    std::string line;
    for (int i = 0; i < 4 && line != "held"; ++i)  // after the library's load banner
        ASSERT_TRUE(host->ReadLine(line, 10000));
    host->Kill();
    ASSERT_EQ(host->Wait(10000), kKilledExitCode);
    EXPECT_FALSE(SameSettings(SettingsOf(pty.master()), found));  // left raw, and exclusive

    const int index = api->Open(pty.name().c_str(), 115200, 8, 0, 0);
    ASSERT_GE(index, 0) << std::strerror(errno);
    ASSERT_TRUE(pty.WriteFar("back"));
    unsigned char* data = nullptr;
    int size = 0;
    ASSERT_EQ(api->Read(index, &data, &size), 1);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(size)), "back");
    OrvaneSerialFree(data);
    EXPECT_EQ(api->Close(index), 1);

    EXPECT_TRUE(SameSettings(SettingsOf(pty.master()), found));
    const int probe = open(pty.name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(ExclusiveState(probe), 0);
    close(probe);
    EXPECT_TRUE(FlockIsFree(pty.name()));
}

}  // namespace
}  // namespace orvane::test
