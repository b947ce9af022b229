// The Java natives as a host without a VM sees them: the library loaded as a host loads it
// (dlopen / LoadLibrary), every export looked up by name, each native called through a
// hand-written JNI environment. Covers the exception rule, the trace lines, the JNI fault
// paths, the device-name prefix, a full port table, and one process using both the C and the
// Java entry points.
#include "fake_jni_env.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jni/java_port_name.h"
#include "loaded_library.h"
#include "support/device_pair.h"
#include "support/stdout_capture.h"
#include "support/watchdog.h"

#ifndef _WIN32
#endif

namespace orvane::test {
namespace {

constexpr int kWaitMs = 10000;

const Entries& L() {
    return Library();
}

std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Drops the listener thread's lines (event handler entry, drain passes, wake-ups), whose number
// and place depend on how the bytes arrived.
std::string WithoutListenerLines(const std::string& text) {
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        if (line.rfind("##call OnSerialEvent(", 0) != 0 && line.rfind("##serial read ", 0) != 0 &&
            line.rfind("##event send##", 0) != 0)
            kept += line;
        start = end;
    }
    return kept;
}

// Replaces the open entry lines (ids differ per run) by "<open>\r\n", checking their shape.
std::string WithOpenLinesMarked(const std::string& text) {
    static const std::regex openLine(
        "##call OrvaneSerialPort_open, processid\\[0x[0-9a-f]{16}\\], "
        "threadid\\[0x[0-9a-f]{16}\\]\r\n");
    return std::regex_replace(text, openLine, "<open>\r\n");
}

struct ReadOutcome {
    bool returned = false;
    bool isNull = true;
    std::vector<uint8_t> bytes;
    std::string pendingClass;
    std::string pendingMessage;
};

// One _read on a thread of its own (with its own environment, as in a VM), bounded: a read
// still blocked after the time-out is a failure, released by closing the index.
// arrayLimit stands for a VM short of memory: the longest array it can make.
ReadOutcome ReadWithin(int index, bool failNewArray = false, int timeoutMs = kWaitMs,
                       jsize arrayLimit = INT32_MAX) {
    auto outcome = std::make_shared<ReadOutcome>();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread reader(
        [outcome, index, failNewArray, arrayLimit, done = std::move(done)]() mutable {
            FakeJniEnv env;
            env.failNewByteArray = failNewArray;
            env.newByteArrayLimit = arrayLimit;
            jbyteArray array = L().read(env.env(), env.cls(), index);
            outcome->isNull = array == nullptr;
            outcome->bytes = FakeJniEnv::Bytes(array);
            outcome->pendingClass = env.pendingClass();
            outcome->pendingMessage = env.pendingMessage();
            outcome->returned = true;
            done.set_value();
        });
    if (finished.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
        ADD_FAILURE() << "_read(" << index << ") still blocked after " << timeoutMs << " ms";
        FakeJniEnv env;
        L().close(env.env(), env.cls(), index);
        env.ClearPending();
        if (finished.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready)
            EndHungTest("_read(" + std::to_string(index) + ") not released by _close");
    }
    reader.join();
    return *outcome;
}

// Reads until count bytes came (a burst may be drained in pieces).
std::vector<uint8_t> ReadAtLeast(int index, size_t count) {
    std::vector<uint8_t> all;
    while (all.size() < count) {
        ReadOutcome r = ReadWithin(index);
        if (!r.returned || !r.pendingClass.empty())
            break;
        all.insert(all.end(), r.bytes.begin(), r.bytes.end());
    }
    return all;
}

// A read whose array the VM cannot make: it waits for bytes and then leaves them held. A read
// woken with nothing held (another process using the same index may signal the shared read
// event) takes nothing and is tried again, a few times.
ReadOutcome ReadWithFailingArray(int index) {
    ReadOutcome outcome;
    for (int attempt = 0; attempt < 5; ++attempt) {
        outcome = ReadWithin(index, /*failNewArray=*/true);
        if (!outcome.returned || !outcome.pendingClass.empty())
            break;
    }
    return outcome;
}

class TraceOn {
  public:
    TraceOn() {
        FakeJniEnv env;
        L().setDebug(env.env(), env.cls(), JNI_TRUE);
    }
    ~TraceOn() {
        FakeJniEnv env;
        L().setDebug(env.env(), env.cls(), JNI_FALSE);
    }
};

// A device pair and the Java indexes a test opened, closed again whatever happens.
class JniPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(LibraryHandle(), nullptr);
        pair_ = DevicePair::Create();
        ASSERT_NE(pair_, nullptr);
    }
    void TearDown() override {
        for (int index : opened_) {
            FakeJniEnv env;
            L().close(env.env(), env.cls(), index);
            env.ClearPending();  // a test may have closed it itself
        }
    }
    int OpenJava(FakeJniEnv& env, int baudRate = 115200) {
        jint index =
            L().open(env.env(), env.cls(), env.NewString(pair_->name()), baudRate, 8, 0, 0);
        if (index >= 0)
            opened_.push_back(index);
        return index;
    }

    std::unique_ptr<DevicePair> pair_;
    std::vector<int> opened_;
};

