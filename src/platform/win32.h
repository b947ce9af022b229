// The Win32 subset the library is written against.
//
// On Windows this is <windows.h>. Elsewhere it declares the same names, record layouts and
// constant values (as documented for the Win32 API) and src/platform/posix/ implements the calls.
// Nothing above src/platform/ may include a system header for these services directly.
#pragma once

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#else  // POSIX

#include <cstddef>
#include <cstdint>

// ---- basic types (LP64: LONG and DWORD are 32 bits, pointers 64) ----
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using CHAR = char;
using WCHAR = char16_t;
using UINT = unsigned int;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPDWORD = DWORD*;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HLOCAL = void*;
using HRESULT = std::int32_t;

#define WINAPI
#define CALLBACK
#define APIENTRY

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The cast through intptr_t widens -1 to pointer size before it becomes a handle, so on LP64 all
// 64 bits are set. It is not null: a plain null test lets it pass as a good handle, while
// CreateThread reports failure with null.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#define MAXDWORD 0xFFFFFFFFu
// Same bits as MAXDWORD and WAIT_FAILED; only the place where the value stands (a timeout, a
// limit, a wait result) tells them apart.
#define INFINITE 0xFFFFFFFFu

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

using PTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
using LPTHREAD_START_ROUTINE = PTHREAD_START_ROUTINE;

// ---- records of the communications API ----
struct OVERLAPPED {
    ULONG_PTR Internal;      // status of the request (STATUS_PENDING while it runs)
    ULONG_PTR InternalHigh;  // bytes transferred
    // Offset and OffsetHigh share their 8 bytes with Pointer, so writing one view overwrites the
    // other.
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// The flags from fBinary to fDummy2 add up to exactly 32 bits, one DWORD. With the two DWORDs
// before it that makes 12 bytes; three WORDs, eight single bytes and the last WORD bring it to 28
// without padding.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    // Separate from Parity, which picks the parity code: with this clear, a parity bit can still
    // be generated but is not checked.
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    // Two bits wide because it holds one of the four RTS_CONTROL_ codes, 0 to 3, not a yes/no
    // flag.
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    // Plain char may be signed: 0x91 then reads as -111, so convert to an unsigned byte before
    // comparing with a termios control character.
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
using LPDCB = DCB*;
// Checks the size only; swapping two fields of equal width would still pass and silently break the
// layout.
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");

// Times are in milliseconds. A total timeout is multiplier times requested bytes plus constant:
// with 10 and 500, a 20-byte request gets 10 * 20 + 500 = 700.
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;

struct COMMCONFIG {
    DWORD dwSize;
    WORD wVersion;
    WORD wReserved;
    DCB dcb;
    DWORD dwProviderSubType;
    DWORD dwProviderOffset;
    DWORD dwProviderSize;
    // Starts at offset 48 and ends at 50; DWORD alignment pads the record to 52. A 4-byte
    // character type would also give 52, so the assertion below does not guard this element's
    // width.
    WCHAR wcProviderData[1];
};
using LPCOMMCONFIG = COMMCONFIG*;
static_assert(sizeof(COMMCONFIG) == 52, "COMMCONFIG is 52 bytes");

// Seven flags and 25 reserved bits fill one DWORD, which keeps the two counts at offsets 4 and 8.
struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};
using LPCOMSTAT = COMSTAT*;

// ---- constants ----
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
// Same value as GENERIC_WRITE, but meant for the flags argument of CreateFileA, not for access;
// the compiler cannot catch a mix-up.
#define FILE_FLAG_OVERLAPPED 0x40000000u

// Event bits combine into one mask: EV_RXCHAR with EV_CTS is 0x0009.
#define EV_RXCHAR 0x0001u
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u

#define CE_RXOVER 0x0001u
#define CE_OVERRUN 0x0002u
#define CE_RXPARITY 0x0004u
#define CE_FRAME 0x0008u
#define CE_BREAK 0x0010u

