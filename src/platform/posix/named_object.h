// Named kernel objects (events and mutexes) shared by the processes of one user.
//
// Each name is one file in a per-user directory (owner-only, refused when another user owns it
// or when it is open to group or others), mapped shared by every process that holds a handle.
// "Exists while some process holds a handle" is kept by kernel-released locks: each process that
// holds the object keeps a shared open-file-description lock on its file, which the kernel drops
// when the process dies; the last one out (an exclusive lock succeeds) unlinks the file.
// Inside one process all handles of a name share one mapping, so opening a name the process
// already holds touches no file.
#pragma once

#include <string>

#include "platform/win32.h"

namespace orvane::posix {

HANDLE CreateNamedEvent(LPCSTR name, bool manualReset, bool initialState);
HANDLE OpenNamedEvent(LPCSTR name);
HANDLE CreateNamedMutex(LPCSTR name, bool initialOwner);
HANDLE OpenNamedMutex(LPCSTR name);

// For tests only: the directory under which the per-user directory is made (default /dev/shm).
// Affects names opened afterwards; objects already open keep their files.
void SetNamedObjectBaseForTesting(const std::string& baseDirectory);

}  // namespace orvane::posix
