/*
 * The Java methods in a real VM, with tracing on and off: the exact bytes on standard output,
 * the exceptions by index, the unsupported methods on a port with held bytes, and the device
 * name rule of the open.
 */
package com.kelmo.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

@Timeout(120)
class OrvaneSerialPortTraceTest {
    static final String[] UNSUPPORTED = {"_isCD", "_isCTS", "_isDSR", "_isRI",
        "_enableReceiveFraming", "_enableReceiveThreshold", "_enableReceiveTimeout",
        "_disableReceiveFraming", "_disableReceiveThreshold", "_disableReceiveTimeout", "_setDTR",
        "_setRTS", "_setInputBufferSize", "_setOutputBufferSize", "_setSerialPortParams"};

    /** What one run of the trace scenario left. */
    static final class Run {
        int exitCode;
        long pid;
        String stdout;
        List<String> reports;
        String near;
    }

    static Run on;
    static Run off;

    @BeforeAll
    static void runScenarios() throws Exception {
        on = run(true);
        off = run(false);
    }

    static Run run(boolean tracing) throws Exception {
        Run run = new Run();
        try (PtyPair pair = PtyPair.create();
                ChildJvm child = ChildJvm.start("trace", tracing ? "on" : "off",
                        pair.near().toString(), pair.far().toString())) {
            // With tracing on, the library's own lines say when each step's state is reached;
            // with it off the cues go at once (the results hold either way).
            if (tracing) {
                assertTrue(child.awaitStdout("##serial read 3 bytes. data=[abc]\r\n", 1, 10_000),
                        child::stderr);
            }
            child.send("held");
            if (tracing) {
                assertTrue(child.awaitStdout("##event wait ##\r\n", 1, 10_000), child::stderr);
            }
            child.send("send");
            run.exitCode = child.waitFor(30_000);
            run.pid = child.pid();
            run.stdout = child.stdout();
            run.reports = child.reports();
            run.near = pair.near().toString();
            assertEquals(0, run.exitCode, child::stderr);
        }
        return run;
    }

    @Test
    void traceLinesComeOutByteForByteWhileTracingIsOn() {
        String text = LibraryOutput.withoutListenerLines(LibraryOutput.afterBanner(on.stdout));
        String expected = LibraryOutput.OPEN_MARK
                + "PORT=[" + on.near + "], BaudRate=[9600], DataBits=[8], Parity=[1],"
                + " stopyBits=[2]\r\n"
                + "##call OrvaneSerialPort_write(0)\r\n"
                + "## Write size=[14], data=[hi%sthere]\r\n"
                + "##call OrvaneSerialPort_write(0)\r\n"
                + "## Write size=[0], data=[]\r\n"
                + "##call OrvaneSerialPort_read(0)\r\n"
                + "## read buffered-data size=[3] data=[abc]##\r\n"
                + "##call OrvaneSerialPort_read(0)\r\n"
                + "##event wait ##\r\n"
                + "##event received ##\r\n"
                + "## read buffered-data size=[3] data=[xyz]##\r\n"
                + "##call OrvaneSerialPort_close(0)\r\n"
                + "##call OrvaneSerialPort_close(0)\r\n"
                + "##call OrvaneSerialPort_write(1024)\r\n"
                + "##call OrvaneSerialPort_read(-1)\r\n"
                + LibraryOutput.OPEN_MARK
                + "PORT=[COM12], BaudRate=[9600], DataBits=[8], Parity=[0], stopyBits=[0]\r\n";
        assertEquals(expected, LibraryOutput.withOpenLinesMarked(text));
    }

    @Test
    void openTraceShowsTheProcessIdInSixteenHexDigits() {
        assertEquals(List.of(on.pid, on.pid), LibraryOutput.openProcessIds(on.stdout));
    }

    @Test
    void nothingButTheBannerIsWrittenWhileTracingIsOff() {
        assertTrue(LibraryOutput.banner(off.stdout).startsWith("Orvane Serial"), off.stdout);
        assertEquals("", LibraryOutput.afterBanner(off.stdout));
        assertEquals(LibraryOutput.banner(on.stdout), LibraryOutput.banner(off.stdout));
    }

    @Test
    void bytesGoOutAndComeBackThroughTheNatives() {
        for (Run run : List.of(on, off)) {
            assertTrue(run.reports.contains("open returned 0"), run.reports::toString);
            assertTrue(run.reports.contains("write returned true"), run.reports::toString);
            assertTrue(run.reports.contains("far end got all true"), run.reports::toString);
            assertTrue(run.reports.contains("write empty returned true"), run.reports::toString);
            assertTrue(run.reports.contains("read held returned abc"), run.reports::toString);
            assertTrue(run.reports.contains("blocked read got xyz"), run.reports::toString);
            assertTrue(run.reports.contains("close returned void"), run.reports::toString);
        }
    }

    @Test
    void badIndexesRaiseTheMethodsMessages() {
        for (Run run : List.of(on, off)) {
            assertTrue(run.reports.contains(
                    "close again raised serial port cannot be initialized.[close()]"),
                    run.reports::toString);
            assertTrue(run.reports.contains(
                    "write 1024 raised serial port cannot be initialized.[write()]"),
                    run.reports::toString);
            assertTrue(run.reports.contains("read -1 raised serial port cannot be initialized.[read]"),
                    run.reports::toString);
            assertTrue(run.reports.contains(
                    "read -2 untraced raised serial port cannot be initialized.[read]"),
                    run.reports::toString);
        }
    }

    @Test
    void unsupportedMethodsRaiseForEveryIndexAndLeaveTheHeldBytes() {
        for (Run run : List.of(on, off)) {
            List<String> expected = new ArrayList<>();
            for (int index : new int[] {0, -1, 1024}) {
                for (String method : UNSUPPORTED) {
                    expected.add(method + "(" + index + ") raised this function is not supported.");
                }
            }
            int first = run.reports.indexOf(expected.get(0));
            assertTrue(first > 0, run.reports::toString);
            assertEquals(expected, run.reports.subList(first, first + expected.size()));
            // Right after them the port still holds the bytes that came before the calls.
            assertEquals("read held returned abc", run.reports.get(first + expected.size()));
        }
    }

    @Test
    void aNameNumberedTenOrMoreIsTracedAsPassedAndOpensThePrefixedDevice() {
        // COM12 becomes \\.\COM12, the twelfth serial port, which this machine lacks; the
        // trace shows the name as passed (checked byte for byte above).
        assertTrue(on.reports.contains("open COM12 raised Unable to open COM-port"),
                on.reports::toString);
        assertTrue(off.reports.contains("open COM12 raised Unable to open COM-port"),
                off.reports::toString);
    }
}
