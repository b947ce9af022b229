// Device pairs for tests. Linux: a pseudo-terminal pair (support/pty_pair.h), driven from the
// master with plain POSIX calls (never through the library's own POSIX layer, so a fault there
// cannot hide itself in the fixture). Windows (Wine): a COM port pair bridged by scripts/wine-run,
// the far end opened here with the real Win32 API.
#include "support/device_pair.h"
#include "support/pty_pair.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include "orvane-term/harness.h"
#endif

namespace orvane::test {

namespace {
using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// How long a far-end write may wait for room before the pair counts as stuck.
constexpr int kWriteTimeoutMs = 10000;
}  // namespace

std::vector<uint8_t> DevicePair::ReadFarExactly(size_t count, uint32_t timeoutMs) {
    std::vector<uint8_t> all;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (all.size() < count) {
        // ReadFarSome comes back empty only on time-out or a dead far end: stop either way.
        std::vector<uint8_t> some =
            ReadFarSome(count - all.size(), static_cast<uint32_t>(RemainingMs(deadline)));
        if (some.empty())
            break;
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

#ifndef _WIN32

PtyPair::PtyPair(NearEnd nearEnd) {
    // Both ends raw before any byte flows: a new pty echoes, edits lines and eats XON/XOFF.
    tools::PtyPair pty;
    const auto slave = nearEnd == NearEnd::kKeptOpen ? tools::PtyPair::Slave::kKept
                                                     : tools::PtyPair::Slave::kNeverOpened;
    if (!pty.Open(slave, &error_))
        return;
    if (!tools::SetNonBlocking(pty.master)) {
        Fail("making the far end non-blocking");
        return;
    }
    master_ = pty.master;
    slave_ = pty.keeper;
    name_ = pty.slavePath;
    pty.master = pty.keeper = -1;
}

void PtyPair::Fail(const std::string& step) {
    error_ = step + ": " + std::strerror(errno);
    HangUp();
}

bool PtyPair::WriteFar(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    while (size > 0) {
        if (master_ < 0)
            return false;
        ssize_t n = write(master_, p, size);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        pollfd pf{master_, POLLOUT, 0};
        int left = RemainingMs(deadline);
        if (left == 0 || poll(&pf, 1, left) < 0)
            return false;
    }
    return true;
}

std::vector<uint8_t> PtyPair::ReadFarSome(size_t maxBytes, uint32_t timeoutMs) {
    std::vector<uint8_t> out;
    if (master_ < 0 || maxBytes == 0)
        return out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        out.resize(maxBytes);
        ssize_t n = read(master_, out.data(), maxBytes);
        if (n > 0) {
            out.resize(static_cast<size_t>(n));
            return out;
        }
        out.clear();
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            return out;
        pollfd pf{master_, POLLIN, 0};
        int left = RemainingMs(deadline);
        if (left == 0)
            return out;
        int ready = poll(&pf, 1, left);
        if (ready < 0 && errno != EINTR)
            return out;
        if (ready == 0)
            return out;
    }
}

void PtyPair::HangUp() {
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
    master_ = slave_ = -1;
}

std::unique_ptr<DevicePair> DevicePair::Create() {
    auto pair = std::make_unique<PtyPair>(PtyPair::NearEnd::kKeptOpen);
    if (!pair->ok()) {
        ADD_FAILURE() << pair->error();
        return nullptr;
    }
    return pair;
}

bool RunningUnderWine() {
    return false;
}

std::vector<std::unique_ptr<DevicePair>> CreateManyDevicePairs(int count) {
    std::vector<std::unique_ptr<DevicePair>> pairs;
    rlimit limit{};
    bool raised = getrlimit(RLIMIT_NOFILE, &limit) == 0;
    limit.rlim_cur = limit.rlim_max;
    if (!raised || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ADD_FAILURE() << "cannot raise the open-file limit: " << errno;
        return pairs;
    }
    for (int i = 0; i < count; ++i) {
        auto pair = DevicePair::Create();
        if (!pair) {
            ADD_FAILURE() << "only " << i << " of " << count << " device pairs";
            break;
        }
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

#else  // _WIN32

namespace {

struct WinePairSlot {
    std::string nearName;
    std::string farName;
    bool inUse = false;
};

std::mutex g_slotLock;
std::vector<WinePairSlot> g_slots;
size_t g_nextSlot = 0;
bool g_slotsLoaded = false;

// ORVANE_TEST_COM_PAIRS="COM5:COM6,COM7:COM8,...", set by scripts/wine-run.
void LoadSlots() {
    if (g_slotsLoaded)
        return;
    g_slotsLoaded = true;
    const char* env = std::getenv("ORVANE_TEST_COM_PAIRS");
    std::string list = env ? env : "";
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string item = list.substr(start, end - start);
        size_t colon = item.find(':');
        if (colon != std::string::npos && colon > 0 && colon + 1 < item.size()) {
            g_slots.push_back({item.substr(0, colon), item.substr(colon + 1), false});
        }
        start = end + 1;
    }
}

HANDLE OpenPort(const std::string& name) {
    std::string path = "\\\\.\\" + name;
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

bool SetReadWait(HANDLE port) {
    // Reads only ever ask for what is queued, so they need no interval or total time-out; the
    // write bound keeps a stuck bridge from hanging a test.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    return SetCommTimeouts(port, &t);
}
// The far end is a plain 8N1 line without flow control or translation.
bool ConfigurePort(HANDLE port) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb))
        return false;
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(port, &dcb))
        return false;
    return SetReadWait(port);
}

}  // namespace

