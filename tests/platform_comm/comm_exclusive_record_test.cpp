// The records of a process's open ptys live in one directory the process keeps open while it
// holds a record there. Other processes (or the user) may remove or remake that directory
// meanwhile: an open must still leave its record where the next open looks for it, and the
// directory must still go with the last record.
#include "platform/posix/comm/exclusive_record.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "platform_comm/comm_test_util.h"
#include "support/pty_pair.h"
#include "support/terminal_settings.h"

namespace orvane::test {
namespace {

using posix::ExclusiveRecord;

bool Exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

std::string Directory() {
    return ExclusiveRecord::DirectoryPath(geteuid());
}

std::string RecordOf(const PtyPair& pty) {
    struct stat node {};
    if (stat(pty.name().c_str(), &node) != 0)
        return "";
    const posix::DeviceIdentity identity{static_cast<uint64_t>(node.st_dev),
                                         static_cast<uint64_t>(node.st_rdev),
                                         static_cast<uint64_t>(node.st_ino)};
    return Directory() + "/" + ExclusiveRecord::FileName(identity);
}

// A cooked pty, as a terminal program leaves one, and what it was.
struct Cooked {
    PtyPair pty;
    posix::Termios2 found{};
    bool ok = false;
    Cooked() {
        ok = pty.ok() && MakeCooked(pty.master());
        if (ok)
            found = SettingsOf(pty.master());
    }
};

TEST(ExclusiveRecords, ARecordIsWhereTheNextOpenLooksWhateverBecameOfTheKeptDirectory) {
    struct Case {
        const char* what;
        // Done to the directory while the first port is open, its record gone from it.
        std::function<bool(const std::string& directory)> meanwhile;
    };
    const Case cases[] = {
        {"left alone", nullptr},
        {"removed", [](const std::string& d) { return rmdir(d.c_str()) == 0; }},
        {"removed and made again by another open",
         [](const std::string& d) { return rmdir(d.c_str()) == 0 && mkdir(d.c_str(), 0700) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cooked first;
        Cooked second;
        ASSERT_TRUE(first.ok && second.ok);
        HANDLE a = OpenComm(first.pty.name());
        ASSERT_NE(a, INVALID_HANDLE_VALUE) << GetLastError();
        const std::string firstRecord = RecordOf(first.pty);
        ASSERT_TRUE(Exists(firstRecord)) << firstRecord;
        if (c.meanwhile) {
            ASSERT_EQ(unlink(firstRecord.c_str()), 0);  // as a cleanup of the user's would
            ASSERT_TRUE(c.meanwhile(Directory())) << errno;
        }
        HANDLE b = OpenComm(second.pty.name());
        ASSERT_NE(b, INVALID_HANDLE_VALUE) << GetLastError();
        const std::string secondRecord = RecordOf(second.pty);
        EXPECT_TRUE(Exists(secondRecord))
            << "the second open left no record where it is looked for";
        struct stat mode {};
        ASSERT_EQ(stat(Directory().c_str(), &mode), 0);
        EXPECT_EQ(mode.st_mode & 07777, 0700u);

        ASSERT_TRUE(CloseHandle(b));
        EXPECT_FALSE(Exists(secondRecord));
        EXPECT_TRUE(SameSettings(SettingsOf(second.pty.master()), second.found));
        // The first port's record keeps the directory, unless it was taken from it.
        EXPECT_EQ(Exists(Directory()), !c.meanwhile);
        ASSERT_TRUE(CloseHandle(a));
        EXPECT_FALSE(Exists(firstRecord));
        EXPECT_TRUE(SameSettings(SettingsOf(first.pty.master()), first.found));
        EXPECT_FALSE(Exists(Directory())) << "the directory stayed after the last record";
    }
}

}  // namespace
}  // namespace orvane::test
