// What an open found on a device it made exclusive, kept where the next open finds it when the
// holder was killed.
//
// A pseudo-terminal keeps its exclusive mode (TIOCEXCL) past its last close for as long as its
// master is open (a simulator, a socat link), so a holder killed with the device open would
// leave it refused for good, and the settings it found lost (any other tty drops the mode with its
// last descriptor). Each open of a pty therefore records the device it claims and what it found
// there (terminal settings, DTR and RTS) in a small file of the user's own directory (one root
// finds too, for any user, see DirectoryPath), held under an
// open-file-description lock while the device is open: the lock dies with the holder, the file
// survives it. The close removes the record. The directory is opened once and kept while the
// process holds records in it, so a record costs an open and a close no more than its file.
//
// The file is shared by the processes of one user and by every version of the library they run:
// its layout carries a version and its own size, and a record is used only when every field
// passes its check (see ExclusiveRecordLayout). It is a hint about the past, never a permission:
// what a newcomer may take over is decided in open.cpp, against the device itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/posix/termios_map.h"
#include "platform/posix/unique_fd.h"

namespace orvane::posix {

// Which device node a record is about: the node's file system, device number and inode.
struct DeviceIdentity {
    uint64_t fileSystem = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
};

// What an open found on the device, to be put back at its close.
struct FoundState {
    Termios2 settings{};
    bool linesFound = false;  // lines holds the modem lines (TIOCMGET worked)
    int lines = 0;
};

// The record file, byte for byte, as every version of this layout writes it (native byte
// order; it never leaves the machine). A different version or size is another layout: unused.
struct ExclusiveRecordLayout {
    char magic[8];  // "ORVEXCL" and a zero byte
    uint32_t version;
    uint32_t size;  // sizeof(ExclusiveRecordLayout)
    uint64_t fileSystem;
    uint64_t device;
    uint64_t inode;
    Termios2 settings;
    uint32_t linesFound;  // 0 or 1
    int32_t lines;
    uint32_t check;  // FNV-1a over every byte before it: a torn write is no record
};
static_assert(sizeof(ExclusiveRecordLayout) == 96, "the record layout has no padding");

constexpr uint32_t kExclusiveRecordVersion = 1;

class ExclusiveRecord {
  public:
    // Records what this open found on the device, held until the record is destroyed. Null when
    // none can be kept (no private directory for this user, a full file system, a file there
    // that is not this user's): the open goes on without one.
    static std::unique_ptr<ExclusiveRecord> Keep(const DeviceIdentity& identity,
                                                 const FoundState& found);

    // The record a killed open of the user left for the device, now locked by this process so
    // that no second newcomer can have it too, and what that open found. Null when there is none
    // that nobody holds and that passes every check (the user's own file, in the user's own
    // directory). Destroying the result leaves the file as it was unless Adopt() was called.
    static std::unique_ptr<ExclusiveRecord> Find(const DeviceIdentity& identity, uid_t user,
                                                 FoundState& found);

    // A found record becomes this open's own: removed when this open ends.
    void Adopt() { owned_ = true; }

    // Removes the record when it is this open's own (the device is put back by then).
    ~ExclusiveRecord();
    ExclusiveRecord(const ExclusiveRecord&) = delete;
    ExclusiveRecord& operator=(const ExclusiveRecord&) = delete;

    // Where a user's records live (/run/orvane-devices for root, /run/user/<uid>/orvane-devices
    // for a user with a runtime directory, else devices in the user's named-object directory:
    // home's .orvane, /dev/shm/orvane-<uid> or /tmp/orvane-<uid>; empty when there is none yet),
    // and a device's file name there.
    static std::string DirectoryPath(uid_t user);
    static std::string FileName(const DeviceIdentity& identity);

    // The checked directory a record is in, held open by its records (exclusive_record.cpp).
    struct Directory;

  private:
    ExclusiveRecord(UniqueFd file, Directory* directory, std::string name, bool owned)
        : file_(std::move(file)), directory_(directory), name_(std::move(name)), owned_(owned) {}

    UniqueFd file_;         // holds the lock
    Directory* directory_;  // where it is, held until the record goes
    std::string name_;
    bool owned_;
};

// Whether any process has the character device open, apart from this process's descriptor
// ownFd: true also when it cannot be told (a /proc this process may not read).
bool DeviceOpenElsewhere(dev_t device, int ownFd);

}  // namespace orvane::posix
