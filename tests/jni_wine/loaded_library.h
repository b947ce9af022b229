// The library as a host loads it: the shared object (dlopen) or the DLL (LoadLibrary), with
// every entry point looked up by its exported name (stdcall-decorated on 32-bit Windows).
#pragma once

#include <string>

#include "jni/java_natives.h"
#include "orvane_serial.h"
#include "support/shared_library.h"

namespace orvane::test {

// The loaded library; null when it cannot be loaded (a test failure is recorded).
void* LibraryHandle();

// The entry point of that name, or null.
void* LookUp(const std::string& exportName);

// Every entry point, typed by the library's own declarations.
struct Entries {
    decltype(&SerialOpen) serialOpen;
    decltype(&SerialWrite) serialWrite;
    decltype(&SerialRead) serialRead;
    decltype(&SerialClose) serialClose;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1open) open;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1close) close;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1write) write;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1read) read;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1setDebug) setDebug;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1isCD) isCD;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1isCTS) isCTS;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1isDSR) isDSR;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1isRI) isRI;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1enableReceiveFraming) enableReceiveFraming;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1enableReceiveThreshold) enableReceiveThreshold;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1enableReceiveTimeout) enableReceiveTimeout;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1disableReceiveFraming) disableReceiveFraming;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1disableReceiveThreshold)
        disableReceiveThreshold;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1disableReceiveTimeout) disableReceiveTimeout;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1setDTR) setDTR;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1setRTS) setRTS;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1setInputBufferSize) setInputBufferSize;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1setOutputBufferSize) setOutputBufferSize;
    decltype(&Java_com_kelmo_comm_OrvaneSerialPort__1setSerialPortParams) setSerialPortParams;
};

// Looked up once; any entry point missing is a test failure (and a null member).
const Entries& Library();

}  // namespace orvane::test
