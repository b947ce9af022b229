// Cross-process tests re-run the test program itself in a child role.
//
// A test registers a role with ORVANE_CHILD_ROLE(name) { ... return exitCode; } and starts it
// with StartChild("name", {args}). The child runs the role's body instead of the tests (the
// support library's main() sees the marker and dispatches) and exits with its result.
// Parent and child may talk over the child's standard input and output lines.
// Works on Linux (fork/exec) and under Wine (CreateProcess); every wait is bounded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

using ChildRoleBody = int (*)(const std::vector<std::string>& args);

// Registers a role at static-initialisation time; used by ORVANE_CHILD_ROLE.
bool RegisterChildRole(const char* name, ChildRoleBody body);

#define ORVANE_CHILD_ROLE(role)                                        \
    static int ChildRole_##role(const std::vector<std::string>& args); \
    static const bool kChildRoleRegistered_##role =                    \
        ::orvane::test::RegisterChildRole(#role, &ChildRole_##role);   \
    static int ChildRole_##role([[maybe_unused]] const std::vector<std::string>& args)

// What Wait() returns for a child that was killed (by Kill() or a signal), on every build.
constexpr int kKilledExitCode = 137;

class Child {
  public:
    virtual ~Child() = default;
    // One line from the child's standard output (without the line end); false on time-out or
    // end of output.
    virtual bool ReadLine(std::string& line, uint32_t timeoutMs) = 0;
    // Sends one line to the child's standard input.
    virtual bool WriteLine(const std::string& line) = 0;
    // Waits for the child to end; its exit code (kKilledExitCode when it was killed), or -1 on
    // time-out (the child is then killed).
    virtual int Wait(uint32_t timeoutMs) = 0;
    // Ends the child at once, as a crash would (SIGKILL / TerminateProcess).
    virtual void Kill() = 0;
};

// Starts this program in the given role; null (with a gtest failure recorded) on failure.
std::unique_ptr<Child> StartChild(const std::string& role,
                                  const std::vector<std::string>& args = {});

// The children a test started, ended when the program ends early: the watchdog ends every one
// still registered before it ends the program, so no orphan outlives a hung test (holding its
// pipes, devices or locks). StartChild registers its children itself; a test that starts a
// process another way registers it (a pid on Linux, the process handle on Windows) and forgets
// it once the process is reaped or its handle closed. Async-signal-safe, no lock: a fixed table.
void RegisterStartedChild(intptr_t process);
void ForgetStartedChild(intptr_t process);
// Kills every registered child at once (SIGKILL / TerminateProcess) and forgets it.
void EndStartedChildren();

// In a child role: reads a line from standard input (bounded wait); false on time-out/EOF.
bool ChildReadLine(std::string& line, uint32_t timeoutMs);
// In a child role: writes a line to standard output and flushes it.
void ChildWriteLine(const std::string& line);

}  // namespace orvane::test
