// The record of a claimed device's found state; see exclusive_record.h.
//
// Keeps: a record exists exactly while its open holds the device, as far as a live process can
// tell (its lock is released by the kernel when the holder dies). Differs: a killed holder's file
// stays until the device's next open of the same user takes it over or writes its own.
//
// The directory of this process's records is found, checked and opened once and kept open while
// the process holds a record in it, so that an open and a close of a port cost the record's own
// file steps alone; it is let go (and removed when empty, as the last record of any process
// leaves it) with the process's last record there. Another process may remove it meanwhile
// (its own last record gone, ours not written yet): a file made there then fails with ENOENT,
// and the directory is found again.
#include "platform/posix/comm/exclusive_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/posix/named_object_place.h"
#include "platform/posix/syscalls.h"

namespace orvane::posix {

namespace {

constexpr char kMagic[8] = "ORVEXCL";
constexpr const char* kLeaf = "orvane-devices";
// Each retry follows another process's close, which removed the emptied directory between two
// steps of this one.
constexpr int kMaxAttempts = 8;

constexpr const char* kObjectLeaf = "devices";

std::string RuntimePath(uid_t user) {
    return user == 0 ? std::string("/run") : "/run/user/" + std::to_string(user);
}

bool OwnedPrivately(const struct stat& status, uid_t user) {
    return status.st_uid == user && (status.st_mode & 077) == 0;
}

// Root's /run or a user's runtime directory, if nobody else can write to it (root's /run may
// be readable by all; a user's runtime directory is the user's alone).
UniqueFd OpenRuntime(uid_t user) {
    UniqueFd parent(Sys().open(RuntimePath(user).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    struct stat status {};
    if (!parent || Sys().fstat(parent.get(), &status) != 0 || status.st_uid != user ||
        (status.st_mode & (user == 0 ? 022 : 077)) != 0)
        return UniqueFd();
    return parent;
}

// A directory of the user's in its checked parent, made when create is set; never another
// user's, never reached through a link.
UniqueFd OpenDirectory(int parent, const char* leaf, uid_t user, bool create) {
    if (create) {
        if (Sys().mkdirat(parent, leaf, 0700) == 0) {
            // A umask (0400, 0777) takes bits off: put them back before anything opens it.
            if (Sys().fchmodat(parent, leaf, 0700, 0) != 0) {
                (void)Sys().unlinkat(parent, leaf, AT_REMOVEDIR);
                return UniqueFd();
            }
        } else if (errno != EEXIST) {
            return UniqueFd();
        }
    }
    UniqueFd directory(
        Sys().openat(parent, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat status {};
    if (!directory || Sys().fstat(directory.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !OwnedPrivately(status, user))
        return UniqueFd();
    // A umask can take the owner's own bits away; the directory is ours, so it is mended.
    if (create && (status.st_mode & 0700) != 0700 && Sys().fchmod(directory.get(), 0700) != 0)
        return UniqueFd();
    return directory;
}

// The checked directory the user's record directory is in, and that one's name there.
struct Place {
    UniqueFd parent;
    std::string leaf;
    std::string path;  // of the record directory, for tests and messages
};

// Where the user's records live, found the same way by the user's processes and by root
// looking for them: root's in /run, a user's in the runtime directory; a user without one (a
// service account, a program started by cron) in a directory of the user's named-object place
// (home's .orvane, else /dev/shm or /tmp's orvane-<uid>), which create makes (the user's own
// processes only; root never makes anything in another user's place). The runtime directory
// keeps its own leaf so that a record of an older version of the library is still found.
Place OpenPlace(uid_t user, bool create) {
    Place place;
    place.parent = OpenRuntime(user);
    if (place.parent) {
        place.leaf = kLeaf;
        place.path = RuntimePath(user) + "/" + kLeaf;
        return place;
    }
    if (user == 0)
        return place;
    std::string parentPath;
    std::string objectLeaf;
    UniqueFd objectParent(named::OpenParentOf(user, parentPath, objectLeaf));
    if (!objectParent)
        return place;
    place.parent = OpenDirectory(objectParent.get(), objectLeaf.c_str(), user, create);
    if (place.parent) {
        place.leaf = kObjectLeaf;
        place.path = parentPath + "/" + objectLeaf + "/" + kObjectLeaf;
    }
    return place;
}

bool LockWholeFile(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return Sys().fcntl_lock(fd, F_OFD_SETLK, &lock) == 0;
}

// A regular file of the user's, open to nobody else, with no other name.
bool Trusted(const struct stat& status, uid_t user) {
    return S_ISREG(status.st_mode) && OwnedPrivately(status, user) && status.st_nlink == 1;
}

bool TrustedFile(int fd, uid_t user, off_t* size) {
    struct stat status {};
    if (Sys().fstat(fd, &status) != 0 || !Trusted(status, user))
        return false;
    *size = status.st_size;
    return true;
}

uint32_t Check(const ExclusiveRecordLayout& layout) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&layout);
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < offsetof(ExclusiveRecordLayout, check); ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

// Settings that can be put back harmlessly: a speed (B0 would hang the line up), also where
// the speed is given in c_ospeed (BOTHER, 0010000 as the kernel documents it).
bool PlausibleSettings(const Termios2& settings) {
    constexpr uint32_t kSpeedInField = 0010000;
    const uint32_t speed = settings.c_cflag & static_cast<uint32_t>(CBAUD);
    if (speed == B0)
        return false;
    return speed != kSpeedInField || settings.c_ospeed != 0;
}

void RemoveDirectoryIfEmpty(const Place& place) {
    // ENOTEMPTY: another open's record
    (void)Sys().unlinkat(place.parent.get(), place.leaf.c_str(), AT_REMOVEDIR);
}

}  // namespace

// A checked record directory, open, and how many records of this process hold it.
struct ExclusiveRecord::Directory {
    Place place;
    UniqueFd directory;
    uid_t user = 0;
    size_t users = 1;  // under g_directoryMutex
};

namespace {

// The directory this process makes its records in (Keep), while a record holds it. Plain
// values: nothing to destroy at unload, when every record is gone and the pointer null.
static_assert(std::is_trivially_destructible<std::mutex>::value,
              "the directory's mutex must outlive every static destructor");
std::mutex g_directoryMutex;
ExclusiveRecord::Directory* g_directory = nullptr;

// A fork child may need the mutex (its own first open) while a parent's thread held it at
// the fork: it is held across fork(), so the child's is free.
void LockDirectoryForFork() {
    g_directoryMutex.lock();
}
void UnlockDirectoryAfterFork() {
    g_directoryMutex.unlock();
}
const bool g_directoryForkHandlers =
    pthread_atfork(LockDirectoryForFork, UnlockDirectoryAfterFork, UnlockDirectoryAfterFork) == 0;

// The kept directory for the user, or a newly found one (made when missing), which is kept
// from now on; null when there is none (errno says why).
ExclusiveRecord::Directory* AcquireDirectory(uid_t user) {
    (void)g_directoryForkHandlers;
    {
        std::lock_guard<std::mutex> lock(g_directoryMutex);
        if (g_directory != nullptr && g_directory->user == user) {
            ++g_directory->users;
            return g_directory;
        }
    }
    Place place = OpenPlace(user, true);
    if (!place.parent)
        return nullptr;
    UniqueFd directory = OpenDirectory(place.parent.get(), place.leaf.c_str(), user, true);
    if (!directory)
        return nullptr;
    auto* found = new (std::nothrow)
        ExclusiveRecord::Directory{std::move(place), std::move(directory), user, 1};
    if (found == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_directoryMutex);
    if (g_directory == nullptr)
        g_directory = found;  // kept for the next records (a racing find stays its own)
    return found;
}

// A record of the directory went (or never was made). With the process's last record there the
// directory is let go, and removed when removeIfEmpty and no other process's record is in it.
void ReleaseDirectory(ExclusiveRecord::Directory* directory, bool removeIfEmpty) {
    {
        std::lock_guard<std::mutex> lock(g_directoryMutex);
        if (--directory->users != 0)
            return;
        if (g_directory == directory)
            g_directory = nullptr;
    }
    directory->directory.reset();
    if (removeIfEmpty)
        RemoveDirectoryIfEmpty(directory->place);
    delete directory;
}

// The kept directory was removed under us: it is found again by the next record.
void ForgetDirectory(ExclusiveRecord::Directory* directory) {
    {
        std::lock_guard<std::mutex> lock(g_directoryMutex);
        if (g_directory == directory)
            g_directory = nullptr;
    }
    ReleaseDirectory(directory, false);
}

}  // namespace

std::string ExclusiveRecord::DirectoryPath(uid_t user) {
    return OpenPlace(user, false).path;
}

std::string ExclusiveRecord::FileName(const DeviceIdentity& identity) {
    char name[96];
    std::snprintf(name, sizeof name, "tty-%llx-%llx-%llx",
                  static_cast<unsigned long long>(identity.fileSystem),
                  static_cast<unsigned long long>(identity.device),
                  static_cast<unsigned long long>(identity.inode));
    return name;
}

std::unique_ptr<ExclusiveRecord> ExclusiveRecord::Keep(const DeviceIdentity& identity,
                                                       const FoundState& found) {
    ExclusiveRecordLayout layout{};
    std::memcpy(layout.magic, kMagic, sizeof layout.magic);
    layout.version = kExclusiveRecordVersion;
    layout.size = sizeof layout;
    layout.fileSystem = identity.fileSystem;
    layout.device = identity.device;
    layout.inode = identity.inode;
    layout.settings = found.settings;
    layout.linesFound = found.linesFound ? 1 : 0;
    layout.lines = found.lines;
    layout.check = Check(layout);

    const uid_t user = geteuid();
    const std::string name = FileName(identity);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // Inside the loop: a last close of the user's named objects, or another process's last
        // record, may take the place away.
        Directory* directory = AcquireDirectory(user);
        if (directory == nullptr) {
            if (errno == ENOENT)
                continue;
            return nullptr;
        }
        const int at = directory->directory.get();
        constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        UniqueFd file(Sys().openat(at, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
        const bool made = static_cast<bool>(file);
        if (!file && errno == EEXIST)  // a killed open's record, which this one replaces
            file.reset(Sys().openat(at, name.c_str(), kFlags, 0));
        if (!file && errno == ENOENT) {
            ForgetDirectory(directory);  // removed under us
            continue;
        }
        struct stat status {};
        bool trusted = file && Sys().fstat(file.get(), &status) == 0;
        // The mode is set where a umask took bits: it must not keep the user's next open out.
        if (trusted && made && (status.st_mode & 07777) != 0600) {
            trusted = Sys().fchmod(file.get(), 0600) == 0;
            status.st_mode = (status.st_mode & ~07777u) | 0600;
        }
        trusted = trusted && Trusted(status, user);
        bool locked = false;
        bool written = false;
        if (trusted) {
            locked = LockWholeFile(file.get());
            // A made file is empty: only a replaced one is cut first.
            written = locked && (made || Sys().ftruncate(file.get(), 0) == 0) &&
                      Sys().write(file.get(), &layout, sizeof layout) ==
                          static_cast<ssize_t>(sizeof layout);
        }
        if (!written) {
            // What this open made, or the killed open's record it began to replace, goes; a
            // file another process holds, or one that is not ours, is left alone.
            if (made || locked)
                (void)Sys().unlinkat(at, name.c_str(), 0);
            file.reset();
            ReleaseDirectory(directory, true);
            return nullptr;
        }
        return std::unique_ptr<ExclusiveRecord>(
            new ExclusiveRecord(std::move(file), directory, name, true));
    }
    return nullptr;
}

std::unique_ptr<ExclusiveRecord> ExclusiveRecord::Find(const DeviceIdentity& identity, uid_t user,
                                                       FoundState& found) {
    Place place = OpenPlace(user, false);
    if (!place.parent)
        return nullptr;
    UniqueFd directory = OpenDirectory(place.parent.get(), place.leaf.c_str(), user, false);
    if (!directory)
        return nullptr;
    const std::string name = FileName(identity);
    UniqueFd file(Sys().openat(directory.get(), name.c_str(),
                               O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    off_t size = 0;
    if (!file || !TrustedFile(file.get(), user, &size) ||
        size != static_cast<off_t>(sizeof(ExclusiveRecordLayout)) || !LockWholeFile(file.get()))
        return nullptr;
    ExclusiveRecordLayout layout{};
    if (Sys().read(file.get(), &layout, sizeof layout) != static_cast<ssize_t>(sizeof layout))
        return nullptr;
    if (std::memcmp(layout.magic, kMagic, sizeof kMagic) != 0 ||
        layout.version != kExclusiveRecordVersion || layout.size != sizeof layout ||
        layout.check != Check(layout) || layout.fileSystem != identity.fileSystem ||
        layout.device != identity.device || layout.inode != identity.inode ||
        layout.linesFound > 1 || !PlausibleSettings(layout.settings))
        return nullptr;
    // Its own directory, not the kept one: it may be another user's (root looking for a
    // user's record).
    auto* held = new (std::nothrow) Directory{std::move(place), std::move(directory), user, 1};
    if (held == nullptr)
        return nullptr;
    found.settings = layout.settings;
    found.linesFound = layout.linesFound == 1;
    found.lines = layout.lines;
    return std::unique_ptr<ExclusiveRecord>(
        new ExclusiveRecord(std::move(file), held, name, false));
}

ExclusiveRecord::~ExclusiveRecord() {
    if (!owned_) {
        file_.reset();  // closes with the lock: as it was
        ReleaseDirectory(directory_, false);
        return;
    }
    // Removed while still locked, so no newcomer can find it half gone.
    (void)Sys().unlinkat(directory_->directory.get(), name_.c_str(), 0);
    file_.reset();
    ReleaseDirectory(directory_, true);
}

namespace {

// One entry of a directory read with getdents64, as the kernel lays it out: inode (8 bytes),
// offset (8), record length (2), type (1), then the zero-terminated name.
constexpr size_t kEntryLengthOffset = 16;
constexpr size_t kEntryNameOffset = 19;

// Calls visit(name) for every entry of the open directory; false when it cannot be read.
template <typename Visit>
bool ForEachEntry(int directory, Visit visit) {
    alignas(8) char buffer[16384];
    for (;;) {
        const ssize_t got = Sys().getdents64(directory, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (size_t at = 0; at + kEntryNameOffset < static_cast<size_t>(got);) {
            uint16_t length = 0;
            std::memcpy(&length, buffer + at + kEntryLengthOffset, sizeof length);
            if (length <= kEntryNameOffset || at + length > static_cast<size_t>(got))
                return false;
            const char* entry = buffer + at + kEntryNameOffset;
            if (std::memchr(entry, '\0', length - kEntryNameOffset) == nullptr)
                return false;
            if (visit(entry))
                return true;  // the visitor has its answer
            at += length;
        }
    }
}

bool Number(const char* text, long* value) {
    if (*text < '0' || *text > '9')
        return false;
    long n = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9' || n > 100000000)
            return false;
        n = n * 10 + (*text - '0');
    }
    *value = n;
    return true;
}

}  // namespace

bool DeviceOpenElsewhere(dev_t device, int ownFd) {
    UniqueFd proc(Sys().open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!proc)
        return true;
    const long self = static_cast<long>(getpid());
    bool elsewhere = false;
    const bool read = ForEachEntry(proc.get(), [&](const char* process) {
        long pid = 0;
        if (!Number(process, &pid))
            return false;
        const std::string fds = std::string("/proc/") + process + "/fd";
        UniqueFd list(Sys().open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!list) {
            if (errno == ENOENT || errno == ESRCH)
                return false;  // ended meanwhile
            elsewhere = true;  // a process this one may not look at
            return true;
        }
        const bool listed = ForEachEntry(list.get(), [&](const char* descriptor) {
            long fd = 0;
            if (!Number(descriptor, &fd) || (pid == self && fd == ownFd))
                return false;
            struct stat status {};
            if (Sys().stat((fds + "/" + descriptor).c_str(), &status) != 0)
                return false;  // closed meanwhile
            if (S_ISCHR(status.st_mode) && status.st_rdev == device) {
                elsewhere = true;
                return true;
            }
            return false;
        });
        if (!listed)
            elsewhere = true;
        return elsewhere;
    });
    return elsewhere || !read;
}

}  // namespace orvane::posix
