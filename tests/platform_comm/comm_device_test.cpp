// The serial device of the POSIX layer on real pseudo-terminal pairs: open rules, raw data,
// line settings, read modes, overlapped reads and writes, event waits, cancellation, close and
// hang-up.
#include "platform/posix/comm/comm_device.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/io_service.h"
#include "platform/posix/syscalls.h"
#include "platform_comm/comm_test_util.h"
#include "platform_comm/pty_pair.h"
#include "support/child_process.h"
#include "support/serial_line_shim.h"
#include "support/system_call_faults.h"

namespace orvane::test {
namespace {

// Tries to open the named device in another process and reports the code.
ORVANE_CHILD_ROLE(comm_open_elsewhere) {
    HANDLE h = OpenComm(args.at(0));
    // The error code is saved before CloseHandle can change it. The parent receives it as a
    // decimal line, with 0 standing for a successful open.
    const DWORD code = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    ChildWriteLine(std::to_string(code));
    return 0;
}

// Gives each test a new pseudo-terminal pair with the device opened on its slave side. The test
// plays the far end of the line through pty and drives the code under test through device.
class CommTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on
        // an open device.
        ASSERT_TRUE(pty.ok());
        device.h = OpenComm(pty.slaveName());
        ASSERT_TRUE(device.ok()) << GetLastError();
    }

