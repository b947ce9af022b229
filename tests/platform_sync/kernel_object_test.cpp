// The POSIX layer's handle table and its errno mapping.
#include "platform/posix/kernel_object.h"

#include <cerrno>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/errors.h"
#include "platform/posix/event.h"
#include "support/wait_until.h"

namespace orvane::posix {
namespace {

// Exercises three things: the table that maps handles to shared kernel objects, the release of
// threads waiting on an event, and the translation between errno values and Windows error codes.
// The handle tests put an object that counts its close notifications behind a handle, then watch
// how closing, looking up and misusing the handle affect that count and the object's lifetime. The
// error tests walk case tables, first from errno to Windows code, with and without a call context,
// then back again. Where the last error is cleared first, a code left by an earlier call cannot
// pass for the expected one.
class Probe : public KernelObject {
  public:
    explicit Probe(int* closes) : closes_(closes) {}
    void OnHandleClosed() override { ++*closes_; }

  private:
    // Not owned: it points at a counter local to the test, which must outlive the object.
    int* closes_;
};

// Each handle is closed before the next insert, so a table that recycled freed values would have
// the chance to do so in every round.
TEST(HandleTable, HandlesAreNeverReused) {
    std::set<HANDLE> seen;
    int closes = 0;
    for (int i = 0; i < 1000; ++i) {
        HANDLE handle = InsertHandle(std::make_shared<Probe>(&closes));
        ASSERT_NE(handle, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // insert reports false in second when the value was already in the set, so a repeat from
        // any earlier round is caught, not just from the previous one.
        EXPECT_TRUE(seen.insert(handle).second) << "handle value issued twice";
        ASSERT_TRUE(CloseHandle(handle));
    }
    EXPECT_EQ(closes, 1000);
}

TEST(HandleTable, CloseRunsOnHandleClosedOnceAndKeepsObjectForUsers) {
    int closes = 0;
    auto probe = std::make_shared<Probe>(&closes);
    std::weak_ptr<Probe> watch = probe;
    // Moved in, so the test keeps no strong reference of its own; with one left here, the final
    // expiry check could not succeed.
    HANDLE handle = InsertHandle(std::move(probe));
    ASSERT_NE(handle, nullptr);
    // This reference stands for a call that is still working on the object while another caller
    // closes the handle.
    std::shared_ptr<KernelObject> inUse = LookupHandle(handle);
    ASSERT_TRUE(inUse);

    ASSERT_TRUE(CloseHandle(handle));
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(watch.expired()) << "a call still using the object lost it";
    SetLastError(0);
    // The second close must fail without notifying the object again, so the count stays at 1.
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(LookupHandle(handle), nullptr);

    // Dropping the last user's reference destroys the object, which shows that the table gave up
    // its own reference at the close.
    inUse.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(HandleTable, LookupAsWrongTypeFailsAsInvalidHandle) {
    int closes = 0;
    HANDLE handle = InsertHandle(std::make_shared<Probe>(&closes));
    ASSERT_NE(handle, nullptr);
    SetLastError(0);
    EXPECT_EQ(LookupHandleAs<Event>(handle), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // An object that is not waitable fails the wait the same way.
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    ASSERT_TRUE(CloseHandle(handle));
}

TEST(HandleTable, NullAndInvalidHandlesAreRefused) {
    // The cast gives both list elements the type HANDLE; a braced list in a range-for needs a
    // single element type.
    for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(EventPosix, SetThenResetAtOnceStillReleasesEveryWaiter) {
    // Manual reset and initially unsignalled: the event would stay set after SetEvent until
    // someone resets it.
    HANDLE handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(handle, nullptr);
    // The typed object gives access to Waiters(), which the test needs to know when the threads
    // are really waiting.
    auto event = LookupHandleAs<Event>(handle);
    ASSERT_TRUE(event);
    constexpr int kWaiters = 4;
    // Starting from WAIT_FAILED means a slot that no thread filled in cannot look like a
    // successful wait.
    std::vector<DWORD> results(kWaiters, WAIT_FAILED);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // The index is captured by value because the loop goes on changing i; each thread writes
        // only its own element, so the results need no lock.
        waiters.emplace_back([&, i] { results[i] = WaitForSingleObject(handle, 5000); });
    }
    // All four must be registered before the event is set. A thread arriving after the reset would
    // find it unsignalled and time out after 5 seconds.
    ASSERT_TRUE(orvane::test::WaitUntil([&] { return event->Waiters() == kWaiters; }));
    // Every thread waiting at the SetEvent is released, even though none ran before the reset.
    ASSERT_TRUE(SetEvent(handle));
    ASSERT_TRUE(ResetEvent(handle));
    for (auto& waiter : waiters)
        waiter.join();
    for (int i = 0; i < kWaiters; ++i)
        EXPECT_EQ(results[i], WAIT_OBJECT_0) << "waiter " << i;
    // The reset still counts: releasing the earlier waiters must not leave the event signalled for
    // a newcomer.
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(CloseHandle(handle));
}

TEST(Errors, ErrnoMapsToTheWindowsCode) {
    struct Case {
        int error;
        DWORD code;
    };
    // Several errnos share one code (EACCES, EPERM and EBUSY all become ERROR_ACCESS_DENIED), so
    // the mapping cannot simply be inverted.
    const Case cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EBUSY, ERROR_ACCESS_DENIED},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {ENXIO, ERROR_DEVICE_NOT_CONNECTED},
        {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
        {EIO, ERROR_GEN_FAILURE},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ETIMEDOUT, ERROR_TIMEOUT},
        {ECANCELED, ERROR_OPERATION_ABORTED},
        {EBADF, ERROR_INVALID_HANDLE},
        {EDOM, ERROR_GEN_FAILURE},  // no close match
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Win32ErrorFromErrno(c.error), c.code) << "errno " << c.error;
    }
    // The overload without arguments picks the error up from errno, so it is set by hand here as a
    // failing system call would set it.
    errno = EACCES;
    SetLastError(0);
    EXPECT_FALSE(FailFromErrno());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Where a call's errno means something narrower, its context gives another code for exactly the
// errnos it names and the general code for every other one.
TEST(Errors, ACallContextChangesOnlyTheCodesItNames) {
    struct Case {
        const char* id;
        ErrnoContext context;
        int error;
        DWORD code;
    };
    // The same errno can differ by context: EINVAL is ERROR_GEN_FAILURE when locking,
    // ERROR_INVALID_PARAMETER when unlocking and ERROR_BAD_DEVICE when reading device settings.
    // Rows marked "other" or "as-everywhere" pin the general code, so a context that grows too
    // broad fails here.
    const Case cases[] = {
        {"directory-not-a-directory", ErrnoContext::kOpenObjectDirectory, ENOTDIR,
         ERROR_ACCESS_DENIED},
        {"directory-symlink", ErrnoContext::kOpenObjectDirectory, ELOOP, ERROR_ACCESS_DENIED},
        {"directory-other", ErrnoContext::kOpenObjectDirectory, EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {"directory-fifo-as-everywhere", ErrnoContext::kOpenObjectDirectory, ENXIO,
         ERROR_DEVICE_NOT_CONNECTED},
        {"table-fifo-or-device", ErrnoContext::kOpenObjectTable, ENXIO, ERROR_ACCESS_DENIED},
        {"table-directory", ErrnoContext::kOpenObjectTable, EISDIR, ERROR_ACCESS_DENIED},
        {"table-symlink", ErrnoContext::kOpenObjectTable, ELOOP, ERROR_ACCESS_DENIED},
        {"table-not-a-directory-as-everywhere", ErrnoContext::kOpenObjectTable, ENOTDIR,
         ERROR_PATH_NOT_FOUND},
        {"table-other", ErrnoContext::kOpenObjectTable, ENOSPC, ERROR_DISK_FULL},
        {"lock-recursion-overflow", ErrnoContext::kLockMutex, EAGAIN, ERROR_NOT_ENOUGH_MEMORY},
        {"lock-not-recoverable", ErrnoContext::kLockMutex, ENOTRECOVERABLE, ERROR_GEN_FAILURE},
        {"lock-invalid-is-the-object", ErrnoContext::kLockMutex, EINVAL, ERROR_GEN_FAILURE},
        {"unlock-not-owner", ErrnoContext::kUnlockMutex, EPERM, ERROR_NOT_OWNER},
        {"unlock-other", ErrnoContext::kUnlockMutex, EINVAL, ERROR_INVALID_PARAMETER},
        {"thread-out-of-threads", ErrnoContext::kCreateThread, EAGAIN, ERROR_NOT_ENOUGH_MEMORY},
        {"thread-other", ErrnoContext::kCreateThread, EPERM, ERROR_ACCESS_DENIED},
        {"device-no-termios", ErrnoContext::kReadDeviceSettings, ENOTTY, ERROR_BAD_DEVICE},
        {"device-no-termios-ioctl", ErrnoContext::kReadDeviceSettings, EINVAL, ERROR_BAD_DEVICE},
        {"device-other", ErrnoContext::kReadDeviceSettings, EIO, ERROR_GEN_FAILURE},
        {"open-device-mode", ErrnoContext::kOpenDevice, EACCES, ERROR_PRIVILEGE_NOT_HELD},
        {"open-device-not-permitted", ErrnoContext::kOpenDevice, EPERM, ERROR_PRIVILEGE_NOT_HELD},
        {"open-device-link-loop", ErrnoContext::kOpenDevice, ELOOP, ERROR_CANT_RESOLVE_FILENAME},
        {"open-device-in-use-as-everywhere", ErrnoContext::kOpenDevice, EBUSY, ERROR_ACCESS_DENIED},
        {"open-device-missing-as-everywhere", ErrnoContext::kOpenDevice, ENOENT,
         ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Win32ErrorFromErrno(c.error, c.context), c.code) << c.id;
        // Cleared for each row, since neighbouring rows often expect the same code and a stale one
        // would hide a missing SetLastError.
        SetLastError(0);
        EXPECT_FALSE(FailFromErrno(c.error, c.context)) << c.id;
        EXPECT_EQ(GetLastError(), c.code) << c.id;
    }
}

// A host reads errno after a failed open: each code maps back to the errno that names the cause,
// a full file system included (EIO would send the user looking at the device).
TEST(Errors, WindowsCodeMapsBackToTheErrnoOfTheCause) {
    struct Case {
        DWORD code;
        int error;
    };
    // Not a mirror of the forward table: ERROR_ACCESS_DENIED gives EBUSY, while EACCES comes from
    // ERROR_PRIVILEGE_NOT_HELD. A device open failing with EACCES thus becomes
    // ERROR_PRIVILEGE_NOT_HELD and returns as EACCES; one failing with EPERM also returns as
    // EACCES.
    const Case cases[] = {
        {ERROR_SUCCESS, 0},
        {ERROR_FILE_NOT_FOUND, ENOENT},
        {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_ACCESS_DENIED, EBUSY},
        {ERROR_PRIVILEGE_NOT_HELD, EACCES},
        {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
        {ERROR_INVALID_PARAMETER, EINVAL},
        {ERROR_INVALID_NAME, EINVAL},
        {ERROR_BAD_DEVICE, ENOTTY},
        {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
        {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
        {ERROR_DISK_FULL, ENOSPC},
        {ERROR_GEN_FAILURE, EIO},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrnoFromWin32(c.code), c.error) << "code " << c.code;
    }
}

}  // namespace
}  // namespace orvane::posix
