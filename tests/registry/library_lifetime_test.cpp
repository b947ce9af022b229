// Loading and unloading the built library: the banner at load, and at unload every open port
// closed and released without a hang, also with a reader blocked inside the library.
// Each case runs in a child process that loads the shared library itself.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capi/exported_api.h"
#include "capi/device_open_name.h"
#include "platform/win32.h"
#include "serial/serial.h"
#include "support/child_process.h"
#include "support/device_pair.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace orvane::test {
namespace {

constexpr uint32_t kChildBoundMs = 30000;

// Threads of this process; -1 where not counted.
int CountThreads() {
#ifdef _WIN32
    return -1;
#else
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(tasks);
    return count;
#endif
}

ORVANE_CHILD_ROLE(load_open_unload) {
    auto pair = DevicePair::Create();
    if (!pair)
        return 10;
    // A sanitizer runtime may start a helper thread with the first thread of the process: let
    // that happen before counting.
    std::thread([] {}).join();
    int threadsBefore = CountThreads();
    std::string error;
    auto api = ExportedApi::Load(&error);
    if (!api) {
        ChildWriteLine("error " + error);
        return 11;
    }
    int index = api->Open(DeviceOpenName(pair->name()).c_str(), 9600, 8, 0, 0);
    ChildWriteLine("index=" + std::to_string(index));
    // Bytes that arrive and are never read: the unload frees what the drain holds.
    pair->WriteFar("never read", 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    api.reset();
    ChildWriteLine("unloaded");
    ChildWriteLine("threads " + std::to_string(threadsBefore) + " " +
                   std::to_string(CountThreads()));
    // The device was closed: it can be opened (exclusively) again.
    CSerial probe;
    ChildWriteLine("reopen=" + std::to_string(probe.Open(DeviceOpenName(pair->name()).c_str())));
    probe.Close();
    return 0;
}

ORVANE_CHILD_ROLE(exit_with_reader_blocked) {
    auto pair = DevicePair::Create();
    if (!pair)
        return 10;
    std::string error;
    auto api = ExportedApi::Load(&error);
    if (!api)
        return 11;
    int index = api->Open(DeviceOpenName(pair->name()).c_str(), 9600, 8, 0, 0);
    if (index < 0)
        return 12;
    ExportedApi* loaded = api.release();  // stays loaded: the process exit does the detach
    std::thread([loaded, index] {
        unsigned char* data = nullptr;
        int size = 0;
        loaded->Read(index, &data, &size);
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ChildWriteLine("exiting");
    return 0;
}

// Opens the first port of a freshly loaded library and keeps it open until told to end.
// The argument picks which device pair (of those a process can have) the child uses.
ORVANE_CHILD_ROLE(hold_first_port) {
    std::vector<std::unique_ptr<DevicePair>> pairs;
    for (int i = 0; i <= std::stoi(args.at(0)); ++i) {
        pairs.push_back(DevicePair::Create());
        if (!pairs.back())
            return 10;
    }
    std::string error;
    auto api = ExportedApi::Load(&error);
    if (!api)
        return 11;
    int index = api->Open(DeviceOpenName(pairs.back()->name()).c_str(), 9600, 8, 0, 0);
    ChildWriteLine("index=" + std::to_string(index));
    std::string line;
    ChildReadLine(line, kChildBoundMs);
    api->Close(index);
    return 0;
}

#ifndef _WIN32
// A child forked without exec from a process that has a port open, doing one thing with the
// inherited index and then exiting through exit() (the library's unload runs there). The role
// reports what the fork child saw and how it ended, then checks that its own port is unaffected.
constexpr int kForkChildBoundMs = 10000;

// The fork child's exit code, or -1 when it did not end within the bound (it is killed then).
int WaitForForkChild(pid_t child) {
    for (int waited = 0; waited < kForkChildBoundMs; waited += 5) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

ORVANE_CHILD_ROLE(fork_with_port_open) {
    const std::string action = args.at(0);
    auto pair = DevicePair::Create();
    auto other = DevicePair::Create();
    if (!pair || !other)
        return 10;
    std::string error;
    auto api = ExportedApi::Load(&error);
    if (!api)
        return 11;
    int index = api->Open(DeviceOpenName(pair->name()).c_str(), 9600, 8, 0, 0);
    if (index != 0)
        return 12;
    // Bytes held in the parent's receive buffer when it forks: the child's copy is not its own.
    pair->WriteFar("held", 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // "busy": another thread of the parent opens and closes a port all the while, so the fork
    // may come while a listener starts or ends, or while a slot is claimed but not registered.
    std::atomic<bool> churning{action == "busy"};
    std::thread churn([&] {
        while (churning.load()) {
            int second = api->Open(DeviceOpenName(other->name()).c_str(), 9600, 8, 0, 0);
            if (second >= 0)
                api->Close(second);
        }
    });
    if (action == "busy")
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        int result = -1;
        if (action == "close") {
            result = api->Close(index) * 10 + api->Close(index);
        } else if (action == "read") {
            unsigned char* data = nullptr;
            int size = -1;
            result = api->Read(index, &data, &size);
            result = result * 10 + (data == nullptr && size == -1 ? 1 : 0);
        } else if (action == "write") {
            result = api->Write(index, "x", 1);
        } else if (action == "open") {
            errno = 0;
            int opened = api->Open(DeviceOpenName(other->name()).c_str(), 9600, 8, 0, 0);
            result = opened == -1 && errno == ENOTSUP ? 1 : 0;
        } else if (action == "busy") {
            // Index 1 may or may not have been open at the fork: either way it is refused or
            // dropped at once, and the inherited index 0 is dropped.
            api->Close(1);
            result = api->Close(index) == 1 ? 0 : 1;
        } else {
            result = 0;  // "exit": nothing but the exit
        }
        ChildWriteLine("child " + action + " " + std::to_string(result));
        std::exit(0);
    }
    int ended = WaitForForkChild(child);
    churning.store(false);
    churn.join();
    ChildWriteLine("child ended " + std::to_string(ended));
    // The parent's port: its held bytes, its raw line (a carriage return comes through as it
    // is), both directions, and its close.
    std::vector<uint8_t> got;
    for (int tries = 0; tries < 200 && got.size() < 7; ++tries) {
        if (tries == 0)
            pair->WriteFar("a\rb", 3);
        unsigned char* data = nullptr;
        int size = 0;
        if (api->Read(index, &data, &size) != 1)
            break;
        if (data != nullptr) {
            got.insert(got.end(), data, data + size);
            OrvaneSerialFree(data);
        }
    }
    ChildWriteLine("parent read " + std::string(got.begin(), got.end()) + "|");
    int wrote = api->Write(index, "ok", 2);
    ChildWriteLine("parent wrote " + std::to_string(wrote) + " " +
                   (pair->ReadFarExactly(2, 5000) == std::vector<uint8_t>{'o', 'k'} ? "1" : "0"));
    ChildWriteLine("parent closed " + std::to_string(api->Close(index)));
    return 0;
}
#endif

#ifndef _WIN32
// Forks 40 times while another thread opens and closes a port as fast as it can, each
// child doing nothing but exit(): a fork that lands while that thread holds one of the library's
// locks must still leave a child whose unload ends. Reports how many children had to be killed.
ORVANE_CHILD_ROLE(fork_while_another_thread_opens) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return 10;
    const std::string name = ptsname(master);
    std::string error;
    auto api = ExportedApi::Load(&error);
    if (!api)
        return 11;
    std::atomic<bool> churning{true};
    std::thread churn([&] {
        while (churning.load()) {
            int index = api->Open(name.c_str(), 9600, 8, 0, 0);
            if (index >= 0)
                api->Close(index);
        }
    });
    // At most 40 forks, and no more than the first few seconds' worth (a sanitizer build forks
    // slowly); a plain build meets a fork amid a lock within a few.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    int hung = 0;
    for (int round = 0; round < 40 && hung == 0 && std::chrono::steady_clock::now() < until;
         ++round) {
        std::fflush(stdout);
        pid_t child = fork();
        if (child == 0)
            std::exit(0);
        if (WaitForForkChild(child) != 0)
            ++hung;
    }
    churning.store(false);
    churn.join();
    close(master);
    ChildWriteLine("hung " + std::to_string(hung));
    return 0;
}
#endif

// Reads child lines until one starts with the prefix; false when none comes.
bool ReadUntil(Child& child, const std::string& prefix, std::string& line) {
    while (child.ReadLine(line, kChildBoundMs)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

TEST(LibraryLifetime, LoadWritesTheBannerAndUnloadClosesOpenPorts) {
    auto child = StartChild("load_open_unload");
    ASSERT_NE(child, nullptr);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, kChildBoundMs));
    EXPECT_EQ(line.compare(0, 14, "Orvane Serial "), 0) << line;
    EXPECT_NE(line.find(sizeof(void*) == 8 ? "OrvaneSerial64" : "OrvaneSerial32"),
              std::string::npos)
        << line;
    ASSERT_TRUE(ReadUntil(*child, "index=", line));
    EXPECT_EQ(line, "index=0");
    ASSERT_TRUE(ReadUntil(*child, "unloaded", line));
    ASSERT_TRUE(ReadUntil(*child, "threads ", line));
    int before = -1, after = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "threads %d %d", &before, &after), 2);
    EXPECT_LE(after, before) << "a thread of the library outlived its unload";
    ASSERT_TRUE(ReadUntil(*child, "reopen=", line));
    // Wine lets a COM port be opened twice, so there the reopen proves nothing either way.
    if (!RunningUnderWine()) {
        EXPECT_EQ(line, "reopen=0");
    }
    EXPECT_EQ(child->Wait(kChildBoundMs), 0);
}

TEST(LibraryLifetime, ProcessExitWithAReaderBlockedInsideEnds) {
    auto child = StartChild("exit_with_reader_blocked");
    ASSERT_NE(child, nullptr);
    std::string line;
    ASSERT_TRUE(ReadUntil(*child, "exiting", line));
    EXPECT_EQ(child->Wait(kChildBoundMs), 0);
}

TEST(LibraryLifetime, EachProcessHasItsOwnTableAndSharesTheSlotMutex) {
    auto first = StartChild("hold_first_port", {"0"});
    auto second = StartChild("hold_first_port", {"1"});
    ASSERT_TRUE(first && second);
    std::string line;
    ASSERT_TRUE(ReadUntil(*first, "index=", line));
    EXPECT_EQ(line, "index=0");
    ASSERT_TRUE(ReadUntil(*second, "index=", line));
    EXPECT_EQ(line, "index=0");
    // One mutex of that name, seen by every process of the user (this one included).
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "serial_port_mutex_id_0");
    EXPECT_NE(mutex, nullptr);
    if (mutex != nullptr)
        CloseHandle(mutex);
    first->WriteLine("done");
    second->WriteLine("done");
    EXPECT_EQ(first->Wait(kChildBoundMs), 0);
    EXPECT_EQ(second->Wait(kChildBoundMs), 0);
}

#ifndef _WIN32
TEST(LibraryLifetime, AForkLandingAmidAnotherThreadsOpenStillLeavesAChildThatEnds) {
    auto holder = StartChild("fork_while_another_thread_opens");
    ASSERT_NE(holder, nullptr);
    std::string line;
    ASSERT_TRUE(ReadUntil(*holder, "hung ", line));
    EXPECT_EQ(line, "hung 0") << "a fork child hung in its exit";
    EXPECT_EQ(holder->Wait(kChildBoundMs), 0);
}
#endif

#ifndef _WIN32
// A child forked without exec: exit and unload never wait on the parent's threads; reads and
// writes of an inherited index fail at once; its close only drops the index from the child
// (1, then 0); a new open is refused with ENOTSUP. The parent's port works on, unaffected.
TEST(LibraryLifetime, AForkChildNeverWaitsOnItsParentsThreadsNorDisturbsItsPorts) {
    struct Case {
        const char* action;
        const char* sees;
    };
    for (Case c : {Case{"exit", "0"}, Case{"close", "10"}, Case{"read", "1"}, Case{"write", "0"},
                   Case{"open", "1"}, Case{"busy", "0"}}) {
        SCOPED_TRACE(c.action);
        auto holder = StartChild("fork_with_port_open", {c.action});
        ASSERT_NE(holder, nullptr);
        std::string line;
        ASSERT_TRUE(ReadUntil(*holder, "child ", line));
        if (line.compare(0, 12, "child ended ") != 0) {
            EXPECT_EQ(line, std::string("child ") + c.action + " " + c.sees);
            ASSERT_TRUE(ReadUntil(*holder, "child ended ", line));
        }
        EXPECT_EQ(line, "child ended 0") << "the fork child hung (-1) or failed";
        ASSERT_TRUE(ReadUntil(*holder, "parent read ", line));
        EXPECT_EQ(line, "parent read helda\rb|");
        ASSERT_TRUE(ReadUntil(*holder, "parent wrote ", line));
        EXPECT_EQ(line, "parent wrote 1 1");
        ASSERT_TRUE(ReadUntil(*holder, "parent closed ", line));
        EXPECT_EQ(line, "parent closed 1");
        EXPECT_EQ(holder->Wait(kChildBoundMs), 0);
    }
}
#endif

}  // namespace
}  // namespace orvane::test
