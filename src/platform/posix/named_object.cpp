// Named kernel objects: the per-user directory, one file per name, kernel-released holder locks.
//
// Keeps: a name exists while some process (of this user) holds a handle and not a moment longer;
// a killed process stops counting at once (its locks die with it); the second creator of a live
// name opens it; other users' objects are refused; no file outlives the last handle (a file left
// by a killed last holder is removed by the next process that meets it).
// Differs: names are shared by every process of the user rather than of one logon session; the
// Windows "Global\" and "Local\" prefixes are plain characters of the name; a name longer than a
// file name can be (255 bytes once escaped) fails with ERROR_FILENAME_EXCED_RANGE. A mutex that
// a thread of this process abandoned stays (and keeps its file) until another thread takes it
// over or the process ends, even when every handle was closed.
//
// The protocol, per process and name (one descriptor, one shared lock):
// - open: open(O_NOFOLLOW), check owner and mode, take the gate and the shared lock (waits only
//   while another process holds the exclusive lock for a moment), check the file still has its
//   link (else it was unlinked meanwhile: start again), then try the exclusive lock: if that
//   succeeds nobody else holds the object, it is stale and counts as missing.
// - create: an unnamed O_TMPFILE is sized, mapped, initialised and share-locked, and only then
//   linked under the name; when the name is taken, that object is opened instead (and the
//   unnamed one thrown away). A stale file is re-initialised under the exclusive lock, which then
//   converts atomically to shared.
// - last close in the process: unmap, drop the shared lock, try the exclusive one: success means
//   nobody holds the object any more: unlink it (if it still has its link), then close.
// Cost: the read path creates and closes a name on every waiting read, so the steps are kept
// few: the checked per-user directory stays open while this process holds any named object
// (created names are resolved against it), and it is removed, if empty, once the process holds
// none. A file is only ever linked once (an O_TMPFILE loses the right to a link when it is
// unlinked), so "still linked" is its link count and needs no path lookup.
#include "platform/posix/named_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/errors.h"
#include "platform/posix/syscalls.h"