TEST(JniExports, EveryNativeResolvesUnderItsExportedName) {
    struct Export {
        const char* method;
        int argBytes;
    };
    const Export exports[] = {
        {"open", 28},
        {"close", 12},
        {"write", 16},
        {"read", 12},
        {"setDebug", 12},
        {"isCD", 12},
        {"isCTS", 12},
        {"isDSR", 12},
        {"isRI", 12},
        {"enableReceiveFraming", 16},
        {"enableReceiveThreshold", 16},
        {"enableReceiveTimeout", 16},
        {"disableReceiveFraming", 12},
        {"disableReceiveThreshold", 12},
        {"disableReceiveTimeout", 12},
        {"setDTR", 16},
        {"setRTS", 16},
        {"setInputBufferSize", 16},
        {"setOutputBufferSize", 16},
        {"setSerialPortParams", 28},
    };
    for (const Export& e : exports) {
        std::string plain = std::string("Java_com_kelmo_comm_OrvaneSerialPort__1") + e.method;
        std::string name = ExportName(plain.c_str(), e.argBytes);
        EXPECT_NE(LookUp(name), nullptr) << name;
        if (name != plain) {
            EXPECT_EQ(LookUp(plain), nullptr) << plain << " is exported undecorated too";
        }
    }
}

TEST(JniErrors, BadIndexesRaiseEachMethodsMessageAndTraceOnlyTheEntry) {
    ASSERT_NE(LibraryHandle(), nullptr);
    const int indexes[] = {-1, 1024, INT_MIN, 1023};  // 1023: in range, never opened here
    TraceOn tracing;
    std::string expectedTrace;
    StdoutCapture capture;
    for (int index : indexes) {
        FakeJniEnv env;
        L().close(env.env(), env.cls(), index);
        EXPECT_EQ(env.pendingClass(), "java/io/IOException");
        EXPECT_EQ(env.pendingMessage(), "serial port cannot be initialized.[close()]");
        expectedTrace += "##call OrvaneSerialPort_close(" + std::to_string(index) + ")\r\n";

        FakeJniEnv writeEnv;
        EXPECT_EQ(L().write(writeEnv.env(), writeEnv.cls(), index, writeEnv.NewArray(Bytes("x"))),
                  JNI_FALSE);
        EXPECT_EQ(writeEnv.pendingClass(), "java/io/IOException");
        EXPECT_EQ(writeEnv.pendingMessage(), "serial port cannot be initialized.[write()]");
        EXPECT_EQ(writeEnv.byteElementsTaken, 0);
        expectedTrace += "##call OrvaneSerialPort_write(" + std::to_string(index) + ")\r\n";

        FakeJniEnv readEnv;
        EXPECT_EQ(L().read(readEnv.env(), readEnv.cls(), index), nullptr);
        EXPECT_EQ(readEnv.pendingClass(), "java/io/IOException");
        EXPECT_EQ(readEnv.pendingMessage(), "serial port cannot be initialized.[read]");
        expectedTrace += "##call OrvaneSerialPort_read(" + std::to_string(index) + ")\r\n";
    }
    EXPECT_EQ(capture.Stop(), expectedTrace);
}

