// CSerialWnd: binding a port index and a callback to the listener.
//
// Unbinding always comes before the listener is stopped, so that a report starting after it
// makes no call; the callback and the index are each read once per report.
#include "serial/serial_wnd.h"

CSerialWnd::CSerialWnd() : portIndex(-1), eventCallback(nullptr) {}

CSerialWnd::~CSerialWnd() {
    if (listenerThread != nullptr)
        CSerialWnd::Close();
}

void CSerialWnd::BeforeListenerStop() {
    portIndex = -1;
    eventCallback = nullptr;
}

LONG CSerialWnd::Close() {
    CSerialWnd::BeforeListenerStop();
    CSerialEx::Close();
    return 0;
}

void CSerialWnd::HandleLineEvent(DWORD events, DWORD errors) {
    SerialEventCallback callback = eventCallback.load();
    int index = portIndex.load();
    if (callback != nullptr)
        callback(index, events, errors);
}

LONG CSerialWnd::OpenWithCallback(LPCSTR device, DWORD inQueue, DWORD outQueue,
                                  SerialEventCallback callback, int index) {
    LONG opened = OpenDeviceAndListenerEvent(device, inQueue, outQueue);
    if (opened != 0)
        return opened;
    portIndex = index;
    eventCallback = callback;
    LONG started = StartListener();
    if (started != 0) {
        Close();
        return Fail(started);
    }
    return Fail(0);
}
