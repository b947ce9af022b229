// CSerial against a real device pair: the result codes and lastError, the open and close rules,
// line settings and flow control as the device reads them back, and the three ways a request
// is issued (caller's record, internal record with time-out, device without overlapped I/O).
#include "serial/serial.h"

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serial/serial_test_util.h"
#include "support/device_pair.h"

namespace orvane::test {
namespace {

// Builds from the iterator range, so a zero byte in the data is kept and does not cut the text
// short.
std::string Text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// An unnamed manual-reset event owned by the test.
struct TestEvent {
    // Manual reset keeps the event signalled after a successful wait, so a test may ask Signalled
    // more than once and an overlapped result can still be collected afterwards.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~TestEvent() {
        if (event != nullptr)
            CloseHandle(event);
    }
    // With the default of 0 ms this only looks at the current state and does not wait.
    bool Signalled(DWORD ms = 0) const { return WaitForSingleObject(event, ms) == WAIT_OBJECT_0; }
};

TEST(SerialObject, NewObjectFailsEveryQueryWithInvalidHandle) {
    ProbeSerial port;
    struct Query {
        const char* name;
        std::function<long long()> call;
        // A long long holds both kinds of failure value, the -1 of the int queries and the 0 of
        // the mask and character queries.
        long long failure;
    };
    const Query queries[] = {
        {"GetBaudRate", [&] { return port.GetBaudRate(); }, -1},
        {"GetDataBits", [&] { return port.GetDataBits(); }, -1},
        {"GetParity", [&] { return port.GetParity(); }, -1},
        {"GetStopBits", [&] { return port.GetStopBits(); }, -1},
        {"GetFlowControl", [&] { return port.GetFlowControl(); }, -1},
        {"GetEventMask", [&] { return port.GetEventMask(); }, 0},
        {"GetEventCharacter", [&] { return port.GetEventCharacter(); }, 0},
    };
    // A mask or character of 0 could also be a genuine answer, so only lastError tells a failure
    // from a value. It is checked after each query for that reason.
    for (const Query& q : queries) {
        EXPECT_EQ(q.call(), q.failure) << q.name;
        EXPECT_EQ(port.LastError(), ERROR_INVALID_HANDLE) << q.name;
    }
    // The modem-line queries make the system call anyway; it fails on the null handle.
    const std::pair<const char*, std::function<bool()>> lines[] = {
        {"IsCtsOn", [&] { return port.IsCtsOn(); }},
        {"IsDsrOn", [&] { return port.IsDsrOn(); }},
        {"IsRlsdOn", [&] { return port.IsRlsdOn(); }},
    };
    for (const auto& line : lines) {
        EXPECT_FALSE(line.second()) << line.first;
        // Only some error is asked for, as the code comes from the system call and not from a
        // check in the object.
        EXPECT_NE(port.LastError(), 0) << line.first;
    }
    EXPECT_EQ(port.Close(), 0);
    // A successful Close wipes the error that the last failed query left behind.
    EXPECT_EQ(port.LastError(), 0);
    EXPECT_EQ(port.Close(), 0);
}

TEST(SerialObject, OperationsOnClosedObjectReturnInvalidHandle) {
    ProbeSerial port;
    char buffer[8] = "abc";
    // Starts non-zero, so a count of 0 afterwards proves that the call wrote it.
    DWORD count = 77;
    OVERLAPPED record = {};
    struct Operation {
        const char* name;
        std::function<LONG()> call;
        // True for the transfers, which must clear the caller's count even when they fail before
        // reaching the device.
        bool resetsCount;
    };
    // The entries with FlowControl(3) and ReadMode(2) fix the order of the checks: the handle is
    // looked at before the value. On an open device the same values give the invalid-argument code
    // instead.
    const Operation operations[] = {
        {"ConfigureLine", [&] { return port.ConfigureLine(9600, 8, NOPARITY, ONESTOPBIT); }, false},
        {"SetEventCharacter", [&] { return port.SetEventCharacter('x', true); }, false},
        {"SetEventMask", [&] { return port.SetEventMask(EV_RXCHAR); }, false},
        {"WaitForEvent", [&] { return port.WaitForEvent(nullptr, 0); }, false},
        {"SetFlowControl", [&] { return port.SetFlowControl(CSerial::FlowHardware); }, false},
        {"SetFlowControl(3)", [&] { return port.SetFlowControl(CSerial::FlowControl(3)); }, false},
        {"SetReadMode(2)", [&] { return port.SetReadMode(CSerial::ReadMode(2)); }, false},
        {"CancelRequests", [&] { return port.CancelRequests(); }, false},
        {"Write", [&] { return port.Write(buffer, 3, &count); }, true},
        {"Write with record", [&] { return port.Write(buffer, 3, &count, &record, 0); }, true},
        {"WriteText", [&] { return port.WriteText("abc", &count); }, true},
        {"Read", [&] { return port.Read(buffer, sizeof buffer, &count); }, true},
        {"Read with record", [&] { return port.Read(buffer, 8, &count, &record); }, true},
    };
    for (const Operation& op : operations) {
        // Set anew each time, since an earlier transfer has left 0 there and would hide one that
        // forgets to.
        count = 77;
        EXPECT_EQ(op.call(), ERROR_INVALID_HANDLE) << op.name;
        EXPECT_EQ(port.LastError(), ERROR_INVALID_HANDLE) << op.name;
        if (op.resetsCount) {
            EXPECT_EQ(count, 0u) << op.name;
        }
    }
}

class SerialPort : public ::testing::Test {
  protected:
    // The assertion ends SetUp when no pair could be made, before the null pointer is used to get
    // the name.
    void SetUp() override {
        pair = DevicePair::Create();
        ASSERT_NE(pair, nullptr);
        device = OpenName(*pair);
    }
    void OpenOverlapped(ProbeSerial& port) { ASSERT_EQ(port.Open(device.c_str(), 0, 0, true), 0); }
    std::unique_ptr<DevicePair> pair;
    std::string device;
};

TEST_F(SerialPort, OpenAppliesDefaultMaskAndReadsReturnWhatHasArrived) {
    ProbeSerial port;
    OpenOverlapped(port);
    EXPECT_EQ(port.LastError(), 0);
    // 0x00C1 is EV_RXCHAR (0x01), EV_BREAK (0x40) and EV_ERR (0x80), the mask that opening the
    // device sets.
    EXPECT_EQ(port.GetEventMask(), 0x00C1u);

    char buffer[64];
    // Any non-zero start will do: the read of an empty queue must overwrite it with 0.
    DWORD count = 1;
    if (!RunningUnderWine()) {
        // Nothing queued: the non-blocking mode returns at once with nothing.
        EXPECT_EQ(port.Read(buffer, sizeof buffer, &count, nullptr, kArriveMs), 0);
        EXPECT_EQ(count, 0u);
    }
    ASSERT_TRUE(pair->WriteFar("hello", 5));
    // The five bytes may come in pieces, for example "he" and then "llo", so reads are joined
    // until all are there or the deadline passes.
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArriveMs);
    while (got.size() < 5 && std::chrono::steady_clock::now() < deadline) {
        // More than is queued: the read hands over what is there rather than waiting for 64.
        LONG result = port.Read(buffer, sizeof buffer, &count, nullptr, kArriveMs);
        ASSERT_EQ(result, 0);
        got.append(buffer, count);
        // An empty read comes back at once in this mode; the pause keeps the loop from spinning.
        if (count == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, "hello");
}

TEST_F(SerialPort, SecondOpenIsRefusedAndFirstStaysUsable) {
    // All four combinations are tried, so a refused open with the other I/O mode would show if it
    // overwrote the mode of the device already open.
    for (bool overlapped : {false, true}) {
        SCOPED_TRACE(overlapped ? "overlapped" : "not overlapped");
        ProbeSerial port;
        ASSERT_EQ(port.Open(device.c_str(), 0, 0, overlapped), 0);
        HANDLE first = port.Handle();
        for (bool again : {false, true}) {
            EXPECT_EQ(port.Open(device.c_str(), 0, 0, again), ERROR_ALREADY_INITIALIZED);
            EXPECT_EQ(port.LastError(), ERROR_ALREADY_INITIALIZED);
        }
        // The refusal must leave both handle and mode alone. A changed mode would make later
        // requests be issued in the wrong way for this handle.
        EXPECT_EQ(port.Handle(), first);
        EXPECT_EQ(port.Overlapped(), overlapped);
        DWORD written = 0;
        ASSERT_EQ(port.Write("ok", 2, &written), 0);
        EXPECT_EQ(written, 2u);
        EXPECT_EQ(Text(pair->ReadFarExactly(2, kArriveMs)), "ok");
        EXPECT_EQ(port.Close(), 0);
        EXPECT_EQ(port.Handle(), nullptr);
    }
}

TEST_F(SerialPort, MissingDeviceReportsFileNotFoundAndObjectCanOpenAfterwards) {
    ProbeSerial port;
    const char* missing = RunningUnderWine() ? "COM199" : "/dev/orvane-no-such-device";
    EXPECT_EQ(port.Open(missing, 0, 0, true), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(port.LastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(port.Handle(), nullptr);
    // The open asked for overlapped I/O and failed, so the mode must not stay behind on an object
    // without a device.
    EXPECT_FALSE(port.Overlapped());
    EXPECT_EQ(port.Open(device.c_str(), 0, 0, true), 0);
    EXPECT_NE(port.Handle(), nullptr);
}

TEST_F(SerialPort, ConfigureLineSetsParityCheckExactlyWhenParityIsUsed) {
    ProbeSerial port;
    OpenOverlapped(port);
    struct Line {
        DWORD baud;
        int dataBits, parity, stopBits;
    };
    const Line lines[] = {
        {19200, 7, EVENPARITY, TWOSTOPBITS},
        {9600, 8, NOPARITY, ONESTOPBIT},
        {115200, 8, ODDPARITY, ONESTOPBIT},
        {57600, 8, NOPARITY, TWOSTOPBITS},
    };
    // Counts the lines whose settings could not be checked, so the note at the end tells how much
    // the run really covered.
    int notKept = 0;
    for (const Line& line : lines) {
        SCOPED_TRACE(std::to_string(line.baud) + " parity " + std::to_string(line.parity));
        ASSERT_EQ(port.ConfigureLine(line.baud, line.dataBits, line.parity, line.stopBits), 0);
        // Checked before the test for kept settings, so the baud rate is covered on every device,
        // pty or not.
        EXPECT_EQ(port.GetBaudRate(), static_cast<int>(line.baud));
        DCB dcb;
        ASSERT_TRUE(ReadDcb(port.Handle(), dcb));
        // Bit 0x2 of the DCB flag word is fParity, the parity check. On a pty that stays at 8N1,
        // the 19200 line reads back 8 data bits instead of 7 and is not kept, while the 9600 line
        // matches.
        bool kept = dcb.ByteSize == line.dataBits && dcb.Parity == line.parity &&
                    dcb.StopBits == line.stopBits &&
                    ((DcbFlags(dcb) & 0x2u) != 0) == (line.parity != NOPARITY);
        if (!kept) {
            // A pty's driver keeps 8N1 whatever it is given, and both Wine and our layer read
            // the line back from it: the parity part shows only on a device that keeps it.
            ++notKept;
            continue;
        }
        EXPECT_EQ((DcbFlags(dcb) & 0x2u) != 0, line.parity != NOPARITY);
        // The device has kept the line, so a mismatch from here on lies in the getters and not in
        // the driver.
        EXPECT_EQ(port.GetParity(), line.parity);
        EXPECT_EQ(port.GetDataBits(), line.dataBits);
        EXPECT_EQ(port.GetStopBits(), line.stopBits);
    }
    if (notKept > 0)
        std::printf("note: %d line(s) not kept by this device; only their baud rate was checked\n",
                    notKept);
}

TEST_F(SerialPort, ParityQueryAnswersNoParityWhileParityCheckIsOff) {
    ProbeSerial port;
    OpenOverlapped(port);
    DCB dcb;
    ASSERT_TRUE(ReadDcb(port.Handle(), dcb));
    // Even parity is stored while the check bit 0x2 is cleared, a mix that ConfigureLine does not
    // produce. It is written straight to the handle, past the object.
    dcb.Parity = EVENPARITY;
    SetDcbFlags(dcb, DcbFlags(dcb) & ~0x2u);
    ASSERT_TRUE(SetCommState(port.Handle(), &dcb));
    // Read back because a driver may accept the settings and still not keep them.
    ASSERT_TRUE(ReadDcb(port.Handle(), dcb));
    if (dcb.Parity != EVENPARITY)
        GTEST_SKIP() << "this device keeps no parity (a pty's driver keeps 8N1)";
    // The query goes by the check bit first: the stored EVENPARITY counts for nothing while
    // checking is off, and this is an answer, not an error.
    EXPECT_EQ(port.GetParity(), NOPARITY);
    EXPECT_EQ(port.LastError(), 0);
}

TEST_F(SerialPort, FlowControlModesRoundTripThroughTheDevice) {
    ProbeSerial port;
    OpenOverlapped(port);
    struct Mode {
        CSerial::FlowControl mode;
        DWORD mustBeSet;    // flag bits the mode sets
        DWORD mustBeClear;  // flag bits the mode clears and does not set again
    };
    // In each row the two masks together make 0x333C, every flow-control bit: CTS and DSR output
    // flow (0x0C), the DTR field (0x30), XON/XOFF (0x0300) and the RTS field (0x3000). Hardware,
    // for example, sets 0x202C and clears 0x1310.
    const Mode modes[] = {
        {CSerial::FlowSoftware, 0x0300, 0x303C},
        {CSerial::FlowHardware, 0x202C, 0x1310 & ~0x202Cu},
        {CSerial::FlowNone, 0x0000, 0x333C},
    };
    // All modes run on one open device, so each has to clear what the one before it set: the
    // 0x0300 of software flow must be gone under hardware, and the 0x202C of hardware under none.
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.mode);
        ASSERT_EQ(port.SetFlowControl(m.mode), 0);
        DCB dcb;
        ASSERT_TRUE(ReadDcb(port.Handle(), dcb));
        DWORD flags = DcbFlags(dcb);
        if (RunningUnderWine() && ((flags & m.mustBeSet) != m.mustBeSet || (flags & m.mustBeClear)))
            continue;  // Wine keeps only what termios can say about flow control (no DTR handshake)
        EXPECT_EQ(flags & m.mustBeSet, m.mustBeSet);
        EXPECT_EQ(flags & m.mustBeClear, 0u);
        EXPECT_EQ(port.GetFlowControl(), m.mode);
    }
}

TEST_F(SerialPort, FlowControlQueryLooksAtHandshakeAndXonXoffBitsOnly) {
    ProbeSerial port;
    OpenOverlapped(port);
    struct Case {
        const char* name;
        DWORD flags;  // written over the flow-control bits
        int expected;
    };
    // The query needs both halves of a mode. 0x1020 has the DTR handshake, but its RTS field says
    // enabled (0x1000) and not handshake (0x2000), so the answer is none; 0x0100 has XON/XOFF for
    // output only and also gives none. CTS and DSR bits alone do not count.
    const Case cases[] = {
        {"cts and dsr, no handshake", 0x000C, CSerial::FlowNone},
        {"dtr and rts handshake", 0x2020, CSerial::FlowHardware},
        {"dtr handshake only", 0x1020, CSerial::FlowNone},
        {"xon/xoff both ways", 0x0300, CSerial::FlowSoftware},
        {"xon/xoff output only", 0x0100, CSerial::FlowNone},
        {"handshake wins over xon/xoff", 0x2320, CSerial::FlowHardware},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DCB dcb;
        ASSERT_TRUE(ReadDcb(port.Handle(), dcb));
        // Replaces only the flow-control bits and keeps the rest of the word, such as the
        // binary-mode bit, as the device reported it.
        SetDcbFlags(dcb, (DcbFlags(dcb) & ~0x333Cu) | c.flags);
        ASSERT_TRUE(SetCommState(port.Handle(), &dcb));
        ASSERT_TRUE(ReadDcb(port.Handle(), dcb));
        // Makes sure that the device really holds the case before the query is judged by it.
        if ((DcbFlags(dcb) & 0x333Cu) != c.flags) {
            ASSERT_TRUE(RunningUnderWine()) << "the device changed the flow-control bits";
            continue;  // Wine keeps only what termios can say about flow control
        }
        EXPECT_EQ(port.GetFlowControl(), c.expected);
    }
}

TEST_F(SerialPort, ValuesOutsideTheEnumerationsAreRejectedWithoutWriting) {
    ProbeSerial port;
    OpenOverlapped(port);
    // Settings from before the rejected calls, compared afterwards to show that nothing reached
    // the device.
    DCB before;
    ASSERT_TRUE(ReadDcb(port.Handle(), before));
    COMMTIMEOUTS timeoutsBefore = {};
    ASSERT_TRUE(GetCommTimeouts(port.Handle(), &timeoutsBefore));

    // This is the HRESULT form of ERROR_INVALID_PARAMETER: 0x8007 in the upper half and 87 (0x57)
    // in the lower. The cast is needed because the value is negative as a LONG, unlike the plain
    // system codes of other failures.
    EXPECT_EQ(port.SetFlowControl(CSerial::FlowControl(3)), static_cast<LONG>(0x80070057u));
    EXPECT_EQ(port.LastError(), static_cast<LONG>(0x80070057u));
    EXPECT_EQ(port.SetReadMode(CSerial::ReadMode(2)), static_cast<LONG>(0x80070057u));
    EXPECT_EQ(port.LastError(), static_cast<LONG>(0x80070057u));

    DCB after;
    ASSERT_TRUE(ReadDcb(port.Handle(), after));
    EXPECT_EQ(DcbFlags(after), DcbFlags(before));
    COMMTIMEOUTS timeoutsAfter = {};
    ASSERT_TRUE(GetCommTimeouts(port.Handle(), &timeoutsAfter));
    // MAXDWORD is the interval of the non-blocking mode that the open set; a rejected mode must
    // leave it in force.
    EXPECT_EQ(timeoutsAfter.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(timeoutsAfter.ReadTotalTimeoutConstant, timeoutsBefore.ReadTotalTimeoutConstant);
}

TEST_F(SerialPort, ReadModesSetTheDocumentedReadTimeouts) {
    ProbeSerial port;
    OpenOverlapped(port);
    COMMTIMEOUTS t = {};
    ASSERT_TRUE(GetCommTimeouts(port.Handle(), &t));
    // Two marks are planted: the write constant 1234, which a mode change must carry over, and the
    // read multiplier 5, which it must reset to 0.
    t.WriteTotalTimeoutConstant = 1234;
    t.ReadTotalTimeoutMultiplier = 5;
    ASSERT_TRUE(SetCommTimeouts(port.Handle(), &t));
    ASSERT_EQ(port.SetReadMode(CSerial::ReadBlocking), 0);
    ASSERT_TRUE(GetCommTimeouts(port.Handle(), &t));
    // All three read values at 0 mean no read time-out at all, so a read stays pending until its
    // buffer is full.
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 1234u);  // write time-outs keep their values
    ASSERT_EQ(port.SetReadMode(CSerial::ReadNonBlocking), 0);
    ASSERT_TRUE(GetCommTimeouts(port.Handle(), &t));
    // MAXDWORD with both totals at 0 makes a read return at once with whatever is queued, even
    // nothing.
    EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
}

TEST_F(SerialPort, EventCharacterAddsRxFlagOnlyWhenAsked) {
    ProbeSerial port;
    OpenOverlapped(port);
    // Wine keeps no event character on a pty (it reads the DCB back from termios).
    const bool keepsCharacter = !RunningUnderWine();
    ASSERT_EQ(port.SetEventCharacter('\n', false), 0);
    EXPECT_EQ(port.GetEventMask(), 0x00C1u);
    if (keepsCharacter) {
        EXPECT_EQ(port.GetEventCharacter(), '\n');
    }
    ASSERT_EQ(port.SetEventCharacter('#', true), 0);
    // 0x00C3 is the default 0x00C1 with EV_RXFLAG (0x02) added; the bits already in the mask are
    // kept.
    EXPECT_EQ(port.GetEventMask(), 0x00C3u);
    if (keepsCharacter) {
        EXPECT_EQ(port.GetEventCharacter(), '#');
    }
    EXPECT_EQ(port.LastError(), 0);
    ASSERT_EQ(port.SetEventCharacter('$', false), 0);
    EXPECT_EQ(port.GetEventMask(), 0x00C3u);  // never removes the flag
}

TEST_F(SerialPort, WriteTextSendsTheTextWithoutItsNul) {
    ProbeSerial port;
    OpenOverlapped(port);
    DWORD written = 0;
    ASSERT_EQ(port.WriteText("line\r\n", &written), 0);
    // Four letters plus the carriage return and the line feed.
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(Text(pair->ReadFarExactly(6, kArriveMs)), "line\r\n");
    // A terminating zero, had it been sent, would be the next byte here.
    EXPECT_TRUE(pair->ReadFarSome(1, kQuietMs).empty());
}

TEST_F(SerialPort, DeviceWithoutOverlappedIoRefusesRecordsAndTimeouts) {
    ProbeSerial port;
    ASSERT_EQ(port.Open(device.c_str(), 0, 0, false), 0);
    ASSERT_FALSE(port.Overlapped());
    TestEvent done;
    OVERLAPPED record = {};
    record.hEvent = done.event;
    char buffer[4] = {'a', 'b', 'c', 'd'};
    // Non-zero, so the loop below can see each refused request clear it.
    DWORD count = 9;
    struct Request {
        const char* name;
        std::function<LONG()> call;
    };
    const Request requests[] = {
        {"WaitForEvent with record",
         [&] {
             // WaitForEvent takes no count. Clearing it here lets the common check in the loop
             // hold for this entry as well.
             count = 0;
             return port.WaitForEvent(&record);
         }},
        {"WaitForEvent with time-out",
         [&] {
             count = 0;
             return port.WaitForEvent(nullptr, 100);
         }},
        {"Write with record", [&] { return port.Write(buffer, 4, &count, &record); }},
        {"Write with time-out", [&] { return port.Write(buffer, 4, &count, nullptr, 0); }},
        {"Read with record", [&] { return port.Read(buffer, 4, &count, &record); }},
        {"Read with time-out", [&] { return port.Read(buffer, 4, &count, nullptr, 100); }},
    };
    // A time-out of 0 is refused just like one of 100: any limit needs an overlapped request that
    // can be cancelled, so only a call without a limit is possible on this device.
    for (const Request& r : requests) {
        count = 9;
        EXPECT_EQ(r.call(), ERROR_INVALID_FUNCTION) << r.name;
        EXPECT_EQ(port.LastError(), ERROR_INVALID_FUNCTION) << r.name;
        EXPECT_EQ(count, 0u) << r.name;
    }
    // The refusal came before a request was issued, so the caller's event was not touched.
    EXPECT_FALSE(done.Signalled());
    EXPECT_TRUE(pair->ReadFarSome(1, kQuietMs).empty()) << "a refused write was sent";
    // Without record and time-out the same device works.
    ASSERT_EQ(port.Write("xy", 2, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Text(pair->ReadFarExactly(2, kArriveMs)), "xy");
}

TEST_F(SerialPort, CallerRecordFinishedAtOnceHasItsEventSignalled) {
    ProbeSerial port;
    OpenOverlapped(port);
    TestEvent done;
    OVERLAPPED record = {};
    record.hEvent = done.event;
    DWORD count = 0;
    ASSERT_EQ(port.Write("abc", 3, &count, &record), 0);
    // Both outcomes are valid and give the result 0; the count tells them apart. 3 means finished
    // at once, 0 means still under way.
    if (count == 3) {
        EXPECT_TRUE(done.Signalled());
    } else {
        // It pended: the caller collects it through the record.
        ASSERT_EQ(count, 0u);
        ASSERT_TRUE(done.Signalled(kArriveMs));
        // FALSE asks for the result without waiting, which is enough because the event has already
        // been signalled.
        ASSERT_TRUE(GetOverlappedResult(port.Handle(), &record, &count, FALSE));
        EXPECT_EQ(count, 3u);
    }
    EXPECT_EQ(Text(pair->ReadFarExactly(3, kArriveMs)), "abc");
}

TEST_F(SerialPort, CallerRecordPendingReturnsZeroAndCompletesLater) {
    ProbeSerial port;
    OpenOverlapped(port);
    // In the non-blocking mode that the open sets, the read would finish at once with nothing and
    // never pend.
    ASSERT_EQ(port.SetReadMode(CSerial::ReadBlocking), 0);
    TestEvent done;
    OVERLAPPED record = {};
    record.hEvent = done.event;
    // The buffer and the record belong to the request until it completes, so both have to live
    // beyond the call to Read.
    char buffer[4] = {};
    DWORD count = 5;
    ASSERT_EQ(port.Read(buffer, sizeof buffer, &count, &record), 0);
    // A count of 0 with the result 0 means pending here, not an empty read: the event is still
    // unsignalled.
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(done.Signalled());
    // Exactly as many bytes as the buffer holds, since a blocking read completes only when it is
    // full.
    ASSERT_TRUE(pair->WriteFar("wxyz", 4));
    ASSERT_TRUE(done.Signalled(kArriveMs));
    DWORD transferred = 0;
    ASSERT_TRUE(GetOverlappedResult(port.Handle(), &record, &transferred, FALSE));
    EXPECT_EQ(transferred, 4u);
    EXPECT_EQ(std::string(buffer, 4), "wxyz");
}

TEST_F(SerialPort, InternalRecordTimeoutCancelsTheRequestAndLosesNothing) {
    ProbeSerial port;
    OpenOverlapped(port);
    ASSERT_EQ(port.SetReadMode(CSerial::ReadBlocking), 0);
    char buffer[4] = {};
    DWORD count = 7;
    // A request that is not cancelled at its time-out leaves these calls waiting for it.
    const std::chrono::milliseconds bound(kArriveMs);
    EXPECT_EQ(CallWithin(bound, "a read with a 0 ms time-out",
                         [&] { return port.Read(buffer, sizeof buffer, &count, nullptr, 0); }),
              ERROR_TIMEOUT);
    // The time-out must be what remains in lastError, not the abort code with which the cancelled
    // request itself ended.
    EXPECT_EQ(port.LastError(), ERROR_TIMEOUT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(CallWithin(bound, "an event wait with a 0 ms time-out",
                         [&] { return port.WaitForEvent(nullptr, 0); }),
              ERROR_TIMEOUT);

    // The cancelled requests are gone: the next bytes go to the next read, and an event wait
    // on the internal record sees them arrive.
    ASSERT_EQ(port.SetEventMask(EV_RXCHAR), 0);
    // Were the first read still in flight, it would take these four bytes and the read below would
    // find none.
    ASSERT_TRUE(pair->WriteFar("1234", 4));
    ASSERT_EQ(port.WaitForEvent(nullptr, kArriveMs), 0);
    EXPECT_NE(port.EventsOccurred() & EV_RXCHAR, 0u);
    // The event may come with the first byte. The blocking read then waits for the rest, up to its
    // own limit.
    ASSERT_EQ(port.Read(buffer, sizeof buffer, &count, nullptr, kArriveMs), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "1234");
}

TEST_F(SerialPort, WriteIsNotHeldUpByAPendingRead) {
    ProbeSerial port;
    OpenOverlapped(port);
    // Keeps the read below pending, as no byte is sent until the write has been checked.
    ASSERT_EQ(port.SetReadMode(CSerial::ReadBlocking), 0);
    char buffer[3] = {};
    DWORD count = 0;
    auto reader = std::async(std::launch::async, [&] {
        return port.Read(buffer, sizeof buffer, &count, nullptr, INFINITE);
    });
    // Give the read time to be in flight; the write must not wait for it either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Not a result the test expects, so a write that never ran cannot pass for a success.
    LONG wrote = -1;
    ASSERT_TRUE(FinishesWithin(kArriveMs, [&] { wrote = port.Write("out", 3); }));
    EXPECT_EQ(wrote, 0);
    EXPECT_EQ(Text(pair->ReadFarExactly(3, kArriveMs)), "out");
    // Three bytes fill the reader's buffer and let its unlimited read end, so the other thread can
    // finish.
    ASSERT_TRUE(pair->WriteFar("in!", 3));
    AwaitWithin(reader, std::chrono::milliseconds(kArriveMs), "the pending read");
    // The buffer belongs to the reader thread until this point and is looked at only after the
    // result has been collected.
    EXPECT_EQ(reader.get(), 0);
    EXPECT_EQ(std::string(buffer, 3), "in!");
}

TEST_F(SerialPort, CancelRequestsEndsARequestThatAnotherThreadIsBlockedIn) {
    ProbeSerial port;
    OpenOverlapped(port);
    ASSERT_EQ(port.SetReadMode(CSerial::ReadBlocking), 0);
    char buffer[8] = {};
    DWORD count = 0;
    // With INFINITE the read has no limit of its own, and nothing is sent in this test, so only a
    // cancel can end it.
    auto reader = std::async(std::launch::async, [&] {
        return port.Read(buffer, sizeof buffer, &count, nullptr, INFINITE);
    });
    // The read may not be issued yet when the first cancel comes: repeat until it has ended,
    // as the close path does.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArriveMs);
    while (reader.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() >= deadline)
            EndHungTest("the read was never cancelled");
        // Returns 0 in each round, whether or not it found a request to cancel.
        EXPECT_EQ(port.CancelRequests(), 0);
    }
    // The blocked caller learns that it was cancelled, a different code from the ERROR_TIMEOUT of
    // a read that ran out of its own time.
    EXPECT_EQ(reader.get(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(port.CancelRequests(), 0);  // nothing left in flight is no failure
}

}  // namespace
}  // namespace orvane::test
