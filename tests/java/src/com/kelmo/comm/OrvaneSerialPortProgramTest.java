/*
 * A plain Java program that has only the jar and the native library: it finds the library on
 * java.library.path by the VM's data model, opens a pty, exchanges bytes and closes it.
 */
package com.kelmo.comm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

@Timeout(60)
class OrvaneSerialPortProgramTest {
    @Test
    void aProgramWithTheJarAndTheLibraryExchangesBytesOverAPtyAndClosesOnce() throws Exception {
        String jar = System.getProperty("orvane.test.jar");
        String scenarios = System.getProperty("orvane.test.scenarios");
        String library = System.getProperty(OrvaneSerialPort.LIBRARY_PROPERTY);
        assertNotNull(jar);
        assertNotNull(scenarios);
        assertNotNull(library);
        String libraryDir = new File(library).getParent();
        try (PtyPair pair = PtyPair.create();
                ChildJvm child = ChildJvm.start(List.of("-Djava.library.path=" + libraryDir),
                        jar + File.pathSeparator + scenarios, "program",
                        pair.near().toString(), pair.far().toString())) {
            assertEquals(0, child.waitFor(30_000), child::stderr);
            assertEquals(List.of("far end got ping", "port got pong", "read after close null",
                                 "done"),
                    child.reports());
            assertTrue(child.stdout().startsWith("Orvane Serial"), child::stdout);
        }
    }
}
