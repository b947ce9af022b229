// The capture sees both the C runtime's stdout and raw writes to descriptor 1, and output goes
// back to the real stdout once it stopped.
#include <cstdio>

#include <gtest/gtest.h>

#include "support/stdout_capture.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#define write _write
#else
#include <unistd.h>
#endif

namespace orvane::test {
namespace {

TEST(StdoutCapture, CapturesStreamAndDescriptorWritesInOrder) {
    StdoutCapture first;
    std::printf("from printf %d\n", 1);
    std::fflush(stdout);
    ASSERT_EQ(write(1, "raw\n", 4), 4);
#ifdef _WIN32
    // What writes to the process's output handle, not through the C runtime, is seen too.
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "handle\n", 7, &written, nullptr));
#else
    ASSERT_EQ(write(1, "handle\n", 7), 7);
#endif
    std::fputs("tail without newline", stdout);
    EXPECT_EQ(first.Stop(), "from printf 1\nraw\nhandle\ntail without newline");

    // A second capture starts empty: nothing of the first one leaks into it.
    StdoutCapture second;
    EXPECT_EQ(second.Stop(), "");
}

}  // namespace
}  // namespace orvane::test
