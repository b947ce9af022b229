/*
 * Test support: runs a scenario of Scenarios in a child JVM, so that what the library writes to
 * standard output (file descriptor 1) is captured byte for byte. The parent can wait for text
 * on the child's standard output, send it command lines, and collect its report lines.
 */
package com.kelmo.comm;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

final class ChildJvm implements AutoCloseable {
    /** Prefix of the scenario's report lines on its standard error. */
    static final String REPORT = "@ ";

    private final Process process;
    private final ByteArrayOutputStream stdout = new ByteArrayOutputStream();
    private final ByteArrayOutputStream stderr = new ByteArrayOutputStream();
    private final Thread[] pumps;

    private ChildJvm(Process process) {
        this.process = process;
        pumps = new Thread[] {pump(process.getInputStream(), stdout),
            pump(process.getErrorStream(), stderr)};
    }

    /** Runs the scenario with this JVM's class path and library override. */
    static ChildJvm start(String... scenarioArgs) throws IOException {
        List<String> jvmArgs = new ArrayList<>();
        String library = System.getProperty(OrvaneSerialPort.LIBRARY_PROPERTY);
        if (library != null) {
            jvmArgs.add("-D" + OrvaneSerialPort.LIBRARY_PROPERTY + "=" + library);
        }
        return start(jvmArgs, System.getProperty("java.class.path"), scenarioArgs);
    }

    static ChildJvm start(List<String> jvmArgs, String classPath, String... scenarioArgs)
            throws IOException {
        return startMain(Scenarios.class.getName(), jvmArgs, classPath, scenarioArgs);
    }

    /** Runs another scenario program, one whose class is not on this JVM's class path. */
    static ChildJvm startMain(String mainClass, List<String> jvmArgs, String classPath,
            String... scenarioArgs) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        command.addAll(jvmArgs);
        command.add("-cp");
        command.add(classPath);
        command.add(mainClass);
        command.addAll(List.of(scenarioArgs));
        return startCommand(command, Map.of(), null);
    }

    /** Runs any JVM command line, with extra environment variables and a working directory. */
    static ChildJvm startCommand(List<String> command, Map<String, String> environment,
            File directory) throws IOException {
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().remove("JAVA_TOOL_OPTIONS");
        builder.environment().putAll(environment);
        if (directory != null) {
            builder.directory(directory);
        }
        return new ChildJvm(builder.start());
    }

    private Thread pump(InputStream in, ByteArrayOutputStream into) {
        Thread thread = new Thread(() -> {
            byte[] chunk = new byte[4096];
            try {
                for (int n; (n = in.read(chunk)) > 0;) {
                    synchronized (this) {
                        into.write(chunk, 0, n);
                        notifyAll();
                    }
                }
            } catch (IOException e) {
                // the child is gone
            }
        });
        thread.setDaemon(true);
        thread.start();
        return thread;
    }

    /** Waits until the child's standard output holds the text at least count times. */
    synchronized boolean awaitStdout(String text, int count, long timeoutMs)
            throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
        while (occurrences(stdout.toString(StandardCharsets.ISO_8859_1), text) < count) {
            long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
            if (left <= 0 || !process.isAlive()) {
                return occurrences(stdout.toString(StandardCharsets.ISO_8859_1), text) >= count;
            }
            wait(Math.min(left, 100));
        }
        return true;
    }

    static int occurrences(String haystack, String needle) {
        int count = 0;
        for (int at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1)) {
            ++count;
        }
        return count;
    }

    /** Sends one command line to the scenario. */
    void send(String line) throws IOException {
        OutputStream in = process.getOutputStream();
        in.write((line + "\n").getBytes(StandardCharsets.US_ASCII));
        in.flush();
    }

    /** Waits for the child to end: its exit code, or -1 after killing it on time-out. */
    int waitFor(long timeoutMs) throws InterruptedException {
        if (!process.waitFor(timeoutMs, TimeUnit.MILLISECONDS)) {
            process.destroyForcibly().waitFor(5, TimeUnit.SECONDS);
            return -1;
        }
        for (Thread pump : pumps) {
            pump.join(5000);
        }
        return process.exitValue();
    }

    long pid() {
        return process.pid();
    }

    /** Everything the child wrote to its standard output, as bytes 1:1 in a string. */
    synchronized String stdout() {
        return stdout.toString(StandardCharsets.ISO_8859_1);
    }

    synchronized String stderr() {
        return stderr.toString(StandardCharsets.ISO_8859_1);
    }

    /** The scenario's report lines, without their prefix, in order. */
    List<String> reports() {
        List<String> lines = new ArrayList<>();
        for (String line : stderr().split("\n", -1)) {
            if (line.startsWith(REPORT)) {
                lines.add(line.substring(REPORT.length()));
            }
        }
        return lines;
    }

    @Override
    public void close() {
        if (process.isAlive()) {
            try {
                process.destroyForcibly().waitFor(5, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }
}