// These bits are numbered differently from the EV_ events: 0x0010 is CTS here but DSR there, so a
// status must not be tested with an event mask.
#define MS_CTS_ON 0x0010u
#define MS_DSR_ON 0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
// A code, not a count: 1 in StopBits asks for 1.5 stop bits, and one stop bit is 0.
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

#define DTR_CONTROL_DISABLE 0x00
#define DTR_CONTROL_ENABLE 0x01
#define DTR_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_DISABLE 0x00
#define RTS_CONTROL_ENABLE 0x01
#define RTS_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_TOGGLE 0x03

// The value is the rate itself, so BaudRate can also hold rates that have no name here.
#define CBR_9600 9600u
#define CBR_19200 19200u
#define CBR_38400 38400u
#define CBR_57600 57600u
#define CBR_115200 115200u

#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

// Success is zero, so compare a wait result with this constant instead of testing it as a boolean.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define MUTEX_ALL_ACCESS 0x001F0001u

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// The module's entry point, as the loader knows it: the library defines it, the platform calls it
// (on Windows the C runtime's start-up code; here posix/module_entry.cpp, at load and unload).
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u

#define STATUS_PENDING 0x00000103u

#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_BAD_COMMAND 22L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_NETNAME_DELETED 64L
#define ERROR_BAD_NET_NAME 67L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_NOT_OWNER 288L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L
#define ERROR_ALREADY_INITIALIZED 1247L
#define ERROR_TIMEOUT 1460L
#define ERROR_BAD_DEVICE 1200L
#define ERROR_CONNECTION_REFUSED 1225L
#define ERROR_NETWORK_UNREACHABLE 1231L
#define ERROR_HOST_UNREACHABLE 1232L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_CANT_RESOLVE_FILENAME 1921L

#define E_INVALIDARG (static_cast<HRESULT>(0x80070057u))

// ---- functions ----
extern "C" {

// errors
DWORD GetLastError();
void SetLastError(DWORD code);

// handles and kernel objects
BOOL CloseHandle(HANDLE object);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// Takes only a non-null start and creationFlags 0, and ignores attributes. A stackSize of 0 keeps
// the default; a smaller one than the system minimum is raised to it. threadId may be null and is
// written only when a handle is returned.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
// Succeeds while the thread still runs, giving 259. A start routine that returns 259 looks the
// same, so wait on the handle to know whether it has ended.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Not supported on POSIX: returns FALSE with ERROR_NOT_SUPPORTED and leaves the thread running.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
void Sleep(DWORD milliseconds);

// process and thread identity
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// memory handed to hosts
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);

// formatting (the subset of wsprintfA the library uses: %s %d %u %x %c and %%)
int wsprintfA(LPSTR buffer, LPCSTR format, ...);

// files and communications devices
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flags, HANDLE templateFile);
// For an overlapped read, buffer and overlapped must stay alive until the request has completed,
// not just until this call returns.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
BOOL CancelIo(HANDLE file);
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);
BOOL GetDefaultCommConfigA(LPCSTR name, LPCOMMCONFIG config, LPDWORD size);
BOOL SetCommConfig(HANDLE file, LPCOMMCONFIG config, DWORD size);
BOOL GetCommState(HANDLE file, LPDCB dcb);
// A DCB the line cannot express is refused whole, so one bad field keeps the valid ones from being
// applied too.
BOOL SetCommState(HANDLE file, LPDCB dcb);
BOOL GetCommMask(HANDLE file, LPDWORD mask);
BOOL SetCommMask(HANDLE file, DWORD mask);
BOOL WaitCommEvent(HANDLE file, LPDWORD events, LPOVERLAPPED overlapped);
BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL GetCommModemStatus(HANDLE file, LPDWORD status);
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT status);
BOOL PurgeComm(HANDLE file, DWORD flags);

}  // extern "C"

#endif  // POSIX