TEST(JniSetDebug, AnyNonZeroByteSwitchesTracingOnAndZeroOff) {
    ASSERT_NE(LibraryHandle(), nullptr);
    const struct {
        jboolean on;
        const char* trace;
    } cases[] = {
        {0x80, "##call OrvaneSerialPort_read(-7)\r\n"},
        {0, ""},
        {1, "##call OrvaneSerialPort_read(-7)\r\n"},
        {0xff, "##call OrvaneSerialPort_read(-7)\r\n"},
        {0, ""},
    };
    for (const auto& c : cases) {
        FakeJniEnv env;
        L().setDebug(env.env(), env.cls(), c.on);
        StdoutCapture capture;
        L().read(env.env(), env.cls(), -7);
        EXPECT_EQ(capture.Stop(), c.trace) << "setDebug(" << int(c.on) << ")";
        EXPECT_EQ(env.pendingMessage(), "serial port cannot be initialized.[read]");
    }
}

TEST(JniPortName, TheTailFromTheFourthCharacterDecidesThePrefix) {
    const struct {
        const char* name;
        int32_t tail;
        bool prefixed;
    } cases[] = {
        {"COM3", 3, false},
        {"COM9", 9, false},
        {"COM10", 10, true},
        {"COM12", 12, true},
        {"\\\\.\\COM12", 0, false},  // already prefixed: the tail starts with a backslash
        {"COM", 0, false},
        {"C1", 0, false},
        {"COM 10", 10, true},  // white space skipped
        {"COM\t+11", 11, true},
        {"COM-12", -12, false},
        {"COM12:", 12, true},  // digits end at the first non-digit
        {"XYZ10", 10, true},   // the first three characters are not examined
        {"COMx10", 0, false},
        {"COM99999999999", INT32_MAX, true},  // clamped to the 32-bit limits
        {"COM-99999999999", INT32_MIN, false},
        {"/dev/pts/12", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadPortNumberTail(c.name), c.tail) << c.name;
        JavaDeviceName device(c.name);
        EXPECT_EQ(device.prefixed(), c.prefixed) << c.name;
        ASSERT_NE(device.get(), nullptr);
        EXPECT_EQ(std::string(device.get()), c.prefixed ? "\\\\.\\" + std::string(c.name) : c.name);
    }
}

TEST(JniPortName, APortNumberedTenOrMoreOpensOnlyThroughThePrefix) {
    if (!RunningUnderWine())
        GTEST_SKIP() << "the device namespace exists only on Windows; Linux maps both forms alike";
    // A mapped port numbered 10 or more: to Windows the plain name is a file name, so the C
    // open (which adds nothing) fails where the Java open (which adds the prefix) succeeds.
    std::string high;
    const char* pairs = std::getenv("ORVANE_TEST_COM_PAIRS");
    ASSERT_NE(pairs, nullptr);
    std::regex comName("COM([0-9]+)");
    std::string all = pairs;
    for (std::sregex_iterator it(all.begin(), all.end(), comName), end; it != end; ++it) {
        if (std::stoi((*it)[1]) >= 10) {
            high = it->str();
            break;
        }
    }
    ASSERT_FALSE(high.empty()) << "no COM port numbered 10 or more in " << all;

    EXPECT_EQ(L().serialOpen(high.c_str(), 115200, 8, 0, 0), -1) << high;
    FakeJniEnv env;
    jint index = L().open(env.env(), env.cls(), env.NewString(high), 115200, 8, 0, 0);
    EXPECT_GE(index, 0) << env.pendingMessage();
    if (index >= 0) {
        L().close(env.env(), env.cls(), index);
        EXPECT_FALSE(env.pending()) << env.pendingMessage();
    }
}

