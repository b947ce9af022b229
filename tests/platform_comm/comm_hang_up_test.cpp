// A far end that hangs up in the middle of a pass that serves pending reads: the bytes it sent
// before it went are read ahead, handed to the readers, and the line is found gone by the very
// next read of the same pass. Each pending read must complete once, with its own count, and
// every byte read before the hang-up must reach exactly one of them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/syscalls.h"
#include "platform_comm/comm_test_util.h"
#include "support/pty_pair.h"
#include "support/system_call_faults.h"

namespace orvane::test {
namespace {

// The far end, closed from inside the device's own read once it has read what was sent: the
// hang-up then falls between two reads of one pass, the way an unplug can at any moment. The
// test tells through a pipe that its write of the far end's bytes returned, so that the close
// follows it in the order every thread sees (and the data-race checker with them).
std::atomic<int> g_farEnd{-1};
std::atomic<long> g_leftToRead{0};
int g_written[2] = {-1, -1};  // the pipe: the test writes a byte once the far end's write returned

ssize_t ReadThenFarEndHangsUp(int fd, void* buffer, size_t size) {
    const ssize_t n = posix::RealSystemCalls().read(fd, buffer, size);
    if (n > 0 && isatty(fd) && g_leftToRead.fetch_sub(n) <= n) {
        pollfd written{g_written[0], POLLIN, 0};
        char byte = 0;
        if (poll(&written, 1, 5000) == 1 && read(g_written[0], &byte, 1) == 1) {
            const int farEnd = g_farEnd.exchange(-1);
            if (farEnd >= 0)
                close(farEnd);
        }
    }
    return n;
}

struct HangUpCase {
    const char* id;
    DWORD first;  // the sizes of the two pending reads, in the order they were made
    DWORD second;
    DWORD sent;  // bytes the far end sends before it goes
};

TEST(CommHangUp, PendingReadsEachCompleteOnceWithEveryByteReadBeforeIt) {
    const HangUpCase cases[] = {
        {"the first read is cut short", 100, 100, 30},
        {"the second read is cut short", 10, 100, 30},
        {"both reads filled just before", 10, 20, 30},
        // The count comes out right here even when a finished record is touched again: that
        // touch is what AddressSanitizer sees (released records are poisoned).
        {"the second read gets nothing", 10, 100, 10},
    };
    for (const HangUpCase& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(pipe2(g_written, O_CLOEXEC), 0);
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        ASSERT_GE(master, 0);
        char slave[128];
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        ASSERT_EQ(ptsname_r(master, slave, sizeof slave), 0);
        termios raw{};
        ASSERT_EQ(tcgetattr(master, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(master, TCSANOW, &raw), 0);

        DWORD counts[2] = {};
        DWORD results[2] = {};
        std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(c.first, 0),
                                           std::vector<uint8_t>(c.second, 0)};
        std::vector<uint8_t> sent(c.sent);
        for (size_t i = 0; i < sent.size(); ++i)
            sent[i] = static_cast<uint8_t>('a' + i % 26);
        {
            SystemCallFaults faults;
            faults.Replace(&posix::SystemCalls::read, ReadThenFarEndHangsUp);
            g_leftToRead = c.sent;
            Handle device(OpenComm(slave));
            ASSERT_TRUE(device.ok()) << GetLastError();
            // A timed read: it waits for all it asked for, or the time-out, or the hang-up.
            ASSERT_TRUE(SetReadTimeouts(device, 0, 0, 10000));
            Overlapped records[2];
            for (int i = 0; i < 2; ++i) {
                DWORD count = 0;
                ASSERT_FALSE(ReadFile(device, buffers[i].data(),
                                      static_cast<DWORD>(buffers[i].size()), &count,
                                      records[i].get()));
                ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            }
            g_farEnd = master;
            ASSERT_EQ(write(master, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
            ASSERT_EQ(write(g_written[1], "w", 1), 1);
            for (int i = 0; i < 2; ++i) {
                ASSERT_TRUE(records[i].Signalled()) << "read " << i << " never completed";
                results[i] = GetOverlappedResult(device, records[i].get(), &counts[i], FALSE)
                                 ? 0
                                 : GetLastError();
                ResetEvent(records[i].ov.hEvent);
            }
            // The line is gone for good: a new read fails at once, and neither record is
            // completed again meanwhile.
            uint8_t late[4];
            DWORD lateCount = 0;
            Overlapped lateRecord;
            EXPECT_FALSE(ReadFile(device, late, sizeof late, &lateCount, lateRecord.get()));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
            for (int i = 0; i < 2; ++i) {
                EXPECT_FALSE(records[i].Signalled(50)) << "read " << i << " completed twice";
                EXPECT_EQ(records[i].ov.InternalHigh, static_cast<ULONG_PTR>(counts[i]));
            }
        }
        close(g_written[0]);
        close(g_written[1]);
        const int unclosed = g_farEnd.exchange(-1);
        if (unclosed >= 0) {
            close(unclosed);
            ADD_FAILURE() << "the device never read what the far end sent";
        }

        const DWORD expected[2] = {std::min(c.first, c.sent),
                                   std::min(c.second, c.sent - std::min(c.first, c.sent))};
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("read " + std::to_string(i));
            EXPECT_EQ(counts[i], expected[i]);
            // Bytes read before the hang-up make the read a success; with none it fails with
            // the hang-up's code.
            EXPECT_EQ(results[i], expected[i] > 0 ? 0u : static_cast<DWORD>(ERROR_GEN_FAILURE));
        }
        std::vector<uint8_t> reported;
        for (int i = 0; i < 2; ++i) {
            const size_t n = std::min<size_t>(counts[i], buffers[i].size());
            reported.insert(reported.end(), buffers[i].begin(), buffers[i].begin() + n);
        }
        EXPECT_EQ(reported, sent) << "each byte read goes to exactly one read, in order";
    }
}

// The device's next read after the one that brought bytes finds the line gone, as when the far
// end goes right after it sent: the bytes are read, then the hang-up is found within one pass.
std::atomic<bool> g_goneAfterBytes{false};
std::atomic<bool> g_gone{false};

ssize_t BytesThenLineGone(int fd, void* buffer, size_t size) {
    if (isatty(fd) && g_gone.load()) {
        errno = EIO;
        return -1;
    }
    const ssize_t n = posix::RealSystemCalls().read(fd, buffer, size);
    if (n > 0 && isatty(fd) && g_goneAfterBytes.exchange(false))
        g_gone = true;
    return n;
}

// Bytes read just before a hang-up latched EV_RXCHAR for the pending wait: the wait reports
// them, and only the next wait fails with the hang-up.
TEST(CommHangUp, AWaitWithEventsLatchedReportsThemBeforeTheNextFails) {
    g_gone = false;
    g_goneAfterBytes = false;
    SystemCallFaults faults;
    faults.Replace(&posix::SystemCalls::read, BytesThenLineGone);
    PtyPair pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    Handle device(OpenComm(pty.name()));
    ASSERT_TRUE(device.ok()) << GetLastError();
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
    // A read pending first has the first claim on the bytes; the pass then reads on behind it
    // for the wait, and that read finds the line gone.
    char buffer[2] = {};
    DWORD count = 0;
    Overlapped read;
    ASSERT_FALSE(ReadFile(device, buffer, sizeof buffer, &count, read.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD events = 0xFFFF;
    Overlapped wait;
    ASSERT_FALSE(WaitCommEvent(device, &events, wait.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    g_goneAfterBytes = true;
    ASSERT_TRUE(pty.WriteFar("ab"));
    ASSERT_TRUE(read.Signalled()) << "the read never completed";
    ASSERT_TRUE(GetOverlappedResult(device, read.get(), &count, FALSE)) << GetLastError();
    EXPECT_EQ(std::string(buffer, count), "ab");
    ASSERT_TRUE(wait.Signalled()) << "the wait never completed";
    DWORD unused = 0;
    EXPECT_TRUE(GetOverlappedResult(device, wait.get(), &unused, FALSE)) << GetLastError();
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    EXPECT_TRUE(g_gone.load()) << "the hang-up was not found";
    DWORD next = 0;
    Overlapped again;
    EXPECT_FALSE(WaitCommEvent(device, &next, again.get()));
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    device.Close();
}

}  // namespace
}  // namespace orvane::test
