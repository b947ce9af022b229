/*
 * One port, two faces, one process: a port opened through the C functions is read and closed
 * through the Java natives, and the reverse. The C side is called through the JDK's incubating
 * foreign-function API, in a child JVM that enables it.
 */
package com.kelmo.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

@Timeout(60)
class OrvaneSerialPortCrossApiTest {
    /** System property naming the jar of the scenarios that need the foreign-function API. */
    static final String FOREIGN_SCENARIOS_PROPERTY = "orvane.test.foreign";

    private static ChildJvm start(String scenario, PtyPair pair) throws Exception {
        String jar = System.getProperty(FOREIGN_SCENARIOS_PROPERTY);
        assertNotNull(jar, FOREIGN_SCENARIOS_PROPERTY + " is not set");
        List<String> jvmArgs = new ArrayList<>();
        jvmArgs.add("--add-modules");
        jvmArgs.add("jdk.incubator.foreign");
        jvmArgs.add("--enable-native-access=ALL-UNNAMED");
        String library = System.getProperty(OrvaneSerialPort.LIBRARY_PROPERTY);
        if (library != null) {
            jvmArgs.add("-D" + OrvaneSerialPort.LIBRARY_PROPERTY + "=" + library);
        }
        return ChildJvm.startMain("com.kelmo.comm.CrossApiScenarios", jvmArgs,
                System.getProperty("java.class.path") + File.pathSeparator + jar, scenario,
                pair.near().toString(), pair.far().toString());
    }

    /** The report line that starts with the prefix, without it; fails when there is none. */
    private static String reported(ChildJvm child, String prefix) {
        for (String line : child.reports()) {
            if (line.startsWith(prefix)) {
                return line.substring(prefix.length());
            }
        }
        throw new AssertionError("no report \"" + prefix + "...\" in:\n" + child.stderr());
    }

    @Test
    void aPortOpenedThroughSerialOpenIsReadAndClosedByTheJavaNativesAndIsThenClosedForC()
            throws Exception {
        try (PtyPair pair = PtyPair.create();
                ChildJvm child = start("c-open-java-close", pair)) {
            assertEquals(0, child.waitFor(30_000), child::stderr);

            int index = Integer.parseInt(reported(child, "SerialOpen returned "));
            assertTrue(index >= 0 && index < 1024, child::stderr);
            assertEquals("far\\0end", reported(child, "_read got "), child::stderr);
            assertEquals("void", reported(child, "_close returned "), child::stderr);
            assertEquals("0", reported(child, "SerialClose returned "), child::stderr);
            assertTrue(child.reports().contains("done"), child::stderr);
        }
    }

    @Test
    void aPortOpenedByTheJavaNativesIsReadAndClosedThroughCAndIsThenClosedForJava()
            throws Exception {
        try (PtyPair pair = PtyPair.create();
                ChildJvm child = start("java-open-c-close", pair)) {
            assertEquals(0, child.waitFor(30_000), child::stderr);

            int index = Integer.parseInt(reported(child, "_open returned "));
            assertTrue(index >= 0 && index < 1024, child::stderr);
            assertEquals("far\\0end", reported(child, "SerialRead got "), child::stderr);
            assertFalse(child.reports().contains("SerialRead block not zero-terminated"),
                    child::stderr);
            assertEquals("1", reported(child, "SerialClose returned "), child::stderr);
            assertEquals("serial port cannot be initialized.[close()]",
                    reported(child, "_close raised "), child::stderr);
            assertTrue(child.reports().contains("done"), child::stderr);
        }
    }
}
