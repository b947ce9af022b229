// CSerial: the device operations every port object performs.
//
// Each operation stores 0 in lastError first and its outcome last, returns the same code and
// never throws or allocates: every platform record lives on the stack of the one call that uses
// it. Requests on the object's own record wait for completion or cancel on time-out, so no
// record ever outlives the call that gave it to the system.
#include "serial/serial.h"

#include <cstring>

namespace {

constexpr DWORD kDcbSize = 28;
constexpr DWORD kCommConfigSize = 52;

// The flag word that follows BaudRate. Masks below are written against this word so the bit
// assignments stay explicit whatever the compiler does with the DCB's bit fields.
constexpr size_t kFlagWordOffset = offsetof(DCB, BaudRate) + sizeof(DWORD);

constexpr DWORD kFlagParity = 0x0002;
constexpr DWORD kFlagDtrMask = 0x0030;
constexpr DWORD kFlagDtrHandshake = 0x0020;
constexpr DWORD kFlagOutX = 0x0100;
constexpr DWORD kFlagInX = 0x0200;
constexpr DWORD kFlagRtsMask = 0x3000;
constexpr DWORD kFlagRtsHandshake = 0x2000;

DWORD FlagWord(const DCB& dcb) {
    DWORD word;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&dcb) + kFlagWordOffset, sizeof word);
    return word;
}

void SetFlagWord(DCB& dcb, DWORD word) {
    std::memcpy(reinterpret_cast<unsigned char*>(&dcb) + kFlagWordOffset, &word, sizeof word);
}

// Flow-control modes as (bits cleared, bits then set) on the flag word.
struct FlowBits {
    DWORD clear;
    DWORD set;
};
constexpr FlowBits kFlowNoneBits = {0x333C, 0x0000};
constexpr FlowBits kFlowHardwareBits = {0x1310, 0x202C};
constexpr FlowBits kFlowSoftwareBits = {0x303C, 0x0300};

LONG LastErrorCode() {
    return static_cast<LONG>(GetLastError());
}

}  // namespace

CSerial::CSerial()
    : lastError(0), handle(nullptr), eventsOccurred(0), eventMask(0), overlappedEvent(nullptr) {}

CSerial::~CSerial() {
    if (IsOpen()) {
        lastError = 0;
        CloseHandles();
    }
}

void CSerial::CloseHandles() {
    // The events go before the device handle.
    if (overlappedEvent != nullptr) {
        CloseHandle(overlappedEvent);
        overlappedEvent = nullptr;
        readLane.event = nullptr;
    }
    if (writeLane.event != nullptr) {
        CloseHandle(writeLane.event);
        writeLane.event = nullptr;
    }
    CloseHandle(handle);
    handle = nullptr;
}

LONG CSerial::Open(LPCSTR device, DWORD inQueue, DWORD outQueue, bool overlapped) {
    lastError = 0;
    if (IsOpen())
        return Fail(ERROR_ALREADY_INITIALIZED);

    HANDLE opened = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE || opened == nullptr) {
        LONG code = LastErrorCode();
        return Fail(code != 0 ? code : ERROR_INVALID_HANDLE);
    }
    handle = opened;

    if (overlapped) {
        overlappedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE writeEvent =
            overlappedEvent != nullptr ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
        if (writeEvent == nullptr) {
            LONG code = LastErrorCode();
            if (overlappedEvent != nullptr)
                CloseHandle(overlappedEvent);
            overlappedEvent = nullptr;
            CloseHandle(handle);
            handle = nullptr;
            return Fail(code);
        }
        readLane.event = overlappedEvent;
        writeLane.event = writeEvent;
    }

    if (inQueue != 0 || outQueue != 0) {
        if (!SetupComm(handle, inQueue, outQueue)) {
            LONG code = LastErrorCode();
            Close();
            return Fail(code);
        }
    }

    SetEventMask(kDefaultEventMask);
    LONG outcome = SetReadMode(ReadNonBlocking);

    // The system's stored defaults for this name, where it keeps any; failing here is normal for
    // many devices and never fails the open.
    COMMCONFIG config;
    std::memset(&config, 0, sizeof config);
    config.dwSize = kCommConfigSize;
    DWORD configSize = kCommConfigSize;
    if (GetDefaultCommConfigA(device, &config, &configSize))
        SetCommConfig(handle, &config, configSize);

    return Fail(outcome);
}

LONG CSerial::Close() {
    lastError = 0;
    if (!IsOpen())
        return 0;
    CloseHandles();
    return 0;
}

LONG CSerial::ConfigureLine(DWORD baudRate, int dataBits, int parity, int stopBits) {
    DCB dcb;
    if (!ReadState(dcb))
        return lastError;
    dcb.BaudRate = baudRate;
    dcb.ByteSize = static_cast<BYTE>(dataBits);
    dcb.Parity = static_cast<BYTE>(parity);
    dcb.StopBits = static_cast<BYTE>(stopBits);
    DWORD flags = FlagWord(dcb);
    flags = parity != NOPARITY ? (flags | kFlagParity) : (flags & ~kFlagParity);
    SetFlagWord(dcb, flags);
    if (!SetCommState(handle, &dcb))
        return Fail(LastErrorCode());
    return 0;
}

