// The library's pause and fail points (platform/test_points.h) for tests: each object arms its
// point and disarms it however the test ends, so a held library thread always goes on.
// Header only: programs that link the library (the test build of it) use it.
#pragma once

#include <string>

#include "platform/test_points.h"

namespace orvane::test {

// Bounds of the waits for a library thread to reach a point.
constexpr int kPointArrivalBound = 10000;  // ms

// Holds the first thread that reaches the point, until Release() or the end of the object.
class PausePoint {
  public:
    explicit PausePoint(std::string name) : name_(std::move(name)) {
        test_points::ArmPause(name_.c_str());
    }
    ~PausePoint() { test_points::Disarm(name_.c_str()); }
    PausePoint(const PausePoint&) = delete;
    PausePoint& operator=(const PausePoint&) = delete;

    // True once a thread stands at the point (or passed it after a Release).
    bool AwaitHeld(int timeoutMs = kPointArrivalBound) const {
        return test_points::AwaitArrivals(name_.c_str(), 1, timeoutMs);
    }
    void Release() const { test_points::Release(name_.c_str()); }
    int Arrivals() const { return test_points::Arrivals(name_.c_str()); }

  private:
    std::string name_;
};

// Counts the arrivals at the point, holding no thread.
class WatchedPoint {
  public:
    explicit WatchedPoint(std::string name) : name_(std::move(name)) {
        test_points::Watch(name_.c_str());
    }
    ~WatchedPoint() { test_points::Disarm(name_.c_str()); }
    WatchedPoint(const WatchedPoint&) = delete;
    WatchedPoint& operator=(const WatchedPoint&) = delete;

    bool AwaitArrivals(int count, int timeoutMs = kPointArrivalBound) const {
        return test_points::AwaitArrivals(name_.c_str(), count, timeoutMs);
    }
    int Arrivals() const { return test_points::Arrivals(name_.c_str()); }

  private:
    std::string name_;
};

// Makes the nth check of the fail point fail (counting from 1), once or from then on.
class FailPoint {
  public:
    FailPoint(std::string name, int nth, bool fromThenOn = false) : name_(std::move(name)) {
        test_points::ArmFailure(name_.c_str(), nth, fromThenOn);
    }
    ~FailPoint() { test_points::Disarm(name_.c_str()); }
    FailPoint(const FailPoint&) = delete;
    FailPoint& operator=(const FailPoint&) = delete;

    int Failures() const { return test_points::Failures(name_.c_str()); }

  private:
    std::string name_;
};

}  // namespace orvane::test
