// The table file of a user's named objects: its life from the first process that makes it to
// the last that leaves it.
//
// Keeps: the table exists while some process of the user uses it, and the last one to leave
// removes it (and the emptied directory); a table that only killed processes used is started
// afresh by the next process that opens it, so what they left is reclaimed; a process never
// sees a half-made table (it is made as an unnamed file and linked once ready, or re-made
// under the users byte held exclusively); space is reserved before it is written, so a full file
// system is ERROR_DISK_FULL, never SIGBUS.
// Differs: Windows needs no file; here the table is a file of the user, which any program of the
// user can open, so what is read from it is checked before it is used.
//
// Byte 0 of the table (kUsersByte) is shared by every process that has the table open. The last
// one to leave gets it exclusively and removes the table; one that opens a table and gets it
// exclusively knows no live process uses it and starts it afresh.
#include "platform/posix/named_object_table.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <new>

#include "platform/posix/errors.h"
#include "platform/posix/named_object_place.h"
#include "platform/posix/shared_mutex_kind.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/unique_fd.h"

namespace orvane::posix::named {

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

namespace {

// The table mutex's attributes: robust (a holder that dies leaves it to the next) and shared
// between processes. 0 or the error.
int InitialiseTableMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    int error = pthread_mutexattr_init(&attributes);
    if (error == 0) {
        error = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        if (error == 0)
            error = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        if (error == 0)
            error = pthread_mutex_init(mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    return error;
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

// Sizes, maps and initialises a table file that no other process uses. A used one is emptied
// first, so everything starts zero-filled. The header and slots get their blocks now (a full
// file system fails here with an error code, where a hole would fault with SIGBUS at the first
// write); the entries' space is left a hole, reserved a unit at a time as entries are made
// (ReserveEntryUnit): all of it at once cost far more than the rest of a port's open and close.
void* InitialiseTable(int fd, bool empty) {
    if ((!empty && Sys().ftruncate(fd, 0) != 0) ||
        Sys().ftruncate(fd, static_cast<off_t>(kTableSize)) != 0 ||
        Sys().fallocate(fd, 0, static_cast<off_t>(kEntriesOffset)) != 0) {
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
    header->tableSize = kTableSize;
    const int error = InitialiseTableMutex(&header->mutex);
    if (error != 0) {
        Sys().munmap(mapping, kTableSize);
        FailFromErrno(error);
        return nullptr;
    }
    header->magic = kMagic;
    return mapping;
}

bool HeaderIsThisLayout(const TableHeader& header) {
    return header.magic == kMagic && header.version == kLayoutVersion &&
           header.capacity == kCapacity && header.entrySize == sizeof(Entry) &&
           header.tableSize == kTableSize;
}

// Maps a table that other processes use and checks that it is one of ours.
void* MapUsedTable(int fd, const struct stat& status) {
    if (status.st_size != static_cast<off_t>(kTableSize)) {
        Fail(kDamagedTableError);
        return nullptr;
    }
    void* mapping = Sys().mmap(nullptr, kTableSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        FailFromErrno();
        return nullptr;
    }
    if (!HeaderIsThisLayout(*static_cast<const TableHeader*>(mapping))) {
        Sys().munmap(mapping, kTableSize);
        Fail(kDamagedTableError);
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

}  // namespace

bool ReserveEntryUnit(const Table& table, std::uint32_t index) {
    const std::uint32_t unit = index / kEntriesPerUnit;
    std::uint64_t& word = table.Header()->reservedUnits[unit / 64];
    const std::uint64_t bit = std::uint64_t{1} << (unit % 64);
    if ((word & bit) != 0)
        return true;
    const off_t at = static_cast<off_t>(kEntriesOffset + unit * kReserveUnit);
    if (Sys().fallocate(table.fd, at, static_cast<off_t>(kReserveUnit)) != 0) {
        FailFromErrno();
        return false;
    }
    word |= bit;
    return true;
}

bool TableHeaderIntact(const Table& table) {
    return HeaderIsThisLayout(*table.Header());
}

bool TableMutexIntact(const Table& table) {
    // Made once, never locked: only its kind is read.
    static pthread_mutex_t reference;
    static const bool made = InitialiseTableMutex(&reference) == 0;
    return !made || SameMutexKind(table.Header()->mutex, reference);
}

bool TableIntact(const Table& table) {
    struct stat status {};
    return Sys().fstat(table.fd, &status) == 0 &&
           status.st_size == static_cast<off_t>(kTableSize) && HeaderIsThisLayout(*table.Header());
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
        bool madeDirectory = false;
        if (table->directoryFd < 0) {
            table->directoryFd =
                OpenObjectDirectory(table->parentFd, table->leaf, create, madeDirectory);
            if (table->directoryFd < 0)
                return nullptr;  // ERROR_FILE_NOT_FOUND when missing and not creating
        }
        // A directory this call made was empty: no table to look for (one another process
        // links meanwhile makes CreateTable's link fail, and the next round opens that one).
        Opened opened = madeDirectory ? Opened::kMissing : OpenLinkedTable(*table, create);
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

}  // namespace orvane::posix::named
