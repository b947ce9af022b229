/*
 * The blocking read in a real VM: readers released by one wake-up, by a close and by a device
 * that goes away.
 */
package com.kelmo.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

@Timeout(60)
class OrvaneSerialPortReadTest {
    @Test
    void twoWaitingReadersAreReleasedByOneWakeUpAndOneGetsTheBytes() throws Exception {
        try (PtyPair pair = PtyPair.create();
                ChildJvm child = ChildJvm.start("readers", pair.near().toString(),
                        pair.far().toString())) {
            assertTrue(child.awaitStdout("##event wait ##\r\n", 2, 10_000), child::stdout);
            child.send("send");
            assertEquals(0, child.waitFor(30_000), child::stderr);

            assertTrue(child.reports().contains("both returned on one wake-up true"),
                    child::stderr);
            assertTrue(child.reports().contains("outcomes [null, q]"), child::stderr);
            String text = LibraryOutput.withoutListenerLines(child.stdout());
            assertEquals(1, ChildJvm.occurrences(text, "##event already exists ##\r\n"), text);
            assertEquals(2, ChildJvm.occurrences(text, "##event received ##\r\n"), text);
            assertEquals(1,
                    ChildJvm.occurrences(text, "## read buffered-data size=[1] data=[q]##\r\n"),
                    text);
            assertEquals(1, ChildJvm.occurrences(text, "## Error!! return buffer is NULL.##\r\n"),
                    text);
        }
    }

    @Test
    void aCloseReleasesAWaitingReaderWithNull() throws Exception {
        try (PtyPair pair = PtyPair.create();
                ChildJvm child = ChildJvm.start("closewake", pair.near().toString())) {
            assertTrue(child.awaitStdout("##event wait ##\r\n", 1, 10_000), child::stdout);
            child.send("close");
            assertEquals(0, child.waitFor(30_000), child::stderr);

            assertTrue(child.reports().contains("reader alive false"), child::stderr);
            assertTrue(child.reports().contains("reader got null"), child::stderr);
            String text = LibraryOutput.withoutListenerLines(child.stdout());
            assertTrue(text.endsWith("##call OrvaneSerialPort_read(0)\r\n"
                               + "##event wait ##\r\n"
                               + "##call OrvaneSerialPort_close(0)\r\n"
                               + "##event received ##\r\n"
                               + "## Error!! return buffer is NULL.##\r\n"),
                    text);
        }
    }

    @Test
    void aDeviceThatGoesAwayMakesReadsAndWritesRaiseUntilTheClose() throws Exception {
        PtyPair pair = PtyPair.create();
        boolean pairClosed = false;
        try (ChildJvm child = ChildJvm.start("hangup", pair.near().toString())) {
            assertTrue(child.awaitStdout("##event wait ##\r\n", 1, 10_000), child::stdout);
            pairClosed = true;
            pair.close();  // the far end goes away: the near end hangs up
            child.send("gone");
            assertEquals(0, child.waitFor(30_000), child::stderr);

            List<String> reports = child.reports();
            assertTrue(reports.contains("reader alive false"), reports::toString);
            assertTrue(reports.contains(
                               "reader got raised serial port cannot be initialized.[read]"),
                    reports::toString);
            assertTrue(reports.contains(
                               "_read again raised serial port cannot be initialized.[read]"),
                    reports::toString);
            assertTrue(reports.contains(
                               "_write raised serial port cannot be initialized.[write()]"),
                    reports::toString);
            assertTrue(reports.contains("_close returned closed"), reports::toString);
        } finally {
            if (!pairClosed) {
                pair.close();
            }
        }
    }
}
