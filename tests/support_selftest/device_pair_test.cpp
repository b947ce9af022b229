// The device pair is a clean, raw, two-way line whose far end survives the near end being
// opened and closed many times. The near end is driven here with the platform's own calls
// (POSIX or the real Win32 API), not with the library, so the fixture is checked on its own.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_pair.h"
#include "support/pty_pair.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace orvane::test {
namespace {

// The near end, opened the plain way for this test only.
class NearEnd {
  public:
    explicit NearEnd(const std::string& name) {
#ifdef _WIN32
        // The name as handed out, unchanged, as the library opens it.
        handle_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
        if (handle_ != INVALID_HANDLE_VALUE) {
            COMMTIMEOUTS t{};
            t.WriteTotalTimeoutConstant = 10000;
            SetCommTimeouts(handle_, &t);
        }
#else
        fd_ = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
#endif
    }
    ~NearEnd() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
#else
        if (fd_ >= 0)
            close(fd_);
#endif
    }
    bool ok() const {
#ifdef _WIN32
        return handle_ != INVALID_HANDLE_VALUE;
#else
        return fd_ >= 0;
#endif
    }
    bool Write(const std::vector<uint8_t>& data) {
#ifdef _WIN32
        DWORD written = 0;
        return WriteFile(handle_, data.data(), static_cast<DWORD>(data.size()), &written,
                         nullptr) &&
               written == data.size();
#else
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(fd_, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 10000) <= 0)
                return false;
        }
        return true;
#endif
    }
    // Reads until count bytes came or 10 s passed.
    std::vector<uint8_t> Read(size_t count) {
        std::vector<uint8_t> out;
#ifdef _WIN32
        for (int waited = 0; out.size() < count && waited < 10000;) {
            COMSTAT stat{};
            DWORD errors = 0;
            if (!ClearCommError(handle_, &errors, &stat))
                break;
            if (stat.cbInQue == 0) {
                Sleep(1);
                ++waited;
                continue;
            }
            std::vector<uint8_t> chunk(std::min<size_t>(stat.cbInQue, count - out.size()));
            DWORD got = 0;
            if (!ReadFile(handle_, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr))
                break;
            out.insert(out.end(), chunk.begin(), chunk.begin() + got);
        }
#else
        while (out.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                break;
            uint8_t chunk[4096];
            ssize_t n = read(fd_, chunk, std::min(sizeof chunk, count - out.size()));
            if (n <= 0)
                break;
            out.insert(out.end(), chunk, chunk + n);
        }
#endif
        return out;
    }

  private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>((i * 7 + i / 256) & 0xFF);
    return data;
}

// Every byte value (CR, LF, XON, XOFF, DEL, 0xFF included) crosses unchanged both ways, in sizes
// from one byte to more than the kernel's buffer chunk.
TEST(DevicePair, CarriesEveryByteValueUnchangedBothWays) {
    auto pair = DevicePair::Create();
    ASSERT_NE(pair, nullptr);
    NearEnd port(pair->name());
    ASSERT_TRUE(port.ok()) << pair->name();
    for (size_t size : {size_t{1}, size_t{256}, size_t{5000}, size_t{70001}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<uint8_t> data = Pattern(size);
        // More than a pty buffers: each direction writes from a thread while the other end reads.
        bool farWrote = false;
        std::thread farWriter([&] { farWrote = pair->WriteFar(data.data(), data.size()); });
        EXPECT_EQ(port.Read(size), data);
        farWriter.join();
        EXPECT_TRUE(farWrote);
        bool nearWrote = false;
        std::thread nearWriter([&] { nearWrote = port.Write(data); });
        EXPECT_EQ(pair->ReadFarExactly(size, 10000), data);
        nearWriter.join();
        EXPECT_TRUE(nearWrote);
    }
    EXPECT_TRUE(pair->ReadFarSome(16, 50).empty()) << "no extra bytes (no echo)";
}

// The far end keeps working after the near end was opened and closed many times (a close of the
// near end must not hang the line up), and a new pair starts without stale bytes.
TEST(DevicePair, SurvivesRepeatedNearOpensAndStartsClean) {
    std::string name;
    {
        auto pair = DevicePair::Create();
        ASSERT_NE(pair, nullptr);
        name = pair->name();
        for (int i = 0; i < 25; ++i) {
            NearEnd port(pair->name());
            ASSERT_TRUE(port.ok()) << "open " << i;
        }
        NearEnd port(pair->name());
        const uint8_t ping[] = {'p', 'i', 'n', 'g'};
        ASSERT_TRUE(pair->WriteFar(ping, sizeof ping));
        EXPECT_EQ(port.Read(4), std::vector<uint8_t>(ping, ping + 4));
        ASSERT_TRUE(port.Write({'p', 'o', 'n', 'g'}));
        EXPECT_EQ(pair->ReadFarExactly(4, 10000), (std::vector<uint8_t>{'p', 'o', 'n', 'g'}));
        // Left behind on purpose: bytes in both directions that nobody reads.
        ASSERT_TRUE(pair->WriteFar("stale", 5));
        ASSERT_TRUE(port.Write({'o', 'l', 'd'}));
    }
    // Under Wine all pairs are handed out in turn; cycle until the same one comes back.
    for (int i = 0; i <= kWinePairs; ++i) {
        auto pair = DevicePair::Create();
        ASSERT_NE(pair, nullptr);
        NearEnd port(pair->name());
        ASSERT_TRUE(port.ok()) << "every pair opens by the name it is handed out with: "
                               << pair->name();
        if (pair->name() != name && RunningUnderWine())
            continue;
        EXPECT_TRUE(pair->ReadFarSome(16, 100).empty());
        const uint8_t mark = 0x5A;
        ASSERT_TRUE(pair->WriteFar(&mark, 1));
        EXPECT_EQ(port.Read(1), std::vector<uint8_t>{mark});
        break;
    }
}

#ifndef _WIN32
// HangUp is what the near end sees as a hang-up: POLLHUP on the device.
TEST(DevicePair, HangUpIsSeenByTheNearEnd) {
    auto pair = DevicePair::Create();
    ASSERT_NE(pair, nullptr);
    int fd = open(pair->name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pair->HangUp();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    EXPECT_FALSE(pair->WriteFar("x", 1));
    close(fd);
}

// Whether closing the last descriptor of the near end is a hang-up at the far end depends on the
// pair: the device pairs keep a near end of their own, the layer's tests' pairs do not.
TEST(PtyPair, TheLastNearCloseHangsUpOnlyWhenTheNearEndIsLeftClosed) {
    struct Case {
        const char* what;
        PtyPair::NearEnd nearEnd;
        bool hangUp;
    } cases[] = {
        {"near end kept open", PtyPair::NearEnd::kKeptOpen, false},
        {"near end left closed", PtyPair::NearEnd::kLeftClosed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pair(c.nearEnd);
        ASSERT_TRUE(pair.ok()) << pair.error();
        int fd = open(pair.name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        close(fd);
        pollfd p{pair.master(), POLLIN, 0};
        const int ready = poll(&p, 1, c.hangUp ? 5000 : 100);
        EXPECT_EQ(ready == 1 && (p.revents & POLLHUP) != 0, c.hangUp) << "revents " << p.revents;
    }
}
#endif

}  // namespace
}  // namespace orvane::test
