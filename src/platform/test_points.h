// Named points inside the library's steps where a test can hold a thread or make a step fail.
//
// They exist only in the test build: the tests link a copy of every library source compiled with
// ORVANE_TEST_HOOKS, where ORVANE_PAUSE_POINT("name") lets a test hold the thread that reaches it
// and ORVANE_FAIL_POINT("name") says whether the step there should fail as if its resource were
// short. In the shipped library the first is nothing and the second the constant false, so no
// name, call or state of them is left in it. Platform-neutral: every layer may use them, and they
// hold in the Windows builds too.
//
// A held thread waits at most kPauseHoldBound and then goes on, so a test that forgets to release
// it cannot hang the program; a test that needs the thread held longer is wrong anyway.
#pragma once

#ifdef ORVANE_TEST_HOOKS
#define ORVANE_PAUSE_POINT(name) ::orvane::test_points::Reach(name)
#define ORVANE_FAIL_POINT(name) ::orvane::test_points::ShouldFail(name)
#else
#define ORVANE_PAUSE_POINT(name) static_cast<void>(0)
#define ORVANE_FAIL_POINT(name) false
#endif

namespace orvane::test_points {

constexpr int kPauseHoldBound = 20000;  // ms

// What the macros call in the test build.
void Reach(const char* name);
bool ShouldFail(const char* name);

// Test hooks (defined in the test build only).
//
// Holds the next thread that reaches the pause point name (one thread; those after it pass) and
// counts every arrival until Disarm.
void ArmPause(const char* name);
// Counts the arrivals at name without holding any thread.
void Watch(const char* name);
// True once the point was reached count times since it was armed or watched (the held thread,
// if any, counts as reached); false after timeoutMs.
bool AwaitArrivals(const char* name, int count, int timeoutMs);
// Lets the held thread (if any) go; later arrivals pass and are still counted.
void Release(const char* name);
// Arrivals at name since it was armed or watched.
int Arrivals(const char* name);
// From the nth check of the fail point name on (counting from 1), that check says "fail":
// once, or every check from then on.
void ArmFailure(const char* name, int nth, bool fromThenOn);
// How many checks of name said "fail".
int Failures(const char* name);
// Forgets name: releases a held thread, stops counting and failing.
void Disarm(const char* name);

}  // namespace orvane::test_points
