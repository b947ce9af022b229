/*
 * Test support: the scenarios that the tests run in a child JVM (see ChildJvm). A scenario
 * drives the library, reports what it saw as "@ " lines on standard error (standard output is
 * the library's alone), and takes its cue for each racy step from a command line on standard
 * input, sent by the parent once the library's output shows the state it waits for.
 */
package com.kelmo.comm;

import java.io.BufferedReader;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

public final class Scenarios {
    /** Upper bound of every wait inside a scenario. */
    static final long WAIT_MS = 10_000;

    private static final BufferedReader COMMANDS =
            new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));

    private Scenarios() {}

    public static void main(String[] args) throws Exception {
        // A scenario never outlives its parent's patience.
        Thread watchdog = new Thread(() -> {
            try {
                Thread.sleep(60_000);
                report("watchdog fired");
                Runtime.getRuntime().halt(99);
            } catch (InterruptedException e) {
                // exiting normally
            }
        });
        watchdog.setDaemon(true);
        watchdog.start();

        switch (args[0]) {
            case "trace":
                trace(args[1].equals("on"), args[2], args[3]);
                break;
            case "readers":
                twoReaders(args[1], args[2]);
                break;
            case "closewake":
                closeWakesReader(args[1]);
                break;
            case "hangup":
                hangUp(args[1]);
                break;
            case "program":
                program(args[1], args[2]);
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
        report("done");
    }

    static void report(String line) {
        System.err.println(ChildJvm.REPORT + line);
        System.err.flush();
    }

    static void await(String command) throws IOException {
        String line = COMMANDS.readLine();
        if (!command.equals(line)) {
            throw new IOException("expected command " + command + ", got " + line);
        }
    }

    static String text(byte[] bytes) {
        return bytes == null ? "null" : new String(bytes, StandardCharsets.ISO_8859_1);
    }

    interface NativeCall {
        Object call() throws IOException;
    }

    /** Reports the call's result, or the message of the IOException it raised. */
    static void expect(String what, NativeCall call) {
        try {
            Object result = call.call();
            report(what + " returned " + (result instanceof byte[] ? text((byte[]) result)
                                                                   : String.valueOf(result)));
        } catch (IOException e) {
            report(what + " raised " + e.getMessage());
        }
    }

    /** Each unsupported method once, for the given index. */
    static void unsupported(int i) {
        expect("_isCD(" + i + ")", () -> OrvaneSerialPort._isCD(i));
        expect("_isCTS(" + i + ")", () -> OrvaneSerialPort._isCTS(i));
        expect("_isDSR(" + i + ")", () -> OrvaneSerialPort._isDSR(i));
        expect("_isRI(" + i + ")", () -> OrvaneSerialPort._isRI(i));
        expect("_enableReceiveFraming(" + i + ")",
                () -> OrvaneSerialPort._enableReceiveFraming(i, 0x7e));
        expect("_enableReceiveThreshold(" + i + ")",
                () -> OrvaneSerialPort._enableReceiveThreshold(i, 16));
        expect("_enableReceiveTimeout(" + i + ")",
                () -> OrvaneSerialPort._enableReceiveTimeout(i, 100));
        expect("_disableReceiveFraming(" + i + ")", () -> {
            OrvaneSerialPort._disableReceiveFraming(i);
            return "void";
        });
        expect("_disableReceiveThreshold(" + i + ")", () -> {
            OrvaneSerialPort._disableReceiveThreshold(i);
            return "void";
        });
        expect("_disableReceiveTimeout(" + i + ")", () -> {
            OrvaneSerialPort._disableReceiveTimeout(i);
            return "void";
        });
        expect("_setDTR(" + i + ")", () -> {
            OrvaneSerialPort._setDTR(i, true);
            return "void";
        });
        expect("_setRTS(" + i + ")", () -> {
            OrvaneSerialPort._setRTS(i, false);
            return "void";
        });
        expect("_setInputBufferSize(" + i + ")", () -> {
            OrvaneSerialPort._setInputBufferSize(i, 4096);
            return "void";
        });
        expect("_setOutputBufferSize(" + i + ")", () -> {
            OrvaneSerialPort._setOutputBufferSize(i, 4096);
            return "void";
        });
        expect("_setSerialPortParams(" + i + ")", () -> {
            OrvaneSerialPort._setSerialPortParams(i, 9600, 8, 0, 0);
            return "void";
        });
    }

    /** A thread running one _read, keeping what it returned or raised. */
    static final class Reader extends Thread {
        private final int index;
        volatile String outcome;

        Reader(int index) {
            this.index = index;
            setDaemon(true);
        }

        @Override
        public void run() {
            try {
                outcome = text(OrvaneSerialPort._read(index));
            } catch (IOException e) {
                outcome = "raised " + e.getMessage();
            }
        }
    }

    /**
     * Every working method with tracing on or off, the unsupported ones on a port with bytes
     * held, the failures by index, and the prefix rule's open of COM12.
     */
    static void trace(boolean on, String near, String farPath) throws Exception {
        OrvaneSerialPort._setDebug(on);
        try (FarEnd far = new FarEnd(farPath)) {
            int index = OrvaneSerialPort._open(near, 9600, 8, OrvaneSerialPort.TWO_STOP_BITS,
                    OrvaneSerialPort.ODD_PARITY);
            report("open returned " + index);

            byte[] sent = "hi%sthere\0tail".getBytes(StandardCharsets.ISO_8859_1);
            expect("write", () -> OrvaneSerialPort._write(index, sent));
            report("far end got all " + Arrays.equals(far.readExactly(sent.length), sent));
            expect("write empty", () -> OrvaneSerialPort._write(index, new byte[0]));

            far.write("abc");
            await("held");  // the bytes are in the receive buffer now
            unsupported(index);
            unsupported(-1);
            unsupported(1024);
            expect("read held", () -> OrvaneSerialPort._read(index));

            Reader reader = new Reader(index);
            reader.start();
            await("send");  // the reader waits on the read event now
            far.write("xyz");
            reader.join(WAIT_MS);
            report("blocked read got " + reader.outcome);

            expect("close", () -> {
                OrvaneSerialPort._close(index);
                return "void";
            });
        }
        expect("close again", () -> {
            OrvaneSerialPort._close(0);
            return "void";
        });
        expect("write 1024", () -> OrvaneSerialPort._write(1024, new byte[] {1}));
        expect("read -1", () -> OrvaneSerialPort._read(-1));
        expect("open COM12", () -> OrvaneSerialPort._open("COM12", 9600, 8, 0, 0));
        OrvaneSerialPort._setDebug(false);
        expect("read -2 untraced", () -> OrvaneSerialPort._read(-2));
    }

    /** Two readers waiting on one index; one wake-up. */
    static void twoReaders(String near, String farPath) throws Exception {
        OrvaneSerialPort._setDebug(true);
        try (FarEnd far = new FarEnd(farPath)) {
            int index = OrvaneSerialPort._open(near, 115200, 8, 0, 0);
            List<Reader> readers = new ArrayList<>();
            for (int k = 0; k < 2; ++k) {
                Reader reader = new Reader(index);
                readers.add(reader);
                reader.start();
            }
            await("send");  // both wait on the read event now
            far.write("q");
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MS);
            for (Reader reader : readers) {
                reader.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(
                        deadline - System.nanoTime())));
            }
            boolean bothReturned = readers.stream().noneMatch(Thread::isAlive);
            report("both returned on one wake-up " + bothReturned);
            OrvaneSerialPort._close(index);  // also releases a reader that missed the wake-up
            for (Reader reader : readers) {
                reader.join(WAIT_MS);
            }
            List<String> outcomes = new ArrayList<>();
            readers.forEach(r -> outcomes.add(r.outcome));
            outcomes.sort(null);
            report("outcomes " + outcomes);
        }
    }

    /** A reader waiting on a port that another thread closes. */
    static void closeWakesReader(String near) throws Exception {
        OrvaneSerialPort._setDebug(true);
        int index = OrvaneSerialPort._open(near, 115200, 8, 0, 0);
        Reader reader = new Reader(index);
        reader.start();
        await("close");  // the reader waits on the read event now
        OrvaneSerialPort._close(index);
        reader.join(WAIT_MS);
        report("reader alive " + reader.isAlive());
        report("reader got " + reader.outcome);
    }

    /**
     * A reader waiting on a port whose device goes away (the parent ends the pty pair): the
     * reader and every later read and write raise the not-open messages; the close works.
     */
    static void hangUp(String near) throws Exception {
        OrvaneSerialPort._setDebug(true);
        int index = OrvaneSerialPort._open(near, 115200, 8, 0, 0);
        Reader reader = new Reader(index);
        reader.start();
        await("gone");  // the parent has ended the far end
        reader.join(WAIT_MS);
        report("reader alive " + reader.isAlive());
        report("reader got " + reader.outcome);
        expect("_read again", () -> OrvaneSerialPort._read(index));
        expect("_write", () -> OrvaneSerialPort._write(index, new byte[] {'x'}));
        expect("_close", () -> {
            OrvaneSerialPort._close(index);
            return "closed";
        });
    }

    /** A plain program: the public API only, bytes both ways, then closes (twice). */
    static void program(String near, String farPath) throws Exception {
        try (FarEnd far = new FarEnd(farPath)) {
            OrvaneSerialPort port = OrvaneSerialPort.open(near, 115200, 8,
                    OrvaneSerialPort.ONE_STOP_BIT, OrvaneSerialPort.NO_PARITY);
            try {
                port.write("ping".getBytes(StandardCharsets.US_ASCII));
                report("far end got " + text(far.readExactly(4)));
                far.write("pong");
                StringBuilder got = new StringBuilder();
                while (got.length() < 4) {
                    got.append(text(port.read()));
                }
                report("port got " + got);
            } finally {
                port.close();
            }
            port.close();  // a second close does nothing
            report("read after close " + text(port.read()));
        }
    }

    /** The test's end of the pty pair, opened as a plain file. */
    static final class FarEnd implements AutoCloseable {
        private final FileOutputStream out;
        private final FileInputStream in;
        private final byte[] pending = new byte[65536];
        private int pendingLength;
        private final Thread pump;

        FarEnd(String path) throws IOException {
            out = new FileOutputStream(path);
            in = new FileInputStream(path);
            pump = new Thread(this::pumpIn);
            pump.setDaemon(true);
            pump.start();
        }

        private void pumpIn() {
            byte[] chunk = new byte[4096];
            try {
                for (int n; (n = in.read(chunk)) > 0;) {
                    synchronized (this) {
                        int room = Math.min(n, pending.length - pendingLength);
                        System.arraycopy(chunk, 0, pending, pendingLength, room);
                        pendingLength += room;
                        notifyAll();
                    }
                }
            } catch (IOException e) {
                // closed
            }
        }

        void write(String text) throws IOException {
            out.write(text.getBytes(StandardCharsets.ISO_8859_1));
            out.flush();
        }

        /** Exactly count bytes, or what came within the bounded wait. */
        synchronized byte[] readExactly(int count) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MS);
            while (pendingLength < count) {
                long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
                if (left <= 0) {
                    break;
                }
                wait(left);
            }
            int n = Math.min(count, pendingLength);
            byte[] taken = Arrays.copyOf(pending, n);
            System.arraycopy(pending, n, pending, 0, pendingLength - n);
            pendingLength -= n;
            return taken;
        }

        @Override
        public void close() throws IOException {
            out.close();
            in.close();
        }
    }
}
