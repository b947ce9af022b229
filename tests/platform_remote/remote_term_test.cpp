// orvane-term takes remote names as it takes any port name: a piped session through ser2net to a
// device that echoes gives back exactly what was sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform_remote/remote_servers.h"

namespace orvane::test {
namespace {

// Pipes text through a shell into orvane-term, which talks to ser2net, while a thread plays the
// device and writes back whatever it reads. The output lands in a scratch file that must equal the
// input byte for byte.
TEST(RemoteTerm, APipedSessionThroughSer2netComesBackFromAnEchoingDevice) {
    const std::string missing = RemoteServer::Missing(RemoteServer::Kind::kSer2net);
    if (!missing.empty())
        GTEST_SKIP() << "skipped: " << missing;
    RemoteServer server(RemoteServer::Kind::kSer2net);
    ASSERT_TRUE(server.ok()) << server.error();
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop) {
            // The 20 ms limit lets the loop look at stop again when no bytes come.
            const std::vector<uint8_t> some = server.pty().ReadFarSome(4096, 20);
            if (!some.empty())
                server.pty().WriteFar(some.data(), some.size());
        }
    });
    char out[] = "/tmp/orvane-remote-term-XXXXXX";
    const int fd = mkstemp(out);
    ASSERT_GE(fd, 0);
    close(fd);
    // Byte 0xFF is Telnet's own escape, so it comes back single only if both ends double and undo
    // it.
    const std::string sent = "hello over rfc2217\n\xff\x01 done\n";
    // printf takes octal, so \377 is 0xFF. Start sends stderr to the same file as stdout, hence
    // the redirect.
    const std::string command = "printf 'hello over rfc2217\\n\\377\\001 done\\n' | '" +
                                std::string(ORVANE_TERM_PATH) + "' --idle 500 " + server.Name() +
                                " 57600 8N2 2>/dev/null";
    ServerProcess term;
    ASSERT_TRUE(term.Start({"/bin/sh", "-c", command}, out, {}));
    const int status = term.Wait(30000);
    // The thread uses server, so it must end before server is destroyed.
    stop = true;
    echo.join();
    std::ifstream in(out);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace orvane::test