    // Until the device has n bytes queued (bounded).
    bool WaitUntilQueued(DWORD n) {
        // Polls up to 5000 times with a 1 ms sleep, so a count that is never reached gives false
        // after some five seconds instead of hanging. A failing status query ends the wait at
        // once.
        for (int i = 0; i < 5000; ++i) {
            COMSTAT stat{};
            if (!ClearCommError(device, nullptr, &stat))
                return false;
            // The whole count need not match: bytes beyond n also satisfy the wait.
            if (stat.cbInQue >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    PtyPair pty;
    // Declared after pty, so it is destroyed first, while the pair still exists.
    Handle device{INVALID_HANDLE_VALUE};
};

TEST(CommOpen, MissingDeviceIsFileNotFound) {
    // A full path, a bare device name and a COM name must all end in the same error code.
    for (const char* name : {"/dev/ttyOrvaneMissing7", "ttyOrvaneMissing7", "COM4000"}) {
        EXPECT_EQ(OpenComm(name), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << name;
    }
}

TEST(CommOpen, OnlyTerminalsAreOpened) {
    char path[] = "/tmp/orvane-comm-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // All three paths exist, so the code must tell a wrong kind of file from a missing one: a
    // regular file, a character device that is no terminal, and a directory.
    for (const char* name : {static_cast<const char*>(path), "/dev/null", "/tmp"}) {
        EXPECT_EQ(OpenComm(name), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DEVICE)) << name;
    }
    unlink(path);
}

TEST_F(CommTest, SecondOpenIsRefusedHereAndInAnotherProcessUntilClosed) {
    // The fixture already holds the device, so this is the second open in the same process.
    EXPECT_EQ(OpenComm(pty.slaveName()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // A separate process shares none of this one's memory, so its refusal shows that the exclusion
    // reaches beyond state kept inside the process.
    auto child = StartChild("comm_open_elsewhere", {pty.slaveName()});
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, 10000));
    EXPECT_EQ(line, std::to_string(ERROR_ACCESS_DENIED));
    // The role returns 0 whatever the open gave; the result of the open travels only in the line
    // read above.
    EXPECT_EQ(child->Wait(10000), 0);

    // Closing the first handle must lift the refusal, which ties the lock to the open handle and
    // not to the device name.
    device.Close();
    Handle again(OpenComm(pty.slaveName()));
    EXPECT_TRUE(again.ok()) << GetLastError();
}

// Checks the far end to device direction first, then the reverse. An ASSERT that fails here
// returns from this helper only, and the calling test goes on after the call.
void ExpectEveryByteCrossesUnchanged(PtyPair& pty, HANDLE device) {
    std::vector<uint8_t> all(256);
    std::iota(all.begin(), all.end(), 0);
    // Control bytes a cooked terminal would eat or change, twice over for good measure.
    const std::string special = "\r\n\x11\x13\x03\x1a\x04\x7f\xff\xff\x00";
    all.insert(all.end(), special.begin(), special.end());

    ASSERT_TRUE(SetReadTimeouts(device, 0, 0, 0));  // blocking: the whole count
    ASSERT_TRUE(pty.Send(all.data(), all.size()));
    std::vector<uint8_t> got(all.size());
    Overlapped ov;
    DWORD count = 0;
    // The bytes were sent before the read, so it may find them all and finish at once, or pend
    // until the rest arrives. Both are accepted.
    if (!ReadFile(device, got.data(), static_cast<DWORD>(got.size()), &count, ov.get())) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(ov.Signalled());
        // The event is already set here, so a result is due without waiting and FALSE is enough.
        ASSERT_TRUE(GetOverlappedResult(device, ov.get(), &count, FALSE));
    }
    ASSERT_EQ(count, all.size());
    EXPECT_EQ(got, all);
    // Starts at a value other than 0, so the check below passes only if ClearCommError really
    // writes the field. The FF and 00 bytes just read must not be counted as line errors.
    DWORD errors = 99;
    ASSERT_TRUE(ClearCommError(device, &errors, nullptr));
    EXPECT_EQ(errors, 0u);

    Overlapped wov;
    DWORD written = 0;
    // This write is small enough to be expected to finish at once, unlike the 1 MiB writes further
    // down.
    ASSERT_TRUE(WriteFile(device, all.data(), static_cast<DWORD>(all.size()), &written, wov.get()));
    EXPECT_EQ(written, all.size());
    EXPECT_EQ(pty.Receive(all.size()), all);
}

TEST_F(CommTest, EveryByteValueCrossesUnchangedBothWays) {
    ExpectEveryByteCrossesUnchanged(pty, device);
}

// Bytes the kernel holds for the device: with parity marking every FF is held twice.
DWORD QueuedWhenSettled(HANDLE device, DWORD atLeast) {
    COMSTAT stat{};
    for (int i = 0; i < 5000; ++i) {
        // Stops on a failed query, on enough bytes, or after the last try. The latest count is
        // returned in each case, so the caller's comparison reports a shortfall.
        if (!ClearCommError(device, nullptr, &stat) || stat.cbInQue >= atLeast)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return stat.cbInQue;
}

// Two FF bytes are sent. With parity marking the kernel escapes each as FF FF and holds 4; without
// it, it holds 2. The reader must get 2 bytes in both cases.
void ExpectTwoFfBytesQueuedAs(PtyPair& pty, HANDLE device, DWORD held) {
    const uint8_t ff[] = {0xFF, 0xFF};
    ASSERT_TRUE(pty.Send(ff, 2));
    EXPECT_EQ(QueuedWhenSettled(device, held), held);
    // An interval of MAXDWORD with zero totals makes the read return at once with what is queued,
    // so the count cannot come from waiting.
    ASSERT_TRUE(SetReadTimeouts(device, MAXDWORD, 0, 0));
    // Room for 4 bytes, so escapes that were passed on undecoded would show up as a count of 4.
    uint8_t got[4] = {};
    DWORD count = 0;
    Overlapped ov;
    ASSERT_TRUE(ReadFile(device, got, 4, &count, ov.get()));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(got[0], 0xFF);
    EXPECT_EQ(got[1], 0xFF);
}

TEST(CommMarkedLine, EveryByteValueCrossesUnchangedThroughParityMarking) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SystemCallFaults calls;
    // The replaced stat call makes the slave look like a serial port while it is being opened,
    // which is what turns marking on for this device.
    calls.Replace(&posix::SystemCalls::stat, StatAsSerialPort);
    Handle device(OpenComm(pty.slaveName()));
    // Put back straight after the open, so the rest of the test runs on the real call. The marking
    // chosen at the open stays in force, as the 4 held bytes below show.
    calls.Restore(&posix::SystemCalls::stat);
    ASSERT_TRUE(device.ok()) << GetLastError();
    ExpectTwoFfBytesQueuedAs(pty, device, 4);  // the kernel marks: FF FF FF FF
    ExpectEveryByteCrossesUnchanged(pty, device);
}

TEST_F(CommTest, PtyInputIsNotParityMarked) {
    ExpectTwoFfBytesQueuedAs(pty, device, 2);  // nothing to mark on a pty: the kernel's fast path
}

// One line setting and its expected outcome: code 0 means that it is accepted, any other value is
// the error SetCommState must leave.
struct StateCase {
    const char* id;
    DWORD baud;
    BYTE size, parity, stop;
    DWORD code;
};

TEST_F(CommTest, SetCommStateTakesValidLinesAndRefusedOnesChangeNothing) {
    // The cases run in order on one device, so each starts from the state the one before it left.
    // The valid ones come first, which gives the refused ones a real setting to preserve.
    const StateCase cases[] = {
        {"8N1_115200", 115200, 8, NOPARITY, ONESTOPBIT, 0},
        {"7E2_9600", 9600, 7, EVENPARITY, TWOSTOPBITS, 0},
        {"8O1_19200", 19200, 8, ODDPARITY, ONESTOPBIT, 0},
        {"8M1", 38400, 8, MARKPARITY, ONESTOPBIT, 0},
        {"8S1", 57600, 8, SPACEPARITY, ONESTOPBIT, 0},
        {"5N1.5", 1200, 5, NOPARITY, ONE5STOPBITS, 0},
        {"baud0", 0, 8, NOPARITY, ONESTOPBIT, ERROR_INVALID_PARAMETER},
        {"size4", 9600, 4, NOPARITY, ONESTOPBIT, ERROR_INVALID_PARAMETER},
        {"size9", 9600, 9, NOPARITY, ONESTOPBIT, ERROR_INVALID_PARAMETER},
        {"parity5", 9600, 8, 5, ONESTOPBIT, ERROR_INVALID_PARAMETER},
        {"stop3", 9600, 8, NOPARITY, 3, ERROR_INVALID_PARAMETER},
    };
    for (const StateCase& c : cases) {
        DCB before{};
        before.DCBlength = sizeof(DCB);
        ASSERT_TRUE(GetCommState(device, &before)) << c.id;
        // Starting from the current state keeps all other fields as they are, so a refusal can
        // only come from the values set below.
        DCB dcb = before;
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        // Parity checking is switched on exactly when a parity is chosen: 1 for 7E2, 0 for 8N1.
        dcb.fParity = c.parity != NOPARITY;
        dcb.StopBits = c.stop;
        const BOOL ok = SetCommState(device, &dcb);
        // Zeroed and without a length, so the DCBlength check below shows that GetCommState fills
        // it in itself.
        DCB after{};
        ASSERT_TRUE(GetCommState(device, &after)) << c.id;
        EXPECT_EQ(after.DCBlength, sizeof(DCB)) << c.id;
        EXPECT_EQ(after.fBinary, 1u) << c.id;
        if (c.code == 0) {
            ASSERT_TRUE(ok) << c.id << " " << GetLastError();
            EXPECT_EQ(after.BaudRate, c.baud) << c.id;
            EXPECT_EQ(after.StopBits, c.stop) << c.id;
            EXPECT_EQ(after.fParity, dcb.fParity) << c.id;
            // A pty keeps 8 data bits and no parity whatever is asked (as Wine reports too).
            EXPECT_TRUE(after.ByteSize == c.size || after.ByteSize == 8) << c.id;
            EXPECT_TRUE(after.Parity == c.parity || after.Parity == NOPARITY) << c.id;
        } else {
            EXPECT_FALSE(ok) << c.id;
            EXPECT_EQ(GetLastError(), c.code) << c.id;
            // Compares the whole structure, so a change in any field is caught. For example, baud0
            // runs after 5N1.5 and must still read back 1200 baud.
            EXPECT_EQ(0, std::memcmp(&after, &before, sizeof(DCB))) << c.id << ": state changed";
        }
    }
}

TEST_F(CommTest, NonStandardBaudRateIsTakenAndReportedBack) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(device, &dcb));
    // Not one of the fixed termios speeds, so the rate has to be set as a plain number. It must be
    // reported exactly, not rounded to a neighbour.
    dcb.BaudRate = 123457;
    ASSERT_TRUE(SetCommState(device, &dcb)) << GetLastError();
    DCB after{};
    ASSERT_TRUE(GetCommState(device, &after));
    EXPECT_EQ(after.BaudRate, 123457u);
}

