// The place of a user's named objects: which directory, and whether it can be trusted.
//
// Keeps: other users cannot reach the objects (an owner-only directory in a place only the user
// can write, opened without following a symbolic link, its parent checked once and everything
// inside opened relative to checked descriptors); every process of the user finds the same
// place (the password database's home, not $HOME); modes are set explicitly, whatever the
// umask.
// Differs: Windows keeps named objects in the kernel's namespace of a logon session; here they
// are files of the user, so a user with no safe place for them cannot have named objects.
#include "platform/posix/named_object_place.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/posix/errors.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/unique_fd.h"

namespace orvane::posix::named {
namespace {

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

}  // namespace

bool OwnedPrivately(const struct stat& status) {
    return status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Where this user's object directory lives, so that every process of the user finds the same
// one and no other user can make, fill or remove anything there:
// - root: /run/orvane (only root can write /run);
// - another user: orvane in /run/user/<uid>, the user's private runtime directory (a tmpfs of
//   its own where the system provides one);
// - a user without one (no login session, as for some services): .orvane in the home directory
//   that the password database names, if it is the user's own and writable by nobody else;
// - otherwise there is no safe place: named objects fail with ERROR_PATH_NOT_FOUND.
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

}  // namespace orvane::posix::named
