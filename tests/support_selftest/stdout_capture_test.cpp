// The capture sees both the C runtime's stdout and raw writes to descriptor 1, and output goes
// back to the real stdout once it stopped.
#include <cstdio>

#include <gtest/gtest.h>

#include "support/stdout_capture.h"

#ifdef _WIN32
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
    std::fputs("tail without newline", stdout);
    EXPECT_EQ(first.Stop(), "from printf 1\nraw\ntail without newline");

    // A second capture starts empty: nothing of the first one leaks into it.
    StdoutCapture second;
    EXPECT_EQ(second.Stop(), "");
}

}  // namespace
}  // namespace orvane::test
