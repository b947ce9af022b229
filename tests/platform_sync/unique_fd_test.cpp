// The POSIX layer's self-closing descriptor: each descriptor it is given is closed exactly once,
// through the system-call table, unless it was handed on; and a close never changes errno.
#include "platform/posix/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "support/system_call_faults.h"

namespace orvane::test {
namespace {

using posix::UniqueFd;

bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Two fresh descriptors (the ends of a pipe), closed at the end of the test if still open.
struct TwoDescriptors {
    int first = -1;
    int second = -1;
    TwoDescriptors() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            first = ends[0];
            second = ends[1];
        }
    }
    ~TwoDescriptors() {
        if (first >= 0 && IsOpen(first))
            close(first);
        if (second >= 0 && IsOpen(second))
            close(second);
    }
};

TEST(UniqueFd, ClosesWhatItHoldsOnceAndNothingItHandedOn) {
    struct Case {
        const char* id;
        // Runs with two fresh descriptors; whatever the guards still hold is closed as they go.
        std::function<void(int first, int second)> run;
        long closes;  // through the table, the guards' going included
        bool firstOpen;
        bool secondOpen;
    };
    const Case cases[] = {
        {"scope-end", [](int first, int) { UniqueFd fd(first); }, 1, false, true},
        {"release",
         [](int first, int) {
             UniqueFd fd(first);
             EXPECT_EQ(fd.release(), first);
             EXPECT_FALSE(fd);
         },
         0, true, true},
        {"reset-to-another",
         [](int first, int second) {
             UniqueFd fd(first);
             fd.reset(second);
             EXPECT_EQ(fd.get(), second);
         },
         2, false, false},
        {"reset-to-itself",
         [](int first, int) {
             UniqueFd fd(first);
             fd.reset(first);
             EXPECT_EQ(fd.get(), first);
             EXPECT_TRUE(IsOpen(first));
         },
         1, false, true},
        {"reset-to-none",
         [](int first, int) {
             UniqueFd fd(first);
             fd.reset();
             EXPECT_FALSE(IsOpen(first));
             EXPECT_FALSE(fd);
         },
         1, false, true},
        {"move-construct",
         [](int first, int) {
             UniqueFd from(first);
             UniqueFd to(std::move(from));
             EXPECT_EQ(to.get(), first);
         },
         1, false, true},
        {"move-assign-over-another",
         [](int first, int second) {
             UniqueFd from(first);
             UniqueFd to(second);
             to = std::move(from);
             EXPECT_FALSE(IsOpen(second));
             EXPECT_EQ(to.get(), first);
         },
         2, false, false},
        {"negative-holds-none", [](int, int) { UniqueFd fd(-1); }, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        TwoDescriptors fds;
        ASSERT_GE(fds.first, 0);
        SystemCallFaults faults;
        c.run(fds.first, fds.second);
        EXPECT_EQ(faults.Calls(SystemCallId::close), c.closes);
        EXPECT_EQ(IsOpen(fds.first), c.firstOpen);
        EXPECT_EQ(IsOpen(fds.second), c.secondOpen);
    }
}

// The close of a failure path runs after the failure's errno was taken: a close that fails
// itself must not replace it.
TEST(UniqueFd, ClosingKeepsErrno) {
    TwoDescriptors fds;
    ASSERT_GE(fds.first, 0);
    SystemCallFaults faults;
    faults.Target(SystemCallId::close, EIO);
    faults.FailNth(1);
    {
        UniqueFd fd(fds.first);
        errno = EACCES;
    }
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(faults.Failed(), 1);
    EXPECT_FALSE(IsOpen(fds.first));  // a failed close still gives the descriptor up
}

}  // namespace
}  // namespace orvane::test
