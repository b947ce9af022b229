// Loading and unloading the built library again and again leaks nothing: the process-wide
// tables of the POSIX layer are freed at unload once the last port is closed. Under
// AddressSanitizer LeakSanitizer checks the soak; elsewhere it still shows that every cycle
// starts afresh (a port opens, and a port left open is closed by the unload).
#include <dlfcn.h>
#include <string>

#include <gtest/gtest.h>

#include "support/pty_pair.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using orvane::test::PtyPair;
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

}  // namespace