TEST_F(JniPort, AMissingDeviceIsTracedThenRaisedAndTheNextOpenGetsTheLowestIndex) {
    FakeJniEnv env;
    jint failed;
    std::string trace;
    {
        TraceOn tracing;
        StdoutCapture capture;
        failed = L().open(env.env(), env.cls(), env.NewString("COM99"), 9600, 8, 0, 2);
        trace = capture.Stop();
    }
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(env.pendingClass(), "java/io/IOException");
    EXPECT_EQ(env.pendingMessage(), "Unable to open COM-port");
    // The name as passed, the parity before the stop bits, nothing after the raise.
    EXPECT_EQ(WithOpenLinesMarked(trace),
              "<open>\r\n"
              "PORT=[COM99], BaudRate=[9600], DataBits=[8], Parity=[2], stopyBits=[0]\r\n");

    FakeJniEnv next;
    EXPECT_EQ(OpenJava(next), 0) << next.pendingMessage();
}

TEST_F(JniPort, RefusedLineSettingsRaiseAndLeaveTheDeviceClosed) {
    FakeJniEnv env;
    jint index = L().open(env.env(), env.cls(), env.NewString(pair_->name()), 9600, 9, 0, 0);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(env.pendingClass(), "java/io/IOException");
    EXPECT_EQ(env.pendingMessage(), "Unable to set COM-port setting");
    // Nothing stayed open or registered: the device opens again, at the lowest index.
    FakeJniEnv again;
    EXPECT_EQ(OpenJava(again), 0) << again.pendingMessage();
}

TEST_F(JniPort, BytesGoBothWaysAndTheTraceShowsThemByteForByte) {
    TraceOn tracing;
    StdoutCapture capture;
    FakeJniEnv env;
    int index = OpenJava(env);
    ASSERT_EQ(index, 0) << env.pendingMessage();

    const std::string sent("hel%slo\0x", 9);
    EXPECT_EQ(L().write(env.env(), env.cls(), index, env.NewArray(Bytes(sent))), JNI_TRUE);
    EXPECT_EQ(pair_->ReadFarExactly(sent.size(), kWaitMs), Bytes(sent));
    EXPECT_EQ(L().write(env.env(), env.cls(), index, env.NewArray({})), JNI_TRUE);

    ASSERT_TRUE(pair_->WriteFar("!", 1));
    ReadOutcome got = ReadWithin(index);
    EXPECT_FALSE(got.isNull);
    EXPECT_EQ(got.bytes, Bytes("!"));
    EXPECT_EQ(got.pendingClass, "");

    L().close(env.env(), env.cls(), index);
    EXPECT_FALSE(env.pending()) << env.pendingMessage();
    std::string trace = WithOpenLinesMarked(WithoutListenerLines(capture.Stop()));
    // Whether the read waited depends on when the byte was drained.
    const std::string waited = "##event wait ##\r\n##event received ##\r\n";
    if (size_t at = trace.find(waited); at != std::string::npos)
        trace.erase(at, waited.size());
    EXPECT_EQ(trace,
              "<open>\r\n"
              "PORT=[" +
                  pair_->name() +
                  "], BaudRate=[115200], DataBits=[8], Parity=[0], stopyBits=[0]\r\n"
                  "##call OrvaneSerialPort_write(0)\r\n"
                  "## Write size=[9], data=[hel%slo]\r\n"
                  "##call OrvaneSerialPort_write(0)\r\n"
                  "## Write size=[0], data=[]\r\n"
                  "##call OrvaneSerialPort_read(0)\r\n"
                  "## read buffered-data size=[1] data=[!]##\r\n"
                  "##call OrvaneSerialPort_close(0)\r\n");
}

