// CSerialEx: a CSerial that owns a listener thread.
//
// The device is always opened for overlapped I/O. The listener arms an overlapped event wait on
// listenerEvent, blocks until a line event, an event-mask change or a stop request, and hands
// each batch of events (restricted to the current mask) with the pending CE_* error flags to
// HandleLineEvent. It never polls and has no time-out. A stop request is never lost: it is looked
// at after arming, after each wake and after each report, and re-applying the event mask
// completes any wait armed at that moment.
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

protected:
    std::atomic<bool> stopping;  // stop request, read by the listener
    HANDLE listenerThread;       // from StartListener until StopListener collects it
    HANDLE listenerEvent;        // event of the listener's overlapped wait

    DWORD RunListener();
    static DWORD WINAPI ListenerThreadProc(LPVOID object);

    // Steps shared by Open and OpenWithCallback: the device, then listenerEvent.
    LONG OpenDeviceAndListenerEvent(LPCSTR device, DWORD inQueue, DWORD outQueue);
    void CloseListenerAndDevice();
};
