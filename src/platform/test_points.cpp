// The pause and fail points of the test build (see test_points.h); empty in the shipped library.
#include "platform/test_points.h"

#ifdef ORVANE_TEST_HOOKS

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace orvane::test_points {
namespace {

struct Point {
    bool holdNext = false;  // the next arrival is held
    bool holding = false;   // a thread is held now
    int arrivals = 0;
    int checks = 0;
    int failFrom = 0;  // 0: never fails
    bool failFromThenOn = false;
    int failures = 0;
};

// Points a test armed; Reach and ShouldFail look here only while one is.
struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, Point> points;
};

// Made on first use and never freed: threads of the library may reach a point while the
// program's statics are destroyed.
Registry& Points() {
    static Registry* registry = new Registry();
    return *registry;
}

std::atomic<int> armedCount{0};

}  // namespace

void Reach(const char* name) {
    if (armedCount.load() == 0)
        return;
    Registry& registry = Points();
    std::unique_lock<std::mutex> guard(registry.lock);
    auto found = registry.points.find(name);
    if (found == registry.points.end())
        return;
    Point& point = found->second;
    ++point.arrivals;
    if (!point.holdNext) {
        registry.changed.notify_all();
        return;
    }
    point.holdNext = false;
    point.holding = true;
    registry.changed.notify_all();
    const std::string key = name;
    registry.changed.wait_for(guard, std::chrono::milliseconds(kPauseHoldBound), [&] {
        auto again = registry.points.find(key);
        return again == registry.points.end() || !again->second.holding;
    });
    auto again = registry.points.find(key);
    if (again != registry.points.end())
        again->second.holding = false;
}

bool ShouldFail(const char* name) {
    if (armedCount.load() == 0)
        return false;
    Registry& registry = Points();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto found = registry.points.find(name);
    if (found == registry.points.end())
        return false;
    Point& point = found->second;
    ++point.checks;
    bool fail = point.failFrom > 0 && (point.checks == point.failFrom ||
                                       (point.failFromThenOn && point.checks > point.failFrom));
    if (fail)
        ++point.failures;
    return fail;
}

namespace {

Point& Add(Registry& registry, const char* name) {
    auto inserted = registry.points.emplace(name, Point{});
    if (inserted.second)
        armedCount.fetch_add(1);
    return inserted.first->second;
}

}  // namespace

void ArmPause(const char* name) {
    Registry& registry = Points();
    std::lock_guard<std::mutex> guard(registry.lock);
    Add(registry, name).holdNext = true;
}

void Watch(const char* name) {
    Registry& registry = Points();
    std::lock_guard<std::mutex> guard(registry.lock);
    Add(registry, name);
}

bool AwaitArrivals(const char* name, int count, int timeoutMs) {
    Registry& registry = Points();
    std::unique_lock<std::mutex> guard(registry.lock);
    const std::string key = name;
    return registry.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        auto found = registry.points.find(key);
        return found != registry.points.end() && found->second.arrivals >= count;
    });
}

void Release(const char* name) {
    Registry& registry = Points();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto found = registry.points.find(name);
    if (found == registry.points.end())
        return;
    found->second.holdNext = false;
    found->second.holding = false;
    registry.changed.notify_all();
}

int Arrivals(const char* name) {
    Registry& registry = Points();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto found = registry.points.find(name);
    return found == registry.points.end() ? 0 : found->second.arrivals;
}

void ArmFailure(const char* name, int nth, bool fromThenOn) {
    Registry& registry = Points();
    std::lock_guard<std::mutex> guard(registry.lock);
    Point& point = Add(registry, name);
    point.checks = 0;
    point.failures = 0;
    point.failFrom = nth;
    point.failFromThenOn = fromThenOn;
}

int Failures(const char* name) {
    Registry& registry = Points();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto found = registry.points.find(name);
    return found == registry.points.end() ? 0 : found->second.failures;
}

void Disarm(const char* name) {
    Registry& registry = Points();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (registry.points.erase(name) > 0)
        armedCount.fetch_sub(1);
    registry.changed.notify_all();
}

}  // namespace orvane::test_points

#endif
