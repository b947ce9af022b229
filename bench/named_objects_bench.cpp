// named-objects-bench: what a named kernel object costs in the POSIX layer, run by hand (not a
// CTest test). Times the steps the read path repeats: create + close of a name nobody holds
// (the read event of every waiting read), an open of a name nobody holds (a drain looking for a
// waiting reader), create + close while a second handle keeps the name alive, and create +
// close of a name nobody holds while 2047 others are held (as with 1024 ports open). Pair it with
// `strace -c -f` to count the system calls of one phase (--only <phase>).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Step>
void Time(const char* what, int rounds, Step step) {
    for (int i = 0; i < rounds / 10 + 1; ++i)  // warm caches and the per-user directory
        step();
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        step();
    const double us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    std::printf("%-34s %8.2f us/op  (%d rounds)\n", what, us, rounds);
}

bool Wanted(const char* only, const char* phase) {
    return only == nullptr || std::strcmp(only, phase) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20000;
    const char* only = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
    }
    if (rounds <= 0)
        rounds = 1;
    const std::string name = "orvane_bench_read_event_" + std::to_string(GetCurrentProcessId());
    bool ok = true;

    // A port's slot mutex lives as long as the port: the read path always runs beside it.
    HANDLE slotMutex = CreateMutexA(nullptr, FALSE, (name + "_mutex").c_str());
    if (slotMutex == nullptr) {
        std::fprintf(stderr, "CreateMutexA failed: %lu\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    if (Wanted(only, "create-close")) {
        Time("create + close (name not held)", rounds, [&] {
            HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
            ok = ok && event != nullptr && GetLastError() == ERROR_SUCCESS;
            CloseHandle(event);
        });
    }
    if (Wanted(only, "open-missing")) {
        Time("open of a name nobody holds", rounds, [&] {
            HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
            ok = ok && event == nullptr;
        });
    }
    if (Wanted(only, "create-held")) {
        HANDLE keeper = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        Time("create + close (name held here)", rounds, [&] {
            HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
            ok = ok && event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
            CloseHandle(event);
        });
        CloseHandle(keeper);
    }
    if (Wanted(only, "create-close-busy")) {
        // As with 1024 ports open: every slot mutex and all but one read event held.
        std::vector<HANDLE> held;
        for (int i = 0; i < 2047; ++i) {
            HANDLE h = CreateMutexA(nullptr, FALSE, (name + "_busy_" + std::to_string(i)).c_str());
            ok = ok && h != nullptr;
            held.push_back(h);
        }
        Time("create + close, 2047 names held", rounds, [&] {
            HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
            ok = ok && event != nullptr && GetLastError() == ERROR_SUCCESS;
            CloseHandle(event);
        });
        for (HANDLE h : held)
            CloseHandle(h);
    }
    if (Wanted(only, "tid")) {
        volatile DWORD sink = 0;
        Time("GetCurrentThreadId", rounds * 10, [&] { sink = sink + GetCurrentThreadId(); });
    }
    CloseHandle(slotMutex);
    if (!ok) {
        std::fprintf(stderr, "a step did not behave as a named event should\n");
        return 1;
    }
    return 0;
}
