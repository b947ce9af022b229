// Named kernel objects: one table file per user, mapped once per process, with kernel-released
// locks for liveness.
//
// Keeps: a name exists while some process (of this user) holds a handle and not a moment longer;
// a killed process stops counting at once (its locks die with it); the second creator of a live
// name opens it; other users cannot reach the objects (owner-only directory and file in a place
// only the user can write); nothing outlives the last handle (what a killed last holder left is
// reclaimed by the next process that opens the table).
// Differs: names are shared by every process of the user rather than of one logon session; the
// Windows "Global\" and "Local\" prefixes are plain characters of the name; a name longer than
// 255 bytes fails with ERROR_FILENAME_EXCED_RANGE, and at most 4096 names can be live at once
// (ERROR_NOT_ENOUGH_MEMORY beyond). A mutex that a thread of this process abandoned stays until
// another thread takes it over or the process ends, even when every handle was closed. A child
// forked without exec shares its parent's holds (the table descriptor and its locks).
//
// The table ("objects" in the object directory): a header with a robust, process-shared mutex
// that guards every entry, then one slot word and one fixed-size entry (name, kind, payload) per
// possible name, found by hashing with linear probing. Liveness is open-file-description locks
// on the process's single descriptor of the table:
// - byte 0: shared by every process that has the table open. The last one to leave gets it
//   exclusively and removes the table (and the emptied directory); one that opens a table and
//   gets it exclusively knows no live process uses it and starts it afresh (so entries that
//   killed processes left are reclaimed when the table is next opened).
// - byte kEntryLockBase + n, for the lock number n an entry is given when it is made (the
//   lowest free one, so that one process's locks sit side by side and merge): shared by every
//   process that holds the entry. Whoever gets it exclusively (under the table mutex) is the
//   only holder: a creator meeting such an entry finds it stale (its holders were killed) and
//   makes it new; a last close frees it.
// Steps, with the table mutex held: create of a name nobody holds is one lock call (share the
// new entry's byte); the last close in the process two (convert to exclusive, which succeeds
// only for the last holder, then unlock); opening a live name two. A name this process already
// holds is found in the process's own map and touches no file at all.
// In one process, every handle of a name shares one NamedObject, counted under the process
// names' lock; the last release does its lock steps before a new acquire of the name can start, so
// a re-open racing the last close never takes this process's own lock for a stale entry.
#include "platform/posix/named_object.h"

#include <fcntl.h>
#include <pthread.h>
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
#include "platform/posix/unique_fd.h"

namespace orvane::posix {
namespace {

constexpr std::uint32_t kMagic = 0x4F52564Eu;  // "ORVN"
constexpr std::uint32_t kLayoutVersion = 2;
constexpr std::uint32_t kCapacity = 4096;
constexpr std::size_t kMaxName = 255;
constexpr const char* kTableName = "objects";
// Each retry follows a removal by another process (its last close took the table and the
// directory away under this one); processes that open and close names while holding nothing
// else make that happen dozens of times in a row (up to 64 measured with four such processes).
// A table that keeps vanishing this often is being fought over by a faulty peer.
constexpr int kMaxAttempts = 1024;

// Slot words: 0 empty (ends a probe), 1 freed (a probe goes on past it), else the name's hash
// with bit 1 set.
constexpr std::uint32_t kSlotEmpty = 0;
constexpr std::uint32_t kSlotFreed = 1;

struct TableHeader {
    std::uint32_t magic;  // set last: a table is usable once it carries it
    std::uint32_t version;
    std::uint32_t capacity;
    std::uint32_t entrySize;
    pthread_mutex_t mutex;  // robust, process-shared: guards slots, entries and lockNumbers
    // Lock numbers in use (bit n: some entry's lockNumber is n). Numbers are given out lowest
    // first, so the locks one process holds sit side by side and the kernel merges them: the
    // kernel walks a file's lock list on every lock call, and 2048 scattered locks made each
    // call several times dearer.
    std::uint64_t lockNumbers[kCapacity / 64];
};

struct Entry {
    std::uint32_t kind;
    std::uint32_t nameLength;
    std::uint32_t lockNumber;  // its holders lock byte kEntryLockBase + lockNumber of the table
    std::uint32_t reserved;
    char name[kMaxName + 1];
    alignas(64) unsigned char payload[kNamedPayloadSize];
};
static_assert(sizeof(Entry) == 512, "entries are 512 bytes");

constexpr std::size_t kSlotsOffset = 4096;
constexpr std::size_t kEntriesOffset = kSlotsOffset + kCapacity * sizeof(std::uint32_t);
constexpr std::size_t kTableSize = kEntriesOffset + kCapacity * sizeof(Entry);
static_assert(sizeof(TableHeader) <= kSlotsOffset, "the header fits its page");

constexpr off_t kUsersByte = 0;
constexpr off_t kEntryLockBase = 16;

// This process's view of one table: the checked directory (with its parent, which removes it),
// the table's descriptor and mapping. Lives while this process holds a name in it.
struct Table {
    int parentFd = -1;
    int directoryFd = -1;
    int fd = -1;
    void* mapping = nullptr;
    std::string leaf;
    ~Table();

