// A process made by fork() without exec inherits the library's memory but none of its threads.
//
// The registry asks here whether it runs in such a child and whether the threads behind its
// inherited state are gone, so that a child never drives (nor waits on) what belongs to its
// parent. On Windows there is no fork: the generation is always 0 and nothing is ever lost.
#pragma once

// 0 in the process that loaded the library; a different value in each child forked from it (or
// from such a child) without exec.
unsigned ProcessForkGeneration();

// True in a child forked while a thread of the library was running (listeners, the I/O service),
// and in that child's own children: the ports and services those threads served are the
// parent's.
bool LibraryThreadsLostByFork();
