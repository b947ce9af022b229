// Under Wine a comm event wait on a COM port (a pty behind it) must pend while the line is
// quiet and complete with EV_RXCHAR when the far end writes; every later Wine test of the
// event machinery relies on this. Windows builds only.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "support/device_pair.h"

namespace orvane::test {
namespace {

TEST(WineCommEvent, OverlappedWaitPendsThenCompletesWithRxChar) {
    auto pair = DevicePair::Create();
    ASSERT_NE(pair, nullptr);
    const std::string& path = pair->name();
    HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        OVERLAPPED ov{};
        ov.hEvent = event;
        ResetEvent(event);
        DWORD mask = 0;
        BOOL done = WaitCommEvent(port, &mask, &ov);
        ASSERT_FALSE(done) << "a wait on a quiet line completed at once, mask " << mask;
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_EQ(WaitForSingleObject(event, 200), static_cast<DWORD>(WAIT_TIMEOUT))
            << "the wait ended with nothing on the line";

        const char byte = static_cast<char>('a' + round);
        ASSERT_TRUE(pair->WriteFar(&byte, 1));
        ASSERT_EQ(WaitForSingleObject(event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD transferred = 0;
        ASSERT_TRUE(GetOverlappedResult(port, &ov, &transferred, FALSE)) << GetLastError();
        EXPECT_EQ(mask & EV_RXCHAR, static_cast<DWORD>(EV_RXCHAR));

        // Take the byte so the next round starts on a quiet line.
        OVERLAPPED rov{};
        rov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        char got = 0;
        DWORD n = 0;
        if (!ReadFile(port, &got, 1, &n, &rov)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_EQ(WaitForSingleObject(rov.hEvent, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
            ASSERT_TRUE(GetOverlappedResult(port, &rov, &n, FALSE));
        }
        CloseHandle(rov.hEvent);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(got, byte);
    }
    CloseHandle(event);
    CloseHandle(port);
}

}  // namespace
}  // namespace orvane::test

#endif
