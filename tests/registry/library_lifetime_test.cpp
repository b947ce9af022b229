// Loading and unloading the built library: the banner at load, and at unload every open port
// closed and released without a hang, also with a reader blocked inside the library.
// Each case runs in a child process that loads the shared library itself.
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

}  // namespace
}  // namespace orvane::test