TEST_F(JniPort, ReceivedZeroBytesComeBackInFullWithoutATerminator) {
    FakeJniEnv env;
    int index = OpenJava(env);
    ASSERT_GE(index, 0) << env.pendingMessage();
    const std::string sent("a\0b\0", 4);
    ASSERT_TRUE(pair_->WriteFar(sent.data(), sent.size()));
    EXPECT_EQ(ReadAtLeast(index, sent.size()), Bytes(sent));
}

TEST_F(JniPort, ArrayBytesTheVmCannotSupplyWriteNothingAndReturnTrue) {
    FakeJniEnv env;
    int index = OpenJava(env);
    ASSERT_GE(index, 0) << env.pendingMessage();
    TraceOn tracing;
    FakeJniEnv failing;
    failing.failByteArrayElements = true;
    StdoutCapture capture;
    EXPECT_EQ(L().write(failing.env(), failing.cls(), index, failing.NewArray(Bytes("lost"))),
              JNI_TRUE);
    EXPECT_EQ(capture.Stop(), "##call OrvaneSerialPort_write(" + std::to_string(index) +
                                  ")\r\n## Write size=[0], data=[]\r\n");
    EXPECT_EQ(failing.pendingClass(), "java/lang/OutOfMemoryError");  // the VM's, nothing added
    EXPECT_EQ(failing.byteElementsReleased, 0);
    EXPECT_TRUE(pair_->ReadFarSome(16, 200).empty());
}

TEST_F(JniPort, AnArrayTheVmCannotMakeLeavesTheBytesForTheNextRead) {
    FakeJniEnv env;
    int index = OpenJava(env);
    ASSERT_GE(index, 0) << env.pendingMessage();
    ASSERT_TRUE(pair_->WriteFar("abc", 3));

    ReadOutcome failed = ReadWithFailingArray(index);
    EXPECT_TRUE(failed.returned);
    EXPECT_TRUE(failed.isNull);
    EXPECT_EQ(failed.pendingClass, "java/lang/OutOfMemoryError");

    EXPECT_EQ(ReadAtLeast(index, 3), Bytes("abc"));
}

// A VM that cannot make an array for all held bytes gets them in smaller arrays, in order:
// nothing is lost and no read comes back with nothing for ever.
TEST_F(JniPort, AVmShortOfMemoryGetsTheBytesInSmallerArraysInOrder) {
    FakeJniEnv env;
    int index = OpenJava(env);
    ASSERT_GE(index, 0) << env.pendingMessage();
    const std::string sent = "0123456789abcdefghij";
    ASSERT_TRUE(pair_->WriteFar(sent.data(), sent.size()));
    std::vector<uint8_t> all;
    for (int read = 0; read < 40 && all.size() < sent.size(); ++read) {
        ReadOutcome r = ReadWithin(index, false, kWaitMs, 3);
        ASSERT_TRUE(r.returned);
        ASSERT_EQ(r.pendingClass, "") << r.pendingMessage;
        EXPECT_LE(r.bytes.size(), 3u);
        all.insert(all.end(), r.bytes.begin(), r.bytes.end());
    }
    EXPECT_EQ(all, Bytes(sent));
}

// The "bytes taken" line shows at most what a trace line holds, as the other data lines do;
// the line is the same as before the cap, cut to 1023 characters with its line end kept.
TEST_F(JniPort, TheReadTraceOfALargeTakeIsCutToOneTraceLine) {
    FakeJniEnv env;
    int index = OpenJava(env);
    ASSERT_GE(index, 0) << env.pendingMessage();
    const std::string sent(3001, 'x');
    ASSERT_TRUE(pair_->WriteFar(sent.data(), sent.size()));
    std::string trace;
    size_t got = 0;
    bool checked = false;
    // Let the bytes reach the library before the first read, so one take holds most of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        TraceOn tracing;
        for (int read = 0; read < 20 && got < sent.size(); ++read) {
            StdoutCapture capture;
            ReadOutcome r = ReadWithin(index);
            std::string out = capture.Stop();
            ASSERT_TRUE(r.returned);
            got += r.bytes.size();
            if (r.bytes.size() > 1100) {
                trace = WithoutListenerLines(out);
                std::string head =
                    "## read buffered-data size=[" + std::to_string(r.bytes.size()) + "] data=[";
                std::string line = head + std::string(1021 - head.size(), 'x') + "\r\n";
                EXPECT_NE(trace.find(line), std::string::npos) << trace;
                checked = true;
            }
        }
    }
    EXPECT_EQ(got, sent.size());
    EXPECT_TRUE(checked) << "no read took more than a trace line can show";
}

