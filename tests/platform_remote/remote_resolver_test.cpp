// A name server that takes the query and never answers: the open still fails within its
// documented time (5 s to resolve and connect) with ERROR_TIMEOUT, where the system resolver alone
// would wait for its own time-outs (here 2 tries of 5 s). The child runs in a mount namespace of
// its own, where /etc/resolv.conf names a silent server on 127.0.0.1; it needs the right to make
// one (root, or CAP_SYS_ADMIN), and the test is skipped with the reason without it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "orvane_serial.h"
#include "platform/win32.h"
#include "support/child_process.h"

namespace orvane::test {
namespace {

// Prints "skip <reason>" or "result <index> <GetLastError> <milliseconds>".
ORVANE_CHILD_ROLE(silent_name_server) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ChildWriteLine(std::string("skip no private mount namespace: ") + std::strerror(errno));
        return 0;
    }
    char path[] = "/tmp/orvane-resolv-XXXXXX";
    const int fd = mkstemp(path);
    const char text[] = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    const bool written = fd >= 0 && write(fd, text, sizeof text - 1) == sizeof text - 1;
    if (fd >= 0)
        close(fd);
    const bool bound = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    if (!bound) {
        ChildWriteLine(std::string("skip /etc/resolv.conf cannot be replaced: ") +
                       std::strerror(errno));
        return 0;
    }
    const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ChildWriteLine(std::string("skip no name server port: ") + std::strerror(errno));
        return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    const int index = SerialOpen("rfc2217://silent.example.com:2217", 9600, 8, 0, 0);
    const DWORD error = GetLastError();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    ChildWriteLine("result " + std::to_string(index) + " " + std::to_string(error) + " " +
                   std::to_string(ms));
    close(server);
    return 0;
}

TEST(RemoteResolver, ANameServerThatNeverAnswersFailsTheOpenInItsTime) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "skipped: the ThreadSanitizer build resolves without a time-out of its own";
#endif
    auto child = StartChild("silent_name_server");
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, 30000)) << "the child said nothing";
    EXPECT_EQ(child->Wait(10000), 0);
    if (line.rfind("skip ", 0) == 0)
        GTEST_SKIP() << "skipped: " << line.substr(5);
    int index = 0;
    unsigned long error = 0;
    long ms = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "result %d %lu %ld", &index, &error, &ms), 3) << line;
    EXPECT_EQ(index, -1);
    EXPECT_EQ(error, static_cast<unsigned long>(ERROR_TIMEOUT));
    // Within the bound the library sets, well before the resolver's own 10 s.
    EXPECT_LT(ms, 8000);
}

}  // namespace
}  // namespace orvane::test
