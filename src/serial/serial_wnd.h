// CSerialWnd: a listening serial port bound to a port index and a free callback function.
//
// HandleLineEvent calls the callback with the bound index on the listener thread. Close unbinds
// before it stops the listener, so a report that starts afterwards makes no call; one that
// overlaps the unbinding may see index -1, which callbacks treat as no port.
#pragma once

#include <atomic>

#include "serial/serial_ex.h"

using SerialEventCallback = void (*)(int portIndex, DWORD events, DWORD errors);
// Called once, on the listener thread, when the listener ends because the device failed.
using SerialFailureCallback = void (*)(int portIndex, DWORD code);

class CSerialWnd : public CSerialEx {
  public:
    CSerialWnd();
    ~CSerialWnd() override;

    LONG Close() override;
    void HandleLineEvent(DWORD events, DWORD errors) override;
    void HandleListenerFailure(DWORD code) override;
    // The failure callback is optional: it is bound and unbound together with the other one.
    virtual LONG OpenWithCallback(LPCSTR device, DWORD inQueue, DWORD outQueue,
                                  SerialEventCallback callback, int portIndex,
                                  SerialFailureCallback failureCallback = nullptr);

  protected:
    std::atomic<int> portIndex;                          // -1 when unbound
    std::atomic<SerialEventCallback> eventCallback;      // null when unbound
    std::atomic<SerialFailureCallback> failureCallback;  // null when unbound

    void BeforeListenerStop() override;  // unbinds, so CloseAtUnload unbinds as Close does
};
