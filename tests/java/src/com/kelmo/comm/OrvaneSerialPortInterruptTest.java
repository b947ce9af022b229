/*
 * Thread.interrupt() of a thread blocked in read(), as Java's interruptible channels behave: the
 * port is closed, the read ends with ClosedByInterruptException and the thread keeps its
 * interrupt status. Run by a program with only the jar, on every JDK the build found.
 */
package com.kelmo.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

@Timeout(120)
class OrvaneSerialPortInterruptTest {
    @TempDir
    Path temp;

    static List<String> jdks() {
        return UserPrograms.jdks();
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("jdks")
    void anInterruptClosesThePortAndEndsTheBlockedRead(String java) throws Exception {
        try (PtyPair pair = PtyPair.create();
                ChildJvm child = UserPrograms.run(java, List.of(), UserPrograms.jar(),
                        Map.of("XDG_CACHE_HOME", temp.resolve("cache").toString()), null,
                        "interrupt", pair.near().toString())) {
            // The reader is inside the library's wait.
            assertTrue(child.awaitStdout("##event wait ##\r\n", 1, 30_000), child::stdout);
            child.send("interrupt");
            assertEquals(0, child.waitFor(60_000), child::stderr);
            assertEquals(List.of("reader alive false",
                                 "read raised java.nio.channels.ClosedByInterruptException",
                                 "reader still interrupted true", "port open false",
                                 "reopened the device", "read after interrupt null", "done"),
                    child.reports().subList(1, child.reports().size()), child::stderr);
            // The interrupt closed the port while the read waited.
            String text = LibraryOutput.withoutListenerLines(child.stdout());
            assertTrue(text.contains("##event wait ##\r\n##call OrvaneSerialPort_close(0)\r\n"),
                    text);
        }
    }
}
