// Loading and unloading the built library again and again leaks nothing: the process-wide
// tables of the POSIX layer are freed at unload once the last port is closed. Under
// AddressSanitizer LeakSanitizer checks the soak; elsewhere it still shows that every cycle
// starts afresh (a port opens, and a port left open is closed by the unload).
#include <dlfcn.h>
#include <string>

#include <gtest/gtest.h>

#include "support/pty_pair.h"
#include "support/thread_count.h"
#include "support/wait_until.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using orvane::test::PtyPair;
using orvane::test::ThreadCount;
using OpenFunction = int (*)(const char*, int, int, int, int);
using CloseFunction = int (*)(int);

TEST(LibraryUnload, LoadUnloadCyclesLeaveNoTablesBehind) {
    PtyPair pty(PtyPair::NearEnd::kKeptOpen);  // the far end stays up
    ASSERT_TRUE(pty.ok()) << pty.error();
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        void* library = dlopen(ORVANE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto open = reinterpret_cast<OpenFunction>(dlsym(library, "SerialOpen"));
        auto close = reinterpret_cast<CloseFunction>(dlsym(library, "SerialClose"));
        ASSERT_NE(open, nullptr);
        ASSERT_NE(close, nullptr);
        int port = open(pty.name().c_str(), 9600, 8, 0, 0);
        ASSERT_GE(port, 0);
        EXPECT_EQ(close(port), 1);
        port = open(pty.name().c_str(), 9600, 8, 0, 0);  // left for the unload to close
        ASSERT_GE(port, 0);
        ASSERT_EQ(dlclose(library), 0);
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory was lost over the cycles";
#endif
}

// A closed port's listener thread parks for the next open; the unload must end it (and the I/O
// service thread) before the code they sleep in goes away: a thread left parked there crashes
// the process when its idle time ends. Loaded again, the library starts afresh.
TEST(LibraryUnload, ParkedListenerThreadsEndWithTheUnload) {
    PtyPair pty(PtyPair::NearEnd::kKeptOpen);
    ASSERT_TRUE(pty.ok()) << pty.error();
    const size_t before = ThreadCount();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        void* library = dlopen(ORVANE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto open = reinterpret_cast<OpenFunction>(dlsym(library, "SerialOpen"));
        auto close = reinterpret_cast<CloseFunction>(dlsym(library, "SerialClose"));
        ASSERT_NE(open, nullptr);
        ASSERT_NE(close, nullptr);
        for (int port = 0; port < 2; ++port) {
            const int index = open(pty.name().c_str(), 9600, 8, 0, 0);
            ASSERT_GE(index, 0);
            EXPECT_EQ(close(index), 1);
        }
        // The listener parked (and the I/O service runs): the unload has threads to end.
        EXPECT_GE(ThreadCount(), before + 2);
        ASSERT_EQ(dlclose(library), 0);
        // An ended thread's task may linger in /proc for a moment after its join.
        EXPECT_TRUE(orvane::test::WaitUntil([&] { return ThreadCount() == before; }, 5000))
            << ThreadCount() << " threads after the unload, " << before << " before";
    }
}

}  // namespace
