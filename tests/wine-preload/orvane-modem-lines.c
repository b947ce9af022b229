/* Test-only preload for Wine: gives modem lines to devices that have none.
 *
 * Wine ends a pending WaitCommEvent at once when the device's modem lines cannot be read, which
 * is every pseudo-terminal. Loaded into the Wine process with LD_PRELOAD, this answers the
 * modem-line query (TIOCMGET) on such a device with CTS, DSR and CD on; every other request,
 * and every TIOCMGET the device answers itself, goes to the real ioctl untouched.
 * 32-bit glibc with 64-bit time calls its ioctl __ioctl_time64, so both names are interposed.
 * Never linked into the library: scripts/wine-run loads it for the Windows test programs only.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <termios.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static int forward(const char* symbol, ioctl_fn* cache, int fd, unsigned long request, void* arg) {
    ioctl_fn real = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (!real) {
        real = (ioctl_fn)dlsym(RTLD_NEXT, symbol);
        if (!real) {
            errno = ENOSYS;
            return -1;
        }
        __atomic_store_n(cache, real, __ATOMIC_RELEASE);
    }
    int saved = errno;
    int result = real(fd, request, arg);
    if (result < 0 && request == TIOCMGET && arg && (errno == EINVAL || errno == ENOTTY)) {
        /* No modem lines on this device: report the lines a connected, ready peer shows. */
        *(int*)arg = TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
        errno = saved;
        return 0;
    }
    return result;
}

static ioctl_fn real_ioctl;

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return forward("ioctl", &real_ioctl, fd, request, arg);
}

#if defined(__i386__)
static ioctl_fn real_ioctl_time64;

__attribute__((visibility("default"))) int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return forward("__ioctl_time64", &real_ioctl_time64, fd, request, arg);
}
#endif
