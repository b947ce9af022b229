// Setting standard output aside before the library is loaded (see data_output.h).
//
// An executable's .preinit_array runs before the constructors of the shared libraries it needs,
// which is the only point early enough for a library the dynamic loader maps at start-up. At that
// point neither the C library's nor a sanitizer's run-time is initialised: only raw system calls
// are made here (a sanitizer's interceptor of fcntl or dup3 could run before its own set-up).
#include "data_output.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvane::term {

namespace {

int g_dataOutput = STDOUT_FILENO;

void SetStandardOutputAside(int, char**, char**) {
    const long kept = syscall(SYS_fcntl, STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    g_dataOutput = kept >= 0 ? static_cast<int>(kept) : -1;
    if (syscall(SYS_fcntl, STDERR_FILENO, F_GETFD) >= 0) {
        syscall(SYS_dup3, STDERR_FILENO, STDOUT_FILENO, 0);
        return;
    }
    // No standard error either: the library's text goes nowhere rather than into the data.
    const long null = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        syscall(SYS_dup3, null, STDOUT_FILENO, 0);
        syscall(SYS_close, null);
    }
}

__attribute__((section(".preinit_array"),
               used)) void (*const g_setAside)(int, char**, char**) = SetStandardOutputAside;

}  // namespace

int DataOutput() {
    return g_dataOutput;
}

void RestoreStandardOutput() {
    std::fflush(stdout);
    if (g_dataOutput >= 0 && g_dataOutput != STDOUT_FILENO)
        dup2(g_dataOutput, STDOUT_FILENO);
}

}  // namespace orvane::term
