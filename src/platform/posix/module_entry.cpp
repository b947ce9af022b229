// Load and unload of the Linux shared object: the loader's attach and detach notifications,
// delivered to DllMain from the object's constructor and destructor. DllMain is known here as
// the loader knows it, by the declaration in platform/win32.h: the platform calls up into the
// library without including it.
//
// After the detach steps every listener has been told to stop; parked threads are ended, the
// threads that have ended are joined and the I/O service thread is shut down, so nothing of the
// library runs once the object is unmapped.
// Keeps: DllMain hears DLL_PROCESS_ATTACH once when the library is loaded and
// DLL_PROCESS_DETACH once when it is unloaded (or the process exits).
// Differs: no loader lock is held; the detach's reserved pointer is always null; there are no
// thread attach and detach notifications.
#include "platform/posix/io_service.h"
#include "platform/process_fork.h"
#include "platform/posix/kernel_object.h"
#include "platform/posix/thread.h"
#include "platform/win32.h"

namespace {

__attribute__((constructor)) void AttachProcess() {
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}

// The reserved pointer stays null: unlike Windows at process exit, other threads may still be
// running here (exit() does not end them), so the detach lets their calls return first.
//
// In a child forked without exec from a process whose library threads ran, those threads are not
// there: DllMain only drops the inherited ports, and the I/O service (whose thread, epoll set and
// wake descriptor are the parent's) is neither woken nor waited for.
__attribute__((destructor)) void DetachProcess() {
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    orvane::posix::StopParkingThreads();
    orvane::posix::JoinEndedThreads();
    if (!orvane::posix::LibraryThreadsLostByFork())
        orvane::posix::ShutdownIoService();
    // A child forked without exec may have inherited the process tables' locks held by a thread
    // it does not have (a host thread opening or closing a port at the fork): it leaves the
    // tables to go with the process rather than wait for those locks for good.
    if (ProcessForkGeneration() == 0)
        orvane::posix::ReleaseProcessTablesAtUnload();
}

}  // namespace
