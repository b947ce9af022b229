// Standard-output capture: descriptor 1 is pointed at a temporary file and back. Whatever writes
// to it (the C runtime's stdout, or direct writes to the descriptor) lands in the capture.
#include "support/stdout_capture.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
// Defined after the system headers, so their own declarations are not renamed.
#define dup _dup
#define dup2 _dup2
#define close _close
#define read _read
#define lseek _lseek
#else
#include <unistd.h>
#endif

namespace orvane::test {

StdoutCapture::StdoutCapture() {
    // Text buffered earlier must reach the old output, or it would turn up in the capture.
    std::fflush(stdout);
#ifdef _WIN32
    char dir[MAX_PATH];
    char file[MAX_PATH];
    // With 0 as its number, GetTempFileNameA also creates the file, so _open needs no create flag.
    if (GetTempPathA(sizeof dir, dir) == 0 || GetTempFileNameA(dir, "ocp", 0, file) == 0) {
        ADD_FAILURE() << "no temporary file for the capture: " << GetLastError();
        return;
    }
    path_ = file;
    captureFd_ = _open(file, _O_RDWR | _O_BINARY | _O_TRUNC, _S_IREAD | _S_IWRITE);
#else
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-stdout.XXXXXX";
    // mkstemp replaces the X's in place, so path_ is copied only afterwards.
    captureFd_ = mkstemp(&templ[0]);
    path_ = templ;
#endif
    if (captureFd_ < 0) {
        ADD_FAILURE() << "cannot create the capture file " << path_;
        return;
    }
    savedFd_ = dup(1);
    if (savedFd_ < 0 || dup2(captureFd_, 1) < 0) {
        ADD_FAILURE() << "cannot redirect standard output";
        if (savedFd_ >= 0)
            close(savedFd_);
        // Stop() then skips the restore, but still closes and removes the capture file.
        savedFd_ = -1;
    }
}

StdoutCapture::~StdoutCapture() {
    if (savedFd_ >= 0 || captureFd_ >= 0)
        Stop();
}

// Both descriptors are -1 after the first call, so a second one returns an empty string and the
// destructor does nothing more.
std::string StdoutCapture::Stop() {
    std::string captured;
    // Must precede the restore, or text still buffered would go to the real output.
    std::fflush(stdout);
    if (savedFd_ >= 0) {
        dup2(savedFd_, 1);
        close(savedFd_);
        savedFd_ = -1;
    }
    if (captureFd_ >= 0) {
        // Descriptor 1 shared this file offset, which writes left at the end.
        lseek(captureFd_, 0, SEEK_SET);
        char chunk[4096];
        for (;;) {
            auto n = read(captureFd_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            captured.append(chunk, static_cast<size_t>(n));
        }
        close(captureFd_);
        captureFd_ = -1;
        // Closed first, because Windows does not delete a file still open this way.
        std::remove(path_.c_str());
    }
    return captured;
}

}  // namespace orvane::test
