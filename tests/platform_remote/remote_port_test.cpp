// Remote ports through SerialOpen, SerialWrite, SerialRead and SerialClose as a host calls them,
// against serial-port servers we did not write (ser2net, pyserial's example server), each on a
// pseudo-terminal the test plays the device on: the settings reach the device, every byte value
// and a large transfer pass both ways in order, close and reopen, the server killed under a
// waiting reader, two servers at once, and the same name opened twice.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "orvane_serial.h"
#include "platform/posix/termios_map.h"
#include "platform/win32.h"
#include "platform_remote/remote_servers.h"
#include "support/bounded_call.h"
#include "support/terminal_settings.h"
#include "support/wait_until.h"

namespace orvane::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = RemoteServer::Kind;

// Every byte the port hands over until want bytes came, each SerialRead bounded. Stops early
// when SerialRead says the port no longer works.
Bytes ReadFromPort(int index, size_t want, int timeoutMs = 10000) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        int result = 0;
        unsigned char* data = nullptr;
        int size = 0;
        CallWithin(left + std::chrono::milliseconds(2000), "SerialRead of a remote port",
                   [&] { result = SerialRead(index, &data, &size); });
        if (result != 1)
            break;
        if (data) {
            got.insert(got.end(), data, data + size);
            OrvaneSerialFree(data);
        }
    }
    return got;
}

// What the device side (the pty's master) receives until want bytes came or the time passed.
Bytes ReadFromDevice(PtyPair& pty, size_t want, int timeoutMs = 10000) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        Bytes some = pty.ReadFarSome(want - got.size(), 100);
        got.insert(got.end(), some.begin(), some.end());
    }
    return got;
}

Bytes Pattern(size_t size, uint32_t seed) {
    Bytes bytes(size);
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

Bytes EveryByteValue() {
    Bytes bytes;
    for (int round = 0; round < 2; ++round) {
        for (int b = 0; b < 256; ++b)
            bytes.push_back(static_cast<uint8_t>(round ? 255 - b : b));
    }
    bytes.insert(bytes.end(), {0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A, 0xFF});
    return bytes;
}

class RemotePort : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        const std::string missing = RemoteServer::Missing(GetParam());
        if (!missing.empty())
            GTEST_SKIP() << "skipped: " << missing;
        server_ = std::make_unique<RemoteServer>(GetParam());
        ASSERT_TRUE(server_->ok()) << server_->error();
    }
    void TearDown() override {
        if (index_ >= 0)
            SerialClose(index_);
    }
    int Open(int baudRate = 115200, int dataBits = 8, int stopBits = 0, int parity = 0) {
        index_ = SerialOpen(server_->Name().c_str(), baudRate, dataBits, stopBits, parity);
        return index_;
    }
    std::unique_ptr<RemoteServer> server_;
    int index_ = -1;
};

TEST_P(RemotePort, TheSettingsOfTheOpenReachTheDevice) {
    struct Case {
        int baudRate;
        int stopBits;  // DCB code
        speed_t speed;
        bool twoStopBits;
    };
    const Case cases[] = {
        {115200, 0, B115200, false},
        {9600, 2, B9600, true},
        {57600, 0, B57600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baudRate);
        ASSERT_GE(Open(c.baudRate, 8, c.stopBits, 0), 0) << "errno " << errno << "\n"
                                                         << server_->Log();
        // The open returned after the server answered: the device holds the settings now.
        const posix::Termios2 t = SettingsOf(server_->pty().master());
        EXPECT_EQ(t.c_cflag & CBAUD, c.speed == B115200 ? static_cast<unsigned>(B115200)
                                                        : static_cast<unsigned>(c.speed));
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_EQ(SerialClose(index_), 1);
        index_ = -1;
    }
}

TEST_P(RemotePort, EveryByteValuePassesBothWays) {
    ASSERT_GE(Open(), 0) << "errno " << errno << "\n" << server_->Log();
    const Bytes all = EveryByteValue();
    ASSERT_EQ(SerialWrite(index_, all.data(), static_cast<int>(all.size())), 1);
    EXPECT_EQ(ReadFromDevice(server_->pty(), all.size()), all);
    ASSERT_TRUE(server_->pty().WriteFar(all.data(), all.size()));
    EXPECT_EQ(ReadFromPort(index_, all.size()), all);
}