namespace orvane::posix {
namespace {

constexpr std::uint32_t kMagic = 0x4F52564Eu;  // "ORVN"
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kFileSize = kHeaderSize + kNamedPayloadSize;
constexpr std::size_t kMaxFileName = 255;  // NAME_MAX
// Each retry follows an unlink by another process; a name that keeps vanishing under us this
// often is being fought over by a faulty peer.
constexpr int kMaxAttempts = 64;

struct Header {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t kind;
    std::uint32_t reserved;
};

// A checked object directory, held open (with its parent, which removes it) while this process
// holds objects in it. The last reference closes both and removes the directory if it is empty.
struct Place {
    int parentFd = -1;
    int fd = -1;
    std::string leaf;
    bool fresh = false;  // just opened: files that killed processes left are still to go
    ~Place();
};

struct Registry {
    std::mutex mutex;  // also serialises this process's file-system steps for named objects
    std::string base;  // for tests: the parent of the object directory; empty: the system's place
    // The place this process holds objects in; expired while it holds none. Names in objects
    // belong to it.
    std::weak_ptr<Place> place;
    std::unordered_map<std::string, std::weak_ptr<NamedObject>> objects;
};

// Made on first use, not as a static object: named objects may be closed from the unload path
// after static destructors. Freed at unload once this process holds no named object.
std::atomic<Registry*> g_registry{nullptr};

Registry& TheRegistry() {
    Registry* registry = g_registry.load(std::memory_order_acquire);
    if (registry)
        return *registry;
    auto* fresh = new Registry;
    if (!g_registry.compare_exchange_strong(registry, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        return *registry;
    }
    return *fresh;
}

// Letters, digits, '_' and '-' stay; every other byte becomes %XX, so no name can leave the
// directory or collide with another name.
bool FileNameFor(LPCSTR name, std::string& fileName) {
    static const char kHex[] = "0123456789ABCDEF";
    fileName.clear();
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        unsigned char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-';
        if (plain) {
            fileName += static_cast<char>(c);
        } else {
            fileName += '%';
            fileName += kHex[c >> 4];
            fileName += kHex[c & 15];
        }
        if (fileName.size() > kMaxFileName)
            return false;
    }
    return true;
}

// Byte 0 of a file carries the holders' locks (shared per holding process; exclusive for the
// one that finds it has no other holder). Byte 1 is a gate that openers take around their "is
// anyone else holding it?" test, so that two processes opening a stale file at once cannot each
// see the other's shared lock and both take the dead object for a live one.
constexpr off_t kHolderByte = 0;
constexpr off_t kGateByte = 1;

bool Lock(int fd, short type, bool wait, off_t byte = kHolderByte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return Sys().fcntl_lock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0;
}

// Only this user's, owner-only files and directories are trusted.
bool OwnedPrivately(const struct stat& status) {
    return status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Opens a directory that may hold this user's object directory: this user's, and writable by
// nobody else (so nobody else can create, replace or remove what is in it). -1 otherwise
// (errno set; EACCES for a directory of the wrong owner or mode).
int OpenCheckedParent(const std::string& path, bool ownerOnly) {
    int fd = Sys().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct stat status {};
    const mode_t forbidden = ownerOnly ? 077 : 022;
    if (Sys().fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & forbidden) != 0) {
        Sys().close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// The home directory the password database gives this user (the same for every process of
// the user, unlike $HOME); empty when there is none.
std::string HomeDirectory() {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/') {
        return std::string();
    }
    return found->pw_dir;
}

// Where this user's object directory lives, so that every process of the user finds the same
// one and no other user can make, fill or remove anything there:
// - root: /run/orvane (only root can write /run);
// - another user: orvane in /run/user/<uid>, the user's private runtime directory (a tmpfs of
//   its own where the system provides one);
// - a user without one (no login session, as for some services): .orvane in the home directory
//   that the password database names, if it is the user's own and writable by nobody else;
// - otherwise there is no safe place: named objects fail with ERROR_PATH_NOT_FOUND.
// Opens the parent, checked, and names the object directory in it; -1 with the last error set.
int OpenParent(const std::string& base, std::string& parentPath, std::string& leaf) {
    const unsigned long uid = static_cast<unsigned long>(geteuid());
    std::vector<std::pair<std::string, bool>> candidates;  // (parent, owner-only)
    if (!base.empty()) {
        candidates.emplace_back(base, false);
        leaf = "orvane-" + std::to_string(uid);
    } else if (uid == 0) {
        candidates.emplace_back("/run", false);
        leaf = "orvane";
    } else {
        candidates.emplace_back("/run/user/" + std::to_string(uid), true);
        std::string home = HomeDirectory();
        if (!home.empty())
            candidates.emplace_back(home, false);
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        int fd = OpenCheckedParent(candidates[i].first, candidates[i].second);
        if (fd >= 0) {
            parentPath = candidates[i].first;
            if (base.empty() && uid != 0)
                leaf = i == 0 ? "orvane" : ".orvane";
            return fd;
        }
    }
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
}

// Opens this user's object directory in its checked parent, making it when create is set; -1
// with the last error set when it is missing (ERROR_FILE_NOT_FOUND) or not this user's private
// directory (ERROR_ACCESS_DENIED). The mode is set explicitly: a program's umask must not make
// it unusable for the user's other programs.
int OpenObjectDirectory(int parentFd, const std::string& leaf, bool create) {
    bool made = false;
    int fd = -1;
    for (int attempt = 0; attempt < kMaxAttempts && fd < 0; ++attempt) {
        if (create) {
            if (Sys().mkdirat(parentFd, leaf.c_str(), 0700) == 0) {
                made = true;
            } else if (errno != EEXIST) {
                FailFromErrno();
                return -1;
            }
        }
        fd = Sys().openat(parentFd, leaf.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd >= 0)
            break;
        int error = errno;
        // Another process's last close removed it between the two steps: make it again.
        if (error == ENOENT && create)
            continue;
        if (error == ENOTDIR || error == ELOOP)
            Fail(ERROR_ACCESS_DENIED);
        else
            FailFromErrno(error);
        return -1;
    }
    if (fd < 0) {
        Fail(ERROR_GEN_FAILURE);
        return -1;
    }
    struct stat status {};
    bool trusted =
        Sys().fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && OwnedPrivately(status);
    if (trusted && (status.st_mode & 0700) != 0700 && Sys().fchmod(fd, 0700) != 0)
        trusted = false;
    if (!trusted) {
        Sys().close(fd);
        if (made)
            Sys().unlinkat(parentFd, leaf.c_str(), AT_REMOVEDIR);
        Fail(ERROR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

Place::~Place() {
    if (fd >= 0)
        Sys().close(fd);
    if (parentFd >= 0) {
        Sys().unlinkat(parentFd, leaf.c_str(), AT_REMOVEDIR);  // fails while not empty
        Sys().close(parentFd);
    }
}

enum class Found { kLive, kStale, kMissing, kFailed };

// Opens the file linked under name in the object directory and takes its shared lock (kLive),
// or, when nobody else holds it, its exclusive lock (kStale). kMissing: no such file.
Found OpenLinked(int directoryFd, const char* name, int& fdOut, struct stat& statusOut) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        int fd = Sys().openat(directoryFd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == ENOENT)
                return Found::kMissing;
            FailFromErrno();
            return Found::kFailed;
        }
        if (!Lock(fd, F_WRLCK, true, kGateByte) || !Lock(fd, F_RDLCK, true)) {
            int error = errno;
            Sys().close(fd);
            FailFromErrno(error);
            return Found::kFailed;
        }
        struct stat status {};
        if (Sys().fstat(fd, &status) != 0) {
            int error = errno;
            Sys().close(fd);
            FailFromErrno(error);
            return Found::kFailed;
        }
        if (!S_ISREG(status.st_mode) || !OwnedPrivately(status)) {
            Sys().close(fd);
            Fail(ERROR_ACCESS_DENIED);
            return Found::kFailed;
        }
        if (status.st_nlink == 0) {
            Sys().close(fd);  // unlinked (and maybe replaced) while we waited: look again
            continue;
        }
        Found found = Lock(fd, F_WRLCK, false) ? Found::kStale : Found::kLive;
        // A later opener now waits for the shared lock until a stale object is made new again.
        Lock(fd, F_UNLCK, false, kGateByte);
        fdOut = fd;
        statusOut = status;
        return found;
    }
    Fail(ERROR_GEN_FAILURE);
    return Found::kFailed;
}

void* MapFile(int fd) {
    void* mapping = Sys().mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        FailFromErrno();
        return nullptr;
    }
    return mapping;
}

// Maps a live object (status: its file, as OpenLinked saw it) and checks that it is one of ours
// of the wanted kind.
void* MapLive(int fd, const struct stat& status, NamedKind kind) {
    if (status.st_size != static_cast<off_t>(kFileSize)) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* mapping = MapFile(fd);
    if (!mapping)
        return nullptr;
    const Header* header = static_cast<const Header*>(mapping);
    if (header->magic != kMagic || header->version != kLayoutVersion ||
        header->kind != static_cast<std::uint32_t>(kind)) {
        Sys().munmap(mapping, kFileSize);
        Fail(ERROR_INVALID_HANDLE);  // what Windows says for a name held by another kind
        return nullptr;
    }
    return mapping;
}

// Sizes, maps and initialises a file that no other process can see or use yet. A new file is
// empty already; a stale one is emptied first, so the payload starts zero-filled either way.
// The file's blocks are allocated before it is mapped: on a full file system that fails here
// with an error code, where a sparse file would fault (SIGBUS) at the first write.
void* Initialise(int fd, NamedKind kind, const NamedInitialiser& initialiser, bool empty) {
    if ((!empty && Sys().ftruncate(fd, 0) != 0) ||
        Sys().fallocate(fd, 0, static_cast<off_t>(kFileSize)) != 0) {
        FailFromErrno();
        return nullptr;
    }
    void* mapping = MapFile(fd);
    if (!mapping)
        return nullptr;
    Header* header = static_cast<Header*>(mapping);
    header->version = kLayoutVersion;
    header->kind = static_cast<std::uint32_t>(kind);
    if (initialiser.initialise &&
        !initialiser.initialise(static_cast<char*>(mapping) + kHeaderSize)) {
        Sys().munmap(mapping, kFileSize);
        return nullptr;
    }
    header->magic = kMagic;
    return mapping;
}

std::string ProcFdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Set (the registry's lock held) once the kernel has refused to link a descriptor directly
// (older kernels allow that only with CAP_DAC_READ_SEARCH): links then go through /proc.
bool g_linkByDescriptorRefused = false;

// Gives the unnamed file fd the name; 0, or -1 with errno. Linking the descriptor itself skips
// resolving its /proc link, which costs as much again.
int LinkUnnamed(int fd, int directoryFd, const char* name) {
    if (!g_linkByDescriptorRefused) {
        if (Sys().linkat(fd, "", directoryFd, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM)
            return -1;
        // ENOENT is also what a removed directory says: only a success by the other way tells
        // that this way is refused.
    }
    if (Sys().linkat(AT_FDCWD, ProcFdPath(fd).c_str(), directoryFd, name, AT_SYMLINK_FOLLOW) != 0)
        return -1;
    g_linkByDescriptorRefused = true;
    return 0;
}

// kDirectoryGone: the object directory was removed meanwhile (its last object closed).
enum class Published { kYes, kNameTaken, kDirectoryGone, kFailed };

// Creates the object as an unnamed file and links it under name once it is ready. Its mode is
// set explicitly, whatever this program's umask: another program of the user must open it.
Published CreateFresh(int directoryFd, const char* name, NamedKind kind,
                      const NamedInitialiser& initialiser, int& fdOut, void*& mappingOut) {
    int fd = Sys().openat(directoryFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ENOENT)
            return Published::kDirectoryGone;
        FailFromErrno();
        return Published::kFailed;
    }
    if (Sys().fchmod(fd, 0600) != 0) {
        FailFromErrno();
        Sys().close(fd);
        return Published::kFailed;
    }
    void* mapping = Initialise(fd, kind, initialiser, true);
    if (!mapping) {
        Sys().close(fd);
        return Published::kFailed;
    }
    bool locked = Lock(fd, F_RDLCK, false);
    int error = errno;
    if (locked && LinkUnnamed(fd, directoryFd, name) == 0) {
        fdOut = fd;
        mappingOut = mapping;
        return Published::kYes;
    }
    if (locked)
        error = errno;
    if (initialiser.discard)
        initialiser.discard(static_cast<char*>(mapping) + kHeaderSize);
    Sys().munmap(mapping, kFileSize);
    Sys().close(fd);
    if (locked && error == EEXIST)
        return Published::kNameTaken;
    if (locked && error == ENOENT)
        return Published::kDirectoryGone;
    FailFromErrno(error);
    return Published::kFailed;
}

// Unlinks the file fd has open if it still has its link (the caller holds the exclusive lock, so
// no other process can unlink it meanwhile, and a file is never linked a second time: a link
// left means the name still names it). True when it did.
bool UnlinkIfLinked(int directoryFd, const std::string& name, int fd) {
    struct stat opened {};
    return Sys().fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
           Sys().unlinkat(directoryFd, name.c_str(), 0) == 0;
}

// Removes the files in a just opened object directory that no process holds: left by a process
// killed while it alone held them (nobody else would meet them until the name is used again).
// A file held, being made new or just being linked has a lock on it and stays.
// False (the last error set) when the directory cannot be read: it is then no place to keep
// objects in either.
bool RemoveStaleFiles(int directoryFd) {
    int listFd = Sys().openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (listFd < 0)
        return FailFromErrno();
    DIR* list = fdopendir(listFd);
    if (!list) {
        Sys().close(listFd);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    bool readable = true;
    while (dirent* entry = readdir(list)) {
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
            continue;
        int fd = Sys().openat(directoryFd, entry->d_name,
                              O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == EACCES || errno == ENXIO)
                continue;  // gone meanwhile, or nothing of ours
            readable = FailFromErrno();
            break;
        }
        struct stat status {};
        if (Sys().fstat(fd, &status) != 0) {
            readable = FailFromErrno();
        } else if (S_ISREG(status.st_mode) && OwnedPrivately(status)) {
            if (Lock(fd, F_WRLCK, false))
                UnlinkIfLinked(directoryFd, entry->d_name, fd);
            else if (errno != EAGAIN && errno != EACCES)  // not just held by someone
                readable = FailFromErrno();
        }
        Sys().close(fd);
        if (!readable)
            break;
    }
    closedir(list);
    return readable;
}

// The leave protocol for the process's last reference to a file.
void Leave(int directoryFd, const std::string& name, int fd, void* mapping) {
    Sys().munmap(mapping, kFileSize);
    Lock(fd, F_UNLCK, false);
    if (Lock(fd, F_WRLCK, false))
        UnlinkIfLinked(directoryFd, name, fd);
    Sys().close(fd);
}

std::shared_ptr<NamedObject> Wrap(const std::shared_ptr<Place>& place, const std::string& name,
                                  int fd, void* mapping, NamedKind kind) {
    try {
        return std::make_shared<NamedObject>(place, name, fd, mapping, kind);
    } catch (const std::bad_alloc&) {
        Leave(place->fd, name, fd, mapping);  // the destructor's steps, by hand
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

enum class Mode { kOpen, kCreate };

// Opens a name no NamedObject of this process holds, through the files of the checked object
// directory. The registry's lock is held.
std::shared_ptr<NamedObject> AcquireFromFiles(const std::shared_ptr<Place>& place,
                                              const std::string& fileName, NamedKind kind,
                                              Mode mode, const NamedInitialiser* initialiser,
                                              bool& existed) {
    const bool creating = mode == Mode::kCreate;
    const int directoryFd = place->fd;
    const char* name = fileName.c_str();
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        int fd = -1;
        void* mapping = nullptr;
        if (creating) {
            // Most creates meet a name nobody holds (the read path's events): link first, and
            // open the holder's object only when the name turns out to be taken.
            Published published = CreateFresh(directoryFd, name, kind, *initialiser, fd, mapping);
            if (published == Published::kFailed)
                return nullptr;
            if (published == Published::kDirectoryGone) {
                SetLastError(ERROR_PATH_NOT_FOUND);  // the caller opens the directory again
                return nullptr;
            }
            if (published == Published::kYes)
                return Wrap(place, fileName, fd, mapping, kind);
        }
        struct stat status {};
        Found found = OpenLinked(directoryFd, name, fd, status);
        if (found == Found::kFailed)
            return nullptr;
        if (found == Found::kMissing) {
            if (!creating) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return nullptr;
            }
            continue;  // the holder closed it meanwhile: create again
        }
        if (found == Found::kStale && !creating) {
            // Left by a killed last holder: it does not exist; clear it away.
            UnlinkIfLinked(directoryFd, fileName, fd);
            Sys().close(fd);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (found == Found::kStale) {
            mapping = Initialise(fd, kind, *initialiser, false);
            // Exclusive to shared in one step: openers waiting for the shared lock see a
            // finished object.
            if (!mapping || !Lock(fd, F_RDLCK, false)) {
                if (mapping) {
                    FailFromErrno();
                    if (initialiser->discard) {
                        initialiser->discard(static_cast<char*>(mapping) + kHeaderSize);
                    }
                    Sys().munmap(mapping, kFileSize);
                }
                DWORD error = GetLastError();
                UnlinkIfLinked(directoryFd, fileName, fd);
                Sys().close(fd);
                SetLastError(error);
                return nullptr;
            }
            return Wrap(place, fileName, fd, mapping, kind);
        }
        mapping = MapLive(fd, status, kind);
        if (!mapping) {
            DWORD error = GetLastError();
            Lock(fd, F_UNLCK, false);
            if (Lock(fd, F_WRLCK, false))
                UnlinkIfLinked(directoryFd, fileName, fd);
            Sys().close(fd);
            SetLastError(error);
            return nullptr;
        }
        existed = true;
        return Wrap(place, fileName, fd, mapping, kind);
    }
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
}

// The place this process holds objects in, or a newly opened and checked one (stale files
// cleared away); null with the last error set. A missing directory is ERROR_FILE_NOT_FOUND
// unless create is set. The registry's lock is held.
std::shared_ptr<Place> HeldOrOpenPlace(Registry& registry, bool create) {
    std::shared_ptr<Place> place = registry.place.lock();
    if (place)
        return place;
    std::string parentPath;
    std::string leaf;
    int parentFd = OpenParent(registry.base, parentPath, leaf);
    if (parentFd < 0) {
        if (!create)
            SetLastError(ERROR_FILE_NOT_FOUND);  // no place: no object of any name exists
        return nullptr;
    }
    int fd = OpenObjectDirectory(parentFd, leaf, create);
    if (fd < 0) {
        DWORD error = GetLastError();
        Sys().close(parentFd);
        SetLastError(!create && error == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error);
        return nullptr;
    }
    try {
        place = std::make_shared<Place>();
    } catch (const std::bad_alloc&) {
        Sys().close(fd);
        Sys().close(parentFd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    place->parentFd = parentFd;
    place->fd = fd;
    place->leaf = leaf;
    place->fresh = true;
    registry.place = place;
    registry.objects.clear();
    return place;
}

std::shared_ptr<NamedObject> Acquire(LPCSTR name, NamedKind kind, Mode mode,
                                     const NamedInitialiser* initialiser, bool& existed) {
    existed = false;
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string fileName;
    if (!FileNameFor(name, fileName)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    Registry& registry = TheRegistry();
    std::shared_ptr<NamedObject> object;
    std::shared_ptr<Place> place;
    std::unique_lock<std::mutex> lock(registry.mutex);

    if (!registry.place.expired()) {
        auto known = registry.objects.find(fileName);
        if (known != registry.objects.end())
            object = known->second.lock();
    }
    if (object) {
        if (object->Kind() != kind) {
            lock.unlock();  // the reference may be the last one: its release takes the lock
            object.reset();
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        existed = true;
        return object;
    }

    const bool creating = mode == Mode::kCreate;
    for (int attempt = 0; attempt < kMaxAttempts && !object; ++attempt) {
        place = HeldOrOpenPlace(registry, creating);
        if (!place)
            break;
        object = AcquireFromFiles(place, fileName, kind, mode, initialiser, existed);
        if (object || GetLastError() != ERROR_PATH_NOT_FOUND)
            break;
        // Another process's last close removed the emptied directory before the link.
        registry.place.reset();
        place.reset();
    }
    // Stale files are looked for once the new object has its name, so that the directory is
    // not empty meanwhile (another process's last close would remove it under this one).
    if (object && place->fresh) {
        place->fresh = false;
        if (!RemoveStaleFiles(place->fd)) {
            DWORD error = GetLastError();
            lock.unlock();  // the object's release takes the lock
            object.reset();
            lock.lock();
            SetLastError(error);
        }
    }
    if (!object) {
        DWORD error = GetLastError();
        place.reset();  // with the lock held: closing the place may remove the directory
        SetLastError(error);
        return nullptr;
    }
    try {
        registry.objects[fileName] = object;
    } catch (const std::bad_alloc&) {
        // Still usable; later opens in this process just go through the file system.
    }
    place.reset();
    return object;
}

}  // namespace

NamedObject::NamedObject(std::shared_ptr<void> place, std::string name, int fd, void* mapping,
                         NamedKind kind)
    : place_(std::move(place)), name_(std::move(name)), fd_(fd), mapping_(mapping), kind_(kind) {}

// The place (and the directory) goes with the last object in it, with the registry's lock held
// so that a creator opening the directory again does not meet it half removed.
NamedObject::~NamedObject() {
    Registry& registry = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto known = registry.objects.find(name_);
        if (known != registry.objects.end() && known->second.expired() &&
            registry.place.lock() == place_) {
            registry.objects.erase(known);
        }
    }
    Leave(static_cast<Place*>(place_.get())->fd, name_, fd_, mapping_);
    std::lock_guard<std::mutex> lock(registry.mutex);
    place_.reset();
}

void* NamedObject::Payload() const {
    return static_cast<char*>(mapping_) + kHeaderSize;
}

std::shared_ptr<NamedObject> CreateNamedObject(LPCSTR name, NamedKind kind,
                                               const NamedInitialiser& initialiser, bool& existed) {
    return Acquire(name, kind, Mode::kCreate, &initialiser, existed);
}

std::shared_ptr<NamedObject> OpenNamedObject(LPCSTR name, NamedKind kind) {
    bool existed = false;
    return Acquire(name, kind, Mode::kOpen, nullptr, existed);
}

void SetNamedObjectBaseForTesting(const std::string& baseDirectory) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.base = baseDirectory;
    registry.place.reset();  // objects already open keep theirs
    registry.objects.clear();
}

bool ReleaseNamedObjectRegistryIfUnused() {
    Registry* registry = g_registry.load(std::memory_order_acquire);
    if (!registry)
        return true;
    {
        std::lock_guard<std::mutex> lock(registry->mutex);
        if (!registry->place.expired())
            return false;
    }
    g_registry.store(nullptr, std::memory_order_release);
    delete registry;
    return true;
}

std::string NamedObjectDirectory() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::string parentPath;
    std::string leaf;
    int fd = OpenParent(registry.base, parentPath, leaf);
    if (fd < 0)
        return std::string();
    Sys().close(fd);
    return parentPath + "/" + leaf;
}

}  // namespace orvane::posix
