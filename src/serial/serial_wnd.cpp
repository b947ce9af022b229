// CSerialWnd: binding a port index and a callback to the listener.
//
// Unbinding always comes before the listener is stopped, so that a report starting after it
// makes no call; the callback and the index are each read once per report.
#include "serial/serial_wnd.h"

CSerialWnd::CSerialWnd() : portIndex(-1), eventCallback(nullptr), failureCallback(nullptr) {}

CSerialWnd::~CSerialWnd() {
    if (listenerThread != nullptr)
        CSerialWnd::Close();
}

void CSerialWnd::BeforeListenerStop() {
    portIndex = -1;
    eventCallback = nullptr;
    failureCallback = nullptr;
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

void CSerialWnd::HandleListenerFailure(DWORD code) {
    SerialFailureCallback callback = failureCallback.load();
    int index = portIndex.load();
    if (callback != nullptr)
        callback(index, code);
}

LONG CSerialWnd::OpenWithCallback(LPCSTR device, DWORD inQueue, DWORD outQueue,
                                  SerialEventCallback callback, int index,
                                  SerialFailureCallback onFailure) {
    LONG opened = OpenDeviceAndListenerEvent(device, inQueue, outQueue);
    if (opened != 0)
        return opened;
    portIndex = index;
    eventCallback = callback;
    failureCallback = onFailure;
    LONG started = StartListener();
    if (started != 0) {
        Close();
        return Fail(started);
    }
    return Fail(0);
}