TEST_F(CommTest, FieldsTermiosCannotHoldAreKept) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(device, &dcb));
    // Termios has no place for values such as the XON limits or the event character, so the device
    // has to remember them itself and merge them into what GetCommState returns.
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fOutxCtsFlow = 1;
    dcb.fOutxDsrFlow = 1;
    dcb.fDsrSensitivity = 1;
    dcb.fTXContinueOnXoff = 1;
    dcb.fErrorChar = 1;
    dcb.fNull = 1;
    dcb.fAbortOnError = 1;
    // The two limits differ, so storing one in place of the other would be noticed.
    dcb.XonLim = 111;
    dcb.XoffLim = 222;
    dcb.ErrorChar = '?';
    dcb.EofChar = 0x1a;
    dcb.EvtChar = '\n';
    dcb.wReserved = 0;
    ASSERT_TRUE(SetCommState(device, &dcb)) << GetLastError();
    DCB after{};
    ASSERT_TRUE(GetCommState(device, &after));
    EXPECT_EQ(after.fDtrControl, static_cast<DWORD>(DTR_CONTROL_HANDSHAKE));
    EXPECT_EQ(after.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
    EXPECT_EQ(after.fOutxCtsFlow, 1u);
    EXPECT_EQ(after.fOutxDsrFlow, 1u);
    EXPECT_EQ(after.fDsrSensitivity, 1u);
    EXPECT_EQ(after.fTXContinueOnXoff, 1u);
    EXPECT_EQ(after.fErrorChar, 1u);
    EXPECT_EQ(after.fNull, 1u);
    EXPECT_EQ(after.fAbortOnError, 1u);
    EXPECT_EQ(after.XonLim, 111);
    EXPECT_EQ(after.XoffLim, 222);
    EXPECT_EQ(after.ErrorChar, '?');
    EXPECT_EQ(after.EofChar, 0x1a);
    EXPECT_EQ(after.EvtChar, '\n');
}