    TableHeader* Header() const { return static_cast<TableHeader*>(mapping); }
    std::uint32_t* Slots() const {
        return reinterpret_cast<std::uint32_t*>(static_cast<char*>(mapping) + kSlotsOffset);
    }
    Entry* Entries() const {
        return reinterpret_cast<Entry*>(static_cast<char*>(mapping) + kEntriesOffset);
    }
};

// The names this process holds in its table, each with its one NamedObject.
using HeldNames = std::unordered_map<std::string, NamedObject*>;

// This process's side of the named objects: the table it holds names in and those names.
struct ProcessNames {
    std::mutex mutex;  // guards everything here and every NamedObject's count
    std::string base;  // SetNamedObjectBaseForTesting's parent directory; empty: the system's place
    // The table this process holds names in; expired while it holds none. The names in objects
    // belong to it.
    std::weak_ptr<Table> table;
    HeldNames objects;
};

// Made on first use, not as a static object: named objects may be closed from the unload path
// after static destructors. Freed at unload once this process holds no named object.
std::atomic<ProcessNames*> g_processNames{nullptr};

ProcessNames& TheProcessNames() {
    ProcessNames* names = g_processNames.load(std::memory_order_acquire);
    if (names)
        return *names;
    auto* fresh = new ProcessNames;
    if (!g_processNames.compare_exchange_strong(names, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        return *names;
    }
    return *fresh;
}

// 0, or -1 with errno: EAGAIN (or EACCES) when another process holds a conflicting lock.
int Lock(int fd, short type, bool wait, off_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return Sys().fcntl_lock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
}

bool HeldElsewhere(int error) {
    return error == EAGAIN || error == EACCES;
}

off_t LockByte(std::uint32_t lockNumber) {
    return kEntryLockBase + static_cast<off_t>(lockNumber);
}

bool OwnedPrivately(const struct stat& status) {
    return status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Opens a directory that may hold this user's object directory: this user's, and writable by
// nobody else (so nobody else can create, replace or remove what is in it). -1 otherwise
// (errno set; EACCES for a directory of the wrong owner or mode).
int OpenCheckedParent(const std::string& path, bool ownerOnly) {
    UniqueFd fd(Sys().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd)
        return -1;
    struct stat status {};
    const mode_t forbidden = ownerOnly ? 077 : 022;
    if (Sys().fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & forbidden) != 0) {
        errno = EACCES;
        return -1;
    }
    return fd.release();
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
    UniqueFd fd;
    for (int attempt = 0; attempt < kMaxAttempts && !fd; ++attempt) {
        if (create) {
            if (Sys().mkdirat(parentFd, leaf.c_str(), 0700) == 0) {
                made = true;
            } else if (errno != EEXIST) {
                FailFromErrno();
                return -1;
            }
        }
        fd.reset(Sys().openat(parentFd, leaf.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        if (fd)
            break;
        // Another process's last close removed it between the two steps: make it again.
        if (errno == ENOENT && create)
            continue;
        FailFromErrno(errno, ErrnoContext::kOpenObjectDirectory);
        return -1;
    }
    if (!fd) {
        Fail(ERROR_GEN_FAILURE);
        return -1;
    }
    struct stat status {};
    bool trusted =
        Sys().fstat(fd.get(), &status) == 0 && S_ISDIR(status.st_mode) && OwnedPrivately(status);
    if (trusted && (status.st_mode & 0700) != 0700 && Sys().fchmod(fd.get(), 0700) != 0)
        trusted = false;
    if (!trusted) {
        fd.reset();
        if (made)
            Sys().unlinkat(parentFd, leaf.c_str(), AT_REMOVEDIR);
        Fail(ERROR_ACCESS_DENIED);
        return -1;
    }
    return fd.release();
}

std::string ProcFdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Set (the process names' lock held) once the kernel has refused to link a descriptor directly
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

// Sizes (allocating every block: a full file system fails here with an error code, where a
// sparse file would fault with SIGBUS at the first write), maps and initialises a table file
// that no other process uses. A used one is emptied first, so everything starts zero-filled.
void* InitialiseTable(int fd, bool empty) {
    if ((!empty && Sys().ftruncate(fd, 0) != 0) ||
        Sys().fallocate(fd, 0, static_cast<off_t>(kTableSize)) != 0) {
        FailFromErrno();
        return nullptr;
    }
    void* mapping = Sys().mmap(nullptr, kTableSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        FailFromErrno();
        return nullptr;
    }
    auto* header = static_cast<TableHeader*>(mapping);
    header->version = kLayoutVersion;
    header->capacity = kCapacity;
    header->entrySize = static_cast<std::uint32_t>(sizeof(Entry));
    pthread_mutexattr_t attributes;
    int error = pthread_mutexattr_init(&attributes);
    if (error == 0) {
        error = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        if (error == 0)
            error = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        if (error == 0)
            error = pthread_mutex_init(&header->mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    if (error != 0) {
        Sys().munmap(mapping, kTableSize);
        FailFromErrno(error);
        return nullptr;
    }
    header->magic = kMagic;
    return mapping;
}

// Maps a table that other processes use and checks that it is one of ours.
void* MapUsedTable(int fd, const struct stat& status) {
    if (status.st_size != static_cast<off_t>(kTableSize)) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* mapping = Sys().mmap(nullptr, kTableSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        FailFromErrno();
        return nullptr;
    }
    const auto* header = static_cast<const TableHeader*>(mapping);
    if (header->magic != kMagic || header->version != kLayoutVersion ||
        header->capacity != kCapacity || header->entrySize != sizeof(Entry)) {
        Sys().munmap(mapping, kTableSize);
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return mapping;
}

// Unlinks the table fd has open if it still has its link (the caller holds the users byte
// exclusively, so no other process can unlink it meanwhile, and a table is linked only once).
void UnlinkTableIfLinked(int directoryFd, int fd) {
    struct stat opened {};
    if (Sys().fstat(fd, &opened) == 0 && opened.st_nlink > 0)
        Sys().unlinkat(directoryFd, kTableName, 0);
}

enum class Opened { kYes, kMissing, kDirectoryGone, kFailed };

// Opens the linked table and joins its users (waiting only while another process removes or
// starts it afresh). A table nobody else uses is started afresh (create) or removed (open, then
// kMissing): whatever is in it was left by killed processes.
Opened OpenLinkedTable(Table& table, bool create) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        UniqueFd fd(Sys().openat(table.directoryFd, kTableName,
                                 O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        if (!fd) {
            if (errno == ENOENT)
                return Opened::kMissing;
            FailFromErrno(errno, ErrnoContext::kOpenObjectTable);
            return Opened::kFailed;
        }
        struct stat status {};
        if (Lock(fd.get(), F_RDLCK, true, kUsersByte) != 0 || Sys().fstat(fd.get(), &status) != 0) {
            FailFromErrno();
            return Opened::kFailed;
        }
        if (!S_ISREG(status.st_mode) || !OwnedPrivately(status)) {
            Fail(ERROR_ACCESS_DENIED);
            return Opened::kFailed;
        }
        if (status.st_nlink == 0)
            continue;  // removed while we waited: look again
        if (Lock(fd.get(), F_WRLCK, false, kUsersByte) == 0) {
            // No other process uses it: what it holds belongs to killed processes.
            if (!create) {
                UnlinkTableIfLinked(table.directoryFd, fd.get());
                return Opened::kMissing;
            }
            void* mapping = InitialiseTable(fd.get(), false);
            // Exclusive to shared in one step: openers waiting for it see a finished table.
            if (!mapping || Lock(fd.get(), F_RDLCK, false, kUsersByte) != 0) {
                if (mapping) {
                    FailFromErrno();
                    Sys().munmap(mapping, kTableSize);
                }
                DWORD error = GetLastError();
                UnlinkTableIfLinked(table.directoryFd, fd.get());
                SetLastError(error);
                return Opened::kFailed;
            }
            table.fd = fd.release();
            table.mapping = mapping;
            return Opened::kYes;
        }
        if (!HeldElsewhere(errno)) {
            FailFromErrno();
            return Opened::kFailed;
        }
        void* mapping = MapUsedTable(fd.get(), status);
        if (!mapping)
            return Opened::kFailed;
        table.fd = fd.release();
        table.mapping = mapping;
        return Opened::kYes;
    }
    Fail(ERROR_GEN_FAILURE);
    return Opened::kFailed;
}

// Makes a table as an unnamed file and links it once it is ready, its mode set explicitly
// whatever this program's umask (the user's other programs must open it). kMissing: another
// process linked one first.
Opened CreateTable(Table& table) {
    UniqueFd fd(Sys().openat(table.directoryFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) {
        // A directory removed by another process's last close refuses an unnamed file with
        // EPERM on some kernels and file systems, not ENOENT: ask the directory itself.
        const int error = errno;
        struct stat directory {};
        if (error == ENOENT ||
            (Sys().fstat(table.directoryFd, &directory) == 0 && directory.st_nlink == 0))
            return Opened::kDirectoryGone;
        FailFromErrno(error);
        return Opened::kFailed;
    }
    if (Sys().fchmod(fd.get(), 0600) != 0) {
        FailFromErrno();
        return Opened::kFailed;
    }
    void* mapping = InitialiseTable(fd.get(), true);
    if (!mapping)
        return Opened::kFailed;
    int error = 0;
    if (Lock(fd.get(), F_RDLCK, false, kUsersByte) != 0) {
        error = errno;
    } else if (LinkUnnamed(fd.get(), table.directoryFd, kTableName) == 0) {
        table.fd = fd.release();
        table.mapping = mapping;
        return Opened::kYes;
    } else {
        error = errno;
    }
    Sys().munmap(mapping, kTableSize);
    if (error == EEXIST)
        return Opened::kMissing;
    if (error == ENOENT)
        return Opened::kDirectoryGone;
    FailFromErrno(error);
    return Opened::kFailed;
}

// Opens this user's table: the place, the directory and the table in it (made when create is
// set). Null with the last error set; ERROR_FILE_NOT_FOUND when (not creating) there is none.
std::shared_ptr<Table> OpenTable(const std::string& base, bool create) {
    std::shared_ptr<Table> table;
    try {
        table = std::make_shared<Table>();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::string parentPath;
    table->parentFd = OpenParent(base, parentPath, table->leaf);
    if (table->parentFd < 0) {
        if (!create)
            SetLastError(ERROR_FILE_NOT_FOUND);  // no place: no object of any name exists
        return nullptr;
    }
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        if (table->directoryFd < 0) {
            table->directoryFd = OpenObjectDirectory(table->parentFd, table->leaf, create);
            if (table->directoryFd < 0)
                return nullptr;  // ERROR_FILE_NOT_FOUND when missing and not creating
        }
        Opened opened = OpenLinkedTable(*table, create);
        if (opened == Opened::kMissing && create)
            opened = CreateTable(*table);
        if (opened == Opened::kYes)
            return table;
        if (opened == Opened::kFailed)
            return nullptr;
        if (opened == Opened::kMissing && !create) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (opened == Opened::kDirectoryGone) {
            // Another process's last close removed the emptied directory: make it again.
            Sys().close(table->directoryFd);
            table->directoryFd = -1;
        }
    }
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
}

// The last holder in this process leaves the table: the last process removes it, and the
// directory with it when that is empty.
Table::~Table() {
    if (mapping)
        Sys().munmap(mapping, kTableSize);
    if (fd >= 0) {
        // Exclusive means no other process uses the table. Two processes leaving at once can
        // each fail the conversion while the other still holds its shared lock; so a process
        // that fails drops its own lock and tries once more, and the later of the two finds
        // nobody and removes the table (a newcomer meanwhile keeps it, as it should).
        if (Lock(fd, F_WRLCK, false, kUsersByte) == 0 ||
            (Lock(fd, F_UNLCK, false, kUsersByte) == 0 &&
             Lock(fd, F_WRLCK, false, kUsersByte) == 0))
            UnlinkTableIfLinked(directoryFd, fd);
        Sys().close(fd);
    }
    if (directoryFd >= 0)
        Sys().close(directoryFd);
    if (parentFd >= 0) {
        if (fd >= 0 || directoryFd >= 0)
            Sys().unlinkat(parentFd, leaf.c_str(), AT_REMOVEDIR);  // fails while not empty
        Sys().close(parentFd);
    }
}

// The table's mutex, taken over from a process that died holding it: every change to the
// table is ordered so that a half-done one leaves it consistent.
class TableLock {
  public:
    explicit TableLock(TableHeader* header) : mutex_(&header->mutex) {
        int error = pthread_mutex_lock(mutex_);
        if (error == EOWNERDEAD) {
            pthread_mutex_consistent(mutex_);
            error = 0;
        }
        locked_ = error == 0;
        if (!locked_)
            FailFromErrno(error);
    }
    ~TableLock() {
        if (locked_)
            pthread_mutex_unlock(mutex_);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    bool Locked() const { return locked_; }

  private:
    pthread_mutex_t* mutex_;
    bool locked_ = false;
};

std::uint32_t HashOf(const std::string& name) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash | 2u;  // never kSlotEmpty or kSlotFreed
}

constexpr std::uint32_t kNotFound = 0xFFFFFFFFu;

// The entry that carries name, or kNotFound; freeSlot gets the first slot a new entry of the
// name may take (kNotFound when the probe met none). The table lock is held.
std::uint32_t FindEntry(const Table& table, const std::string& name, std::uint32_t hash,
                        std::uint32_t& freeSlot) {
    const std::uint32_t* slots = table.Slots();
    const Entry* entries = table.Entries();
    freeSlot = kNotFound;
    std::uint32_t index = hash % kCapacity;
    for (std::uint32_t probe = 0; probe < kCapacity; ++probe, index = (index + 1) % kCapacity) {
        const std::uint32_t slot = slots[index];
        if (slot == kSlotEmpty) {
            if (freeSlot == kNotFound)
                freeSlot = index;
            return kNotFound;
        }
        if (slot == kSlotFreed) {
            if (freeSlot == kNotFound)
                freeSlot = index;
            continue;
        }
        if (slot == hash && entries[index].nameLength == name.size() &&
            std::memcmp(entries[index].name, name.data(), name.size()) == 0) {
            return index;
        }
    }
    return kNotFound;
}

// Frees an entry whose every holder is gone (the caller holds its byte exclusively, and the
// table lock). A slot followed by an empty one becomes empty, and so do the freed ones before
// it, so probes stay short.
void FreeEntry(const Table& table, std::uint32_t index) {
    std::uint32_t* slots = table.Slots();
    if (slots[(index + 1) % kCapacity] != kSlotEmpty) {
        slots[index] = kSlotFreed;
    } else {
        slots[index] = kSlotEmpty;
        for (std::uint32_t i = (index + kCapacity - 1) % kCapacity; slots[i] == kSlotFreed;
             i = (i + kCapacity - 1) % kCapacity) {
            slots[i] = kSlotEmpty;
        }
    }
    // After the slot: a process killed in between leaves the number taken, which the next
    // rebuild (RebuildLockNumbers) gives back.
    const std::uint32_t number = table.Entries()[index].lockNumber;
    table.Header()->lockNumbers[number / 64] &= ~(std::uint64_t{1} << (number % 64));
}

// The lowest lock number free, taken; kNotFound when none is.
std::uint32_t TakeLockNumber(const Table& table) {
    std::uint64_t* words = table.Header()->lockNumbers;
    for (std::uint32_t word = 0; word < kCapacity / 64; ++word) {
        if (words[word] != ~std::uint64_t{0}) {
            const auto bit = static_cast<std::uint32_t>(__builtin_ctzll(~words[word]));
            words[word] |= std::uint64_t{1} << bit;
            return word * 64 + bit;
        }
    }
    return kNotFound;
}

// Marks exactly the numbers of the entries in use as taken (after a process died between
// freeing an entry and its number).
void RebuildLockNumbers(const Table& table) {
    TableHeader* header = table.Header();
    std::memset(header->lockNumbers, 0, sizeof header->lockNumbers);
    const std::uint32_t* slots = table.Slots();
    for (std::uint32_t index = 0; index < kCapacity; ++index) {
        if (slots[index] != kSlotEmpty && slots[index] != kSlotFreed) {
            const std::uint32_t number = table.Entries()[index].lockNumber;
            header->lockNumbers[number / 64] |= std::uint64_t{1} << (number % 64);
        }
    }
}

// Frees every entry no live process holds (left by killed processes), for a table that is full.
// The entries this process holds are skipped: its own locks never conflict with each other, so
// the exclusive lock would be granted on them too.
void ReclaimStaleEntries(const Table& table, const HeldNames& heldHere) {
    std::vector<bool> ours;
    try {
        ours.assign(kCapacity, false);
    } catch (const std::bad_alloc&) {
        return;  // the create then fails for want of room
    }
    for (const auto& held : heldHere)
        ours[held.second->index] = true;
    const std::uint32_t* slots = table.Slots();
    for (std::uint32_t index = 0; index < kCapacity; ++index) {
        if (slots[index] == kSlotEmpty || slots[index] == kSlotFreed || ours[index])
            continue;
        const off_t byte = LockByte(table.Entries()[index].lockNumber);
        if (Lock(table.fd, F_WRLCK, false, byte) == 0) {
            FreeEntry(table, index);
            Lock(table.fd, F_UNLCK, false, byte);
        }
    }
    RebuildLockNumbers(table);
}

enum class Mode { kOpen, kCreate };

// Looks the name up in the shared table and joins its holders (or, creating, makes it): the
// index of the entry this process now holds, or kNotFound with the last error set.
// The name must not be held by this process (its own lock would make a live entry look stale);
// heldHere is what it holds in this table.
std::uint32_t AcquireEntry(const Table& table, const std::string& name, NamedKind kind, Mode mode,
                           const NamedInitialiser* initialiser, const HeldNames& heldHere,
                           bool& existed) {
    TableLock lock(table.Header());
    if (!lock.Locked())
        return kNotFound;
    const bool creating = mode == Mode::kCreate;
    const std::uint32_t hash = HashOf(name);
    std::uint32_t freeSlot = kNotFound;
    std::uint32_t index = FindEntry(table, name, hash, freeSlot);
    Entry* entries = table.Entries();
    if (index != kNotFound) {
        const off_t byte = LockByte(entries[index].lockNumber);
        if (Lock(table.fd, F_WRLCK, false, byte) != 0) {
            if (!HeldElsewhere(errno)) {
                FailFromErrno();
                return kNotFound;
            }
            // Live: held by another process.
            if (entries[index].kind != static_cast<std::uint32_t>(kind)) {
                Fail(ERROR_INVALID_HANDLE);  // what Windows says for a name of another kind
                return kNotFound;
            }
            if (Lock(table.fd, F_RDLCK, false, byte) != 0) {
                FailFromErrno();
                return kNotFound;
            }
            existed = true;
            return index;
        }
        // Stale: its holders were killed. It does not exist; a creator makes it new in place.
        if (!creating) {
            FreeEntry(table, index);
            Lock(table.fd, F_UNLCK, false, byte);
            Fail(ERROR_FILE_NOT_FOUND);
            return kNotFound;
        }
        Entry& entry = entries[index];
        std::memset(entry.payload, 0, sizeof entry.payload);
        entry.kind = static_cast<std::uint32_t>(kind);
        bool ready = !initialiser->initialise || initialiser->initialise(entry.payload);
        // Exclusive to shared in one step.
        if (ready && Lock(table.fd, F_RDLCK, false, byte) != 0) {
            FailFromErrno();
            if (initialiser->discard)
                initialiser->discard(entry.payload);
            ready = false;
        }
        if (!ready) {
            DWORD error = GetLastError();
            FreeEntry(table, index);
            Lock(table.fd, F_UNLCK, false, byte);
            SetLastError(error);
            return kNotFound;
        }
        return index;
    }
    if (!creating) {
        Fail(ERROR_FILE_NOT_FOUND);
        return kNotFound;
    }
    if (freeSlot == kNotFound) {
        ReclaimStaleEntries(table, heldHere);
        FindEntry(table, name, hash, freeSlot);
        if (freeSlot == kNotFound) {
            Fail(ERROR_NOT_ENOUGH_MEMORY);
            return kNotFound;
        }
    }
    // The entry is filled before its slot names it: a process killed in between leaves the slot
    // as it was.
    std::uint32_t number = TakeLockNumber(table);
    if (number == kNotFound) {
        RebuildLockNumbers(table);
        number = TakeLockNumber(table);
        if (number == kNotFound) {
            Fail(ERROR_NOT_ENOUGH_MEMORY);
            return kNotFound;
        }
    }
    index = freeSlot;
    Entry& entry = entries[index];
    std::memset(&entry, 0, sizeof entry);
    entry.lockNumber = number;
    entry.kind = static_cast<std::uint32_t>(kind);
    entry.nameLength = static_cast<std::uint32_t>(name.size());
    std::memcpy(entry.name, name.data(), name.size());
    TableHeader* header = table.Header();
    const auto giveBack = [&] {
        header->lockNumbers[number / 64] &= ~(std::uint64_t{1} << (number % 64));
    };
    if (initialiser->initialise && !initialiser->initialise(entry.payload)) {
        giveBack();
        return kNotFound;
    }
    if (Lock(table.fd, F_RDLCK, false, LockByte(number)) != 0) {
        FailFromErrno();
        if (initialiser->discard)
            initialiser->discard(entry.payload);
        giveBack();
        return kNotFound;
    }
    table.Slots()[index] = hash;
    return index;
}

// This process's last hold of an entry goes: the last holder of all frees it.
void ReleaseEntry(const Table& table, std::uint32_t index, std::uint32_t lockNumber) {
    TableLock lock(table.Header());
    if (lock.Locked() && Lock(table.fd, F_WRLCK, false, LockByte(lockNumber)) == 0)
        FreeEntry(table, index);
    // Without the table lock (a broken table) the entry stays: it counts as stale once no
    // process holds it, and is reclaimed.
    Lock(table.fd, F_UNLCK, false, LockByte(lockNumber));
}

// Runs, with the process names' lock held, when the count of a NamedObject reaches zero.
void Forget(ProcessNames& names, NamedObject* object) {
    auto known = names.objects.find(object->name);
    if (known != names.objects.end() && known->second == object)
        names.objects.erase(known);
    auto* table = static_cast<Table*>(object->table.get());
    ReleaseEntry(*table, object->index, object->lockNumber);
    delete object;  // its table reference goes with it: the last closes the table
}

// One reference (a handle's, or a parked keepAlive) to a NamedObject whose count the caller
// has raised already, with the process names' lock held and released again: the last reference
// to go releases the object.
std::shared_ptr<NamedObject> Reference(NamedObject* object) {
    try {
        return std::shared_ptr<NamedObject>(object, [](NamedObject* released) {
            ProcessNames& names = TheProcessNames();
            std::lock_guard<std::mutex> lock(names.mutex);
            if (--released->references == 0)
                Forget(names, released);
        });
    } catch (const std::bad_alloc&) {
        // The deleter has run already (shared_ptr's guarantee): the count is back.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

std::shared_ptr<NamedObject> Acquire(LPCSTR name, NamedKind kind, Mode mode,
                                     const NamedInitialiser* initialiser, bool& existed) {
    existed = false;
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::size_t length = std::strlen(name);
    if (length > kMaxName) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    ProcessNames& names = TheProcessNames();
    std::unique_lock<std::mutex> lock(names.mutex);
    std::shared_ptr<Table> table = names.table.lock();
    const std::string key(name, length);
    if (table) {
        auto known = names.objects.find(key);
        if (known != names.objects.end()) {
            NamedObject* object = known->second;
            if (object->Kind() != kind) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            ++object->references;
            lock.unlock();  // Reference's failure path runs the release, which takes the lock
            std::shared_ptr<NamedObject> held = Reference(object);
            existed = held != nullptr;
            return held;
        }
    }
    if (!table) {
        table = OpenTable(names.base, mode == Mode::kCreate);
        if (!table)
            return nullptr;
        names.table = table;
        names.objects.clear();
    }
    const std::uint32_t index =
        AcquireEntry(*table, key, kind, mode, initialiser, names.objects, existed);
    if (index == kNotFound) {
        DWORD error = GetLastError();
        table.reset();  // with the lock held: it may be the last reference, closing the table
        SetLastError(error);
        return nullptr;
    }
    NamedObject* object = nullptr;
    try {
        object = new NamedObject(table, index, table->Entries()[index].payload, kind);
        object->name = key;
        object->lockNumber = table->Entries()[index].lockNumber;  // fixed while it is held
        object->references = 1;
        names.objects[key] = object;
    } catch (const std::bad_alloc&) {
        if (object)
            delete object;
        ReleaseEntry(*table, index, table->Entries()[index].lockNumber);
        table.reset();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    table.reset();
    lock.unlock();
    return Reference(object);
}

}  // namespace

NamedObject::NamedObject(std::shared_ptr<void> owner, std::uint32_t entry, void* payload,
                         NamedKind kind)
    : table(std::move(owner)), index(entry), payload_(payload), kind_(kind) {}

std::shared_ptr<NamedObject> CreateNamedObject(LPCSTR name, NamedKind kind,
                                               const NamedInitialiser& initialiser, bool& existed) {
    return Acquire(name, kind, Mode::kCreate, &initialiser, existed);
}

std::shared_ptr<NamedObject> OpenNamedObject(LPCSTR name, NamedKind kind) {
    bool existed = false;
    return Acquire(name, kind, Mode::kOpen, nullptr, existed);
}

bool ReleaseProcessNamesIfUnused() {
    ProcessNames* names = g_processNames.load(std::memory_order_acquire);
    if (!names)
        return true;
    {
        std::lock_guard<std::mutex> lock(names->mutex);
        if (!names->table.expired())
            return false;
    }
    g_processNames.store(nullptr, std::memory_order_release);
    delete names;
    return true;
}

#ifdef ORVANE_TEST_HOOKS
void SetNamedObjectBaseForTesting(const std::string& baseDirectory) {
    ProcessNames& names = TheProcessNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    names.base = baseDirectory;
    names.table.reset();  // objects already open keep theirs
    names.objects.clear();
}

std::string NamedObjectDirectory() {
    ProcessNames& names = TheProcessNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    std::string parentPath;
    std::string leaf;
    const UniqueFd parent(OpenParent(names.base, parentPath, leaf));
    if (!parent)
        return std::string();
    return parentPath + "/" + leaf;
}

bool NamedObjectPublishedForTesting(LPCSTR name) {
    ProcessNames& names = TheProcessNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    std::shared_ptr<Table> table = names.table.lock();
    auto known = names.objects.find(name);
    if (!table || known == names.objects.end())
        return false;
    TableLock tableLock(table->Header());
    std::uint32_t freeSlot = kNotFound;
    const std::string key(name);
    return tableLock.Locked() &&
           FindEntry(*table, key, HashOf(key), freeSlot) == known->second->index;
}
#endif

}  // namespace orvane::posix
