/*
 * Test support: a pair of connected pseudo-terminals made by socat, each reachable through a
 * symbolic link in a private directory. Bytes written to one end come out of the other.
 */
package com.kelmo.comm;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

final class PtyPair implements AutoCloseable {
    private final Path dir;
    private final Process socat;

    private PtyPair(Path dir, Process socat) {
        this.dir = dir;
        this.socat = socat;
    }

    /** Starts socat and waits (bounded) until both ends exist. */
    static PtyPair create() throws IOException, InterruptedException {
        Path dir = Files.createTempDirectory("orvane-java-");
        Path log = dir.resolve("socat.log");
        Process socat = new ProcessBuilder("socat", "-d", "-d",
                "pty,raw,echo=0,link=" + dir.resolve("near"),
                "pty,raw,echo=0,link=" + dir.resolve("far"))
                .redirectErrorStream(true)
                .redirectOutput(log.toFile())
                .redirectInput(ProcessBuilder.Redirect.from(new java.io.File("/dev/null")))
                .start();
        PtyPair pair = new PtyPair(dir, socat);
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (!(Files.exists(pair.near()) && Files.exists(pair.far()))) {
            if (System.nanoTime() > deadline || !socat.isAlive()) {
                String text = Files.exists(log) ? Files.readString(log) : "";
                pair.close();
                throw new IOException("socat made no pty pair: " + text);
            }
            Thread.sleep(10);
        }
        return pair;
    }

    /** The end the library opens. */
    Path near() {
        return dir.resolve("near");
    }

    /** The end the test drives. */
    Path far() {
        return dir.resolve("far");
    }

    @Override
    public void close() throws IOException {
        socat.destroy();
        try {
            if (!socat.waitFor(5, TimeUnit.SECONDS)) {
                socat.destroyForcibly().waitFor(5, TimeUnit.SECONDS);
            }
        } catch (InterruptedException e) {
            socat.destroyForcibly();
            Thread.currentThread().interrupt();
        }
        try (Stream<Path> paths = Files.walk(dir)) {
            paths.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        }
    }
}
