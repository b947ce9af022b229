// The life of a user's table file: found or made in the object directory, mapped once per
// process, removed by the last process that leaves it (see named_object_table.cpp).
#pragma once

#include <sys/types.h>
#include <memory>
#include <string>

#include "platform/posix/named_object_layout.h"

namespace orvane::posix::named {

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

// An open-file-description lock on one byte of the table: 0, or -1 with errno (EAGAIN or EACCES
// when another process holds a conflicting lock; see HeldElsewhere).
int Lock(int fd, short type, bool wait, off_t byte);
bool HeldElsewhere(int error);

// What a table found damaged or changed under this process reads as: the table is not this
// layout's (the same code as a table of another layout met at the open).
constexpr DWORD kDamagedTableError = ERROR_INVALID_HANDLE;

// Whether the header's layout fields are still this layout's, so a table made anew in another
// layout under this process is an error. Memory only: checked before every step on the table.
bool TableHeaderIntact(const Table& table);

// Whether the table mutex still has the kind it was made with (see shared_mutex_kind.h): one
// another program rewrote is not locked. Memory only: checked before every lock of it.
bool TableMutexIntact(const Table& table);

// The same, and the file still as long as the mapping: one system call, so checked where a step
// walks the whole table (a reclaim, a rebuild), not on each create and close. A table cut short
// under this process faults at the next touch of a page past the cut, as any use of an object in
// it would; the open's check keeps other processes from mapping it.
bool TableIntact(const Table& table);

// Makes sure the file system has the blocks of the entry unit index is in, before the entry is
// first written; false with the last error set (ERROR_DISK_FULL when there is no room). The table
// lock is held. A unit the header marks reserved costs no system call.
bool ReserveEntryUnit(const Table& table, std::uint32_t index);

// Opens this user's table: the place, the directory and the table in it (made when create is
// set). Null with the last error set; ERROR_FILE_NOT_FOUND when (not creating) there is none.
std::shared_ptr<Table> OpenTable(const std::string& base, bool create);

}  // namespace orvane::posix::named
