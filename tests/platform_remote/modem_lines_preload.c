/* Test-only preload for the serial-port servers the remote-port tests run: gives modem lines to
 * devices that have none (pseudo-terminals).
 *
 * pyserial's example server reads the modem lines of its device and sets DTR and RTS; on a
 * pseudo-terminal each of those calls fails and the server stops. Loaded into the server with
 * LD_PRELOAD, this answers TIOCMGET with CTS, DSR and CD on, and TIOCMSET, TIOCMBIS and TIOCMBIC
 * as done, on a device that refuses them (EINVAL or ENOTTY); everything else goes to the real
 * ioctl untouched. Never linked into the library.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <termios.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static ioctl_fn real_ioctl;

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    ioctl_fn real = __atomic_load_n(&real_ioctl, __ATOMIC_ACQUIRE);
    if (!real) {
        real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
        if (!real) {
            errno = ENOSYS;
            return -1;
        }
        __atomic_store_n(&real_ioctl, real, __ATOMIC_RELEASE);
    }
    int saved = errno;
    int result = real(fd, request, arg);
    if (result < 0 && (errno == EINVAL || errno == ENOTTY)) {
        if (request == TIOCMGET && arg) {
            *(int*)arg = TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
            errno = saved;
            return 0;
        }
        if (request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
            errno = saved;
            return 0;
        }
    }
    return result;
}
