// A serial communications device (a tty) behind a Win32 device handle.
//
// Keeps the Win32 properties the library relies on:
// - CreateFileA opens terminals only, always exclusively, binary and raw from the open on; a
//   missing device is ERROR_FILE_NOT_FOUND, a held one ERROR_ACCESS_DENIED. Exclusive against
//   every open of this library (an open-file-description write lock, which the kernel releases
//   when the holder dies, and which stops root too) and against other serial programs: a device
//   another program holds with flock or TIOCEXCL is refused, also for root, and left untouched;
//   while open, the device holds flock (another program's flock fails) and TIOCEXCL (opens
//   without CAP_SYS_ADMIN fail). The caller's own terminal (its controlling terminal), by any
//   name (/dev/tty, /dev/pts/N), is no serial line: refused with ERROR_BAD_DEVICE.
// - The close puts back the terminal settings, DTR, RTS and exclusive mode the open found; an
//   open that fails at any step leaves them as they were. Output still queued at the close goes
//   first at the line it was written for (a bounded wait, given up when the queue stops moving).
// - The DCB maps to termios (termios_map.h); the DCB fields termios has no place for are kept per
//   device and returned by GetCommState. COMMTIMEOUTS are kept per device and give ReadFile the
//   Win32 read modes (non-blocking, blocking, interval and total time-outs).
// - Overlapped requests finish in the caller's thread when they can (TRUE), else pend
//   (ERROR_IO_PENDING) and are completed by the I/O service thread, which writes Internal,
//   InternalHigh and the event word, then signals hEvent. A request on a handle opened without
//   FILE_FLAG_OVERLAPPED blocks its caller (without polling) until it is done, cancelled or the
//   handle is closed.
// - WaitCommEvent reports events latched since the previous wait: EV_RXCHAR for bytes that
//   arrived (not for bytes merely still queued), EV_RXFLAG, EV_BREAK and EV_ERR from the decoded
//   input, EV_TXEMPTY when the output queue drained. SetCommMask completes a pending wait with no
//   events. CancelIo cancels the calling thread's requests only; closing the handle completes every
//   pending request with ERROR_OPERATION_ABORTED.
// - A hang-up (the far end of a pty closed, an adapter unplugged) completes the pending wait, and
//   every later wait, read (once buffered input is delivered) and write fails at once with a system
//   code; the device leaves the I/O service so nothing wakes for it again.
// - A remote name (rfc2217://HOST:PORT, socket://HOST:PORT) opens a pseudo-terminal that a
//   connection (remote/remote_link.h) bridges to the server: the device is the same, its settings
//   also go to the server, and the server's line and modem state come back as events.
// Differs knowingly: modem-line events (EV_CTS, EV_DSR, EV_RLSD, EV_RING) are accepted in the mask
// but never reported; driver queue sizes (SetupComm) are not settable; there are no stored default
// configurations (GetDefaultCommConfigA fails with ERROR_FILE_NOT_FOUND); WaitCommEvent with an
// empty mask pends (nothing can complete it but SetCommMask, a cancel, the close or a hang-up)
// where a Windows driver refuses it: a listener neither spins nor dies of a passing empty mask;
// write time-outs complete the write successfully with the bytes taken so far; fNull,
// fAbortOnError, fDsrSensitivity, fTXContinueOnXoff, XonLim and XoffLim are kept and reported
// but not acted on; an overrun (CE_OVERRUN, CE_RXOVER) is seen through the driver's interrupt
// counters when ClearCommError asks, on drivers that count (ptys do not); a pty reports the line
// its driver keeps (8 data bits, no parity) whatever was set, as Wine does.
// A remote port reports its server's modem-line changes all the same (remote_events.cpp).
//
// The parts, one file each in this folder, and what each promises:
// - open.cpp: a device opens claimed against every other open and program, raw, or not at all
//   and untouched; the close ends every request and hands back what the open found. A pty that a
//   killed open of this user left exclusive, and that no process has open, is taken over, and
//   its close hands back what the killed open found.
// - exclusive_record.h/.cpp: what an open found, recorded where the next open finds it after a
//   kill (a per-user file whose lock dies with its holder); every field checked before use.
// - line_settings.cpp: the DCB over termios, with the fields termios has no place for kept;
//   the time-outs; the modem lines.
// - input_stream.h/.cpp: the input, read ahead and decoded, and the count that reports each
//   arrival of bytes to the wait once (its rule heads the header).
// - events.cpp: events latched only while the mask selects them, handed to one completed wait;
//   error flags until ClearCommError; EV_TXEMPTY once the output queue drained.
// - requests.cpp: reads, writes and comm-event waits finish at once, pend or block until done,
//   cancelled, purged, failed by a hang-up or ended by the close.
// - io_readiness.cpp: the device is watched for what its requests need and no more, and a pass
//   serves it when it is ready or a deadline passes; a thread waiting for the comm-event wait may
//   poll the device itself meanwhile.
// - reader_wait.cpp: a host thread waiting for its port's read event may watch the device's
//   input at the same time and drain what comes itself, while the listener stands aside.
// - entry_points.cpp: the Win32 functions; each finds the device behind its handle and hands the
//   call on, and promises nothing of its own.
// - device_internal.h: what the parts share (the request record, the guard of the lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/posix/comm/exclusive_record.h"
#include "platform/posix/comm/input_stream.h"
#include "platform/posix/event.h"
#include "platform/posix/input_decoder.h"
#include "platform/posix/io_service.h"
#include "platform/posix/kernel_object.h"
#include "platform/posix/ready_ring.h"
#include "platform/posix/remote/remote_link.h"
#include "platform/posix/termios_map.h"
#include "platform/win32.h"