TEST_F(CommTest, OverlappedReadPendsUntilTheBytesArrive) {
    // All time-outs at zero mean no time limit: the read finishes only when all 6 bytes are in.
    ASSERT_TRUE(SetReadTimeouts(device, 0, 0, 0));
    char buffer[6] = {};
    Overlapped ov;
    // Starts at 99 so that the check for 0 proves that a pending read resets the count.
    DWORD count = 99;
    ASSERT_FALSE(ReadFile(device, buffer, 6, &count, ov.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(count, 0u);
    // Read atomically because the request may be completed on another thread, which then changes
    // this field.
    EXPECT_EQ(__atomic_load_n(&ov.ov.Internal, __ATOMIC_ACQUIRE),
              static_cast<ULONG_PTR>(STATUS_PENDING));
    // With FALSE the call must not wait; it reports the unfinished request as ERROR_IO_INCOMPLETE.
    EXPECT_FALSE(GetOverlappedResult(device, ov.get(), &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

    // The 6 bytes come in two parts of 3, and the one read must collect both in order.
    ASSERT_TRUE(pty.Send("abc"));
    ASSERT_TRUE(pty.Send("def"));
    ASSERT_TRUE(ov.Signalled());  // bounded: the call below then returns at once
    ASSERT_TRUE(GetOverlappedResult(device, ov.get(), &count, TRUE));
    // Fetching the result must leave the event set.
    EXPECT_TRUE(ov.Signalled(0));
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

TEST_F(CommTest, PendingReadAndWaitBothCompleteWhenBytesArrive) {
    ASSERT_TRUE(SetReadTimeouts(device, 0, 0, 0));
    // The mask is set before anything is sent, so the arriving bytes count as an event for the
    // wait.
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR | EV_BREAK | EV_ERR));
    char buffer[4] = {};
    DWORD count = 0;
    Overlapped read;
    ASSERT_FALSE(ReadFile(device, buffer, 4, &count, read.get()));
    // With the service down the bytes are queued unseen, so the wait below is armed while they
    // sit there: they must still go to the read, which asked first.
    posix::ShutdownIoService();
    ASSERT_TRUE(pty.Send("data"));
    // Confirms that the bytes have arrived before the wait is armed. The status query works while
    // the service is down.
    ASSERT_TRUE(WaitUntilQueued(4));
    DWORD events = 0;
    Overlapped wait;
    std::thread listener([&] {  // arms its wait from another thread, as the listener does
        if (!WaitCommEvent(device, &events, wait.get())) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
    });
    // The arming thread may end while its wait is still pending; the wait must complete all the
    // same.
    listener.join();
    ASSERT_TRUE(read.Signalled());  // bounded: the call below then returns at once
    ASSERT_TRUE(GetOverlappedResult(device, read.get(), &count, TRUE));
    EXPECT_EQ(std::string(buffer, count), "data");
    ASSERT_TRUE(wait.Signalled());
    // The wait reports the bytes even though the read took them.
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
}

TEST_F(CommTest, ReadModesFinishAsTheirTimeoutsSay) {
    char buffer[16];
    DWORD count = 99;
    Overlapped ov;

    // Non-blocking: at once, with nothing.
    ASSERT_TRUE(SetReadTimeouts(device, MAXDWORD, 0, 0));
    // Returns TRUE with a count of 0: an empty queue is a success in this mode, not an error.
    ASSERT_TRUE(ReadFile(device, buffer, 16, &count, ov.get()));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(ov.Signalled(0));

    // Non-blocking: at once, with what is queued.
    ASSERT_TRUE(pty.Send("xyz"));
    ASSERT_TRUE(WaitUntilQueued(3));
    ASSERT_TRUE(ReadFile(device, buffer, 16, &count, ov.get()));
    EXPECT_EQ(std::string(buffer, count), "xyz");

    // Total time-out: the bytes that came before it ran out, as success.
    ASSERT_TRUE(SetReadTimeouts(device, 0, 0, 30));
    ASSERT_TRUE(pty.Send("12"));
    if (!ReadFile(device, buffer, 16, &count, ov.get())) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(ov.Signalled());  // bounded: the call below then returns at once
        ASSERT_TRUE(GetOverlappedResult(device, ov.get(), &count, TRUE)) << GetLastError();
    }
    EXPECT_EQ(std::string(buffer, count), "12");

    // Total time-out with nothing: success with 0 bytes.
    ASSERT_FALSE(ReadFile(device, buffer, 16, &count, ov.get()));
    ASSERT_TRUE(ov.Signalled());  // bounded: the call below then returns at once
    ASSERT_TRUE(GetOverlappedResult(device, ov.get(), &count, TRUE));
    EXPECT_EQ(count, 0u);

    // MAXDWORD/MAXDWORD/constant: pends, then finishes with the first bytes.
    ASSERT_TRUE(SetReadTimeouts(device, MAXDWORD, MAXDWORD, 60000));
    ASSERT_FALSE(ReadFile(device, buffer, 16, &count, ov.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(pty.Send("Q"));
    ASSERT_TRUE(ov.Signalled());  // bounded: the call below then returns at once
    ASSERT_TRUE(GetOverlappedResult(device, ov.get(), &count, TRUE));
    EXPECT_EQ(std::string(buffer, count), "Q");

    // Interval time-out: ends a read the far end stopped feeding.
    ASSERT_TRUE(SetReadTimeouts(device, 20, 0, 0));
    ASSERT_FALSE(ReadFile(device, buffer, 16, &count, ov.get()));
    ASSERT_TRUE(pty.Send("ab"));
    ASSERT_TRUE(ov.Signalled());  // bounded: the call below then returns at once
    ASSERT_TRUE(GetOverlappedResult(device, ov.get(), &count, TRUE));
    EXPECT_EQ(std::string(buffer, count), "ab");
}

TEST(CommSync, HandleWithoutOverlappedBlocksUntilDoneOrCancelled) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Opened with no flags, so calls without an OVERLAPPED record are allowed and block the
    // caller.
    Handle device(OpenComm(pty.slaveName(), 0));
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(SetReadTimeouts(device, 0, 0, 0));

    std::thread feeder([&] {
        // The delay gives the read below time to block before its bytes come.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pty.Send("hello");
    });
    char buffer[5] = {};
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(device, buffer, 5, &count, nullptr)) << GetLastError();
    // Joined before the handle and the pair are used again, so no send overlaps the second half.
    feeder.join();
    EXPECT_EQ(std::string(buffer, count), "hello");

    std::atomic<bool> entered{false};
    DWORD result = 0;
    std::thread reader([&] {
        entered = true;
        // The last error belongs to the calling thread, so it is fetched here. The main thread
        // looks at result only after the join.
        result = ReadFile(device, buffer, 5, &count, nullptr) ? 0 : GetLastError();
    });
    while (!entered)
        std::this_thread::yield();
    // Cancel until the read is there to be cancelled (bounded).
    for (int i = 0; i < 5000 && !CancelIoEx(device, nullptr); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_F(CommTest, WriteThatFillsThePtyPendsUntilTheFarEndDrains) {
    // 1 MiB is far more than a pseudo-terminal buffers, so the write cannot finish before the far
    // end reads.
    std::vector<uint8_t> data(1 << 20);
    // The first term repeats every 256 bytes; the second adds 1 for each 4096-byte block. Byte 0
    // is 0 and byte 4096 is 1, so a lost or swapped block changes the data.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    Overlapped ov;
    DWORD written = 0;
    ASSERT_FALSE(
        WriteFile(device, data.data(), static_cast<DWORD>(data.size()), &written, ov.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Nobody has read yet, so the write must still be pending after 20 ms.
    EXPECT_FALSE(ov.Signalled(20));
    // Reading the full amount drains the line, and the device has to keep refilling it until all
    // the data has crossed.
    EXPECT_EQ(pty.Receive(data.size(), 20000), data);
    ASSERT_TRUE(ov.Signalled());  // bounded: the call below then returns at once
    ASSERT_TRUE(GetOverlappedResult(device, ov.get(), &written, TRUE));
    EXPECT_EQ(written, data.size());
}

TEST_F(CommTest, WaitPendsThenReportsReceivedBytes) {
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR | EV_BREAK | EV_ERR));
    DWORD events = 0;
    Overlapped ov;
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // A quiet line must not complete the wait.
    EXPECT_FALSE(ov.Signalled(20));
    ASSERT_TRUE(pty.Send("z"));
    ASSERT_TRUE(ov.Signalled());
    // The mask is filled in when the wait completes, not when it is armed, so events must stay
    // alive as long as the request.
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(device, ov.get(), &count, FALSE));
}

TEST_F(CommTest, BytesLeftQueuedDoNotWakeTheNextWait) {
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR | EV_BREAK | EV_ERR));
    DWORD events = 0;
    Overlapped ov;
    if (!WaitCommEvent(device, &events, ov.get())) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    // These 6 bytes are deliberately not read, so they are still queued when the next wait is
    // armed.
    ASSERT_TRUE(pty.Send("unread"));
    ASSERT_TRUE(ov.Signalled());
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    // The bytes stay queued: the next wait pends until new bytes come.
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Only an arrival may complete the wait; a queue that is merely not empty may not.
    EXPECT_FALSE(ov.Signalled(30));
    ASSERT_TRUE(pty.Send("!"));
    ASSERT_TRUE(ov.Signalled());
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    char buffer[16];
    DWORD count = 0;
    ASSERT_TRUE(SetReadTimeouts(device, MAXDWORD, 0, 0));
    ASSERT_TRUE(ReadFile(device, buffer, 16, &count, ov.get()));
    // 6 bytes and then 1 more make 7: neither wait consumed any of the input it reported.
    EXPECT_EQ(std::string(buffer, count), "unread!");
}

// A small read takes a whole buffer from the kernel; what it leaves behind may never get an edge
// (the kernel's queue is empty), and the next wait must still hear of it.
TEST_F(CommTest, BytesASmallReadLeavesBehindWakeTheNextWait) {
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
    posix::ShutdownIoService();  // no edge is collected for what comes now
    std::string sent;
    // A repeating alphabet, so a piece that is lost or out of order changes the text compared
    // below.
    for (int i = 0; i < 100; ++i)
        sent += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(pty.Send(sent));
    // All 100 bytes must be in the kernel before the read, so that it can take them in one go.
    ASSERT_TRUE(WaitUntilQueued(100));
    ASSERT_TRUE(SetReadTimeouts(device, MAXDWORD, 0, 0));
    char buffer[256];
    DWORD count = 0;
    Overlapped ov;
    // Hands out 10 bytes; the other 90 remain for the later read.
    ASSERT_TRUE(ReadFile(device, buffer, 10, &count, ov.get()));
    ASSERT_EQ(std::string(buffer, count), sent.substr(0, 10));

    DWORD events = 0;
    // The wait may find the remaining bytes at once or be completed shortly after; both count as
    // being told.
    if (!WaitCommEvent(device, &events, ov.get())) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(ov.Signalled());
    }
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    ASSERT_TRUE(ReadFile(device, buffer, sizeof buffer, &count, ov.get()));
    // The remaining 90 bytes must follow in order, with none dropped between the two reads.
    EXPECT_EQ(std::string(buffer, count), sent.substr(10));
    // Everything was taken: the next wait pends.
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(ov.Signalled(30));
    // Setting the mask again ends the pending wait, so ov is no longer in use when it goes out of
    // scope.
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
    ASSERT_TRUE(ov.Signalled());
}

