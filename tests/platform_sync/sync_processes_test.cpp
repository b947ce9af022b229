// Named events and mutexes between real processes: the test program re-runs itself as the
// other process (tests/support/child_process.h) and the two talk over the child's stdio.
#include "platform/win32.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "sync_test_support.h"

namespace {

using orvane::test::ChildReadLine;
using orvane::test::ChildWriteLine;
using orvane::test::Handle;
using orvane::test::kBounded;
using orvane::test::StartChild;
using orvane::test::UniqueName;

// Twice kBounded: wait_event may use up its whole 5000 ms wait before it answers "not-signalled",
// and whoever reads that line has to outlast it.
constexpr uint32_t kLineTimeout = 10000;

// args: name. Owns the named mutex, says "held", releases it when told "release".
ORVANE_CHILD_ROLE(hold_mutex) {
    Handle mutex(CreateMutexA(nullptr, FALSE, args.at(0).c_str()));
    // Only WAIT_OBJECT_0 counts as taking the mutex; a time-out or an abandoned mutex ends the
    // role with 2. Each way of failing has its own exit code (2, 3 or 4), so the code alone tells
    // which step went wrong.
    if (!mutex.get() || WaitForSingleObject(mutex, kBounded) != WAIT_OBJECT_0)
        return 2;
    // Written only once the wait has succeeded: a parent that has read this line can rely on the
    // child being the owner.
    ChildWriteLine("held");
    std::string line;
    if (!ChildReadLine(line, kLineTimeout) || line != "release")
        return 3;
    return ReleaseMutex(mutex) ? 0 : 4;
}

// args: name. Opens the named event and reports whether it got signalled within the bound.
ORVANE_CHILD_ROLE(wait_event) {
    Handle event(OpenEventA(EVENT_ALL_ACCESS, FALSE, args.at(0).c_str()));
    if (!event.get()) {
        // The error travels in the line itself: a missing name gives "no-event 2", which then
        // shows up in the parent's failed comparison with "waiting".
        ChildWriteLine("no-event " + std::to_string(GetLastError()));
        return 2;
    }
    // This goes out just before the wait begins, so the parent may set the event first. Nothing is
    // lost then, because the tests use manual-reset events, which stay set.
    ChildWriteLine("waiting");
    DWORD result = WaitForSingleObject(event, kBounded);
    ChildWriteLine(result == WAIT_OBJECT_0 ? "signalled" : "not-signalled");
    return 0;
}

// args: name. Opens the named event and sets it.
ORVANE_CHILD_ROLE(set_event) {
    Handle event(OpenEventA(EVENT_ALL_ACCESS, FALSE, args.at(0).c_str()));
    return event.get() && SetEvent(event) ? 0 : 2;
}

// args: name. Creates the named event, says "created", and holds it until killed or told "quit".
ORVANE_CHILD_ROLE(hold_event) {
    Handle event(CreateEventA(nullptr, TRUE, FALSE, args.at(0).c_str()));
    if (!event.get())
        return 2;
    ChildWriteLine("created");
    std::string line;
    // The result is not looked at: "quit", another line or a time-out all end the role with 0, and
    // the handle closes on the way out.
    ChildReadLine(line, kLineTimeout);
    return 0;
}

// A line that doesn't come gives false without recording a failure, so callers wrap the call in
// ASSERT_TRUE or EXPECT_TRUE. A wrong line is also reported here, with the text that did arrive.
bool Expect(orvane::test::Child& child, const std::string& wanted) {
    std::string line;
    if (!child.ReadLine(line, kLineTimeout))
        return false;
    EXPECT_EQ(line, wanted);
    return line == wanted;
}

// A named mutex that another process owns until told to let it go.
class NamedMutexProcesses : public ::testing::Test {
  protected:
    // The parent creates the mutex unowned and the child then takes it by name. The parent's
    // handle keeps the object alive when the child dies. A failed ASSERT returns only from this
    // helper, which is why the tests call it inside ASSERT_NO_FATAL_FAILURE.
    void HoldInChild(const char* tag) {
        std::string name = UniqueName(tag);
        mutex_.reset(CreateMutexA(nullptr, FALSE, name.c_str()));
        ASSERT_NE(mutex_.get(), nullptr);
        child_ = StartChild("hold_mutex", {name});
        ASSERT_TRUE(child_);
        ASSERT_TRUE(Expect(*child_, "held"));
    }

