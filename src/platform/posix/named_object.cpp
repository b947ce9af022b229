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
//   while another process holds the exclusive lock for a moment), check the path still names
//   this file (else it was unlinked meanwhile: start again), then try the exclusive lock: if that
//   succeeds nobody else holds the object, it is stale and counts as missing.
// - create of a missing name: an unnamed O_TMPFILE is sized, mapped, initialised and share-locked,
//   and only then linked under the name; losing that race to another creator means opening its
//   object instead. A stale file is re-initialised under the exclusive lock, which then converts
//   atomically to shared.
// - last close in the process: unmap, drop the shared lock, try the exclusive one: success means
//   nobody holds the object any more: unlink it (if the path still names it), then close.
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

// The per-user directory, made if asked; false with the last error set when it is missing or
// not this user's private directory.
bool CheckDirectory(const std::string& directory, bool create) {
    int fd = -1;
    for (int attempt = 0; attempt < kMaxAttempts && fd < 0; ++attempt) {
        if (create && Sys().mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            return FailFromErrno();
        }
        fd = Sys().open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd >= 0)
            break;
        int error = errno;
        // Another process's last close removed it between the two steps: make it again.
        if (create && error == ENOENT)
            continue;
        return (error == ENOTDIR || error == ELOOP) ? Fail(ERROR_ACCESS_DENIED)
                                                    : FailFromErrno(error);
    }
    if (fd < 0)
        return Fail(ERROR_GEN_FAILURE);
    struct stat status {};
    bool trusted =
        Sys().fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && OwnedPrivately(status);
    Sys().close(fd);
    return trusted ? TRUE : Fail(ERROR_ACCESS_DENIED);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class Found { kLive, kStale, kMissing, kFailed };

