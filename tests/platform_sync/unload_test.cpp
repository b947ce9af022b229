// Loading and unloading the built library again and again leaks nothing: the process-wide
// tables of the POSIX layer are freed at unload once the last port is closed. Under
// AddressSanitizer LeakSanitizer checks the soak; elsewhere it still shows that every cycle
// starts afresh (a port opens, and a port left open is closed by the unload).
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using OpenFunction = int (*)(const char*, int, int, int, int);
using CloseFunction = int (*)(int);

struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = ptsname(master);
    }
    ~Pty() {
        if (master >= 0)
            close(master);
    }
};

TEST(LibraryUnload, LoadUnloadCyclesLeaveNoTablesBehind) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    int keep = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // the far end stays up
    ASSERT_GE(keep, 0);
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        void* library = dlopen(ORVANE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto open = reinterpret_cast<OpenFunction>(dlsym(library, "SerialOpen"));
        auto close = reinterpret_cast<CloseFunction>(dlsym(library, "SerialClose"));
        ASSERT_NE(open, nullptr);
        ASSERT_NE(close, nullptr);
        int port = open(pty.slave.c_str(), 9600, 8, 0, 0);
        ASSERT_GE(port, 0);
        EXPECT_EQ(close(port), 1);
        port = open(pty.slave.c_str(), 9600, 8, 0, 0);  // left for the unload to close
        ASSERT_GE(port, 0);
        ASSERT_EQ(dlclose(library), 0);
    }
    ::close(keep);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory was lost over the cycles";
#endif
}

}  // namespace