TEST(CommEvents, BytesQueuedBeforeTheOpenWakeTheFirstWait) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Bytes can only be queued while the slave is open: hold it open meanwhile.
    const int holder = open(pty.slaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    termios t{};
    tcgetattr(holder, &t);
    // In the default line mode input is available only after a newline, and "early" has none. Raw
    // mode makes its 5 bytes count at once.
    cfmakeraw(&t);
    tcsetattr(holder, TCSANOW, &t);
    ASSERT_TRUE(pty.Send("early"));
    for (int i = 0, n = 0; i < 5000 && n < 5; ++i) {
        if (ioctl(holder, FIONREAD, &n) != 0)
            break;
        if (n < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Opened while the holder is still open, so the slave side is never fully closed and the
    // queued bytes survive.
    Handle device(OpenComm(pty.slaveName()));
    close(holder);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR | EV_BREAK | EV_ERR));
    DWORD events = 0;
    Overlapped ov;
    // Must complete at once: the bytes were there before the device was opened, and no later
    // arrival will announce them.
    EXPECT_TRUE(WaitCommEvent(device, &events, ov.get()));
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
}

TEST_F(CommTest, BytesArrivingBeforeTheFirstWaitWakeIt) {
    // Tried with received bytes alone and with the mask that adds break and error events; both
    // must report just EV_RXCHAR.
    for (DWORD mask : {DWORD{EV_RXCHAR}, DWORD{EV_RXCHAR | EV_BREAK | EV_ERR}}) {
        SCOPED_TRACE(mask);
        ASSERT_TRUE(SetCommMask(device, mask));
        ASSERT_TRUE(pty.Send("before"));
        // Makes sure the bytes are in before the wait is armed, so this is not the ordinary case
        // of a wait woken by an arrival.
        ASSERT_TRUE(WaitUntilQueued(6));
        DWORD events = 0;
        Overlapped ov;
        if (!WaitCommEvent(device, &events, ov.get())) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_TRUE(ov.Signalled());
        }
        EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
        // Empties the queue, so the second round counts and reports only its own 6 bytes.
        ASSERT_TRUE(PurgeComm(device, PURGE_RXCLEAR));
    }
}

