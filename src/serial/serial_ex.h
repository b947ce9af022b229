// CSerialEx: a CSerial that owns a listener thread.
//
// The device is always opened for overlapped I/O. The listener arms an overlapped event wait on
// listenerEvent, blocks until a line event, an event-mask change or a stop request, and hands
// each batch of events (restricted to the current mask) with the pending CE_* error flags to
// HandleLineEvent. It never polls and has no time-out. A stop request is never lost: it is looked
// at after arming, after each wake and after each report, and re-applying the event mask
// completes any wait armed at that moment. A requested report (RequestReport) is looked at in the
// same places and ends the armed wait the same way.
#pragma once

#include <atomic>

#include "serial/serial.h"

class CSerialEx : public CSerial {
  public:
    CSerialEx();
    ~CSerialEx() override;

    // The flag starts the listener at once; the device is always overlapped.
    LONG Open(LPCSTR device, DWORD inQueue = 0, DWORD outQueue = 0,
              bool startListener = false) override;
    LONG Close() override;

    virtual LONG StartListener();
    // With a finite time-out that runs out, the stop request and the thread handle are kept: the
    // device and listenerEvent stay open until a later StopListener or Close collects the thread.
    virtual LONG StopListener(DWORD timeout = INFINITE);
    virtual void HandleLineEvent(DWORD events, DWORD errors) = 0;
    // Called on the listener thread when the listener ends on its own because the device
    // failed (a wait could not be armed or completed), never when it was stopped.
    virtual void HandleListenerFailure(DWORD /*code*/) {}

    // Asks the listener to report the events as if the device had just signalled them: an armed
    // wait is ended at once, and a request that comes before the wait is armed is looked at right
    // after arming, so none is lost. The report runs on the listener thread like any other, so a
    // handler never sees two reports of one port at once. False when no listener runs (never
    // started, stopped, or ended because the device failed): nothing will be reported.
    bool RequestReport(DWORD events);

    // The code with which the listener ended on its own (the device failed), or 0 while it runs,
    // after a stop, and before it ever started. Stays set until the next open.
    DWORD ListenerFailure() const { return listenerFailure.load(); }

    // Close for library unload: the same end state as Close, but without waiting for the
    // listener thread to exit. Under the Windows loader lock (DLL_PROCESS_DETACH) a thread's exit
    // needs that very lock, so a wait on the thread handle would hang FreeLibrary; the listener
    // instead signals listenerDone as its very last act and is then terminated, having nothing
    // left to do but return. On POSIX the termination is refused and the wait ends normally.
    // On Windows call it only where a thread's exit cannot run (the loader lock is held, or the
    // process is exiting): elsewhere the thread may be terminated inside its normal exit while
    // it holds the loader lock, which leaves that lock held for good.
    LONG CloseAtUnload();

  protected:
    std::atomic<bool> stopping;  // stop request, read by the listener
    HANDLE listenerThread;       // from StartListener until StopListener collects it
    HANDLE listenerEvent;        // event of the listener's overlapped wait
    HANDLE listenerDone;  // set by the listener thread as its last act; lives with listenerEvent
    std::atomic<DWORD> listenerFailure;  // see ListenerFailure()
    std::atomic<DWORD> requestedEvents;  // RequestReport's events, taken by the next report

    DWORD RunListener();
    static DWORD WINAPI ListenerThreadProc(LPVOID object);

    // Steps shared by Open and OpenWithCallback: the device, then listenerEvent.
    LONG OpenDeviceAndListenerEvent(LPCSTR device, DWORD inQueue, DWORD outQueue);
    void CloseListenerAndDevice();
    // Runs before any close stops the listener; CSerialWnd unbinds its callback here.
    virtual void BeforeListenerStop() {}
    // Closes listenerEvent and listenerDone, whichever are set.
    void CloseListenerEvents();
};
