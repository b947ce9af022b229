// CSerial: one serial communications device, driven through the Win32 communications API.
//
// Opens a device by name (exclusively, optionally for overlapped I/O), sets line parameters, flow
// control, read mode, event character and event mask, waits for line events, reads and writes
// with time-outs, and answers queries on the line settings and the CTS/DSR/RLSD lines.
// Every operation returns 0, a system error code or one of the fixed codes below, and leaves
// the same value in lastError; nothing is thrown and no operation allocates memory.
//
// Requests on the object's own OVERLAPPED record are kept one at a time per direction: reads
// (and event waits) share overlappedEvent under one lock, writes have an event and a lock of
// their own, so a long write never holds up the listener's reads and vice versa.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/win32.h"

class CSerial {
  public:
    enum FlowControl { FlowNone = 0, FlowHardware = 1, FlowSoftware = 2 };
    enum ReadMode { ReadNonBlocking = 0, ReadBlocking = 1 };

    // Mask applied by Open: received characters, breaks and line-status errors.
    static constexpr DWORD kDefaultEventMask = EV_RXCHAR | EV_BREAK | EV_ERR;

    CSerial();
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    virtual ~CSerial();
    virtual LONG Open(LPCSTR device, DWORD inQueue = 0, DWORD outQueue = 0,
                      bool overlapped = false);
    virtual LONG Close();
    virtual LONG ConfigureLine(DWORD baudRate, int dataBits, int parity, int stopBits);
    virtual LONG SetEventCharacter(BYTE character, bool addToMask = true);
    virtual LONG SetEventMask(DWORD mask);
    virtual LONG WaitForEvent(LPOVERLAPPED overlapped = nullptr, DWORD timeout = INFINITE);
    virtual LONG SetFlowControl(FlowControl mode);
    virtual LONG SetReadMode(ReadMode mode);
    virtual int GetBaudRate();
    virtual int GetDataBits();
    virtual int GetParity();
    virtual int GetStopBits();
    virtual int GetFlowControl();
    virtual DWORD GetEventMask();
    virtual BYTE GetEventCharacter();
    virtual LONG WriteText(LPCSTR text, DWORD* written = nullptr, LPOVERLAPPED overlapped = nullptr,
                           DWORD timeout = INFINITE);
    virtual LONG Write(const void* data, size_t size, DWORD* written = nullptr,
                       LPOVERLAPPED overlapped = nullptr, DWORD timeout = INFINITE);
    virtual LONG Read(void* buffer, size_t size, DWORD* read = nullptr,
                      LPOVERLAPPED overlapped = nullptr, DWORD timeout = INFINITE);

    bool IsCtsOn();
    bool IsDsrOn();
    bool IsRlsdOn();

    // Bytes waiting in the device's input queue (ClearCommError's count), 0 when the query
    // fails or the object is closed. The line-error flags the query clears in the device are
    // kept for the listener, which reports them with its next wake (TakeLineErrors).
    DWORD QueuedInputBytes();

    // The device handle, null while closed: for a reader that waits on the device too
    // (platform/reader_wait.h). Only the platform's reader wait uses it.
    HANDLE DeviceHandle() const { return handle; }

    // Cancels every request in flight on the device, whichever thread issued it (a write that a
    // full output queue holds, the listener's wait or read): 0, or 6 when closed. A close path
    // calls it so that it never hangs behind a blocked request; a cancelled listener wait just
    // wakes the listener with no events.
    LONG CancelRequests();

    // Fixed codes of this class besides the system's own.
    static constexpr LONG kInvalidArgument = static_cast<LONG>(0x80070057u);  // E_INVALIDARG

  protected:
    // lastError and eventMask are atomic: the listener thread writes the one and reads the other
    // while callers' threads run operations on the same object.
    std::atomic<LONG> lastError;   // outcome of the latest operation
    HANDLE handle;                 // the open device; null while closed
    DWORD eventsOccurred;          // EV_* bits written by the latest event wait
    std::atomic<DWORD> eventMask;  // mask of the latest successful SetEventMask
    HANDLE overlappedEvent;  // event of the internal record; null unless open for overlapped I/O

    // One request at a time on the internal record, per direction (see the file comment).
    struct RequestLane {
        std::mutex lock;
        HANDLE event = nullptr;  // the read lane's is overlappedEvent
    };
    RequestLane readLane;
    RequestLane writeLane;

    std::atomic<DWORD> clearedLineErrors{0};  // CE_* flags QueuedInputBytes took from the device

    bool IsOpen() const { return handle != nullptr; }
    // ClearCommError for the listener: the device's pending flags and those a count cleared.
    BOOL TakeLineErrors(DWORD* errors);
    LONG Fail(LONG code) { return lastError = code; }

  private:
    enum class RequestKind { EventWait, Write, Read };
    LONG IssueRequest(RequestKind kind, void* buffer, size_t size, DWORD* count,
                      LPOVERLAPPED overlapped, DWORD timeout);
    void CloseHandles();
    bool ReadState(DCB& dcb);      // query frame: lastError, open check, GetCommState
    bool ModemLineOn(DWORD line);  // one GetCommModemStatus bit
};