TEST_F(CommTest, SetCommMaskEndsAPendingWaitWithNoEvents) {
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
    // Starts at 123, so the 0 expected below must have been written when the wait ended.
    DWORD events = 123;
    Overlapped ov;
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    // Sets the same mask from a second thread: the call itself ends the wait, even if no bit
    // changes.
    std::thread other([&] { SetCommMask(device, EV_RXCHAR); });
    other.join();
    ASSERT_TRUE(ov.Signalled());
    EXPECT_EQ(events, 0u);
    DWORD count = 0;
    // A wait ended this way counts as a success with no events, unlike a cancelled one, which
    // reports ERROR_OPERATION_ABORTED.
    EXPECT_TRUE(GetOverlappedResult(device, ov.get(), &count, FALSE));
    DWORD mask = 0;
    ASSERT_TRUE(GetCommMask(device, &mask));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR));
}

TEST_F(CommTest, WaitWithAnEmptyMaskPendsUntilTheMaskChanges) {
    ASSERT_TRUE(SetCommMask(device, 0));
    DWORD events = 7;
    Overlapped ov;
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(pty.Send("ignored"));
    EXPECT_FALSE(ov.Signalled(30));  // bytes outside the mask neither complete nor spin it
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
    ASSERT_TRUE(ov.Signalled());
    // The wait ends because the mask changed, so it reports 0 although 7 bytes are queued and the
    // new mask includes EV_RXCHAR.
    EXPECT_EQ(events, 0u);
    // A second wait while one pends is refused.
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    Overlapped second;
    // Needs its own record, because ov still belongs to the pending wait.
    EXPECT_FALSE(WaitCommEvent(device, &events, second.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(CancelIo(device));  // the record must outlive its request
    ASSERT_TRUE(ov.Signalled());
}

TEST_F(CommTest, EventCharacterRaisesRxFlagAndTxEmptyFollowsAWrite) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(device, &dcb));
    // EV_RXFLAG is raised for this character only, so it has to be set before the wait.
    dcb.EvtChar = '\n';
    ASSERT_TRUE(SetCommState(device, &dcb));
    ASSERT_TRUE(SetCommMask(device, EV_RXFLAG));
    DWORD events = 0;
    Overlapped ov;
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    ASSERT_TRUE(pty.Send("no flag"));
    // These 7 bytes hold no newline, so a wait for the flag alone goes on pending.
    EXPECT_FALSE(ov.Signalled(30));
    ASSERT_TRUE(pty.Send("line\n"));
    ASSERT_TRUE(ov.Signalled());
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXFLAG));
    // Read-ahead to find the flag must not lose or reorder a byte.
    char buffer[32];
    DWORD count = 0;
    ASSERT_TRUE(SetReadTimeouts(device, MAXDWORD, 0, 0));
    ASSERT_TRUE(ReadFile(device, buffer, sizeof buffer, &count, ov.get()));
    // The 7 bytes sent without the flag and the 5 sent with it come out as one run of 12.
    EXPECT_EQ(std::string(buffer, count), "no flagline\n");

    // The mask is changed before the write, so that the output running empty is noticed.
    ASSERT_TRUE(SetCommMask(device, EV_TXEMPTY));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(device, "out", 3, &written, ov.get()));
    // The 3 bytes may have drained before the wait is armed, so an immediate result is as good as
    // a later one.
    if (!WaitCommEvent(device, &events, ov.get())) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(ov.Signalled());
    }
    EXPECT_EQ(events, static_cast<DWORD>(EV_TXEMPTY));
}

