// Remote opens with each of their system calls failing: the open fails with the code that names
// the failure (or, for the socket options, opens all the same), within its bound, and leaves
// nothing behind: no descriptor, no thread, no claim on the name (the next open works).
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "orvane_serial.h"
#include "platform/win32.h"
#include "platform_remote/fake_server.h"
#include "support/bounded_call.h"
#include "support/system_call_faults.h"
#include "support/wait_until.h"

namespace orvane::test {
namespace {

int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

TEST(RemoteFaults, EachFailingCallFailsTheOpenWithItsReasonAndLeavesNothingBehind) {
    FakeServer server(FakeServer::Mode::kAgreeable);
    ASSERT_TRUE(server.ok());
    const std::string name = server.Name();
    struct Case {
        const char* what;
        SystemCallId call;
        int error;
        DWORD lastError;  // 0: the open succeeds all the same
    };
    const Case cases[] = {
        {"the resolver fails", SystemCallId::getaddrinfo, EIO, ERROR_BAD_NET_NAME},
        {"no socket", SystemCallId::socket, EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {"connect refused", SystemCallId::connect, ECONNREFUSED, ERROR_CONNECTION_REFUSED},
        {"no route", SystemCallId::connect, ENETUNREACH, ERROR_NETWORK_UNREACHABLE},
        {"the negotiation cannot be sent", SystemCallId::send, EPIPE, ERROR_BROKEN_PIPE},
        {"the connection resets during the negotiation", SystemCallId::read, ECONNRESET,
         ERROR_NETNAME_DELETED},
        {"no wake-up for the bridge", SystemCallId::eventfd, EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {"no bridge thread", SystemCallId::pthread_create, EAGAIN, ERROR_NOT_ENOUGH_MEMORY},
        {"a socket option refused", SystemCallId::setsockopt, ENOPROTOOPT, 0},
    };
    // Counted with the I/O service running, as it is after each case's last open.
    const int warm = SerialOpen(name.c_str(), 9600, 8, 0, 0);
    ASSERT_GE(warm, 0) << GetLastError();
    EXPECT_EQ(SerialClose(warm), 1);
    const int before = OpenDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int index = -1;
        DWORD lastError = 0;
        long failed = 0;
        {
            SystemCallFaults faults;
            faults.Target(c.call, c.error);
            faults.FailNth(1);
            CallWithin(std::chrono::seconds(20), "SerialOpen under a fault", [&] {
                index = SerialOpen(name.c_str(), 9600, 8, 0, 0);
                lastError = GetLastError();
            });
            failed = faults.Failed();
            // Closed while the harness lives: its table goes only once no bridge runs.
            if (index >= 0) {
                EXPECT_EQ(SerialClose(index), 1);
            }
        }
        EXPECT_EQ(failed, 1);
        if (c.lastError == 0) {
            EXPECT_GE(index, 0);
        } else {
            EXPECT_EQ(index, -1);
            EXPECT_EQ(lastError, c.lastError);
        }
        // Nothing claimed the name: it opens at once.
        const int again = SerialOpen(name.c_str(), 9600, 8, 0, 0);
        EXPECT_GE(again, 0) << GetLastError();
        if (again >= 0) {
            EXPECT_EQ(SerialClose(again), 1);
        }
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// A network that takes nothing for a while: the socket says "no room" to every send.
std::atomic<bool> g_sendBlocked{false};
ssize_t SendWhenAllowed(int fd, const void* buffer, size_t size, int flags) {
    if (g_sendBlocked.load()) {
        errno = EAGAIN;
        return -1;
    }
    return posix::RealSystemCalls().send(fd, buffer, size, flags);
}

// What the device wrote before the close, and the network had not taken yet, still reaches the
// server once the network takes it again: the close waits for it (while bytes move).
TEST(RemoteClose, BytesTheNetworkHadNotTakenAtTheCloseStillReachTheServer) {
    FakeServer server(FakeServer::Mode::kAgreeable);
    ASSERT_TRUE(server.ok());
    SystemCallFaults faults;  // made before the open, ended after the close: no bridge outlives it
    faults.Replace(&posix::SystemCalls::send, &SendWhenAllowed);
    const int index = SerialOpen(server.Name().c_str(), 38400, 8, 0, 0);
    ASSERT_GE(index, 0) << GetLastError();
    const size_t before = server.Data().size();
    std::vector<uint8_t> out(30000);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i % 251);
    g_sendBlocked = true;
    CallWithin(std::chrono::seconds(10), "SerialWrite into a stalled network",
               [&] { ASSERT_EQ(SerialWrite(index, out.data(), static_cast<int>(out.size())), 1); });
    auto closing = std::async(std::launch::async, [&] { return SerialClose(index); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_sendBlocked = false;  // the network takes bytes again while the close waits
    AwaitWithin(closing, std::chrono::seconds(20), "SerialClose");
    EXPECT_EQ(closing.get(), 1);
    EXPECT_TRUE(WaitUntil([&] { return server.Data().size() >= before + out.size(); }));
    const std::vector<uint8_t> data = server.Data();
    ASSERT_GE(data.size(), before + out.size());
    EXPECT_TRUE(std::vector<uint8_t>(data.begin() + static_cast<long>(before), data.end()) == out);
}

// The documented detection time of a silent peer rests on these options of the connection:
// keep-alive on, probes after 10 s idle, every 5 s, 3 of them, and unacknowledged data given up
// after 30 s. A spy records what the open asks of the socket.
std::atomic<int> g_keepAlive{-1}, g_idle{-1}, g_interval{-1}, g_count{-1}, g_userTimeout{-1};
int RecordOption(int fd, int level, int name, const void* value, unsigned int length) {
    const int v = length == sizeof(int) ? *static_cast<const int*>(value) : -2;
    if (level == SOL_SOCKET && name == SO_KEEPALIVE)
        g_keepAlive = v;
    if (level == IPPROTO_TCP && name == TCP_KEEPIDLE)
        g_idle = v;
    if (level == IPPROTO_TCP && name == TCP_KEEPINTVL)
        g_interval = v;
    if (level == IPPROTO_TCP && name == TCP_KEEPCNT)
        g_count = v;
    if (level == IPPROTO_TCP && name == TCP_USER_TIMEOUT)
        g_userTimeout = v;
    return posix::RealSystemCalls().setsockopt(fd, level, name, value, length);
}

TEST(RemoteKeepAlive, TheConnectionProbesASilentPeerWithinTheDocumentedTime) {
    FakeServer server(FakeServer::Mode::kAgreeable);
    ASSERT_TRUE(server.ok());
    SystemCallFaults faults;
    faults.Replace(&posix::SystemCalls::setsockopt, &RecordOption);
    const int index = SerialOpen(server.Name().c_str(), 9600, 8, 0, 0);
    ASSERT_GE(index, 0) << GetLastError();
    EXPECT_EQ(SerialClose(index), 1);
    EXPECT_EQ(g_keepAlive.load(), 1);
    EXPECT_EQ(g_idle.load(), 10);
    EXPECT_EQ(g_interval.load(), 5);
    EXPECT_EQ(g_count.load(), 3);
    EXPECT_EQ(g_userTimeout.load(), 30000);
}

}  // namespace
}  // namespace orvane::test
