// The device's failure paths, reached by making system calls fail through the layer's table:
// an epoll registration that fails, a driver that counts overruns, an open failing at each step.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/io_service.h"
#include "platform/posix/syscalls.h"
#include "platform_comm/comm_test_util.h"
#include "support/pty_pair.h"
#include "support/system_call_faults.h"

namespace orvane::test {
namespace {

using posix::RealSystemCalls;
using Repeat = SystemCallFaults::Repeat;

int OpenDescriptorCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

// Fails the service step a pending request needs (from its first call on, with the given errno)
// and checks that the request fails with the expected code, signals nothing, and leaves nothing
// half-done: the next wait pends and completes.
void ExpectAFailedServiceStepFailsTheRequestCleanly(SystemCallId step, int error, DWORD expected) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Handle device(OpenComm(pty.name()));
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
    DWORD events = 0;
    Overlapped ov;
    // The device registered with the service at its open; after a shutdown the next request that
    // pends starts the service and registers again, and those are the steps that fail here.
    posix::ShutdownIoService();
    {
        SystemCallFaults faults;
        faults.Target(step, error);
        faults.FailNth(1, Repeat::kFromThenOn);
        EXPECT_FALSE(WaitCommEvent(device, &events, ov.get()));
        EXPECT_EQ(GetLastError(), expected);
        EXPECT_FALSE(ov.Signalled(0));
    }
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(pty.WriteFar("k"));
    ASSERT_TRUE(ov.Signalled());
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
}

TEST(CommFaults, FailedEpollRegistrationFailsTheRequestCleanly) {
    ExpectAFailedServiceStepFailsTheRequestCleanly(SystemCallId::epoll_ctl, ENOMEM,
                                                   ERROR_NOT_ENOUGH_MEMORY);
}

// Out of threads: the request fails with the code CreateThread gives for that, not one that reads
// as "device in use".
TEST(CommFaults, IoThreadThatCannotStartFailsTheRequestAsOutOfMemory) {
    ExpectAFailedServiceStepFailsTheRequestCleanly(SystemCallId::pthread_create, EAGAIN,
                                                   ERROR_NOT_ENOUGH_MEMORY);
}

// A driver that counts interrupts: the test sets its overrun counters.
int g_overruns = 0;
int g_bufferOverruns = 0;

int CountingIoctl(int fd, unsigned long request, void* argument) {
    if (request == TIOCGICOUNT) {
        int counts[20] = {};
        counts[7] = g_overruns;
        counts[10] = g_bufferOverruns;
        std::memcpy(argument, counts, sizeof counts);
        return 0;
    }
    return RealSystemCalls().ioctl(fd, request, argument);
}

TEST(CommFaults, OverrunsTheDriverCountsAreReportedOnce) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SystemCallFaults faults;
    g_overruns = 5;  // counted before the open: not this handle's news
    g_bufferOverruns = 1;
    faults.Replace(&posix::SystemCalls::ioctl, CountingIoctl);
    Handle device(OpenComm(pty.name()));
    ASSERT_TRUE(device.ok());
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(device, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
    ++g_overruns;
    ASSERT_TRUE(ClearCommError(device, &errors, nullptr));
    EXPECT_EQ(errors, static_cast<DWORD>(CE_OVERRUN));
    ++g_bufferOverruns;
    ASSERT_TRUE(ClearCommError(device, &errors, nullptr));
    EXPECT_EQ(errors, static_cast<DWORD>(CE_RXOVER));
    ASSERT_TRUE(ClearCommError(device, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
}

TEST(CommFaults, OpenFailingAtAnyStepLeaksNoDescriptor) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Counted with the I/O service shut down, as each step ends (its descriptors are its own).
    posix::ShutdownIoService();
    const int before = OpenDescriptorCount();
    bool opened = false;
    for (int n = 1; n < 50 && !opened; ++n) {
        {
            SystemCallFaults faults;
            // The Nth open/stat/ioctl/lock/epoll_ctl call from the start of a sweep step fails.
            for (SystemCallId id : {SystemCallId::open, SystemCallId::stat, SystemCallId::ioctl,
                                    SystemCallId::fcntl_lock})
                faults.Target(id, EIO);
            faults.Target(SystemCallId::epoll_ctl, ENOMEM);
            faults.FailNth(n);
            HANDLE h = OpenComm(pty.name());
            if (h != INVALID_HANDLE_VALUE) {
                opened = faults.Failed() == 0;  // no call failed: every step has been swept
                CloseHandle(h);
            } else {
                EXPECT_NE(GetLastError(), 0u) << "step " << n;
            }
        }
        EXPECT_EQ(OpenDescriptorCount(), before) << "step " << n;
    }
    EXPECT_TRUE(opened);
    // And the device is free again afterwards.
    Handle device(OpenComm(pty.name()));
    EXPECT_TRUE(device.ok()) << GetLastError();
}

}  // namespace
}  // namespace orvane::test