LONG CSerial::SetEventCharacter(BYTE character, bool addToMask) {
    DCB dcb;
    if (!ReadState(dcb))
        return lastError;
    dcb.EvtChar = static_cast<char>(character);
    LONG maskOutcome = 0;
    if (addToMask)
        maskOutcome = SetEventMask(GetEventMask() | EV_RXFLAG);
    if (!SetCommState(handle, &dcb))
        return Fail(LastErrorCode());
    return Fail(maskOutcome);
}

LONG CSerial::SetEventMask(DWORD mask) {
    lastError = 0;
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    if (!SetCommMask(handle, mask))
        return Fail(LastErrorCode());
    eventMask = mask;
    return 0;
}

LONG CSerial::WaitForEvent(LPOVERLAPPED overlapped, DWORD timeout) {
    return IssueRequest(RequestKind::EventWait, nullptr, 0, nullptr, overlapped, timeout);
}

LONG CSerial::SetFlowControl(FlowControl mode) {
    DCB dcb;
    if (!ReadState(dcb))
        return lastError;
    FlowBits bits;
    switch (mode) {
        case FlowNone:
            bits = kFlowNoneBits;
            break;
        case FlowHardware:
            bits = kFlowHardwareBits;
            break;
        case FlowSoftware:
            bits = kFlowSoftwareBits;
            break;
        default:
            return Fail(kInvalidArgument);
    }
    SetFlagWord(dcb, (FlagWord(dcb) & ~bits.clear) | bits.set);
    if (!SetCommState(handle, &dcb))
        return Fail(LastErrorCode());
    return 0;
}

LONG CSerial::SetReadMode(ReadMode mode) {
    lastError = 0;
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    if (!GetCommTimeouts(handle, &timeouts))
        return Fail(LastErrorCode());
    switch (mode) {
        case ReadNonBlocking:
            timeouts.ReadIntervalTimeout = MAXDWORD;
            timeouts.ReadTotalTimeoutMultiplier = 0;
            timeouts.ReadTotalTimeoutConstant = 0;
            break;
        case ReadBlocking:
            timeouts.ReadIntervalTimeout = 0;
            timeouts.ReadTotalTimeoutMultiplier = 0;
            timeouts.ReadTotalTimeoutConstant = 0;
            break;
        default:
            return Fail(kInvalidArgument);
    }
    if (!SetCommTimeouts(handle, &timeouts))
        return Fail(LastErrorCode());
    return 0;
}

