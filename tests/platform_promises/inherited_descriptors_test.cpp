// A program the host starts inherits nothing of the library: every descriptor the layer opens
// is close-on-exec from the start, so a child started while a port is open holds neither the
// device nor its exclusive lock, and the port opens again as soon as the host closed it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "platform_comm/comm_test_util.h"
#include "support/child_process.h"
#include "support/pty_pair.h"

namespace orvane::test {
namespace {

// Lists what its descriptors refer to, one line each, then "end"; exits when told to.
ORVANE_CHILD_ROLE(list_inherited_descriptors) {
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            char target[PATH_MAX];
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0)
                ChildWriteLine(std::string(target, static_cast<size_t>(n)));
        }
        closedir(dir);
    }
    ChildWriteLine("end");
    std::string line;
    ChildReadLine(line, 20000);
    return 0;
}

TEST(DeviceOpen, AProgramStartedMeanwhileInheritsNeitherTheDeviceNorItsLock) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Handle device(OpenComm(pty.name()));
    ASSERT_TRUE(device.ok());
    // A pending wait: the I/O service and its descriptors are there too.
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
    DWORD events = 0;
    Overlapped ov;
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));

    auto child = StartChild("list_inherited_descriptors");
    ASSERT_NE(child, nullptr);
    std::vector<std::string> inherited;
    std::string line;
    while (child->ReadLine(line, 10000) && line != "end")
        inherited.push_back(line);
    ASSERT_EQ(line, "end");
    for (const std::string& target : inherited) {
        EXPECT_NE(target, pty.name()) << "the child holds the device";
        EXPECT_NE(target, "anon_inode:[eventpoll]") << "the child holds the I/O service's epoll";
        EXPECT_NE(target, "anon_inode:[eventfd]") << "the child holds the I/O service's wake-up";
    }

    // The field's view of the same: with the host's handle closed the port is free again,
    // although the child still runs.
    device.Close();
    Handle again(OpenComm(pty.name()));
    EXPECT_TRUE(again.ok()) << "reopen failed with " << GetLastError();
    child->WriteLine("quit");
    EXPECT_EQ(child->Wait(10000), 0);
}

}  // namespace
}  // namespace orvane::test
