/*
 * Test support: scenarios that drive one port through both of the library's faces in one
 * process, the C functions (called through the JDK's incubating foreign-function API) and the
 * Java natives. Run in a child JVM started with --add-modules jdk.incubator.foreign and
 * --enable-native-access=ALL-UNNAMED; reports its findings as Scenarios does.
 */
package com.kelmo.comm;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodType;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;
import jdk.incubator.foreign.CLinker;
import jdk.incubator.foreign.FunctionDescriptor;
import jdk.incubator.foreign.MemoryAccess;
import jdk.incubator.foreign.MemoryAddress;
import jdk.incubator.foreign.MemorySegment;
import jdk.incubator.foreign.ResourceScope;
import jdk.incubator.foreign.SymbolLookup;

public final class CrossApiScenarios {
    /** Carries a zero byte, so that a C-string copy anywhere on the way shows. */
    static final byte[] SENT = "far\0end".getBytes(StandardCharsets.ISO_8859_1);

    private static MethodHandle serialOpen;
    private static MethodHandle serialRead;
    private static MethodHandle serialClose;
    private static MethodHandle free;

    private CrossApiScenarios() {}

    public static void main(String[] args) throws Throwable {
        Thread watchdog = new Thread(() -> {
            try {
                Thread.sleep(60_000);
                Scenarios.report("watchdog fired");
                Runtime.getRuntime().halt(99);
            } catch (InterruptedException e) {
                // exiting normally
            }
        });
        watchdog.setDaemon(true);
        watchdog.start();

        bindCFunctions();
        switch (args[0]) {
            case "c-open-java-close":
                openedInCClosedInJava(args[1], args[2]);
                break;
            case "java-open-c-close":
                openedInJavaClosedInC(args[1], args[2]);
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
        Scenarios.report("done");
    }

    /**
     * The loader lookup sees only libraries loaded by this class loader, so the Java class
     * loads the library first; free comes from the C library the library itself links.
     */
    private static void bindCFunctions() throws ClassNotFoundException {
        Class.forName(OrvaneSerialPort.class.getName(), true,
                CrossApiScenarios.class.getClassLoader());
        SymbolLookup lookup = SymbolLookup.loaderLookup();
        CLinker linker = CLinker.getInstance();
        serialOpen = linker.downcallHandle(symbol(lookup, "SerialOpen"),
                MethodType.methodType(int.class, MemoryAddress.class, int.class, int.class,
                        int.class, int.class),
                FunctionDescriptor.of(CLinker.C_INT, CLinker.C_POINTER, CLinker.C_INT,
                        CLinker.C_INT, CLinker.C_INT, CLinker.C_INT));
        serialRead = linker.downcallHandle(symbol(lookup, "SerialRead"),
                MethodType.methodType(int.class, int.class, MemoryAddress.class,
                        MemoryAddress.class),
                FunctionDescriptor.of(CLinker.C_INT, CLinker.C_INT, CLinker.C_POINTER,
                        CLinker.C_POINTER));
        serialClose = linker.downcallHandle(symbol(lookup, "SerialClose"),
                MethodType.methodType(int.class, int.class),
                FunctionDescriptor.of(CLinker.C_INT, CLinker.C_INT));
        free = linker.downcallHandle(symbol(lookup, "free"),
                MethodType.methodType(void.class, MemoryAddress.class),
                FunctionDescriptor.ofVoid(CLinker.C_POINTER));
    }

    private static MemoryAddress symbol(SymbolLookup lookup, String name) {
        return lookup.lookup(name).orElseThrow(
                () -> new IllegalStateException(name + " is not in the loaded library"));
    }

    /** Zero bytes shown as \0, so that report lines stay lines. */
    static String shown(byte[] bytes) {
        return Scenarios.text(bytes).replace("\0", "\\0");
    }

    static int cOpen(String name) throws Throwable {
        try (ResourceScope scope = ResourceScope.newConfinedScope()) {
            MemorySegment cName = CLinker.toCString(name, scope);
            return (int) serialOpen.invokeExact(cName.address(), 115200, 8, 0, 0);
        }
    }

    static int cClose(int index) throws Throwable {
        return (int) serialClose.invokeExact(index);
    }

    /** SerialRead until count bytes came or the wait ran out; each block freed with free. */
    static byte[] cReadExactly(int index, int count) throws Throwable {
        byte[] got = new byte[0];
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(Scenarios.WAIT_MS);
        try (ResourceScope scope = ResourceScope.newConfinedScope()) {
            MemorySegment data = MemorySegment.allocateNative(CLinker.C_POINTER, scope);
            MemorySegment size = MemorySegment.allocateNative(CLinker.C_INT, scope);
            while (got.length < count && System.nanoTime() < deadline) {
                MemoryAccess.setAddress(data, MemoryAddress.NULL);
                MemoryAccess.setInt(size, 0);
                int open = (int) serialRead.invokeExact(index, data.address(), size.address());
                if (open != 1) {
                    Scenarios.report("SerialRead returned " + open);
                    break;
                }
                MemoryAddress block = MemoryAccess.getAddress(data);
                if (block.equals(MemoryAddress.NULL)) {
                    continue;
                }
                int n = MemoryAccess.getInt(size);
                byte[] chunk = block.asSegment(n + 1L, ResourceScope.globalScope()).toByteArray();
                free.invokeExact(block);
                if (chunk[n] != 0) {
                    Scenarios.report("SerialRead block not zero-terminated");
                }
                byte[] joined = java.util.Arrays.copyOf(got, got.length + n);
                System.arraycopy(chunk, 0, joined, got.length, n);
                got = joined;
            }
        }
        return got;
    }

    /** _read until count bytes came or the wait ran out. */
    static byte[] javaReadExactly(int index, int count) throws Exception {
        byte[] got = new byte[0];
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(Scenarios.WAIT_MS);
        while (got.length < count && System.nanoTime() < deadline) {
            byte[] chunk = OrvaneSerialPort._read(index);
            if (chunk == null) {
                continue;
            }
            byte[] joined = java.util.Arrays.copyOf(got, got.length + chunk.length);
            System.arraycopy(chunk, 0, joined, got.length, chunk.length);
            got = joined;
        }
        return got;
    }

    static void openedInCClosedInJava(String near, String farPath) throws Throwable {
        try (Scenarios.FarEnd far = new Scenarios.FarEnd(farPath)) {
            int index = cOpen(near);
            Scenarios.report("SerialOpen returned " + index);
            if (index < 0) {
                return;
            }
            far.write(Scenarios.text(SENT));
            Scenarios.report("_read got " + shown(javaReadExactly(index, SENT.length)));
            Scenarios.expect("_close", () -> {
                OrvaneSerialPort._close(index);
                return "void";
            });
            Scenarios.report("SerialClose returned " + cClose(index));
        }
    }

    static void openedInJavaClosedInC(String near, String farPath) throws Throwable {
        try (Scenarios.FarEnd far = new Scenarios.FarEnd(farPath)) {
            int index = OrvaneSerialPort._open(near, 115200, 8, 0, 0);
            Scenarios.report("_open returned " + index);
            far.write(Scenarios.text(SENT));
            Scenarios.report("SerialRead got " + shown(cReadExactly(index, SENT.length)));
            Scenarios.report("SerialClose returned " + cClose(index));
            Scenarios.expect("_close", () -> {
                OrvaneSerialPort._close(index);
                return "void";
            });
        }
    }
}
