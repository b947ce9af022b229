// errno → Win32 error codes, and the thread's last error.
//
// Keeps: GetLastError/SetLastError are per thread and survive any call that does not set them;
// every errno the layer can meet maps to the code a Windows caller would see for the same
// failure.
// Differs: Windows has finer codes for some failures (a full disk, a sharing conflict on a
// file); anything without a close match reads as ERROR_GEN_FAILURE.
// The way back, for hosts that read errno after a failed call (SetHostError), lives here too.
#include "platform/posix/errors.h"

#include <cerrno>

#include "platform/host_error.h"

namespace {

thread_local DWORD t_lastError = 0;

}  // namespace

extern "C" DWORD GetLastError() {
    return t_lastError;
}

extern "C" void SetLastError(DWORD code) {
    t_lastError = code;
}

namespace orvane::posix {

DWORD Win32ErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        // A lock someone else holds: the layer only meets it where Windows would refuse the
        // open of an object already in exclusive use.
        case EBUSY:
        case EAGAIN:
        // O_NOFOLLOW met a symbolic link where the layer expects its own file.
        case ELOOP:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENXIO:
        case ENODEV:
            return ERROR_DEVICE_NOT_CONNECTED;
        case EIO:
            return ERROR_GEN_FAILURE;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        // The network, for remote ports.
        case ECONNREFUSED:
            return ERROR_CONNECTION_REFUSED;
        case EHOSTUNREACH:
            return ERROR_HOST_UNREACHABLE;
        case ENETUNREACH:
            return ERROR_NETWORK_UNREACHABLE;
        case ECONNRESET:
        case ECONNABORTED:
            return ERROR_NETNAME_DELETED;
        case ECANCELED:
            return ERROR_OPERATION_ABORTED;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EFAULT:
            return ERROR_NOACCESS;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENOTTY:
            return ERROR_INVALID_FUNCTION;
        case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
        case EOPNOTSUPP:
#endif
        case ENOSYS:
            return ERROR_NOT_SUPPORTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

DWORD Win32ErrorFromErrno(int error, ErrnoContext context) {
    switch (context) {
        case ErrnoContext::kOpenObjectDirectory:
            // Something that is not a directory where the layer's own directory should be
            // (a symbolic link is refused as everywhere): someone else put it there.
            if (error == ENOTDIR)
                return ERROR_ACCESS_DENIED;
            break;
        case ErrnoContext::kOpenObjectTable:
            // A FIFO or device (ENXIO) or a directory (EISDIR) in place of the table: not ours.
            if (error == ENXIO || error == EISDIR)
                return ERROR_ACCESS_DENIED;
            break;
        case ErrnoContext::kLockMutex:
            // EAGAIN: the holds of one thread would overflow their count. Anything else
            // (ENOTRECOVERABLE: an abandoned mutex was released unrepaired) is the object's
            // own failure, not one of the caller's arguments.
            if (error == 0)
                break;
            return error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
        case ErrnoContext::kUnlockMutex:
            // The calling thread does not own it.
            if (error == EPERM)
                return ERROR_NOT_OWNER;
            break;
        case ErrnoContext::kCreateThread:
            // Out of threads or memory, which Windows reports as memory.
            if (error == EAGAIN)
                return ERROR_NOT_ENOUGH_MEMORY;
            break;
        case ErrnoContext::kReadDeviceSettings:
            if (error == ENOTTY || error == EINVAL)
                return ERROR_BAD_DEVICE;
            break;
        case ErrnoContext::kOpenDevice:
            // The device's mode or a directory on its path keeps this user out: a reason of its
            // own, with its own remedy (the device's group), not "in use".
            if (error == EACCES || error == EPERM)
                return ERROR_PRIVILEGE_NOT_HELD;
            if (error == ELOOP)
                return ERROR_CANT_RESOLVE_FILENAME;
            break;
    }
    return Win32ErrorFromErrno(error);
}

int ErrnoFromWin32(DWORD code) {
    switch (code) {
        case ERROR_SUCCESS:
            return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        // A device that this or another program holds: the open's "in use" answer.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EBUSY;
        // A device this user may not open (its mode, or a directory on its path).
        case ERROR_PRIVILEGE_NOT_HELD:
            return EACCES;
        case ERROR_CANT_RESOLVE_FILENAME:
            return ELOOP;
        // A name the open refuses (a ".." component) is a bad argument, as a null name is.
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
            return EINVAL;
        // Not a terminal device, or the caller's own terminal: no serial line.
        case ERROR_BAD_DEVICE:
            return ENOTTY;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DEVICE_NOT_CONNECTED:
            return ENXIO;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_TIMEOUT:
            return ETIMEDOUT;
        case ERROR_OPERATION_ABORTED:
            return ECANCELED;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOACCESS:
            return EFAULT;
        case ERROR_BROKEN_PIPE:
            return EPIPE;
        case ERROR_INVALID_FUNCTION:
            return ENOTTY;
        case ERROR_NOT_SUPPORTED:
            return ENOTSUP;
        // A remote port: the host name has no address, the server refused or is unreachable,
        // the connection went.
        case ERROR_BAD_NET_NAME:
            return ENXIO;
        case ERROR_CONNECTION_REFUSED:
            return ECONNREFUSED;
        case ERROR_HOST_UNREACHABLE:
            return EHOSTUNREACH;
        case ERROR_NETWORK_UNREACHABLE:
            return ENETUNREACH;
        case ERROR_NETNAME_DELETED:
            return ECONNRESET;
        // The user's object directory is full: an open then fails before it touches the device.
        case ERROR_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

BOOL FailFromErrno() {
    return FailFromErrno(errno);
}

BOOL FailFromErrno(int error) {
    return Fail(Win32ErrorFromErrno(error));
}

BOOL FailFromErrno(int error, ErrnoContext context) {
    return Fail(Win32ErrorFromErrno(error, context));
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

bool IsHangUpErrno(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

}  // namespace orvane::posix

void SetHostError(DWORD code) {
    SetLastError(code);
    errno = orvane::posix::ErrnoFromWin32(code);
}
