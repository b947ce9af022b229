// Remote opens with each of their system calls failing: the open fails with the code that names
// the failure (or, for the socket options, opens all the same), within its bound, and leaves
// nothing behind: no descriptor, no thread, no claim on the name (the next open works).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "orvane_serial.h"
#include "platform/win32.h"
#include "platform_remote/fake_server.h"
#include "support/bounded_call.h"
#include "support/system_call_faults.h"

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

}  // namespace
}  // namespace orvane::test