// Opens the file linked under path and takes its shared lock (kLive), or, when nobody else holds
// it, its exclusive lock (kStale). kMissing: no such file.
Found OpenLinked(const std::string& path, int& fdOut) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        int fd = Sys().open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == ENOENT)
                return Found::kMissing;
            FailFromErrno();
            return Found::kFailed;
        }
        struct stat opened {};
        if (Sys().fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !OwnedPrivately(opened)) {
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
        struct stat linked {};
        if (Sys().stat(path.c_str(), &linked) != 0 || !SameFile(opened, linked)) {
            Sys().close(fd);  // unlinked (and maybe replaced) while we waited: look again
            continue;
        }
        Found found = Lock(fd, F_WRLCK, false) ? Found::kStale : Found::kLive;
        // A later opener now waits for the shared lock until a stale object is made new again.
        Lock(fd, F_UNLCK, false, kGateByte);
        fdOut = fd;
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

// Maps a live object and checks that it is one of ours of the wanted kind.
void* MapLive(int fd, NamedKind kind) {
    struct stat status {};
    if (Sys().fstat(fd, &status) != 0) {
        FailFromErrno();
        return nullptr;
    }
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

// Sizes, maps and initialises a file that no other process can see or use yet.
void* Initialise(int fd, NamedKind kind, const NamedInitialiser& initialiser) {
    if (Sys().ftruncate(fd, 0) != 0 || Sys().ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) {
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

// kDirectoryGone: the per-user directory was removed meanwhile (its last object closed).
enum class Published { kYes, kNameTaken, kDirectoryGone, kFailed };

// Creates the object as an unnamed file and links it under path once it is ready.
Published CreateFresh(const std::string& directory, const std::string& path, NamedKind kind,
                      const NamedInitialiser& initialiser, int& fdOut, void*& mappingOut) {
    int fd = Sys().open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ENOENT)
            return Published::kDirectoryGone;
        FailFromErrno();
        return Published::kFailed;
    }
    void* mapping = Initialise(fd, kind, initialiser);
    if (!mapping) {
        Sys().close(fd);
        return Published::kFailed;
    }
    bool locked = Lock(fd, F_RDLCK, false);
    int error = errno;
    if (locked && Sys().linkat(AT_FDCWD, ProcFdPath(fd).c_str(), AT_FDCWD, path.c_str(),
                               AT_SYMLINK_FOLLOW) == 0) {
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

// Unlinks the file fd has open if the path still names it (the caller holds the exclusive
// lock), then the per-user directory if that left it empty: nothing stays behind. A creator
// that meets the directory gone makes it again.
void UnlinkIfLinked(const std::string& path, int fd) {
    struct stat opened {};
    struct stat linked {};
    if (Sys().fstat(fd, &opened) == 0 && Sys().stat(path.c_str(), &linked) == 0 &&
        SameFile(opened, linked) && Sys().unlink(path.c_str()) == 0) {
        Sys().rmdir(path.substr(0, path.rfind('/')).c_str());  // fails while not empty
    }
}

std::shared_ptr<NamedObject> Wrap(const std::string& path, int fd, void* mapping, NamedKind kind) {
    try {
        return std::make_shared<NamedObject>(path, fd, mapping, kind);
    } catch (const std::bad_alloc&) {
        // The destructor's leave protocol, by hand.
        Sys().munmap(mapping, kFileSize);
        Lock(fd, F_UNLCK, false);
        if (Lock(fd, F_WRLCK, false))
            UnlinkIfLinked(path, fd);
        Sys().close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

enum class Mode { kOpen, kCreate };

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
    const std::string& directory = UserDirectory(registry);
    const std::string path = directory + "/" + fileName;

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

    if (mode == Mode::kCreate && !CheckDirectory(directory, true))
        return nullptr;
    for (int attempt = 0; attempt < kMaxAttempts && !object; ++attempt) {
        int fd = -1;
        void* mapping = nullptr;
        Found found = OpenLinked(path, fd);
        if (found == Found::kFailed)
            return nullptr;
        if (found == Found::kMissing || (found == Found::kStale && mode == Mode::kOpen)) {
            if (found == Found::kStale) {
                // Left by a killed last holder: it does not exist; clear it away.
                UnlinkIfLinked(path, fd);
                Sys().close(fd);
            }
            if (mode == Mode::kOpen) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return nullptr;
            }
            Published published = CreateFresh(directory, path, kind, *initialiser, fd, mapping);
            if (published == Published::kFailed)
                return nullptr;
            if (published == Published::kNameTaken)
                continue;  // open the winner's object
            if (published == Published::kDirectoryGone) {
                if (!CheckDirectory(directory, true))
                    return nullptr;
                continue;
            }
        } else if (found == Found::kStale) {
            mapping = Initialise(fd, kind, *initialiser);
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
                UnlinkIfLinked(path, fd);
                Sys().close(fd);
                return nullptr;
            }
        } else {
            mapping = MapLive(fd, kind);
            if (!mapping) {
                DWORD error = GetLastError();
                Lock(fd, F_UNLCK, false);
                if (Lock(fd, F_WRLCK, false))
                    UnlinkIfLinked(path, fd);
                Sys().close(fd);
                SetLastError(error);
                return nullptr;
            }
            existed = true;
        }
        object = Wrap(path, fd, mapping, kind);
        if (!object)
            return nullptr;
    }
    if (!object) {
        SetLastError(ERROR_GEN_FAILURE);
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

NamedObject::NamedObject(std::string path, int fd, void* mapping, NamedKind kind)
    : path_(std::move(path)), fd_(fd), mapping_(mapping), kind_(kind) {}

NamedObject::~NamedObject() {
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto known = registry.objects.find(path_);
        if (known != registry.objects.end() && known->second.expired()) {
            registry.objects.erase(known);
        }
    }
    Sys().munmap(mapping_, kFileSize);
    Lock(fd_, F_UNLCK, false);
    if (Lock(fd_, F_WRLCK, false))
        UnlinkIfLinked(path_, fd_);
    Sys().close(fd_);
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
    registry.directory.clear();
}

std::string NamedObjectDirectory() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return UserDirectory(registry);
}

}  // namespace orvane::posix