TEST_F(CommTest, CancelIoCancelsOnlyTheCallingThreadsRequests) {
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
    DWORD events = 0;
    Overlapped ov;
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    // This thread started no request, yet CancelIo still returns success.
    std::thread other([&] { EXPECT_TRUE(CancelIo(device)); });
    other.join();
    EXPECT_FALSE(ov.Signalled(30));  // another thread's CancelIo left the wait alone

    // The wait was started on this thread, so the same call now ends it.
    EXPECT_TRUE(CancelIo(device));
    ASSERT_TRUE(ov.Signalled());
    DWORD count = 0;
    EXPECT_FALSE(GetOverlappedResult(device, ov.get(), &count, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(events, 0u);
    // Nothing left to cancel: CancelIoEx says so.
    EXPECT_FALSE(CancelIoEx(device, ov.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
}

TEST_F(CommTest, CancelIoExWithoutRecordEndsABlockedWriteFromAnyThread) {
    // Too much for the line to hold and nobody reads it, so the write stays pending until it is
    // cancelled.
    std::vector<uint8_t> data(1 << 20, 'w');
    Overlapped ov;
    DWORD written = 0;
    ASSERT_FALSE(
        WriteFile(device, data.data(), static_cast<DWORD>(data.size()), &written, ov.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // A null record selects every request on the handle, whichever thread started it.
    std::thread other([&] { EXPECT_TRUE(CancelIoEx(device, nullptr)); });
    other.join();
    ASSERT_TRUE(ov.Signalled());
    EXPECT_FALSE(GetOverlappedResult(device, ov.get(), &written, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // Part of the data may already have gone out, so the count only has to stay below the full 1
    // MiB.
    EXPECT_LT(written, data.size());
}

TEST_F(CommTest, CloseEndsEveryPendingRequestWithAborted) {
    ASSERT_TRUE(SetReadTimeouts(device, 0, 0, 0));
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
    DWORD events = 0;
    Overlapped wait;
    Overlapped read;
    char buffer[4];
    DWORD count = 0;
    ASSERT_FALSE(WaitCommEvent(device, &events, wait.get()));
    ASSERT_FALSE(ReadFile(device, buffer, 4, &count, read.get()));
    // Keeps the raw value, so the closed handle can be tried again at the end.
    HANDLE h = device.h;
    device.Close();
    ASSERT_TRUE(wait.Signalled());
    ASSERT_TRUE(read.Signalled());
    // The handle is closed and GetOverlappedResult can no longer be asked, so the outcome is read
    // from the records themselves. Internal holds the Win32 error code here.
    EXPECT_EQ(wait.ov.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(read.ov.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
    // A closed handle must be refused with its own error and must not start a request on the
    // record.
    EXPECT_FALSE(ReadFile(h, buffer, 4, &count, read.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(CommTest, HangUpEndsThePendingWaitAndLaterCallsFailAtOnce) {
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR | EV_BREAK | EV_ERR));
    DWORD events = 0;
    Overlapped ov;
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    pty.HangUp();
    ASSERT_TRUE(ov.Signalled());
    // The hang-up itself completes the wait, with no event bits set.
    EXPECT_EQ(events, 0u);
    // Every later wait fails at once with a system code: no endless stream of wake-ups.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(WaitCommEvent(device, &events, ov.get()));
        // The exact code is left open; it must be a real error and must not claim that the wait is
        // pending.
        EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_NE(GetLastError(), 0u);
    }
    char buffer[4];
    DWORD count = 0;
    ASSERT_TRUE(SetReadTimeouts(device, MAXDWORD, 0, 0));
    // Even a read that never waits must fail now. A success with 0 bytes would look like a quiet
    // line.
    EXPECT_FALSE(ReadFile(device, buffer, 4, &count, ov.get()));
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_FALSE(WriteFile(device, "x", 1, &count, ov.get()));
    EXPECT_NE(GetLastError(), 0u);
}

TEST_F(CommTest, HangUpStillDeliversWhatCameBeforeIt) {
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR | EV_BREAK | EV_ERR));
    DWORD events = 0;
    Overlapped ov;
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    ASSERT_TRUE(pty.Send("last words"));
    // The completed wait proves that the bytes reached the device before the hang-up, so the two
    // cannot race.
    ASSERT_TRUE(ov.Signalled());
    pty.HangUp();
    char buffer[32];
    DWORD count = 0;
    ASSERT_TRUE(SetReadTimeouts(device, MAXDWORD, 0, 0));
    // The 10 bytes must still be readable after the hang-up; only an empty line may turn into an
    // error.
    ASSERT_TRUE(ReadFile(device, buffer, sizeof buffer, &count, ov.get())) << GetLastError();
    EXPECT_EQ(std::string(buffer, count), "last words");
}

TEST_F(CommTest, StatusQueriesReportQueuesAndAbsentModemLines) {
    ASSERT_TRUE(pty.Send("1234"));
    COMSTAT stat{};
    DWORD errors = 99;
    // Arrival takes a moment, so the status is polled for a bounded time. The check after the loop
    // fails if 4 bytes were never seen.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(ClearCommError(device, &errors, &stat));
        if (stat.cbInQue == 4)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(stat.cbInQue, 4u);
    EXPECT_EQ(errors, 0u);
    DWORD modem = 0;
    EXPECT_FALSE(GetCommModemStatus(device, &modem));  // a pty has no modem lines
    EXPECT_NE(GetLastError(), 0u);

    // Discards the queued input and ends pending reads; the queue must be empty as soon as the
    // call returns.
    ASSERT_TRUE(PurgeComm(device, PURGE_RXCLEAR | PURGE_RXABORT));
    ASSERT_TRUE(ClearCommError(device, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 0u);
    // The Win32 purge flags are 1, 2, 4 and 8, so 0x10 is none of them and the call must be
    // refused.
    EXPECT_FALSE(PurgeComm(device, 0x10));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(CommTest, IoServiceComesBackAfterShutdown) {
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
    DWORD events = 0;
    Overlapped ov;
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    // Ends the wait first, so no request is pending when the service is shut down.
    ASSERT_TRUE(CancelIo(device));
    ASSERT_TRUE(ov.Signalled());
    posix::ShutdownIoService();
    posix::ShutdownIoService();  // twice, and with nothing running: harmless
    // Arming a wait is enough to bring the service back; no call starts it explicitly.
    ASSERT_FALSE(WaitCommEvent(device, &events, ov.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(pty.Send("again"));
    ASSERT_TRUE(ov.Signalled());
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));

    // Bytes that come while the service is down are reported by the next wait.
    ASSERT_TRUE(PurgeComm(device, PURGE_RXCLEAR));
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR | EV_BREAK | EV_ERR));
    posix::ShutdownIoService();
    ASSERT_TRUE(pty.Send("meanwhile"));
    ASSERT_TRUE(WaitUntilQueued(9));
    // No service was running to see these bytes arrive, so arming the wait has to discover them in
    // the queue.
    if (!WaitCommEvent(device, &events, ov.get())) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(ov.Signalled());
    }
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
}

}  // namespace
}  // namespace orvane::test