#ifndef _WIN32
// A device that goes away: bytes already read are handed over, then _read and _write raise the
// not-open messages, and _close frees the index as always.
TEST_F(JniPort, AHungUpDeviceMakesReadAndWriteRaiseUntilTheClose) {
    FakeJniEnv env;
    int index = OpenJava(env);
    ASSERT_GE(index, 0) << env.pendingMessage();
    pair_->HangUp();
    ReadOutcome r;
    for (int read = 0; read < 3; ++read) {
        r = ReadWithin(index);
        ASSERT_TRUE(r.returned);
        if (!r.pendingClass.empty())
            break;
    }
    EXPECT_TRUE(r.isNull);
    EXPECT_EQ(r.pendingClass, "java/io/IOException");
    EXPECT_EQ(r.pendingMessage, "serial port cannot be initialized.[read]");

    FakeJniEnv writer;
    EXPECT_EQ(L().write(writer.env(), writer.cls(), index, writer.NewArray(Bytes("gone"))),
              JNI_FALSE);
    EXPECT_EQ(writer.pendingClass(), "java/io/IOException");
    EXPECT_EQ(writer.pendingMessage(), "serial port cannot be initialized.[write()]");

    FakeJniEnv closer;
    L().close(closer.env(), closer.cls(), index);
    EXPECT_FALSE(closer.pending()) << closer.pendingMessage();
    auto fresh = DevicePair::Create();
    ASSERT_TRUE(fresh);
    FakeJniEnv again;
    jint reopened =
        L().open(again.env(), again.cls(), again.NewString(fresh->name()), 9600, 8, 0, 0);
    EXPECT_EQ(reopened, index) << again.pendingMessage();
    if (reopened >= 0)
        L().close(again.env(), again.cls(), reopened);
}
#endif

