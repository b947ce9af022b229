/*
 * A program as a user of the jar writes it: the public API only, run from its source file with
 * nothing but orvane-serial.jar on the class path. It reports what it saw as "@ " lines on
 * standard error (standard output carries the library's own text) and takes its cue for racy
 * steps from command lines on standard input.
 *
 *   load                 initialise the class; report the library file the process mapped
 *   exchange NEAR        send "ping" on NEAR, read until "pong" has come, close
 *   interrupt NEAR       a thread blocks in read() with tracing on; on "interrupt" it is
 *                        interrupted; then the same device is opened again
 */
import com.kelmo.comm.OrvaneSerialPort;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.atomic.AtomicReference;

public class UserProgram {
    public static void main(String[] args) throws Exception {
        Thread watchdog = new Thread(() -> {
            try {
                Thread.sleep(60_000);
                report("watchdog fired");
                Runtime.getRuntime().halt(99);
            } catch (InterruptedException e) {
                // ended normally
            }
        });
        watchdog.setDaemon(true);
        watchdog.start();

        try {
            Class.forName("com.kelmo.comm.OrvaneSerialPort");
        } catch (UnsatisfiedLinkError e) {
            report("error " + e.getMessage().replace("\n", " | "));
            System.exit(2);
        }
        report("loaded " + mappedLibrary());
        switch (args[0]) {
            case "load":
                break;
            case "exchange":
                exchange(args[1]);
                break;
            case "interrupt":
                interrupt(args[1]);
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
        report("done");
    }

    static void report(String line) {
        System.err.println("@ " + line);
        System.err.flush();
    }

    /** The library file this process has mapped, as the kernel names it. */
    static String mappedLibrary() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            int at = line.indexOf('/');
            if (at >= 0 && line.contains("OrvaneSerial")) {
                return line.substring(at);
            }
        }
        return "nothing";
    }

    static String text(byte[] bytes) {
        return bytes == null ? "null" : new String(bytes, StandardCharsets.ISO_8859_1);
    }

    static void exchange(String near) throws IOException {
        try (OrvaneSerialPort port = OrvaneSerialPort.open(near, 115200, 8,
                     OrvaneSerialPort.ONE_STOP_BIT, OrvaneSerialPort.NO_PARITY)) {
            port.write("ping".getBytes(StandardCharsets.US_ASCII));
            StringBuilder got = new StringBuilder();
            while (got.indexOf("pong") < 0) {
                got.append(text(port.read()));
            }
            report("port got " + got);
        }
    }

    static void interrupt(String near) throws Exception {
        BufferedReader commands =
                new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
        OrvaneSerialPort.setDebug(true);
        OrvaneSerialPort port = OrvaneSerialPort.open(near, 115200, 8, 0, 0);
        AtomicReference<String> outcome = new AtomicReference<>("none");
        AtomicReference<Boolean> stillInterrupted = new AtomicReference<>();
        Thread reader = new Thread(() -> {
            try {
                outcome.set("returned " + text(port.read()));
            } catch (IOException e) {
                outcome.set("raised " + e.getClass().getName());
            }
            stillInterrupted.set(Thread.currentThread().isInterrupted());
        });
        reader.setDaemon(true);  // a read that never ends must not keep the program alive
        reader.start();
        String command = commands.readLine();  // the parent saw the reader wait
        if (!"interrupt".equals(command)) {
            throw new IOException("expected interrupt, got " + command);
        }
        reader.interrupt();
        reader.join(10_000);
        OrvaneSerialPort.setDebug(false);
        report("reader alive " + reader.isAlive());
        report("read " + outcome.get());
        report("reader still interrupted " + stillInterrupted.get());
        report("port open " + port.isOpen());
        try (OrvaneSerialPort again = OrvaneSerialPort.open(near, 115200, 8, 0, 0)) {
            report("reopened the device");
        }
        report("read after interrupt " + text(port.read()));
        port.close();  // already closed: does nothing
    }
}