// The frame every query and every line setting starts from: a cleared error, the open check and
// the port's current DCB. On failure lastError holds the answer the caller returns.
bool CSerial::ReadState(DCB& dcb) {
    lastError = 0;
    if (!IsOpen()) {
        lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = kDcbSize;
    if (!GetCommState(handle, &dcb)) {
        lastError = LastErrorCode();
        return false;
    }
    return true;
}

int CSerial::GetBaudRate() {
    DCB dcb;
    return ReadState(dcb) ? static_cast<int>(dcb.BaudRate) : -1;
}

int CSerial::GetDataBits() {
    DCB dcb;
    return ReadState(dcb) ? dcb.ByteSize : -1;
}

int CSerial::GetParity() {
    DCB dcb;
    if (!ReadState(dcb))
        return -1;
    return (FlagWord(dcb) & kFlagParity) != 0 ? dcb.Parity : NOPARITY;
}

int CSerial::GetStopBits() {
    DCB dcb;
    return ReadState(dcb) ? dcb.StopBits : -1;
}

int CSerial::GetFlowControl() {
    DCB dcb;
    if (!ReadState(dcb))
        return -1;
    DWORD flags = FlagWord(dcb);
    if ((flags & kFlagDtrMask) == kFlagDtrHandshake && (flags & kFlagRtsMask) == kFlagRtsHandshake)
        return FlowHardware;
    if ((flags & (kFlagOutX | kFlagInX)) == (kFlagOutX | kFlagInX))
        return FlowSoftware;
    return FlowNone;
}

DWORD CSerial::GetEventMask() {
    lastError = 0;
    if (!IsOpen()) {
        lastError = ERROR_INVALID_HANDLE;
        return 0;
    }
    return eventMask;
}

BYTE CSerial::GetEventCharacter() {
    DCB dcb;
    return ReadState(dcb) ? static_cast<BYTE>(dcb.EvtChar) : 0;
}

LONG CSerial::WriteText(LPCSTR text, DWORD* written, LPOVERLAPPED overlapped, DWORD timeout) {
    // A null text is sent as no bytes rather than read through.
    return Write(text, text != nullptr ? std::strlen(text) : 0, written, overlapped, timeout);
}

LONG CSerial::Write(const void* data, size_t size, DWORD* written, LPOVERLAPPED overlapped,
                    DWORD timeout) {
    return IssueRequest(RequestKind::Write, const_cast<void*>(data), size, written, overlapped,
                        timeout);
}

LONG CSerial::Read(void* buffer, size_t size, DWORD* read, LPOVERLAPPED overlapped, DWORD timeout) {
    return IssueRequest(RequestKind::Read, buffer, size, read, overlapped, timeout);
}

bool CSerial::ModemLineOn(DWORD line) {
    lastError = 0;
    DWORD status = 0;
    // No open check: on a closed object the call itself fails, which is the answer.
    if (!GetCommModemStatus(handle, &status)) {
        LONG code = LastErrorCode();
        lastError = code != 0 ? code : ERROR_INVALID_HANDLE;
        return false;
    }
    return (status & line) != 0;
}

bool CSerial::IsCtsOn() {
    return ModemLineOn(MS_CTS_ON);
}

bool CSerial::IsDsrOn() {
    return ModemLineOn(MS_DSR_ON);
}

bool CSerial::IsRlsdOn() {
    return ModemLineOn(MS_RLSD_ON);
}

DWORD CSerial::QueuedInputBytes() {
    lastError = 0;
    if (!IsOpen())
        return 0;
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    if (!ClearCommError(handle, &errors, &status)) {
        lastError = LastErrorCode();
        return 0;
    }
    if (errors != 0)
        clearedLineErrors.fetch_or(errors);
    return status.cbInQue;
}

BOOL CSerial::TakeLineErrors(DWORD* errors) {
    *errors = 0;
    BOOL cleared = ClearCommError(handle, errors, nullptr);
    *errors |= clearedLineErrors.exchange(0);
    return cleared;
}

LONG CSerial::CancelRequests() {
    lastError = 0;
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    if (!CancelIoEx(handle, nullptr)) {
        LONG code = LastErrorCode();
        if (code != ERROR_NOT_FOUND)  // nothing in flight: nothing to cancel
            return Fail(code);
    }
    return 0;
}

LONG CSerial::IssueRequest(RequestKind kind, void* buffer, size_t size, DWORD* count,
                           LPOVERLAPPED overlapped, DWORD timeout) {
    lastError = 0;
    DWORD ownCount = 0;
    if (count == nullptr)
        count = &ownCount;
    *count = 0;
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    // The system call takes a 32-bit count: a larger request transfers at most that much and
    // says so in the count, rather than wrapping round to a smaller size.
    DWORD length = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);

    auto issue = [&](LPOVERLAPPED record) -> BOOL {
        switch (kind) {
            case RequestKind::EventWait:
                return WaitCommEvent(handle, &eventsOccurred, record);
            case RequestKind::Write:
                return WriteFile(handle, buffer, length, count, record);
            case RequestKind::Read:
                return ReadFile(handle, buffer, length, count, record);
        }
        return FALSE;
    };

    if (overlappedEvent == nullptr) {
        // Without overlapped I/O the call returns only when the request has finished: neither a
        // record nor a time-out can be honoured.
        if (overlapped != nullptr || timeout != INFINITE)
            return Fail(ERROR_INVALID_FUNCTION);
        if (!issue(nullptr))
            return Fail(LastErrorCode());
        return 0;
    }

    if (overlapped != nullptr) {
        if (issue(overlapped)) {
            SetEvent(overlapped->hEvent);
            return 0;
        }
        LONG code = LastErrorCode();
        if (code != ERROR_IO_PENDING)
            return Fail(code);
        return 0;  // still running: the caller collects it through its record
    }

    // The internal record: one request per lane at a time, held from issue to completion.
    RequestLane& lane = kind == RequestKind::Write ? writeLane : readLane;
    std::lock_guard<std::mutex> hold(lane.lock);
    OVERLAPPED record;
    std::memset(&record, 0, sizeof record);
    record.hEvent = lane.event;
    if (issue(&record)) {
        SetEvent(record.hEvent);
        return 0;
    }
    LONG code = LastErrorCode();
    if (code != ERROR_IO_PENDING)
        return Fail(code);

    DWORD waited = WaitForSingleObject(record.hEvent, timeout);
    if (waited == WAIT_OBJECT_0) {
        if (kind == RequestKind::EventWait)
            return 0;
        if (!GetOverlappedResult(handle, &record, count, FALSE)) {
            LONG failed = LastErrorCode();
            *count = 0;
            return Fail(failed);
        }
        return 0;
    }

    // Time-out, or the wait itself failed: cancel and wait for the request to finish, since the
    // system writes the record (and the buffer) until it has.
    LONG outcome = waited == WAIT_TIMEOUT ? static_cast<LONG>(ERROR_TIMEOUT) : LastErrorCode();
    if (outcome == 0)
        outcome = ERROR_INVALID_HANDLE;
    CancelIo(handle);
    if (kind == RequestKind::EventWait) {
        // Not every Win32 ends a pending comm-event wait on CancelIo (Wine leaves it pending);
        // applying the mask again ends it everywhere. Any other event wait pending on the
        // device wakes too, with no events.
        SetCommMask(handle, eventMask);
    }
    DWORD transferred = 0;
    if (GetOverlappedResult(handle, &record, &transferred, TRUE)) {
        // It finished before the cancel took hold: the bytes did move, so report them rather
        // than lose them.
        if (kind != RequestKind::EventWait)
            *count = transferred;
        return Fail(0);
    }
    return Fail(outcome);
}