TEST_P(RemotePort, ALargeTransferPassesBothWaysIntactAndInOrder) {
    ASSERT_GE(Open(), 0) << "errno " << errno << "\n" << server_->Log();
    const Bytes out = Pattern(1 << 20, 1);
    const Bytes in = Pattern(1 << 20, 2);
    // Both directions at once: the device reads and writes from a thread of its own.
    auto device = std::async(std::launch::async, [&] {
        PtyPair& pty = server_->pty();
        Bytes got;
        size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((got.size() < out.size() || sent < in.size()) &&
               std::chrono::steady_clock::now() < deadline) {
            if (sent < in.size()) {
                const size_t chunk = std::min<size_t>(4096, in.size() - sent);
                const ssize_t n = write(pty.master(), in.data() + sent, chunk);
                if (n > 0)
                    sent += static_cast<size_t>(n);
            }
            Bytes some = pty.ReadFarSome(65536, sent < in.size() ? 1 : 50);
            got.insert(got.end(), some.begin(), some.end());
        }
        return got;
    });
    for (size_t at = 0; at < out.size(); at += 65536)
        ASSERT_EQ(SerialWrite(index_, out.data() + at, 65536), 1);
    const Bytes received = ReadFromPort(index_, in.size(), 60000);
    AwaitWithin(device, std::chrono::seconds(70), "the device side of the transfer");
    const Bytes atDevice = device.get();
    EXPECT_EQ(received.size(), in.size());
    EXPECT_TRUE(received == in) << "the bytes from the device differ";
    EXPECT_EQ(atDevice.size(), out.size());
    EXPECT_TRUE(atDevice == out) << "the bytes at the device differ";
}

TEST_P(RemotePort, ClosedAndOpenedAgainItWorksAsBefore) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_GE(Open(), 0) << "errno " << errno << "\n" << server_->Log();
        const std::string text = "round " + std::to_string(round);
        ASSERT_EQ(SerialWrite(index_, text.data(), static_cast<int>(text.size())), 1);
        EXPECT_EQ(ReadFromDevice(server_->pty(), text.size()), Bytes(text.begin(), text.end()));
        ASSERT_TRUE(server_->pty().WriteFar(text.data(), text.size()));
        EXPECT_EQ(ReadFromPort(index_, text.size()), Bytes(text.begin(), text.end()));
        EXPECT_EQ(SerialClose(index_), 1);
        index_ = -1;
        // The server takes the next client once it saw this one go.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// SerialWrite returns once the device took the bytes; a close right after it still lets them
// reach the far end, as a local line's driver sends its queue after the close. The device reads
// late, so the bytes the close finds are still on their way (in the bridge and the server).
TEST_P(RemotePort, BytesWrittenJustBeforeTheCloseStillReachTheDevice) {
    // 38400 8N1: the settings a new pseudo-terminal has, so the close has no settings to put back
    // (and no reason of its own to wait for the output queue).
    ASSERT_GE(Open(38400), 0) << "errno " << errno << "\n" << server_->Log();
    const Bytes out = Pattern(4 << 20, 5);
    auto device = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return ReadFromDevice(server_->pty(), out.size(), 30000);
    });
    CallWithin(std::chrono::seconds(30), "SerialWrite and SerialClose", [&] {
        EXPECT_EQ(SerialWrite(index_, out.data(), static_cast<int>(out.size())), 1);
        EXPECT_EQ(SerialClose(index_), 1);
    });
    index_ = -1;
    AwaitWithin(device, std::chrono::seconds(40), "the device reading what was written");
    const Bytes got = device.get();
    EXPECT_EQ(got.size(), out.size());
    EXPECT_TRUE(got == out);
}

