// The names of remote ports: which names are remote, and how a remote name is read.
#include <gtest/gtest.h>

#include "platform/posix/remote/remote_name.h"

namespace orvane::posix {
namespace {

// Runs ParseRemoteName over a table of names and checks three outcomes: read as remote, recognised
// as remote but refused, and not remote at all. The return value tells the last from the other
// two, and the code tells a refusal from a success. Each row runs under its name as trace, and a
// null name is tried last.
TEST(RemoteName, NamesAreReadOrRefusedAsTheTableSays) {
    struct Case {
        const char* name;
        bool remote;
        DWORD code;
        bool telnet;
        const char* host;
        // Accepted from 1 to 65535; the rows with 0 and 65536 sit just outside both ends.
        int port;
        // Host in lower case plus port, without brackets: "Box.Example:7000" gives
        // "box.example:7000", though host keeps its capitals.
        const char* key;
    };
    const Case cases[] = {
        {"rfc2217://127.0.0.1:2217", true, 0, true, "127.0.0.1", 2217, "127.0.0.1:2217"},
        {"RFC2217://Box.Example:7000", true, 0, true, "Box.Example", 7000, "box.example:7000"},
        {"socket://[::1]:80", true, 0, false, "::1", 80, "::1:80"},
        {"rfc2217://[fe80::1%eth0]:1", true, 0, true, "fe80::1%eth0", 1, "fe80::1%eth0:1"},
        {"\\\\.\\rfc2217://host:65535", true, 0, true, "host", 65535, "host:65535"},
        {"rfc2217://host:0", true, ERROR_INVALID_NAME, true, "", 0, ""},
        {"rfc2217://host:65536", true, ERROR_INVALID_NAME, true, "", 0, ""},
        {"rfc2217://host:123456", true, ERROR_INVALID_NAME, true, "", 0, ""},
        {"rfc2217://host", true, ERROR_INVALID_NAME, true, "", 0, ""},
        {"rfc2217://:2217", true, ERROR_INVALID_NAME, true, "", 0, ""},
        {"rfc2217://host:2217/path", true, ERROR_INVALID_NAME, true, "", 0, ""},
        {"rfc2217://host:2217?logging=debug", true, ERROR_INVALID_NAME, true, "", 0, ""},
        {"rfc2217://ho st:1", true, ERROR_INVALID_NAME, true, "", 0, ""},
        {"rfc2217://[::1:80", true, ERROR_INVALID_NAME, true, "", 0, ""},
        {"rfc2217://[]:80", true, ERROR_INVALID_NAME, true, "", 0, ""},
        {"rfc2217://::1:80", true, ERROR_INVALID_NAME, true, "", 0, ""},
        {"socket://host:", true, ERROR_INVALID_NAME, false, "", 0, ""},
        {"COM1", false, 0, true, "", 0, ""},
        {"ttyUSB0", false, 0, true, "", 0, ""},
        {"/dev/rfc2217://x:1", false, 0, true, "", 0, ""},
        {"rfc2217:/host:1", false, 0, true, "", 0, ""},
        {"telnet://host:1", false, 0, true, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteName name;
        // A value no row expects, so a parse that leaves the code unset fails even where 0 is due.
        DWORD code = 12345;
        EXPECT_EQ(ParseRemoteName(c.name, name, code), c.remote);
        EXPECT_EQ(code, c.code);
        // In the other rows the remaining columns are only fillers and are not compared.
        if (c.remote && c.code == 0) {
            EXPECT_EQ(name.telnet, c.telnet);
            EXPECT_EQ(name.host, c.host);
            EXPECT_EQ(name.port, c.port);
            EXPECT_EQ(name.key, c.key);
        }
    }
    RemoteName name;
    DWORD code = 0;
    EXPECT_FALSE(ParseRemoteName(nullptr, name, code));
}

}  // namespace
}  // namespace orvane::posix
