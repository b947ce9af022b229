/*
 * Orvane Serial: serial ports by name, for C and C++ hosts.
 *
 *   int  SerialOpen(name, baudRate, dataBits, stopBits, parity)  -> port index 0..1023, or -1
 *   int  SerialWrite(index, data, size)                          -> 1 if index is open, else 0
 *   int  SerialRead(index, &data, &size)                         -> 1 if index is open, else 0
 *   int  SerialClose(index)                                      -> 1 if index was open, else 0
 *
 * After SerialOpen returns -1, errno (POSIX) or GetLastError() (Windows) holds the reason. A 0
 * from SerialWrite or SerialRead means the index gives no working port: not open, or its device
 * went away (unplugged, hung up; SerialRead hands over the bytes still held first). The remedy
 * is the same in both cases: SerialClose the index (which frees it) and open the device again.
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
 *
 * The header is plain C89 and C++98, and defines nothing beyond the names above, ORVANE_SERIAL_H
 * and ORVANE_SERIAL_CALL (the calling convention, for function pointer types). It includes no
 * Windows header, so it may come before or after <windows.h> with any of that header's
 * configuration macros.
 */
#ifndef ORVANE_SERIAL_H
#define ORVANE_SERIAL_H

#if defined(_WIN32)
/* The 32-bit DLL exports stdcall functions (_SerialOpen@20, ...); x64 has one convention. */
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

#if defined(_WIN32)
/* kernel32's LocalFree, declared as <windows.h> declares it (HLOCAL is void*), so that either
 * header may come first without pulling the whole Windows API into the includer. */
__declspec(dllimport) void* __stdcall LocalFree(void*);
#endif

/* C89 has no inline; the compilers' own spellings keep an unused copy from being warned about. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define ORVANE_SERIAL_INLINE_ static inline
#elif defined(__GNUC__)
#define ORVANE_SERIAL_INLINE_ static __inline__
#elif defined(_MSC_VER)
#define ORVANE_SERIAL_INLINE_ static __inline
#else
#define ORVANE_SERIAL_INLINE_ static
#endif

/* Frees a block handed over by SerialRead; a null pointer is ignored. */
ORVANE_SERIAL_INLINE_ void OrvaneSerialFree(void* block) {
#if defined(_WIN32)
    if (block)
        LocalFree(block);
#else
    free(block);
#endif
}

#undef ORVANE_SERIAL_INLINE_

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_SERIAL_H */
