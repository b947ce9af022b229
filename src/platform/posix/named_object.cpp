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

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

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

struct Registry {
    std::mutex mutex;  // also serialises this process's file-system steps for named objects
    std::string base = "/dev/shm";
    std::string directory;  // the per-user directory under base; empty until first needed
    // The per-user directory, checked and held open while this process holds a named object
    // (or is creating one); -1 otherwise. Holding it does not keep a removed directory alive
    // for names: creating in one fails with ENOENT, which sends the creator to check again.
    int directoryFd = -1;
    std::size_t held = 0;  // NamedObjects alive in this process
    std::unordered_map<std::string, std::weak_ptr<NamedObject>> objects;
};

// Never destroyed: named objects may be closed from the unload path after static destructors.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// Worked out once (the registry's lock held), so that opening a name this process holds makes
// no system call at all. A process that changes its effective user afterwards keeps using the
// first user's directory, whose owner check then refuses it.
const std::string& UserDirectory(Registry& registry) {
    if (registry.directory.empty()) {
        registry.directory =
            registry.base + "/orvane-" + std::to_string(static_cast<unsigned long>(geteuid()));
    }
    return registry.directory;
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

// Opens the per-user directory, making it if needed; -1 with the last error set when it is not
// this user's private directory.
int OpenTrustedDirectory(const std::string& directory) {
    int fd = -1;
    for (int attempt = 0; attempt < kMaxAttempts && fd < 0; ++attempt) {
        if (Sys().mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            FailFromErrno();
            return -1;
        }
        fd = Sys().open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd >= 0)
            break;
        int error = errno;
        // Another process's last close removed it between the two steps: make it again.
        if (error == ENOENT)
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
    if (!trusted) {
        Sys().close(fd);
        Fail(ERROR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

// The held-open per-user directory (opened and checked when not yet), or -1 with the last error.
int DirectoryFd(Registry& registry) {
    if (registry.directoryFd < 0)
        registry.directoryFd = OpenTrustedDirectory(UserDirectory(registry));
    return registry.directoryFd;
}

void ForgetDirectory(Registry& registry) {
    if (registry.directoryFd >= 0)
        Sys().close(registry.directoryFd);
    registry.directoryFd = -1;
}

// Called (the registry's lock held) whenever this process may have stopped holding named
// objects: once it holds none, the directory descriptor goes, and the directory too if it is
// empty and ours to remove: this process just unlinked a file in it (removedOne), or had it open
// as checked (it may have made it). A directory that failed the check is never touched. A
// creator that meets the directory gone makes it again.
void ReleaseDirectoryIfUnused(Registry& registry, const std::string& directory, bool removedOne) {
    if (registry.held != 0)
        return;
    const bool checked = registry.directoryFd >= 0;
    ForgetDirectory(registry);
    if (removedOne || checked)
        Sys().rmdir(directory.c_str());  // fails while not empty
}

std::string DirectoryOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

enum class Found { kLive, kStale, kMissing, kFailed };

// Opens the file linked under name (relative to directoryFd) and takes its shared lock (kLive),
// or, when nobody else holds it, its exclusive lock (kStale). kMissing: no such file. In a
// trusted directory (this user's private one) only this user can have made the file, so its
// owner is checked once the locks are taken; elsewhere before the first wait.
Found OpenLinked(int directoryFd, const char* name, bool trustedDirectory, int& fdOut,
                 struct stat& statusOut) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        int fd = Sys().openat(directoryFd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == ENOENT)
                return Found::kMissing;
            FailFromErrno();
            return Found::kFailed;
        }
        struct stat status {};
        if (!trustedDirectory && (Sys().fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
                                  !OwnedPrivately(status))) {
            Sys().close(fd);
            Fail(ERROR_ACCESS_DENIED);
            return Found::kFailed;
        }
        if (!Lock(fd, F_WRLCK, true, kGateByte) || !Lock(fd, F_RDLCK, true)) {
            int error = errno;
            Sys().close(fd);
            FailFromErrno(error);
            return Found::kFailed;
        }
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
void* Initialise(int fd, NamedKind kind, const NamedInitialiser& initialiser, bool empty) {
    if ((!empty && Sys().ftruncate(fd, 0) != 0) ||
        Sys().ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) {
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

// kDirectoryGone: the per-user directory was removed meanwhile (its last object closed).
enum class Published { kYes, kNameTaken, kDirectoryGone, kFailed };

// Creates the object as an unnamed file and links it under name once it is ready.
Published CreateFresh(int directoryFd, const char* name, NamedKind kind,
                      const NamedInitialiser& initialiser, int& fdOut, void*& mappingOut) {
    int fd = Sys().openat(directoryFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ENOENT)
            return Published::kDirectoryGone;
        FailFromErrno();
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
// left means path still names it). True when it did.
bool UnlinkIfLinked(const std::string& path, int fd) {
    struct stat opened {};
    return Sys().fstat(fd, &opened) == 0 && opened.st_nlink > 0 && Sys().unlink(path.c_str()) == 0;
}

// The leave protocol for the process's last reference to a file.
// True when this made the object cease to exist (its file was unlinked).
bool Leave(const std::string& path, int fd, void* mapping) {
    Sys().munmap(mapping, kFileSize);
    Lock(fd, F_UNLCK, false);
    bool removed = Lock(fd, F_WRLCK, false) && UnlinkIfLinked(path, fd);
    Sys().close(fd);
    return removed;
}

std::shared_ptr<NamedObject> Wrap(const std::string& path, int fd, void* mapping, NamedKind kind) {
    try {
        return std::make_shared<NamedObject>(path, fd, mapping, kind);
    } catch (const std::bad_alloc&) {
        Leave(path, fd, mapping);  // the destructor's steps, by hand
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

enum class Mode { kOpen, kCreate };

// Opens a name no NamedObject of this process holds, through the file system: by path (any
// directory: a missing one means the name is missing) for an open, through the checked per-user
// directory for a create. The registry's lock is held.
std::shared_ptr<NamedObject> AcquireFromFiles(Registry& registry, const std::string& fileName,
                                              const std::string& path, NamedKind kind, Mode mode,
                                              const NamedInitialiser* initialiser, bool& existed,
                                              bool& removedOne) {
    const bool creating = mode == Mode::kCreate;
    int directoryFd = AT_FDCWD;
    if (creating) {
        directoryFd = DirectoryFd(registry);
        if (directoryFd < 0)
            return nullptr;
    }
    const char* name = creating ? fileName.c_str() : path.c_str();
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
                ForgetDirectory(registry);
                directoryFd = DirectoryFd(registry);
                if (directoryFd < 0)
                    return nullptr;
                continue;
            }
            if (published == Published::kYes)
                return Wrap(path, fd, mapping, kind);
        }
        struct stat status {};
        Found found = OpenLinked(directoryFd, name, creating, fd, status);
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
            removedOne = UnlinkIfLinked(path, fd);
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
                removedOne = UnlinkIfLinked(path, fd);
                Sys().close(fd);
                return nullptr;
            }
            return Wrap(path, fd, mapping, kind);
        }
        mapping = MapLive(fd, status, kind);
        if (!mapping) {
            DWORD error = GetLastError();
            Lock(fd, F_UNLCK, false);
            if (Lock(fd, F_WRLCK, false))
                removedOne = UnlinkIfLinked(path, fd);
            Sys().close(fd);
            SetLastError(error);
            return nullptr;
        }
        existed = true;
        return Wrap(path, fd, mapping, kind);
    }
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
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
    std::unique_lock<std::mutex> lock(registry.mutex);
    const std::string path = UserDirectory(registry) + "/" + fileName;

    auto known = registry.objects.find(path);
    if (known != registry.objects.end())
        object = known->second.lock();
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

    bool removedOne = false;
    object =
        AcquireFromFiles(registry, fileName, path, kind, mode, initialiser, existed, removedOne);
    if (!object) {
        // A failed create may have made the directory; a failed open may have cleared a stale
        // file away.
        DWORD error = GetLastError();
        ReleaseDirectoryIfUnused(registry, DirectoryOf(path), removedOne);
        SetLastError(error);
        return nullptr;
    }
    try {
        registry.objects[path] = object;
    } catch (const std::bad_alloc&) {
        // Still usable; later opens in this process just go through the file system.
    }
    return object;
}

}  // namespace

// Constructed by Wrap, with the registry's lock held.
NamedObject::NamedObject(std::string path, int fd, void* mapping, NamedKind kind)
    : path_(std::move(path)), fd_(fd), mapping_(mapping), kind_(kind) {
    ++TheRegistry().held;
}

// The file steps run outside the registry's lock, so that closes do not queue behind each
// other; the object still counts as held until they are done, so the directory stays.
NamedObject::~NamedObject() {
    Registry& registry = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto known = registry.objects.find(path_);
        if (known != registry.objects.end() && known->second.expired()) {
            registry.objects.erase(known);
        }
    }
    bool removed = Leave(path_, fd_, mapping_);
    std::lock_guard<std::mutex> lock(registry.mutex);
    --registry.held;
    ReleaseDirectoryIfUnused(registry, DirectoryOf(path_), removed);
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
    ForgetDirectory(registry);
    registry.base = baseDirectory;
    registry.directory.clear();
}

std::string NamedObjectDirectory() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return UserDirectory(registry);
}

}  // namespace orvane::posix
