// Time stamps of the receive path's stages, for the benchmark's timeline of one round trip.
//
// Compiled in only where ORVANE_STAGE_PROBES is defined (the benchmark's own copy of the
// library); in the shipped library every ORVANE_STAGE is nothing at all. A probe build records,
// per stage, the first time it is reached after OrvaneStageArm (the drain's end: the last time).
// Keeps: no Win32 property: a measuring instrument, not a service the library calls.
// Differs: not in the shipped library at all.
#pragma once

#include <cstdint>

namespace orvane::posix {

enum class Stage : int {
    kInputSeen,     // the device's waiter (the I/O thread or the listener itself) saw the bytes
    kListenerWake,  // a thread sleeping on an unnamed event (the listener) runs again
    kDrainStart,    // the first read of the drain begins
    kDrainEnd,      // the last read of the drain has returned
    kEventSet,      // a named event (the read event) was set
    kReaderWake,    // a thread sleeping on a named event (the reader) runs again
    kReaderInput,   // a reader asleep in its ring woke for the device's input (it drains)
    kCount
};

#ifdef ORVANE_STAGE_PROBES
void MarkStage(Stage stage);
#define ORVANE_STAGE(stage) ::orvane::posix::MarkStage(::orvane::posix::Stage::stage)
#else
#define ORVANE_STAGE(stage) static_cast<void>(0)
#endif

}  // namespace orvane::posix

#ifdef ORVANE_STAGE_PROBES
extern "C" {
// Forgets the stamps: the next mark of each stage counts.
__attribute__((visibility("default"))) void OrvaneStageArm();
// Copies up to count stamps (CLOCK_MONOTONIC nanoseconds, 0 for a stage not reached).
__attribute__((visibility("default"))) int OrvaneStageRead(std::int64_t* stamps, int count);
}
#endif