TEST_F(JniPort, UnsupportedMethodsRaiseForAnyIndexAndLeaveAnOpenPortWithItsHeldBytes) {
    FakeJniEnv env;
    int index = OpenJava(env);
    ASSERT_GE(index, 0) << env.pendingMessage();
    ASSERT_TRUE(pair_->WriteFar("held", 4));
    // A read whose array cannot be made leaves the bytes held: from here on they are.
    ReadOutcome failed = ReadWithFailingArray(index);
    ASSERT_EQ(failed.pendingClass, "java/lang/OutOfMemoryError");

    TraceOn tracing;
    StdoutCapture capture;
    int calls = 0;
    for (int i : {index, -1, 1024}) {
        const struct {
            const char* method;
            std::function<jboolean(FakeJniEnv&)> call;  // false for the void methods
        } methods[] = {
            {"isCD", [&](FakeJniEnv& e) { return L().isCD(e.env(), e.cls(), i); }},
            {"isCTS", [&](FakeJniEnv& e) { return L().isCTS(e.env(), e.cls(), i); }},
            {"isDSR", [&](FakeJniEnv& e) { return L().isDSR(e.env(), e.cls(), i); }},
            {"isRI", [&](FakeJniEnv& e) { return L().isRI(e.env(), e.cls(), i); }},
            {"enableReceiveFraming",
             [&](FakeJniEnv& e) { return L().enableReceiveFraming(e.env(), e.cls(), i, 0x7e); }},
            {"enableReceiveThreshold",
             [&](FakeJniEnv& e) { return L().enableReceiveThreshold(e.env(), e.cls(), i, 8); }},
            {"enableReceiveTimeout",
             [&](FakeJniEnv& e) { return L().enableReceiveTimeout(e.env(), e.cls(), i, 50); }},
            {"disableReceiveFraming",
             [&](FakeJniEnv& e) {
                 L().disableReceiveFraming(e.env(), e.cls(), i);
                 return jboolean{JNI_FALSE};
             }},
            {"disableReceiveThreshold",
             [&](FakeJniEnv& e) {
                 L().disableReceiveThreshold(e.env(), e.cls(), i);
                 return jboolean{JNI_FALSE};
             }},
            {"disableReceiveTimeout",
             [&](FakeJniEnv& e) {
                 L().disableReceiveTimeout(e.env(), e.cls(), i);
                 return jboolean{JNI_FALSE};
             }},
            {"setDTR",
             [&](FakeJniEnv& e) {
                 L().setDTR(e.env(), e.cls(), i, JNI_TRUE);
                 return jboolean{JNI_FALSE};
             }},
            {"setRTS",
             [&](FakeJniEnv& e) {
                 L().setRTS(e.env(), e.cls(), i, JNI_FALSE);
                 return jboolean{JNI_FALSE};
             }},
            {"setInputBufferSize",
             [&](FakeJniEnv& e) {
                 L().setInputBufferSize(e.env(), e.cls(), i, 4096);
                 return jboolean{JNI_FALSE};
             }},
            {"setOutputBufferSize",
             [&](FakeJniEnv& e) {
                 L().setOutputBufferSize(e.env(), e.cls(), i, 4096);
                 return jboolean{JNI_FALSE};
             }},
            {"setSerialPortParams",
             [&](FakeJniEnv& e) {
                 L().setSerialPortParams(e.env(), e.cls(), i, 9600, 7, 2, 1);
                 return jboolean{JNI_FALSE};
             }},
        };
        for (const auto& m : methods) {
            FakeJniEnv e;
            EXPECT_EQ(m.call(e), JNI_FALSE) << m.method << "(" << i << ")";
            EXPECT_EQ(e.pendingClass(), "java/io/IOException") << m.method << "(" << i << ")";
            EXPECT_EQ(e.pendingMessage(), "this function is not supported.")
                << m.method << "(" << i << ")";
            ++calls;
        }
    }
    EXPECT_EQ(calls, 45);
    EXPECT_EQ(capture.Stop(), "") << "the unsupported methods trace nothing";

    // The port is still open and still holds the bytes: the next read does not wait.
    StdoutCapture readCapture;
    ReadOutcome got = ReadWithin(index);
    std::string trace = WithoutListenerLines(readCapture.Stop());
    EXPECT_EQ(trace.find("##event wait ##"), std::string::npos) << trace;
    std::vector<uint8_t> all = got.bytes;
    std::vector<uint8_t> rest = ReadAtLeast(index, 4 - std::min<size_t>(4, all.size()));
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, Bytes("held"));
}

TEST_F(JniPort, APortOpenedThroughCIsReadAndClosedThroughJava) {
    int index = L().serialOpen(pair_->name().c_str(), 115200, 8, 0, 0);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(pair_->WriteFar("from C", 6));
    EXPECT_EQ(ReadAtLeast(index, 6), Bytes("from C"));

    FakeJniEnv env;
    L().close(env.env(), env.cls(), index);
    EXPECT_FALSE(env.pending()) << env.pendingMessage();
    EXPECT_EQ(L().serialClose(index), 0) << "the Java close closed the C port";
}

