// The record of a claimed device's found state; see exclusive_record.h.
//
// Keeps: a record exists exactly while its open holds the device, as far as a live process can
// tell (its lock is released by the kernel when the holder dies). Differs: a killed holder's file
// stays until the device's next open of the same user takes it over or writes its own.
#include "platform/posix/comm/exclusive_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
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
bool TrustedFile(int fd, uid_t user, off_t* size) {
    struct stat status {};
    if (Sys().fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        !OwnedPrivately(status, user) || status.st_nlink != 1)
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
        // Inside the loop: a last close of the user's named objects may take the place away.
        Place place = OpenPlace(user, true);
        if (!place.parent) {
            if (errno == ENOENT)
                continue;
            return nullptr;
        }
        UniqueFd directory = OpenDirectory(place.parent.get(), place.leaf.c_str(), user, true);
        if (!directory) {
            if (errno == ENOENT)
                continue;
            return nullptr;
        }
        constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        UniqueFd file(Sys().openat(directory.get(), name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
        const bool made = static_cast<bool>(file);
        if (!file && errno == EEXIST)  // a killed open's record, which this one replaces
            file.reset(Sys().openat(directory.get(), name.c_str(), kFlags, 0));
        if (!file && errno == ENOENT)
            continue;  // the directory was removed under us
        off_t size = 0;
        bool locked = false;
        bool written = false;
        // The mode is set explicitly: a umask must not keep the user's next open out of it.
        if (made && Sys().fchmod(file.get(), 0600) != 0)
            file.reset();
        if (file && TrustedFile(file.get(), user, &size)) {
            locked = LockWholeFile(file.get());
            written = locked && Sys().ftruncate(file.get(), 0) == 0 &&
                      Sys().write(file.get(), &layout, sizeof layout) ==
                          static_cast<ssize_t>(sizeof layout);
        }
        if (!written) {
            // What this open made, or the killed open's record it began to replace, goes; a
            // file another process holds, or one that is not ours, is left alone.
            if (made || locked)
                (void)Sys().unlinkat(directory.get(), name.c_str(), 0);
            file.reset();
            directory.reset();
            RemoveDirectoryIfEmpty(place);
            return nullptr;
        }
        return std::unique_ptr<ExclusiveRecord>(
            new ExclusiveRecord(std::move(file), user, name, true));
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
    found.settings = layout.settings;
    found.linesFound = layout.linesFound == 1;
    found.lines = layout.lines;
    return std::unique_ptr<ExclusiveRecord>(
        new ExclusiveRecord(std::move(file), user, name, false));
}

ExclusiveRecord::~ExclusiveRecord() {
    if (!owned_)
        return;  // the file closes with the lock: as it was
    Place place = OpenPlace(user_, false);
    if (!place.parent)
        return;
    UniqueFd directory = OpenDirectory(place.parent.get(), place.leaf.c_str(), user_, false);
    if (!directory)
        return;
    // Removed while still locked, so no newcomer can find it half gone.
    (void)Sys().unlinkat(directory.get(), name_.c_str(), 0);
    directory.reset();
    file_.reset();
    RemoveDirectoryIfEmpty(place);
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