// The server dies while a reader waits: the reader gets what the server sent before, then 0;
// writes say the port no longer works; the close frees the index.
TEST_P(RemotePort, AServerKilledUnderAWaitingReaderIsAHangUp) {
    ASSERT_GE(Open(), 0) << "errno " << errno << "\n" << server_->Log();
    const std::string last = "last words";
    ASSERT_TRUE(server_->pty().WriteFar(last.data(), last.size()));
    EXPECT_EQ(ReadFromPort(index_, last.size()), Bytes(last.begin(), last.end()));

    std::atomic<bool> returned{false};
    auto reader = std::async(std::launch::async, [&] {
        unsigned char* data = nullptr;
        int size = 0;
        const int result = SerialRead(index_, &data, &size);
        returned = true;
        if (data)
            OrvaneSerialFree(data);
        return result;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());  // nothing came: it waits
    server_->Kill();
    AwaitWithin(reader, std::chrono::seconds(10), "SerialRead after the server died");
    EXPECT_EQ(reader.get(), 0);
    EXPECT_EQ(SerialWrite(index_, "x", 1), 0);
    EXPECT_EQ(SerialClose(index_), 1);
    index_ = -1;
}

TEST_P(RemotePort, BytesSentJustBeforeTheServerDiedAreHandedOverFirst) {
    ASSERT_GE(Open(), 0) << "errno " << errno << "\n" << server_->Log();
    const Bytes held = Pattern(3000, 7);
    ASSERT_TRUE(server_->pty().WriteFar(held.data(), held.size()));
    // The server passed them on before it goes (its log cannot say when; the device's queue can).
    ASSERT_TRUE(WaitUntil([&] {
        int queued = 0;
        return ioctl(server_->pty().master(), TIOCOUTQ, &queued) == 0 && queued == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server_->Kill();
    EXPECT_EQ(ReadFromPort(index_, held.size() + 1), held);  // then 0 ends the loop
}

TEST_P(RemotePort, TheSameNameOpenedTwiceIsRefusedAsABusyDevice) {
    ASSERT_GE(Open(), 0) << "errno " << errno << "\n" << server_->Log();
    errno = 0;
    EXPECT_EQ(SerialOpen(server_->Name().c_str(), 9600, 8, 0, 0), -1);
    EXPECT_EQ(errno, EBUSY);
    // Another spelling of the same server port is the same name.
    std::string upper = server_->Name();
    for (char& c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    EXPECT_EQ(SerialOpen(upper.c_str(), 9600, 8, 0, 0), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(SerialClose(index_), 1);
    index_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(Open(), 0) << "errno " << errno;
}

INSTANTIATE_TEST_SUITE_P(Servers, RemotePort, ::testing::Values(Kind::kSer2net, Kind::kPyserial),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::kSer2net ? std::string("Ser2net")
                                                                 : std::string("Pyserial");
                         });

TEST(RemotePorts, TwoPortsOnTwoServersWorkAtOnce) {
    const std::string missing = RemoteServer::Missing(Kind::kSer2net);
    if (!missing.empty())
        GTEST_SKIP() << "skipped: " << missing;
    RemoteServer first(Kind::kSer2net);
    RemoteServer second(Kind::kSer2net);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    const int a = SerialOpen(first.Name().c_str(), 115200, 8, 0, 0);
    const int b = SerialOpen(second.Name().c_str(), 9600, 8, 2, 0);
    ASSERT_GE(a, 0) << errno;
    ASSERT_GE(b, 0) << errno;
    EXPECT_NE(a, b);
    ASSERT_EQ(SerialWrite(a, "to first", 8), 1);
    ASSERT_EQ(SerialWrite(b, "to second", 9), 1);
    EXPECT_EQ(ReadFromDevice(first.pty(), 8), Bytes({'t', 'o', ' ', 'f', 'i', 'r', 's', 't'}));
    EXPECT_EQ(ReadFromDevice(second.pty(), 9),
              Bytes({'t', 'o', ' ', 's', 'e', 'c', 'o', 'n', 'd'}));
    ASSERT_TRUE(first.pty().WriteFar("A", 1));
    ASSERT_TRUE(second.pty().WriteFar("B", 1));
    EXPECT_EQ(ReadFromPort(a, 1), Bytes{'A'});
    EXPECT_EQ(ReadFromPort(b, 1), Bytes{'B'});
    EXPECT_EQ(SettingsOf(first.pty().master()).c_cflag & CSTOPB, 0u);
    EXPECT_NE(SettingsOf(second.pty().master()).c_cflag & CSTOPB, 0u);
    EXPECT_EQ(SerialClose(a), 1);
    EXPECT_EQ(SerialClose(b), 1);
}

}  // namespace
}  // namespace orvane::test