TEST_F(JniPort, APortOpenedThroughJavaIsReadAndClosedThroughC) {
    FakeJniEnv env;
    int index = OpenJava(env);
    ASSERT_GE(index, 0) << env.pendingMessage();
    ASSERT_TRUE(pair_->WriteFar("to C", 4));

    std::vector<uint8_t> got;
    while (got.size() < 4) {
        unsigned char* block = nullptr;
        int size = 0;
        ASSERT_EQ(L().serialRead(index, &block, &size), 1);
        if (block != nullptr) {
            got.insert(got.end(), block, block + size);
            EXPECT_EQ(block[size], 0) << "the block ends with a zero byte";
            OrvaneSerialFree(block);
        }
    }
    EXPECT_EQ(got, Bytes("to C"));
    EXPECT_EQ(L().serialClose(index), 1);

    L().close(env.env(), env.cls(), index);
    EXPECT_EQ(env.pendingMessage(), "serial port cannot be initialized.[close()]");
}

// Wine maps only a few COM pairs, so a full table of 1024 open ports can be built on Linux only.
#ifndef _WIN32
TEST(JniFullTable, OpenWithEveryIndexInUseRaisesBeforeTracingOrTouchingTheDevice) {
    ASSERT_NE(LibraryHandle(), nullptr);
    std::vector<std::unique_ptr<DevicePair>> pairs = CreateManyDevicePairs(1025);
    ASSERT_EQ(pairs.size(), 1025u);
    // Whatever fails below, every index this test took is given back.
    std::vector<int> opened;
    struct CloseLeft {
        std::vector<int>& indexes;
        ~CloseLeft() {
            for (int index : indexes) {
                FakeJniEnv env;
                L().close(env.env(), env.cls(), index);
            }
        }
    } closeLeft{opened};
    auto openJava = [&](FakeJniEnv& env, const DevicePair& pair) {
        jint index = L().open(env.env(), env.cls(), env.NewString(pair.name()), 115200, 8, 0, 0);
        if (index >= 0)
            opened.push_back(index);
        return index;
    };

    for (int i = 0; i < 1024; ++i) {
        FakeJniEnv env;
        ASSERT_EQ(openJava(env, *pairs[i]), i) << env.pendingMessage();
    }

    FakeJniEnv refused;
    jint index;
    std::string trace;
    {
        TraceOn tracing;
        StdoutCapture capture;
        index = openJava(refused, *pairs[1024]);
        trace = capture.Stop();
    }
    EXPECT_EQ(index, -1);
    EXPECT_EQ(refused.pendingClass(), "java/io/IOException");
    EXPECT_EQ(refused.pendingMessage(), "Unable to alloc serial port index[1]");
    EXPECT_EQ(WithOpenLinesMarked(trace), "<open>\r\n") << "no PORT= line after the entry";
    EXPECT_EQ(refused.stringsTaken, 0) << "the device name was never read";

    // The last index works like the first.
    {
        FakeJniEnv env;
        EXPECT_EQ(L().write(env.env(), env.cls(), 1023, env.NewArray(Bytes("end"))), JNI_TRUE);
        EXPECT_EQ(pairs[1023]->ReadFarExactly(3, kWaitMs), Bytes("end"));
    }
    // The refused device was left alone: once an index is free it opens there, and carries data.
    {
        FakeJniEnv env;
        L().close(env.env(), env.cls(), 1023);
        EXPECT_FALSE(env.pending()) << env.pendingMessage();
        opened.pop_back();
        FakeJniEnv again;
        ASSERT_EQ(openJava(again, *pairs[1024]), 1023) << again.pendingMessage();
        ASSERT_TRUE(pairs[1024]->WriteFar("late", 4));
        EXPECT_EQ(ReadAtLeast(1023, 4), Bytes("late"));
    }

    for (int i = 0; i < 1024; ++i) {
        FakeJniEnv env;
        L().close(env.env(), env.cls(), i);
        EXPECT_FALSE(env.pending()) << i << ": " << env.pendingMessage();
    }
    opened.clear();
    // Every index is free again: the next open takes the lowest.
    FakeJniEnv next;
    EXPECT_EQ(openJava(next, *pairs[0]), 0) << next.pendingMessage();
}
#endif

}  // namespace
}  // namespace orvane::test
