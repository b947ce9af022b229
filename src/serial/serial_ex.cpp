// CSerialEx: the listener thread and its stop paths.
//
// The listener blocks in the system until a line event, an event-mask change or a stop request;
// it never polls. Every stop path sets `stopping` first and then re-applies the event mask,
// which completes any armed wait, so a stop is never lost wherever the listener is in its loop.
// The object's handles are closed only after the thread is known to be done with them.
#include "serial/serial_ex.h"

CSerialEx::CSerialEx()
    : stopping(false),
      listenerThread(nullptr),
      listenerEvent(nullptr),
      listenerDone(nullptr),
      listenerFailure(0),
      requestedEvents(0) {}

CSerialEx::~CSerialEx() {
    if (listenerThread != nullptr) {
        CSerialEx::Close();
        return;
    }
    // Open without a listener (possible through Open without the flag): close listenerEvent
    // too, so destroying such an object leaks nothing. CSerial's destructor closes the device.
    CloseListenerEvents();
}

LONG CSerialEx::OpenDeviceAndListenerEvent(LPCSTR device, DWORD inQueue, DWORD outQueue) {
    LONG opened = CSerial::Open(device, inQueue, outQueue, true);
    if (opened != 0)
        return opened;
    listenerEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    listenerDone = listenerEvent != nullptr ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (listenerDone == nullptr) {
        LONG code = static_cast<LONG>(GetLastError());
        CloseListenerEvents();
        CSerial::Close();
        return Fail(code);
    }
    return 0;
}

LONG CSerialEx::Open(LPCSTR device, DWORD inQueue, DWORD outQueue, bool startListener) {
    LONG opened = OpenDeviceAndListenerEvent(device, inQueue, outQueue);
    if (opened != 0)
        return opened;
    if (startListener) {
        LONG started = StartListener();
        if (started != 0)
            return started;
    }
    // Not lastError: a listener that is already running may have stored its own outcome there.
    return 0;
}

LONG CSerialEx::StartListener() {
    lastError = 0;
    // A held handle, also that of a thread that has ended, means no second thread.
    if (listenerThread != nullptr)
        return 0;
    if (listenerDone != nullptr)
        ResetEvent(listenerDone);
    listenerFailure = 0;
    requestedEvents = 0;
    HANDLE thread = CreateThread(nullptr, 0, ListenerThreadProc, this, 0, nullptr);
    if (thread == nullptr)
        return Fail(static_cast<LONG>(GetLastError()));
    listenerThread = thread;
    return 0;
}

LONG CSerialEx::StopListener(DWORD timeout) {
    lastError = 0;
    if (listenerThread == nullptr)
        return 0;
    stopping = true;
    SetEventMask(GetEventMask());
    if (WaitForSingleObject(listenerThread, timeout) == WAIT_TIMEOUT) {
        // Still running: it may yet use the device and listenerEvent, so the request and the
        // handle stay for a later StopListener or Close to collect.
        lastError = 0;
        return 0;
    }
    stopping = false;
    CloseHandle(listenerThread);
    listenerThread = nullptr;
    lastError = 0;
    return 0;
}

bool CSerialEx::RequestReport(DWORD events) {
    if (events == 0 || listenerThread == nullptr || listenerFailure.load() != 0)
        return false;
    requestedEvents.fetch_or(events);
    SetEventMask(GetEventMask());
    return true;
}

LONG CSerialEx::CloseAtUnload() {
    BeforeListenerStop();
    if (listenerThread != nullptr) {
        stopping = true;
        SetEventMask(GetEventMask());
        // At process exit the thread is already gone and never signals listenerDone; its handle
        // is signalled then, so look at that first. Otherwise the thread is alive and will.
        if (WaitForSingleObject(listenerThread, 0) == WAIT_TIMEOUT)
            WaitForSingleObject(listenerDone, INFINITE);
        TerminateThread(listenerThread, 0);
        WaitForSingleObject(listenerThread, INFINITE);
        stopping = false;
        CloseHandle(listenerThread);
        listenerThread = nullptr;
    }
    CloseListenerAndDevice();
    return 0;
}

void CSerialEx::CloseListenerEvents() {
    if (listenerEvent != nullptr) {
        CloseHandle(listenerEvent);
        listenerEvent = nullptr;
    }
    if (listenerDone != nullptr) {
        CloseHandle(listenerDone);
        listenerDone = nullptr;
    }
}

void CSerialEx::CloseListenerAndDevice() {
    CloseListenerEvents();
    CSerial::Close();
}

LONG CSerialEx::Close() {
    StopListener(INFINITE);
    CloseListenerAndDevice();
    return 0;
}

DWORD WINAPI CSerialEx::ListenerThreadProc(LPVOID object) {
    CSerialEx* self = static_cast<CSerialEx*>(object);
    DWORD code = self->RunListener();
    // A code means the device failed under the listener; a stop always ends it with 0.
    if (code != 0) {
        self->listenerFailure = code;
        self->HandleListenerFailure(code);
    }
    // The very last touch of the object: CloseAtUnload may free it as soon as this is set.
    SetEvent(self->listenerDone);
    return code;
}

DWORD CSerialEx::RunListener() {
    for (;;) {
        ResetEvent(listenerEvent);
        OVERLAPPED record = {};
        record.hEvent = listenerEvent;
        LONG armed = WaitForEvent(&record, INFINITE);
        if (armed != 0)
            return static_cast<DWORD>(armed);

        if (stopping) {
            // The stop came before the wake could: end the wait we armed (ours, so CancelIo
            // reaches it) and let it finish, since the system still writes the record. Not
            // every Win32 ends a pending comm-event wait on CancelIo (Wine leaves it pending),
            // so the mask is applied again as well, which ends it everywhere; where the cancel
            // already did, that changes nothing.
            CancelIo(handle);
            SetCommMask(handle, eventMask);
            WaitForSingleObject(listenerEvent, INFINITE);
            return 0;
        }

        // A report requested before the wait was armed found nothing to end: end it now (a mask
        // change completes it, with no events of its own).
        if (requestedEvents.load() != 0)
            SetCommMask(handle, eventMask);

        if (WaitForSingleObject(listenerEvent, INFINITE) != WAIT_OBJECT_0) {
            LONG code = static_cast<LONG>(GetLastError());
            // Don't leave the armed wait writing into a record that is about to go away.
            CancelIo(handle);
            lastError = code;
            return static_cast<DWORD>(code);
        }
        if (stopping)
            return 0;

        DWORD events = (eventMask & eventsOccurred) | requestedEvents.exchange(0);
        eventsOccurred = 0;
        DWORD errors = 0;
        if (!TakeLineErrors(&errors))
            lastError = static_cast<LONG>(GetLastError());
        // A wake with no events in the mask is a mask change (or a cancelled wait): nothing is
        // reported, and the error flags just read are dropped with it.
        if (events != 0)
            HandleLineEvent(events, errors);
        if (stopping)
            return 0;
    }
}
