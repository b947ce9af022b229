/*
 * Test support: runs tests/java/programs/UserProgram.java as a user runs a program of their own,
 * from its source file with only the jar on the class path, on each JDK the build found.
 */
package com.kelmo.comm;

import java.io.File;
import java.io.IOException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;

final class UserPrograms {
    private UserPrograms() {}

    /** The java launchers to run on: JDK 17 first, then any newer one on the machine. */
    static List<String> jdks() {
        String list = System.getProperty("orvane.test.jdks", "");
        List<String> jdks = new ArrayList<>();
        for (String java : list.split(",")) {
            if (!java.isEmpty()) {
                jdks.add(java);
            }
        }
        if (jdks.isEmpty()) {
            jdks.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        }
        return jdks;
    }

    static String jar() {
        return required("orvane.test.jar");
    }

    /** The library that the build made (the one the jar carries for Linux). */
    static Path builtLibrary() {
        return Paths.get(required(OrvaneSerialPort.LIBRARY_PROPERTY));
    }

    private static String required(String property) {
        String value = System.getProperty(property);
        if (value == null || value.isEmpty()) {
            throw new IllegalStateException("the test runner sets " + property);
        }
        return value;
    }

    /** java [jvmArgs] -cp classPath UserProgram.java args, in directory with extra variables. */
    static ChildJvm run(String java, List<String> jvmArgs, String classPath,
            Map<String, String> environment, File directory, String... args) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(java);
        command.addAll(jvmArgs);
        command.add("-cp");
        command.add(classPath);
        command.add(required("orvane.test.program"));
        command.addAll(Arrays.asList(args));
        return ChildJvm.startCommand(command, environment, directory);
    }

    /** The report that starts with the prefix, without it; null when there is none. */
    static String report(ChildJvm child, String prefix) {
        for (String line : child.reports()) {
            if (line.startsWith(prefix)) {
                return line.substring(prefix.length());
            }
        }
        return null;
    }
}