    Handle mutex_{nullptr};
    std::unique_ptr<orvane::test::Child> child_;
};

TEST_F(NamedMutexProcesses, HeldByOneProcessBlocksTheOther) {
    ASSERT_NO_FATAL_FAILURE(HoldInChild("mutex_blocks"));

    // The child keeps the mutex until it reads "release", so this short wait has to run out.
    EXPECT_EQ(WaitForSingleObject(mutex_, 50), WAIT_TIMEOUT);
    ASSERT_TRUE(child_->WriteLine("release"));
    EXPECT_EQ(WaitForSingleObject(mutex_, kBounded), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex_));
    EXPECT_EQ(child_->Wait(kBounded), 0);
}

TEST_F(NamedMutexProcesses, HolderKilledLeavesItAbandoned) {
    ASSERT_NO_FATAL_FAILURE(HoldInChild("mutex_abandoned"));

    child_->Kill();
    child_->Wait(kBounded);
    // WAIT_ABANDONED still hands over ownership, so the release that follows must succeed.
    EXPECT_EQ(WaitForSingleObject(mutex_, kBounded), WAIT_ABANDONED);
    ASSERT_TRUE(ReleaseMutex(mutex_));
    // Once taken over, it is an ordinary mutex again.
    EXPECT_EQ(WaitForSingleObject(mutex_, kBounded), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex_));
}

TEST(NamedEventProcesses, SetInOneProcessIsSeenInTheOther) {
    std::string name = UniqueName("event_shared");
    Handle event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(event.get(), nullptr);

    auto waiter = StartChild("wait_event", {name});
    ASSERT_TRUE(waiter);
    ASSERT_TRUE(Expect(*waiter, "waiting"));
    ASSERT_TRUE(SetEvent(event));
    EXPECT_TRUE(Expect(*waiter, "signalled"));
    EXPECT_EQ(waiter->Wait(kBounded), 0);

    // The event is manual-reset and still set from the first half; without this reset the wait
    // below would succeed even if the setter did nothing.
    ASSERT_TRUE(ResetEvent(event));
    auto setter = StartChild("set_event", {name});
    ASSERT_TRUE(setter);
    EXPECT_EQ(WaitForSingleObject(event, kBounded), WAIT_OBJECT_0);
    EXPECT_EQ(setter->Wait(kBounded), 0);
}

TEST(NamedEventProcesses, ManualResetReleasesWaitersInEveryProcess) {
    std::string name = UniqueName("event_all");
    Handle event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(event.get(), nullptr);
    auto first = StartChild("wait_event", {name});
    auto second = StartChild("wait_event", {name});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(Expect(*first, "waiting"));
    ASSERT_TRUE(Expect(*second, "waiting"));
    // One SetEvent has to serve both children, since a manual-reset event isn't used up by the
    // first wait that it ends.
    ASSERT_TRUE(SetEvent(event));
    EXPECT_TRUE(Expect(*first, "signalled"));
    EXPECT_TRUE(Expect(*second, "signalled"));
    first->Wait(kBounded);
    second->Wait(kBounded);
}

TEST(NamedEventProcesses, OpenFailsOnceEveryHolderClosedOrWasKilled) {
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "holder killed" : "holder closed");
        std::string name = UniqueName("event_holder");
        auto holder = StartChild("hold_event", {name});
        ASSERT_TRUE(holder);
        ASSERT_TRUE(Expect(*holder, "created"));
        {
            // The inner scope closes this handle before the final check; left open, it would
            // itself keep the event alive.
            Handle opened(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
            EXPECT_NE(opened.get(), nullptr) << "the other process's event is not visible";
        }
        if (kill) {
            holder->Kill();
            // The killed process gives up its handles as it ends, so the name is looked up only
            // after that.
            holder->Wait(kBounded);
        } else {
            ASSERT_TRUE(holder->WriteLine("quit"));
            EXPECT_EQ(holder->Wait(kBounded), 0);
        }
        // Cleared so that an error left by an earlier call can't pass for the one expected from
        // OpenEventA.
        SetLastError(0);
        EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

}  // namespace
