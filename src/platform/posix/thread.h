// Threads of the POSIX layer, for the module's unload path.
#pragma once

#include <cstddef>

namespace orvane::posix {

// Joins every thread made by CreateThread that has signalled its end (all such a thread still
// runs is its return), so that none of them executes library code once this returns. Threads
// still running are left alone. Called at unload after every port was closed; also run lazily
// by CreateThread, so ended threads never pile up.
void JoinEndedThreads();

// How many threads made by CreateThread have not been joined yet (for tests and diagnostics).
std::size_t ThreadsNotJoined();

}  // namespace orvane::posix
