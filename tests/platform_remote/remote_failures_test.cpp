// Remote ports that cannot open, or that open onto a server of the test's own: each failure is
// bounded and has its own reason (GetLastError and errno), the server's line and modem news
// become comm events, a server that never answers DTR does not hold the open up, and socket://
// carries raw bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvane_serial.h"
#include "platform/win32.h"
#include "platform_remote/fake_server.h"
#include "support/bounded_call.h"
#include "support/wait_until.h"

namespace orvane::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Mode = FakeServer::Mode;

struct Outcome {
    int index;
    int error;
    DWORD lastError;
};

// SerialOpen within a bound well past the library's own time-outs (an open that hangs ends the
// test instead of the run).
Outcome OpenWithin(const std::string& name, int boundMs = 20000) {
    Outcome outcome{};
    CallWithin(std::chrono::milliseconds(boundMs), "SerialOpen(" + name + ")", [&] {
        errno = 0;
        outcome.index = SerialOpen(name.c_str(), 115200, 8, 0, 0);
        outcome.error = errno;
        outcome.lastError = GetLastError();
    });
    return outcome;
}

// A port on 127.0.0.1 where nothing listens: bound, never listened on, so a connect is refused.
class ClosedPort {
  public:
    ClosedPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(RemoteOpenFailures, EachFailureIsBoundedAndSaysWhy) {
    ClosedPort closed;
    FakeServer silent(Mode::kSilent);
    FakeServer refusing(Mode::kRefusesComPort);
    FakeServer mute(Mode::kNeverAnswersLine);
    FakeServer otherRate(Mode::kAnswersOtherRate);
    ASSERT_TRUE(silent.ok() && refusing.ok() && mute.ok() && otherRate.ok());
    struct Case {
        const char* what;
        std::string name;
        DWORD lastError;
        int error;
    };
    const Case cases[] = {
        {"a refused connection", "rfc2217://127.0.0.1:" + std::to_string(closed.port()),
         ERROR_CONNECTION_REFUSED, ECONNREFUSED},
        {"an unknown host", "rfc2217://no-such-host.invalid:2217", ERROR_BAD_NET_NAME, ENXIO},
        {"a server that accepts and never negotiates", silent.Name(), ERROR_TIMEOUT, ETIMEDOUT},
        {"a server without the serial-port option", refusing.Name(), ERROR_NOT_SUPPORTED, ENOTSUP},
        {"a server that never answers a setting", mute.Name(), ERROR_TIMEOUT, ETIMEDOUT},
        {"a server that sets another rate", otherRate.Name(), ERROR_INVALID_PARAMETER, EINVAL},
        {"a malformed name", "rfc2217://127.0.0.1", ERROR_INVALID_NAME, EINVAL},
        {"a port out of range", "rfc2217://127.0.0.1:70000", ERROR_INVALID_NAME, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = OpenWithin(c.name);
        EXPECT_EQ(outcome.index, -1);
        EXPECT_EQ(outcome.lastError, c.lastError);
        EXPECT_EQ(outcome.error, c.error);
    }
}

TEST(RemoteOpen, AServerThatNeverAnswersDtrDoesNotHoldTheOpenUp) {
    FakeServer server(Mode::kAgreeable);
    ASSERT_TRUE(server.ok());
    const Outcome outcome = OpenWithin(server.Name());
    ASSERT_GE(outcome.index, 0) << outcome.lastError;
    // The settings and DTR/RTS went; nothing waited for the control answers that never came.
    bool sawDtr = false;
    ASSERT_TRUE(WaitUntil([&] {
        for (const Bytes& r : server.Requests()) {
            if (r.size() == 2 && r[0] == 5 && r[1] == 8)
                sawDtr = true;
        }
        return sawDtr;
    }));
    EXPECT_EQ(SerialClose(outcome.index), 1);
}

// The server's news arrive as the comm events a local driver reports, through the Win32 calls
// the layers above use.
TEST(RemoteOpen, LineAndModemStateBecomeCommEvents) {
    FakeServer server(Mode::kAgreeable);
    ASSERT_TRUE(server.ok());
    const std::string name = server.Name();
    HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(SetCommMask(port, EV_BREAK | EV_ERR | EV_CTS | EV_DSR | EV_RLSD | EV_RING));
    struct Case {
        const char* what;
        Bytes news;  // NOTIFY-LINESTATE or NOTIFY-MODEMSTATE, framed
        DWORD events;
        DWORD errors;
        DWORD modem;  // GetCommModemStatus afterwards
    };
    const Case cases[] = {
        {"a break", {255, 250, 44, 106, 0x10, 255, 240}, EV_BREAK, CE_BREAK, 0},
        {"a framing and a parity error",
         {255, 250, 44, 106, 0x0C, 255, 240},
         EV_ERR,
         CE_FRAME | CE_RXPARITY,
         0},
        {"an overrun", {255, 250, 44, 106, 0x02, 255, 240}, EV_ERR, CE_OVERRUN, 0},
        {"CTS and DSR came up",
         {255, 250, 44, 107, 0x33, 255, 240},
         EV_CTS | EV_DSR,
         0,
         MS_CTS_ON | MS_DSR_ON},
        {"carrier came, told without a change bit",
         {255, 250, 44, 107, 0xB0, 255, 240},
         EV_RLSD,
         0,
         MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
        {"DSR went, with its change bit",
         {255, 250, 44, 107, 0x92, 255, 240},
         EV_DSR,
         0,
         MS_CTS_ON | MS_RLSD_ON},
        {"the ring ended", {255, 250, 44, 107, 0x94, 255, 240}, EV_RING, 0, MS_CTS_ON | MS_RLSD_ON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.Send(c.news);
        DWORD events = 0;
        CallWithin(std::chrono::seconds(10), "WaitCommEvent",
                   [&] { ASSERT_TRUE(WaitCommEvent(port, &events, nullptr)); });
        EXPECT_EQ(events, c.events);
        DWORD errors = 0;
        ASSERT_TRUE(ClearCommError(port, &errors, nullptr));
        EXPECT_EQ(errors, c.errors);
        DWORD modem = 0;
        ASSERT_TRUE(GetCommModemStatus(port, &modem));
        EXPECT_EQ(modem, c.modem);
    }
    // An event the mask does not select is not reported: only the one it does.
    ASSERT_TRUE(SetCommMask(port, EV_BREAK));
    server.Send({255, 250, 44, 107, 0x11, 255, 240});  // CTS changed
    server.Send({255, 250, 44, 106, 0x10, 255, 240});  // then a break
    DWORD events = 0;
    CallWithin(std::chrono::seconds(10), "WaitCommEvent",
               [&] { ASSERT_TRUE(WaitCommEvent(port, &events, nullptr)); });
    EXPECT_EQ(events, static_cast<DWORD>(EV_BREAK));
    EXPECT_TRUE(CloseHandle(port));
}

TEST(RemoteOpen, TheLineSettingsReportedAreTheOnesTheServerTook) {
    FakeServer server(Mode::kAgreeable);
    ASSERT_TRUE(server.ok());
    const int index = SerialOpen(server.Name().c_str(), 19200, 7, 2, 2);
    ASSERT_GE(index, 0) << errno;
    // What went to the server, in order: rate, data size, parity (even: 3), stop size (two: 2).
    std::vector<Bytes> settings;
    for (const Bytes& r : server.Requests()) {
        if (r[0] >= 1 && r[0] <= 4)
            settings.push_back(r);
    }
    ASSERT_GE(settings.size(), 4u);
    const std::vector<Bytes> last(settings.end() - 4, settings.end());
    EXPECT_EQ(last[0], (Bytes{1, 0x00, 0x00, 0x4B, 0x00}));
    EXPECT_EQ(last[1], (Bytes{2, 7}));
    EXPECT_EQ(last[2], (Bytes{3, 3}));
    EXPECT_EQ(last[3], (Bytes{4, 2}));
    EXPECT_EQ(SerialClose(index), 1);
}

// The server sends and closes at once: what it sent is still on its way through the bridge
// when the connection ends, and is handed over all the same before the hang-up.
TEST(RemoteOpen, TheServerGoingAwayWhileOpenIsAHangUpAfterWhatItSent) {
    FakeServer server(Mode::kAgreeable);
    ASSERT_TRUE(server.ok());
    const int index = SerialOpen(server.Name().c_str(), 9600, 8, 0, 0);
    ASSERT_GE(index, 0) << errno;
    Bytes sent;
    for (int i = 0; i < 60000; ++i)
        sent.push_back(static_cast<uint8_t>(i * 7 + i / 256));
    Bytes wire;
    for (uint8_t b : sent) {
        wire.push_back(b);
        if (b == 255)
            wire.push_back(255);
    }
    server.Send(wire);
    server.DropClient();
    Bytes got;
    for (;;) {
        unsigned char* data = nullptr;
        int size = 0;
        int result = 0;
        CallWithin(std::chrono::seconds(10), "SerialRead",
                   [&] { result = SerialRead(index, &data, &size); });
        if (data) {
            got.insert(got.end(), data, data + size);
            OrvaneSerialFree(data);
        }
        if (result == 0)
            break;
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(SerialWrite(index, "x", 1), 0);
    EXPECT_EQ(SerialClose(index), 1);
}

TEST(RemoteOpen, SocketNamesCarryRawBytesBothWaysAndNoSettings) {
    FakeServer server(Mode::kRaw);
    ASSERT_TRUE(server.ok());
    const Outcome outcome = OpenWithin(server.Name("socket"));
    ASSERT_GE(outcome.index, 0) << outcome.lastError;
    Bytes all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<uint8_t>(b));
    ASSERT_EQ(SerialWrite(outcome.index, all.data(), static_cast<int>(all.size())), 1);
    EXPECT_TRUE(WaitUntil([&] { return server.Data().size() >= all.size(); }));
    EXPECT_EQ(server.Data(), all);  // not one byte doubled, no negotiation before them
    server.Send(all);
    Bytes got;
    while (got.size() < all.size()) {
        unsigned char* data = nullptr;
        int size = 0;
        int result = 0;
        CallWithin(std::chrono::seconds(10), "SerialRead",
                   [&] { result = SerialRead(outcome.index, &data, &size); });
        if (data) {
            got.insert(got.end(), data, data + size);
            OrvaneSerialFree(data);
        }
        if (result == 0)
            break;
    }
    EXPECT_EQ(got, all);
    EXPECT_EQ(SerialClose(outcome.index), 1);
}

// Many threads open one name at once: one wins, every other is refused as busy, and the name is
// free again once the winner closes (the claim is the new mechanism: its adversary).
TEST(RemoteOpen, RacingOpensOfOneNameLeaveExactlyOneOpen) {
    FakeServer server(Mode::kAgreeable);
    ASSERT_TRUE(server.ok());
    const std::string name = server.Name();
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<Outcome> outcomes(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            errno = 0;
            outcomes[i].index = SerialOpen(name.c_str(), 9600, 8, 0, 0);
            outcomes[i].error = errno;
        });
    }
    ASSERT_TRUE(FinishesWithin(30000, [&] {
        for (std::thread& t : threads)
            t.join();
    }));
    int opened = -1;
    int refused = 0;
    for (const Outcome& o : outcomes) {
        if (o.index >= 0) {
            EXPECT_EQ(opened, -1) << "two opens of one name";
            opened = o.index;
        } else {
            EXPECT_EQ(o.error, EBUSY);
            ++refused;
        }
    }
    ASSERT_GE(opened, 0);
    EXPECT_EQ(refused, kThreads - 1);
    EXPECT_EQ(SerialClose(opened), 1);
    const Outcome again = OpenWithin(name);
    EXPECT_GE(again.index, 0);
    if (again.index >= 0)
        SerialClose(again.index);
}

}  // namespace
}  // namespace orvane::test
