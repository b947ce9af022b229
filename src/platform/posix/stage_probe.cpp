// The stage stamps of a probe build (see stage_probe.h); empty in the shipped library.
#include "platform/posix/stage_probe.h"

#ifdef ORVANE_STAGE_PROBES

#include <atomic>
#include <ctime>

namespace orvane::posix {
namespace {

// One slot per stage, indexed by the enumerator's value; 0 stands for "not reached since arming".
std::atomic<std::int64_t> g_stamps[static_cast<int>(Stage::kCount)];

std::int64_t Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void MarkStage(Stage stage) {
    std::atomic<std::int64_t>& stamp = g_stamps[static_cast<int>(stage)];
    const std::int64_t now = Now();
    // Overwrites each time, since no read knows whether another will follow it.
    if (stage == Stage::kDrainEnd) {
        stamp.store(now);
        return;
    }
    std::int64_t unset = 0;
    // The exchange succeeds only while the slot holds 0, so when several threads reach a stage the
    // first to get here keeps its stamp.
    stamp.compare_exchange_strong(unset, now);
}

}  // namespace orvane::posix

extern "C" void OrvaneStageArm() {
    for (auto& stamp : orvane::posix::g_stamps)
        stamp.store(0);
}

extern "C" int OrvaneStageRead(std::int64_t* stamps, int count) {
    int n = 0;
    // Bounded on both sides: a count of 10 copies and returns 6, a count of 0 or less copies
    // nothing.
    for (; n < count && n < static_cast<int>(orvane::posix::Stage::kCount); ++n)
        stamps[n] = orvane::posix::g_stamps[n].load();
    return n;
}

#endif
