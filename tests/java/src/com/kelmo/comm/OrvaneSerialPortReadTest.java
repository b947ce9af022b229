/*
 * The blocking read in a real VM: readers released by one wake-up and by a close.
 */
package com.kelmo.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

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
}
