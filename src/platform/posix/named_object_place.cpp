// The place of a user's named objects: which directory, and whether it can be trusted.
//
// Keeps: other users cannot reach the objects (an owner-only directory in a place only the user
// can write, or a per-user directory of the user's own in a sticky, root-owned memory file
// system, opened without following a symbolic link; the parent checked once and everything
// inside opened relative to checked descriptors); every process of the user finds the same
// place (one fixed order of places, the password database's home rather than $HOME); every
// kind of account has one, service accounts without a home or a login session included; the
// place is on a local file system (a mapped table with process-shared mutexes must not be
// shared by two machines); modes are set explicitly, whatever the umask, and a directory of the
// user's own whose owner bits a umask took away is repaired.
// Differs: Windows keeps named objects in the kernel's namespace of a logon session; here they
// are files of the user. In the shared memory file system another user can take the directory's
// name before the user first uses it: the user's named objects are then refused
// (ERROR_ACCESS_DENIED) rather than put anywhere less safe. A process picks the place when it
// first needs its table: a runtime directory that appears later (the user logs in while a
// service of the user runs) is used by the processes started after it, which then have a table
// apart from the service's.
#include "platform/posix/named_object_place.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include "platform/posix/errors.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/unique_fd.h"

namespace orvane::posix::named {
namespace {

// File system types, as statfs reports them (the values statfs(2) documents).
constexpr unsigned long kTmpfsMagic = 0x01021994;
// Network and cluster file systems: memory another machine also maps is not coherent with ours.
constexpr unsigned long kNetworkFileSystems[] = {
    0x6969,      // NFS
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x517B,      // SMB
    0x65735546,  // FUSE (sshfs and the like)
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x73757245,  // Coda
    0x564C,      // NCP
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x01161970,  // GFS2
    0x7461636F,  // OCFS2
    0x0BD00BD0,  // Lustre
};

enum class Trust {
    kOwnerOnly,    // the user's, open to nobody else (the runtime directory)
    kOwnerWrites,  // the user's, writable by nobody else (a home directory, a test's base)
    kSharedSticky  // root's, sticky, a memory file system: others may write it but not touch
                   // what is the user's (/dev/shm, /tmp)
};

struct Candidate {
    std::string parent;
    std::string leaf;
    Trust trust;
};

bool OnNetworkFileSystem(const struct statfs& system) {
    const auto type = static_cast<unsigned long>(system.f_type) & 0xFFFFFFFFul;
    for (unsigned long network : kNetworkFileSystems) {
        if (type == network)
            return true;
    }
    return false;
}

// Opens a directory that may hold this user's object directory, as far as trust allows it: -1
// otherwise (errno set; EACCES for a directory of the wrong owner, mode or file system).
int OpenCheckedParent(const std::string& path, Trust trust, uid_t user) {
    UniqueFd fd(Sys().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd)
        return -1;
    struct stat status {};
    struct statfs system {};
    if (Sys().fstat(fd.get(), &status) != 0 || Sys().fstatfs(fd.get(), &system) != 0)
        return -1;
    bool trusted = S_ISDIR(status.st_mode) && !OnNetworkFileSystem(system);
    switch (trust) {
        case Trust::kOwnerOnly:
            trusted = trusted && status.st_uid == user && (status.st_mode & 077) == 0;
            break;
        case Trust::kOwnerWrites:
            trusted = trusted && status.st_uid == user && (status.st_mode & 022) == 0;
            break;
        case Trust::kSharedSticky:
            trusted = trusted && status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0 &&
                      static_cast<unsigned long>(system.f_type) == kTmpfsMagic;
            break;
    }
    if (!trusted) {
        errno = EACCES;
        return -1;
    }
    return fd.release();
}

// The home directory the password database gives the user (the same for every process of
// the user, unlike $HOME); empty when there is none.
std::string HomeDirectory(uid_t user) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/') {
        return std::string();
    }
    return found->pw_dir;
}

