// CSerialWnd: a listening serial port bound to a port index and a free callback function.
//
// HandleLineEvent calls the callback with the bound index on the listener thread. Close unbinds
// before it stops the listener, so a report that starts afterwards makes no call; one that
// overlaps the unbinding may see index -1, which callbacks treat as no port.
#pragma once

#include <atomic>

#include "serial/serial_ex.h"

using SerialEventCallback = void (*)(int portIndex, DWORD events, DWORD errors);

class CSerialWnd : public CSerialEx {
  public:
    CSerialWnd();
    ~CSerialWnd() override;

    LONG Close() override;
    void HandleLineEvent(DWORD events, DWORD errors) override;
    virtual LONG OpenWithCallback(LPCSTR device, DWORD inQueue, DWORD outQueue,
                                  SerialEventCallback callback, int portIndex);

  protected:
    std::atomic<int> portIndex;                      // -1 when unbound
    std::atomic<SerialEventCallback> eventCallback;  // null when unbound

    void BeforeListenerStop() override;  // unbinds, so CloseAtUnload unbinds as Close does
};
