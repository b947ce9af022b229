// The Java open takes remote names as the C open does: _open("rfc2217://…") through the natives
// (with a hand-written JNI environment, no VM), bytes both ways, the second open of the name
// raised, and the server's going away raised by _read and _write as a hung-up device is.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "jni/java_natives.h"
#include "jni_wine/fake_jni_env.h"
#include "platform_remote/fake_server.h"
#include "support/bounded_call.h"
#include "support/wait_until.h"

namespace orvane::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Outcome of one _read: the bytes and the exception it left pending, copied out because the
// environment that held them ends with the call. An empty pendingClass means nothing was raised.
struct JavaRead {
    Bytes bytes;
    std::string pendingClass;
    std::string pendingMessage;
};

// Each read gets a fresh environment, so an exception left by an earlier read cannot be mistaken
// for one of this read.
JavaRead ReadJava(int index) {
    JavaRead r;
    CallWithin(std::chrono::seconds(10), "_read of a remote port", [&] {
        FakeJniEnv env;
        jbyteArray array = Java_com_kelmo_comm_OrvaneSerialPort__1read(env.env(), env.cls(), index);
        r.bytes = FakeJniEnv::Bytes(array);
        r.pendingClass = env.pendingClass();
        r.pendingMessage = env.pendingMessage();
    });
    return r;
}

TEST(RemoteJava, TheJavaOpenTakesARemoteNameAndItsGoingAwayRaisesAsAHangUp) {
    FakeServer server(FakeServer::Mode::kAgreeable);
    ASSERT_TRUE(server.ok());
    const std::string name = server.Name();  // "rfc2217://…": the Java rule prefixes it
    FakeJniEnv env;
    const jint index = Java_com_kelmo_comm_OrvaneSerialPort__1open(
        env.env(), env.cls(), env.NewString(name), 115200, 8, 0, 0);
    ASSERT_GE(index, 0) << env.pendingMessage();

    // The first index is still open here, so the name is taken. A separate environment keeps this
    // exception out of the first one's state.
    FakeJniEnv second;
    EXPECT_LT(Java_com_kelmo_comm_OrvaneSerialPort__1open(second.env(), second.cls(),
                                                          second.NewString(name), 9600, 8, 0, 0),
              0);
    EXPECT_EQ(second.pendingClass(), "java/io/IOException");

    FakeJniEnv writer;
    // 0xFF is the Telnet escape byte: it has to travel doubled, and the server folds the pair back
    // into one, so Data() holds three bytes. The wait is needed because the server collects them
    // on its own thread.
    EXPECT_EQ(Java_com_kelmo_comm_OrvaneSerialPort__1write(writer.env(), writer.cls(), index,
                                                           writer.NewArray({'j', 0xFF, 'v'})),
              JNI_TRUE);
    EXPECT_TRUE(WaitUntil([&] { return server.Data() == Bytes({'j', 0xFF, 'v'}); }));

    // Send adds no framing, so the 255 is doubled by hand: four bytes on the wire, three for the
    // reader.
    server.Send({'a', 255, 255, 'b'});
    Bytes got;
    // One read may return only part of the data, so the pieces are joined until three bytes are
    // there.
    while (got.size() < 3) {
        const JavaRead r = ReadJava(index);
        ASSERT_TRUE(r.pendingClass.empty()) << r.pendingMessage;
        got.insert(got.end(), r.bytes.begin(), r.bytes.end());
    }
    EXPECT_EQ(got, (Bytes{'a', 0xFF, 'b'}));

    server.DropClient();
    JavaRead last;
    // A read may still return without an exception before the hang-up shows, hence up to five
    // tries, each bounded by ReadJava.
    for (int i = 0; i < 5 && last.pendingClass.empty(); ++i)
        last = ReadJava(index);
    EXPECT_EQ(last.pendingClass, "java/io/IOException");
    EXPECT_EQ(last.pendingMessage, "serial port cannot be initialized.[read]");
    FakeJniEnv late;
    // The index has not been closed yet, so this write meets the lost connection, not a released
    // index.
    EXPECT_EQ(Java_com_kelmo_comm_OrvaneSerialPort__1write(late.env(), late.cls(), index,
                                                           late.NewArray({'x'})),
              JNI_FALSE);
    EXPECT_EQ(late.pendingClass(), "java/io/IOException");

    // The index still has to be closed after the hang-up, and that close must raise nothing.
    FakeJniEnv closer;
    Java_com_kelmo_comm_OrvaneSerialPort__1close(closer.env(), closer.cls(), index);
    EXPECT_FALSE(closer.pending()) << closer.pendingMessage();
}

}  // namespace
}  // namespace orvane::test
