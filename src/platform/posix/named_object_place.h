// Where a user's named objects live, and whether that place can be trusted: a directory only
// this user can write, the same for every process of the user (see named_object_place.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <string>

namespace orvane::posix::named {

// Each retry follows a removal by another process (its last close took the table and the
// directory away under this one); processes that open and close names while holding nothing
// else make that happen dozens of times in a row (up to 64 measured with four such processes).
// A table that keeps vanishing this often is being fought over by a faulty peer.
constexpr int kMaxAttempts = 1024;

// Whether a file or directory is this user's and open to nobody else.
bool OwnedPrivately(const struct stat& status);

// Opens the parent of this user's object directory, checked, and names the object directory in
// it (leaf); base is the tests' parent directory, empty for the system's place. -1 with the last
// error set (ERROR_PATH_NOT_FOUND: no safe place).
int OpenParent(const std::string& base, std::string& parentPath, std::string& leaf);

// The same for any user's place as every process of that user finds it (root looking for a
// user's), in the system's order: the checked parent and the object directory's name in it; -1
// with errno set, and the last error untouched, when there is none. Makes nothing.
int OpenParentOf(uid_t user, std::string& parentPath, std::string& leaf);

// Opens this user's object directory in its checked parent, making it when create is set (made
// then says whether this call made it, empty); -1 with the last error set when it is missing
// (ERROR_FILE_NOT_FOUND) or not this user's private directory (ERROR_ACCESS_DENIED).
int OpenObjectDirectory(int parentFd, const std::string& leaf, bool create, bool& made);

}  // namespace orvane::posix::named