// Reads are made bounded by waiting for the input queue (ClearCommError) and then reading only
// what is there; this does not depend on how the emulator treats read time-outs.
class ComPair : public DevicePair {
  public:
    ComPair(size_t slot, HANDLE farPort, std::string nearName)
        : slot_(slot), farPort_(farPort), name_(std::move(nearName)) {}

    ~ComPair() override {
        if (farPort_ != INVALID_HANDLE_VALUE)
            CloseHandle(farPort_);
        std::lock_guard<std::mutex> lock(g_slotLock);
        g_slots[slot_].inUse = false;
    }

    const std::string& name() const override { return name_; }

    bool WriteFar(const void* data, size_t size) override {
        if (farPort_ == INVALID_HANDLE_VALUE)
            return false;
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            DWORD chunk = size > 65536 ? 65536 : static_cast<DWORD>(size);
            DWORD written = 0;
            if (!WriteFile(farPort_, p, chunk, &written, nullptr) || written == 0)
                return false;
            p += written;
            size -= written;
        }
        return true;
    }

    std::vector<uint8_t> ReadFarSome(size_t maxBytes, uint32_t timeoutMs) override {
        std::vector<uint8_t> out;
        if (farPort_ == INVALID_HANDLE_VALUE || maxBytes == 0)
            return out;
        DWORD queued = WaitForInput(farPort_, timeoutMs);
        if (queued == 0)
            return out;
        DWORD want = queued < maxBytes ? queued : static_cast<DWORD>(maxBytes);
        out.resize(want);
        DWORD got = 0;
        if (!ReadFile(farPort_, out.data(), want, &got, nullptr))
            got = 0;
        out.resize(got);
        return out;
    }

    void HangUp() override {
        ADD_FAILURE() << "HangUp is not available under Wine (it keeps completing waits after a "
                         "pty's far end closed): hang-up tests are Linux-only";
        if (farPort_ != INVALID_HANDLE_VALUE)
            CloseHandle(farPort_);
        farPort_ = INVALID_HANDLE_VALUE;
    }

    // Bytes queued on the port once some are there, or 0 after the time-out.
    static DWORD WaitForInput(HANDLE port, uint32_t timeoutMs) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            COMSTAT stat{};
            DWORD errors = 0;
            if (!ClearCommError(port, &errors, &stat))
                return 0;
            if (stat.cbInQue > 0)
                return stat.cbInQue;
            if (RemainingMs(deadline) == 0)
                return 0;
            Sleep(1);
        }
    }

    // Throws away whatever is queued or still arriving, until the line was quiet a while.
    static void Drain(HANDLE port) {
        PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
        char scrap[4096];
        while (DWORD queued = WaitForInput(port, 30)) {
            DWORD got = 0;
            DWORD want = queued < sizeof scrap ? queued : static_cast<DWORD>(sizeof scrap);
            if (!ReadFile(port, scrap, want, &got, nullptr) || got == 0)
                break;
        }
    }

  private:
    size_t slot_;
    HANDLE farPort_;
    std::string name_;
};

std::unique_ptr<DevicePair> DevicePair::Create() {
    size_t slot = 0;
    {
        std::lock_guard<std::mutex> lock(g_slotLock);
        LoadSlots();
        if (g_slots.empty()) {
            ADD_FAILURE() << "no COM port pairs: ORVANE_TEST_COM_PAIRS is unset (run the program "
                             "through scripts/wine-run)";
            return nullptr;
        }
        size_t i = 0;
        for (; i < g_slots.size(); ++i) {
            size_t candidate = (g_nextSlot + i) % g_slots.size();
            if (!g_slots[candidate].inUse) {
                slot = candidate;
                break;
            }
        }
        if (i == g_slots.size()) {
            ADD_FAILURE() << "all " << g_slots.size() << " COM port pairs are in use";
            return nullptr;
        }
        g_slots[slot].inUse = true;
        g_nextSlot = slot + 1;
    }
    const WinePairSlot& s = g_slots[slot];
    auto release = [slot] {
        std::lock_guard<std::mutex> lock(g_slotLock);
        g_slots[slot].inUse = false;
    };

    HANDLE nearPort = OpenPort(s.nearName);
    if (nearPort == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "opening " << s.nearName << " failed: " << GetLastError();
        release();
        return nullptr;
    }
    HANDLE farPort = OpenPort(s.farName);
    if (farPort == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "opening " << s.farName << " failed: " << GetLastError();
        CloseHandle(nearPort);
        release();
        return nullptr;
    }
    // Leave both ends plain and empty: an earlier test may have left settings or bytes behind.
    bool configured = ConfigurePort(nearPort) && ConfigurePort(farPort);
    ComPair::Drain(nearPort);
    ComPair::Drain(farPort);
    CloseHandle(nearPort);
    if (!configured) {
        ADD_FAILURE() << "configuring " << s.nearName << "/" << s.farName
                      << " failed: " << GetLastError();
        CloseHandle(farPort);
        release();
        return nullptr;
    }
    // Ports numbered 10 and above are reachable only through the device namespace, as on
    // Windows; the library passes names through unchanged, so the name handed out carries it.
    std::string name = s.nearName;
    if (name.size() > 3 && std::atoi(name.c_str() + 3) >= 10)
        name = "\\\\.\\" + name;
    return std::make_unique<ComPair>(slot, farPort, name);
}

bool RunningUnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#endif

}  // namespace orvane::test