namespace orvane::posix {

class CommDevice final : public KernelObject,
                         public IoClient,
                         public EventSource,
                         private InputStream::Owner,
                         private RemoteSink,
                         public std::enable_shared_from_this<CommDevice> {
  public:
    // CreateFileA for a device name: a new handle, or INVALID_HANDLE_VALUE with the last error.
    static HANDLE Open(const char* name, DWORD flags);

    ~CommDevice() override;

    void OnHandleClosed() override;
    void OnIoReady(uint32_t events, uint64_t round) override;
    void OnIoTimer() override;
    // A thread waits for the event of the pending comm-event wait: it polls the device itself
    // (the I/O service stops watching input meanwhile) and completes the wait on its own.
    void WaitHere(const OVERLAPPED* record, int knock, const timespec* deadline) override;

    // A reader's wait (reader_wait.cpp): sleeps until the event is set or input arrives, whichever
    // comes first, with input claimed from the listener meanwhile. kInput: the bytes are read
    // ahead (ReadAheadBytes counts them) and input stays claimed until EndReaderWait, which the
    // caller runs once it has drained them. kUnavailable: this wait cannot be served here now
    // (the kernel lacks the ring, input is someone else's, bytes are already known to the
    // listener): the caller waits on the event alone.
    enum class ReaderWake { kUnavailable, kEventSet, kInput };
    ReaderWake WaitInputOrEvent(Event& event);
    // Ends a kInput wake: sets the event first when signal (the caller drained bytes), then
    // gives input back to the listener at once.
    void EndReaderWait(Event& event, bool signal);
    DWORD ReadAheadBytes();

    BOOL Read(void* buffer, DWORD size, DWORD* count, OVERLAPPED* overlapped);
    BOOL Write(const void* data, DWORD size, DWORD* count, OVERLAPPED* overlapped);
    BOOL WaitEvent(DWORD* events, OVERLAPPED* overlapped);
    // Blocks until the request on this record is no longer pending here.
    void WaitForRecord(const OVERLAPPED* overlapped);

    enum class CancelScope { kCallingThread, kRecord, kAll };
    BOOL Cancel(CancelScope scope, const OVERLAPPED* overlapped);

    BOOL Setup();
    BOOL GetState(DCB* dcb);
    BOOL SetState(const DCB* dcb);
    BOOL GetMask(DWORD* mask);
    BOOL SetMask(DWORD mask);
    BOOL GetTimeouts(COMMTIMEOUTS* timeouts);
    BOOL SetTimeouts(const COMMTIMEOUTS* timeouts);
    BOOL GetModemStatus(DWORD* status);
    BOOL ClearError(DWORD* errors, COMSTAT* status);
    BOOL Purge(DWORD flags);

    struct Request;

  private:
    class Guard;
    struct Queue {
        Request* head = nullptr;
        Request* tail = nullptr;
        void Push(Request* request);
        Request* Pop();
        bool Remove(Request* request);
        bool Empty() const { return head == nullptr; }
    };

    CommDevice(int fd, bool overlapped, bool markErrors);

    // Hands the device back as the open found it, before its last descriptor closes; runs
    // without mu_ (the device is closed or was never handed out).
    void PutBack(int fd, DWORD baudRate) const;

    // All below run under mu_.
    // requests.cpp
    Request* Acquire();
    void Release(Request* request);
    void ServiceReads();
    void ServiceWrites();
    void Finish(Request* request, DWORD code);
    // Ends every pending read, write and the comm-event wait with the code.
    void FinishAllRequests(DWORD code);
    // Leaves the I/O service: no registration, no deadline, no output watch.
    void DropRegistration();
    void HangUp(DWORD code) override;
    void EndRequestsOnHangUp();
    bool IsPendingHere(const OVERLAPPED* overlapped) const;
    BOOL Complete(Guard& guard, Request* request, DWORD* count);
    BOOL FinishAtOnce(Guard& guard, OVERLAPPED* overlapped, DWORD bytes, DWORD* count);
    // The opening checks every request makes: the device is open, and (unless the request can
    // be served without it) registered with the I/O service. 0 or the code to fail with.
    DWORD CheckOpen(bool needsService);
    // io_readiness.cpp
    DWORD EnsureRegistered();
    void UpdateDeadline();
    void UpdateWatch();
    void HandleReady(uint32_t events, bool levelReport, uint64_t round);
    // Around a change of the terminal's settings, which wakes every waiter of the tty: the
    // service lets go of the watch (true when it did) and takes it back after, or the device
    // unregisters and ends its requests with the code rather than stay deaf.
    bool ReleaseWatch();
    DWORD RetakeWatch();
    // events.cpp
    DWORD EventMask() const override { return mask_; }
    bool IsHungUp() const override { return hungUp_; }
    void Latch(DWORD events) override;
    void Note(const DecodeResult& decoded) override;
    void WatchTxEmpty();
    void CheckTxEmpty();
    void CheckWait();
    // remote_events.cpp: the server of a remote port told of line or modem state.
    void OnRemoteEvents(DWORD events, DWORD errors) override;
    // reader_wait.cpp
    struct ReaderReaped;
    bool CanClaimInput() const;
    bool ClaimThroughRing(int& epollFd, struct epoll_event& interest);
    void SettleClaim(int result);
    void ReleaseInputClaim();
    void GiveInputBack();
    void ReapReader(ReaderReaped& reaped);
    void RetireReaderRequests(bool& inputArmed);

    mutable std::mutex mu_;
    std::condition_variable
        finished_;  // a request finished (synchronous callers, GetOverlappedResult)
    int fd_;
    const bool overlapped_;
    const bool markErrors_;  // the input is parity-marked (a real line, not a pty)
    bool closed_ = false;
    bool hungUp_ = false;
    DWORD hangUpError_ = 0;
    bool servingReads_ = false;  // a pass over the pending reads runs: a hang-up it finds waits
    bool hangUpFound_ = false;   // for the pass to end before it ends the other requests

    // What the open found, put back at close.
    Termios2 found_{};           // the terminal settings
    int foundLines_ = 0;         // DTR and RTS as the open found them
    bool linesFound_ = false;    // the device has modem lines (a pty has none)
    bool exclusiveSet_ = false;  // this open set TIOCEXCL
    // The record of what the open found, held while the device is (exclusive_record.h).
    std::unique_ptr<ExclusiveRecord> record_;

    DCB kept_{};             // the last DCB set, for the fields termios has no place for
    DWORD baudRate_ = 9600;  // what the driver took, for output drain estimates
    COMMTIMEOUTS timeouts_{};
    DWORD mask_ = 0;
    DWORD latched_ = 0;  // events since the last completed wait
    DWORD errors_ = 0;   // CE_* since the last ClearCommError
    InputStream input_;  // the read-ahead and the count of reported bytes
    Queue reads_;
    Queue writes_;
    Request* wait_ = nullptr;
    std::vector<std::unique_ptr<Request>> requests_;  // every record this device made
    std::vector<Request*> free_;                      // the ones not in use
    std::vector<HANDLE> signals_;                     // events to set once mu_ is released
    uint64_t ioId_ = 0;
    uint64_t ioGeneration_ = 0;
    int64_t armedDeadline_ = kNoDeadline;
    bool outWatched_ = false;  // the service watches output readiness (a write or drain waits)
    bool inWatched_ = true;    // the service's epoll watches input now (follows watcher_)
    // Who watches the device's input: one of them at a time, so that no two threads wake for
    // the same bytes (see docs/posix-layer.md, "The comm device's states"):
    // - kService: the I/O service (epoll, edge-triggered), the state of a new device;
    // - kListener: the thread waiting for the pending comm-event wait polls the device itself
    //   (WaitHere) and completes the wait on its own thread; back to kIdle when its poll ends;
    // - kIdle: nobody, after a listener's poll completed the wait: the next wait reads the
    //   queue ahead, and a wait or read that pends hands input back to kService;
    // - kReader: a host thread waiting for its port's read event (WaitInputOrEvent) polls the
    //   device in its ring and drains what comes; back to kService when it ends.
    enum class InputWatcher : uint8_t { kService, kListener, kIdle, kReader };
    InputWatcher watcher_ = InputWatcher::kService;
    int listenerKnock_ = -1;           // the polling listener's knock descriptor (kListener only)
    bool listenerKnocked_ = false;     // a reader's claim knocked it: the listener drains the knock
    std::unique_ptr<ReadyRing> ring_;  // the reader's ring, made for the first reader wait
    bool ringRefused_ = false;         // no ring for this device: readers wait the old way
    int readerWake_ = -1;              // eventfd the close writes to end a reader's wait
    bool readerWakeArmed_ = false;     // the ring polls readerWake_ (kept armed across waits)
    bool readerPolls_ = false;         // the ring polls the device: the close waits for its end
    bool readerFutexArmed_ = false;    // the ring's futex wait on the read event is armed
    bool claimUnsettled_ = false;      // a claim the ring submitted may not have reached epoll
    bool watchStale_ = false;          // epoll may not hold what inWatched_/outWatched_ say
    bool ringWatchRefused_ = false;    // the ring does not change epoll here: plain calls do
    int64_t bulkUntil_ = 0;            // a stream came: until then the listener drains, not readers
    bool txWatch_ = false;             // a write finished and EV_TXEMPTY is wanted
    int64_t txRecheck_ = kNoDeadline;
    bool icountSupported_ = true;
    int overruns_ = 0;
    int bufferOverruns_ = 0;
    // A remote port: the connection behind the pseudo-terminal this device opened. Set before
    // the handle is given out and never changed, so read without mu_.
    std::shared_ptr<RemoteLink> remote_;
};

}  // namespace orvane::posix
