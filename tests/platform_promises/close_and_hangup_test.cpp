// What a close and a hang-up end: a close completes a write blocked behind a full output queue
// (overlapped or synchronous) with ERROR_OPERATION_ABORTED, and a hang-up takes the device out
// of the I/O service at once, before any close.
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"
#include "platform_comm/comm_test_util.h"
#include "support/bounded_call.h"
#include "support/pty_pair.h"
#include "support/system_call_faults.h"
#include "support/wait_until.h"

namespace orvane::test {
namespace {

constexpr auto kBound = std::chrono::seconds(5);
constexpr DWORD kBoundMs = 5000;

// Writes that came back with EAGAIN: a write that saw one is waiting for room.
std::atomic<int> g_fullWrites{0};

ssize_t CountingWrite(int fd, const void* buffer, size_t size) {
    const ssize_t n = posix::RealSystemCalls().write(fd, buffer, size);
    if (n < 0 && errno == EAGAIN)
        ++g_fullWrites;
    return n;
}

TEST(DeviceClose, EndsAWriteBlockedOnAFullQueueWithAborted) {
    for (const bool overlapped : {true, false}) {
        SCOPED_TRACE(overlapped ? "overlapped handle" : "synchronous handle");
        PtyPair pty;  // the far end never reads: the write fills the queue and waits for room
        ASSERT_TRUE(pty.ok());
        SystemCallFaults spy;
        g_fullWrites = 0;
        spy.Replace(&posix::SystemCalls::write, CountingWrite);
        HANDLE device = OpenComm(pty.name(), overlapped ? FILE_FLAG_OVERLAPPED : 0);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        std::vector<uint8_t> data(1 << 20, 'w');
        const DWORD size = static_cast<DWORD>(data.size());
        if (overlapped) {
            Overlapped ov;
            DWORD written = 0;
            ASSERT_FALSE(WriteFile(device, data.data(), size, &written, ov.get()));
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_TRUE(CloseHandle(device));
            ASSERT_TRUE(ov.Signalled(kBoundMs)) << "the close left the write pending";
            EXPECT_EQ(ov.ov.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
        } else {
            auto write = std::async(std::launch::async, [&] {
                DWORD written = 0;
                return WriteFile(device, data.data(), size, &written, nullptr) ? 0 : GetLastError();
            });
            // The writer holds the device from its first full write until it waits for room.
            ASSERT_TRUE(WaitUntil([] { return g_fullWrites.load() > 0; }));
            ASSERT_TRUE(CloseHandle(device));
            AwaitWithin(write, kBound, "a synchronous WriteFile after the close of its handle");
            EXPECT_EQ(write.get(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        }
    }
}

// The descriptor the layer opened for the device, and the registrations it removed.
std::mutex g_lock;
std::string g_devicePath;
int g_deviceFd = -1;
std::vector<int> g_removed;

int RecordingOpen(const char* path, int flags, mode_t mode) {
    const int fd = posix::RealSystemCalls().open(path, flags, mode);
    std::lock_guard<std::mutex> hold(g_lock);
    if (fd >= 0 && g_devicePath == path)
        g_deviceFd = fd;
    return fd;
}

int RecordingEpollCtl(int epfd, int op, int fd, epoll_event* event) {
    if (op == EPOLL_CTL_DEL) {
        std::lock_guard<std::mutex> hold(g_lock);
        g_removed.push_back(fd);
    }
    return posix::RealSystemCalls().epoll_ctl(epfd, op, fd, event);
}

bool DeviceRemoved() {
    std::lock_guard<std::mutex> hold(g_lock);
    for (int fd : g_removed) {
        if (fd == g_deviceFd)
            return true;
    }
    return false;
}

// A hung-up device can never be ready again: keeping it registered would keep the I/O thread
// hearing of it (and its descriptor in the service's interest list) until the host closes it.
TEST(DeviceHangUp, TakesTheDeviceOutOfTheIoServiceBeforeTheClose) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SystemCallFaults spy;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_devicePath = pty.name();
        g_deviceFd = -1;
        g_removed.clear();
    }
    spy.Replace(&posix::SystemCalls::open, RecordingOpen);
    spy.Replace(&posix::SystemCalls::epoll_ctl, RecordingEpollCtl);
    Handle device(OpenComm(pty.name()));
    ASSERT_TRUE(device.ok());
    ASSERT_GE(g_deviceFd, 0);
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR | EV_BREAK | EV_ERR));
    DWORD events = 0;
    Overlapped ov;
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(DeviceRemoved());
    pty.HangUp();
    ASSERT_TRUE(ov.Signalled(kBoundMs));
    // The wait's completion is signalled after the hang-up's steps, the removal among them.
    EXPECT_TRUE(DeviceRemoved());
}

}  // namespace
}  // namespace orvane::test