// The places in the order every process of the user tries them (see OpenParent).
std::vector<Candidate> Candidates(const std::string& base, uid_t user) {
    const std::string uid = std::to_string(static_cast<unsigned long>(user));
    if (!base.empty())
        return {{base, "orvane-" + uid, Trust::kOwnerWrites}};
    if (user == 0)
        return {{"/run", "orvane", Trust::kOwnerWrites}};
    std::vector<Candidate> candidates{{"/run/user/" + uid, "orvane", Trust::kOwnerOnly}};
    const std::string home = HomeDirectory(user);
    if (!home.empty())
        candidates.push_back({home, ".orvane", Trust::kOwnerWrites});
    candidates.push_back({"/dev/shm", "orvane-" + uid, Trust::kSharedSticky});
    candidates.push_back({"/tmp", "orvane-" + uid, Trust::kSharedSticky});
    return candidates;
}

// Gives a directory of this user's (checked through a descriptor that follows no link) whose
// owner cannot list or enter it the owner's full access back, so that the open can go on: a
// program's umask (0400, 0777) made it so, or an older version of the library did.
bool RepairOwnerAccess(int parentFd, const std::string& leaf) {
    UniqueFd path(
        Sys().openat(parentFd, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat status {};
    if (!path || Sys().fstat(path.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !OwnedPrivately(status) || (status.st_mode & 0700) == 0700) {
        return false;
    }
    // By name: a descriptor that only names the directory cannot change its mode. Only this user
    // (or root) can write the parent, so the name is still that directory.
    return Sys().fchmodat(parentFd, leaf.c_str(), 0700, 0) == 0;
}

}  // namespace

bool OwnedPrivately(const struct stat& status) {
    return status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Where this user's object directory lives, so that every process of the user finds the same
// one and no other user can make, fill or remove anything there. The first of these that can
// be trusted:
// - root: /run/orvane (only root can write /run);
// - another user: orvane in /run/user/<uid>, the user's private runtime directory (a tmpfs of
//   its own where the system provides one);
// - a user without one (no login session, as for services and cron jobs): .orvane in the home
//   directory that the password database names, if it is the user's own, writable by nobody
//   else and on a local file system;
// - a user without either (a service account, home /nonexistent; a home on NFS): orvane-<uid>
//   in /dev/shm, else in /tmp, where that is a memory file system owned by root and sticky
//   (nobody else can remove or rename what the user made there). Another user who made that
//   name first makes the user's named objects fail (ERROR_ACCESS_DENIED), as nothing safer is
//   left;
// - otherwise there is no safe place: named objects fail with ERROR_PATH_NOT_FOUND.
int OpenParent(const std::string& base, std::string& parentPath, std::string& leaf) {
    const uid_t user = geteuid();
    for (const Candidate& candidate : Candidates(base, user)) {
        const int fd = OpenCheckedParent(candidate.parent, candidate.trust, user);
        if (fd >= 0) {
            parentPath = candidate.parent;
            leaf = candidate.leaf;
            return fd;
        }
    }
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
}

int OpenParentOf(uid_t user, std::string& parentPath, std::string& leaf) {
    for (const Candidate& candidate : Candidates(std::string(), user)) {
        const int fd = OpenCheckedParent(candidate.parent, candidate.trust, user);
        if (fd >= 0) {
            parentPath = candidate.parent;
            leaf = candidate.leaf;
            return fd;
        }
    }
    errno = ENOENT;
    return -1;
}

// Opens this user's object directory in its checked parent, making it when create is set; -1
// with the last error set when it is missing (ERROR_FILE_NOT_FOUND) or not this user's private
// directory (ERROR_ACCESS_DENIED). The mode is set explicitly: a program's umask must not make
// it unusable for the user's other programs. Whoever opens a directory whose owner bits a umask
// took off puts them back (below, or RepairOwnerAccess when it cannot even be opened), so a
// directory just made needs no change of mode of its own before the open.
int OpenObjectDirectory(int parentFd, const std::string& leaf, bool create, bool& made) {
    made = false;
    bool repaired = false;
    UniqueFd fd;
    for (int attempt = 0; attempt < kMaxAttempts && !fd; ++attempt) {
        if (create) {
            made = Sys().mkdirat(parentFd, leaf.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) {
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
        if (errno == EACCES && !repaired && RepairOwnerAccess(parentFd, leaf)) {
            repaired = true;
            continue;
        }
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

}  // namespace orvane::posix::named
