/*
 * Orvane Serial: serial ports by name, for C and C++ hosts.
 *
 *   int  SerialOpen(name, baudRate, dataBits, stopBits, parity)  -> port index 0..1023, or -1
 *   int  SerialWrite(index, data, size)                          -> 1 if index is open, else 0
 *   int  SerialRead(index, &data, &size)                         -> 1 if index is open, else 0
 *   int  SerialClose(index)                                      -> 1 if index was open, else 0
 *
 * Line parameters are the Windows DCB codes: stopBits 0 = one, 1 = one and a half, 2 = two;
 * parity 0 = none, 1 = odd, 2 = even, 3 = mark, 4 = space.
 *
 * SerialRead waits until bytes have arrived and then hands over everything received so far in
 * one new block of *size + 1 bytes (the data, then a zero byte; the data may contain zeros).
 * The block belongs to the caller: free it with OrvaneSerialFree(). It comes from
 * LocalAlloc(LMEM_FIXED) on Windows (LocalFree, or .NET's Marshal.FreeHGlobal, frees it too)
 * and from malloc on Linux (free). When SerialRead returns 1 without bytes (another reader took
 * them first, or the port was closed meanwhile), *data and *size are left as they were.
 */
#ifndef ORVANE_SERIAL_H
#define ORVANE_SERIAL_H

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#if defined(_M_IX86) || defined(__i386__)
#define ORVANE_SERIAL_CALL __stdcall
#else
#define ORVANE_SERIAL_CALL
#endif
#else
#include <stdlib.h>
#define ORVANE_SERIAL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

int ORVANE_SERIAL_CALL SerialOpen(const char* name, int baudRate, int dataBits, int stopBits,
                                  int parity);
int ORVANE_SERIAL_CALL SerialWrite(int index, const void* data, int size);
int ORVANE_SERIAL_CALL SerialRead(int index, unsigned char** data, int* size);
int ORVANE_SERIAL_CALL SerialClose(int index);

/* Frees a block handed over by SerialRead; a null pointer is ignored. */
static inline void OrvaneSerialFree(void* block) {
#if defined(_WIN32)
    if (block)
        LocalFree((HLOCAL)block);
#else
    free(block);
#endif
}

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_SERIAL_H */
