// The fork lineage the registry asks about; the POSIX layer's thread component keeps the counts.
#include "platform/process_fork.h"

#if defined(_WIN32)

unsigned ProcessForkGeneration() {
    return 0;
}

bool LibraryThreadsLostByFork() {
    return false;
}

#else

#include "platform/posix/thread.h"

unsigned ProcessForkGeneration() {
    return orvane::posix::ForkGeneration();
}

bool LibraryThreadsLostByFork() {
    return orvane::posix::LibraryThreadsLostByFork();
}

#endif
