// The reasons a failed SerialOpen leaves in errno, through the built library as a host calls it:
// each cause of the README's table gives its own errno, so that a user can act on it. A device
// the user may not open reads EACCES and one in use EBUSY, apart; the cases that need a user
// without root's rights run in a child that drops to another user first (skipped, with the
// reason printed, when the test does not run as root).
#include <gtest/gtest.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "capi/exported_api.h"
#include "platform_comm/other_program.h"
#include "support/child_process.h"
#include "support/test_users.h"
#include "support/pty_pair.h"

namespace orvane::test {
namespace {

// A temporary directory with a regular file and a symbolic-link loop in it.
struct Scratch {
    std::string dir;
    Scratch() {
        char pattern[] = "/tmp/orvane-open-errors-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        dir = pattern;
        FILE* file = std::fopen((dir + "/plain").c_str(), "w");
        if (file)
            std::fclose(file);
        (void)symlink((dir + "/loop-b").c_str(), (dir + "/loop-a").c_str());
        (void)symlink((dir + "/loop-a").c_str(), (dir + "/loop-b").c_str());
    }
    ~Scratch() {
        if (dir.empty())
            return;
        for (const char* leaf : {"plain", "loop-a", "loop-b"})
            unlink((dir + "/" + leaf).c_str());
        rmdir(dir.c_str());
    }
};

// The library loaded first (its file need not be readable by the other user), then the
// process drops to uid:gid (args[0]) and opens the other names; one line of "errno " fields.
ORVANE_CHILD_ROLE(open_errors_as_other_user) {
    std::string error;
    auto api = ExportedApi::Load(&error);
    if (!api)
        return 2;
    if (!BecomeUser(args.at(0)))
        return 3;
    std::string line;
    for (size_t i = 1; i < args.size(); ++i) {
        errno = 0;
        const int index = api->Open(args[i].c_str(), 9600, 8, 0, 0);
        line += std::to_string(index >= 0 ? 0 : errno) + " ";
        if (index >= 0)
            api->Close(index);
    }
    ChildWriteLine("codes " + line);  // after the library's load banner
    return 0;
}

class SerialOpenErrors : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        api = ExportedApi::Load(&error);
        ASSERT_TRUE(api) << error;
    }
    std::unique_ptr<ExportedApi> api;
};

TEST_F(SerialOpenErrors, EachCauseLeavesItsOwnErrno) {
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    PtyPair refusing;
    PtyPair held;
    PtyPair excl;
    PtyPair flocked;
    ASSERT_TRUE(refusing.ok() && held.ok() && excl.ok() && flocked.ok());
    const int holder = api->Open(held.name().c_str(), 9600, 8, 0, 0);
    ASSERT_GE(holder, 0);
    OtherProgram exclusive({TtyHolder(), "hold", excl.name(), "excl"});
    OtherProgram locking({TtyHolder(), "hold", flocked.name(), "flock"});
    ASSERT_TRUE(exclusive.WaitForText("ready")) << exclusive.output();
    ASSERT_TRUE(locking.WaitForText("ready")) << locking.output();

    struct Case {
        const char* what;
        std::string name;
        int dataBits;
        int expected;
    };
    const std::vector<Case> cases = {
        {"missing", "/dev/orvane-no-such-port", 8, ENOENT},
        {"missing, under /dev", "orvane-no-such-port", 8, ENOENT},
        {"empty name", "", 8, ENOENT},
        {"a directory in the path is a file", scratch.dir + "/plain/tty", 8, ENOENT},
        {"a regular file", scratch.dir + "/plain", 8, ENOTTY},
        {"a directory", scratch.dir, 8, ENOTTY},
        {"a device that is no terminal", "/dev/null", 8, ENOTTY},
        {"a name with ..", "../dev/null", 8, EINVAL},
        {"a symbolic-link loop", scratch.dir + "/loop-a", 8, ELOOP},
        {"a name too long", "/dev/" + std::string(5000, 'x'), 8, ENAMETOOLONG},
        {"settings refused", refusing.name(), 9, EINVAL},
        {"held by another open of the library", held.name(), 8, EBUSY},
        {"held by another program (TIOCEXCL)", excl.name(), 8, EBUSY},
        {"held by another program (flock)", flocked.name(), 8, EBUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(api->Open(c.name.c_str(), 9600, c.dataBits, 0, 0), -1);
        EXPECT_EQ(errno, c.expected) << std::strerror(errno);
    }
    // The null name, which has no line of its own.
    errno = 0;
    EXPECT_EQ(api->Open(nullptr, 9600, 8, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(api->Close(holder), 1);
}

TEST_F(SerialOpenErrors, ADeviceTheUserMayNotOpenIsEaccesAndOneInUseEbusy) {
    std::string reason;
    const std::string user = OtherUser(reason);
    if (user.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        GTEST_SKIP() << reason;
    }
    PtyPair forbidden;  // root's, mode 0600
    PtyPair open;       // anyone may open it, another program holds it with TIOCEXCL
    ASSERT_TRUE(forbidden.ok() && open.ok());
    ASSERT_EQ(chown(forbidden.name().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(forbidden.name().c_str(), 0600), 0);
    ASSERT_EQ(chmod(open.name().c_str(), 0666), 0);
    OtherProgram exclusive({TtyHolder(), "hold", open.name(), "excl"});
    ASSERT_TRUE(exclusive.WaitForText("ready")) << exclusive.output();

    auto child = StartChild("open_errors_as_other_user",
                            {user, forbidden.name(), open.name(), "/dev/orvane-no-such-port"});
    ASSERT_TRUE(child);
    std::string line;
    for (int i = 0; i < 4 && line.rfind("codes ", 0) != 0; ++i)
        ASSERT_TRUE(child->ReadLine(line, 10000));
    EXPECT_EQ(line, "codes " + std::to_string(EACCES) + " " + std::to_string(EBUSY) + " " +
                        std::to_string(ENOENT) + " ");
    EXPECT_EQ(child->Wait(10000), 0);
}

}  // namespace
}  // namespace orvane::test
