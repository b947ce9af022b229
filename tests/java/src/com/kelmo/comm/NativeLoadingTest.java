/*
 * Loading the native library with nothing but the jar, as a user's program does: which place
 * wins, how the jar's copy is kept in the user's cache (owner-only, named by its SHA-256,
 * checked before each load, never in a directory another user controls), and what an
 * UnsatisfiedLinkError says when nothing loads. Each case runs a program from its source file
 * in a JVM of its own, on every JDK the build found.
 */
package com.kelmo.comm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;
import java.util.zip.ZipOutputStream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

@Timeout(240)
class NativeLoadingTest {
    static final String LINUX_ENTRY = "com/kelmo/comm/native/linux-x86-64/libOrvaneSerial64.so";
    static final long WAIT_MS = 60_000;

    @TempDir
    Path temp;

    static Stream<String> jdks() {
        return UserPrograms.jdks().stream();
    }

    /** A run's set-up: what the JVM gets, and where the library must come from. */
    static final class Run {
        final List<String> jvmArgs = new ArrayList<>();
        final Map<String, String> environment = new HashMap<>();
        String classPath = UserPrograms.jar();
        File directory;
        Path expected;            // exactly this file, or
        Pattern expectedPattern;  // a file whose path matches
        Path mustStayEmpty;       // a directory the loader must not have written to

        Run(Path temp) throws IOException {
            Files.createDirectories(temp.resolve("tmp"));
            environment.put("XDG_CACHE_HOME", temp.resolve("cache").toString());
            jvmArgs.add("-Djava.io.tmpdir=" + temp.resolve("tmp"));
        }
    }

    interface Arrange {
        void arrange(Path temp, Run run) throws IOException;
    }

    static Path libraryDir() throws IOException {
        return UserPrograms.builtLibrary().toRealPath().getParent();
    }

    static Pattern privateTemporaryCopy(Path temp) {
        return Pattern.compile(Pattern.quote(temp.resolve("tmp").toString())
                + "/orvane-serial-[^/]+/libOrvaneSerial64\\.so");
    }

    static Stream<Arguments> places() {
        List<Arguments> cases = new ArrayList<>();
        Object[][] table = {
            {"a relative orvane.serial.library beats java.library.path", (Arrange) (t, run) -> {
                 Path dir = Files.createDirectories(t.resolve("named"));
                 Files.copy(UserPrograms.builtLibrary(), dir.resolve("libOrvaneSerial64.so"));
                 run.directory = dir.toFile();
                 run.jvmArgs.add("-D" + OrvaneSerialPort.LIBRARY_PROPERTY
                         + "=libOrvaneSerial64.so");
                 run.jvmArgs.add("-Djava.library.path=" + libraryDir());
                 run.expected = dir.toRealPath().resolve("libOrvaneSerial64.so");
             }},
            {"java.library.path beats the jar's copy", (Arrange) (t, run) -> {
                 Path empty = Files.createDirectories(t.resolve("empty"));
                 run.jvmArgs.add("-Djava.library.path=" + empty + File.pathSeparator
                         + libraryDir());
                 run.expected = libraryDir().resolve("libOrvaneSerial64.so");
                 run.mustStayEmpty = Files.createDirectories(t.resolve("cache"));
             }},
            {"a cache directory of another user is not used", (Arrange) (t, run) -> {
                 assumeTrue(isRoot(), "needs root to give a directory to another user");
                 Path planted = Files.createDirectories(t.resolve("x/orvane-serial"));
                 Files.setPosixFilePermissions(planted, PosixFilePermissions.fromString("rwxrwxrwx"));
                 Files.setAttribute(planted, "unix:uid", 65534);
                 run.environment.put("XDG_CACHE_HOME", t.resolve("x").toString());
                 run.expectedPattern = privateTemporaryCopy(t);
                 run.mustStayEmpty = planted;
             }},
            {"a cache directory that is a symbolic link is not used", (Arrange) (t, run) -> {
                 Path elsewhere = Files.createDirectories(t.resolve("elsewhere"));
                 Files.createDirectories(t.resolve("x"));
                 Files.createSymbolicLink(t.resolve("x/orvane-serial"), elsewhere);
                 run.environment.put("XDG_CACHE_HOME", t.resolve("x").toString());
                 run.expectedPattern = privateTemporaryCopy(t);
                 run.mustStayEmpty = elsewhere;
             }},
            {"a cache in a directory others may write to is not used", (Arrange) (t, run) -> {
                 Path open = Files.createDirectories(t.resolve("open"));
                 Files.setPosixFilePermissions(open, PosixFilePermissions.fromString("rwxrwxrwx"));
                 run.environment.put("XDG_CACHE_HOME", open.toString());
                 run.expectedPattern = privateTemporaryCopy(t);
                 run.mustStayEmpty = open;
             }},
            {"without a home directory the copy is private to the run", (Arrange) (t, run) -> {
                 Path work = Files.createDirectories(t.resolve("work"));
                 run.directory = work.toFile();
                 run.environment.put("XDG_CACHE_HOME", "");
                 run.jvmArgs.add("-Duser.home=?");  // what the VM says without a passwd entry
                 run.expectedPattern = privateTemporaryCopy(t);
                 run.mustStayEmpty = work;
             }},
        };
        for (String java : UserPrograms.jdks()) {
            for (Object[] row : table) {
                cases.add(Arguments.of(row[0], java, row[1]));
            }
        }
        return cases.stream();
    }

    @ParameterizedTest(name = "{0} ({1})")
    @MethodSource("places")
    void theLibraryComesFromTheFirstPlaceThatHasIt(String id, String java, Arrange arrange)
            throws Exception {
        Run run = new Run(temp);
        arrange.arrange(temp, run);
        try (ChildJvm child = UserPrograms.run(java, run.jvmArgs, run.classPath,
                     run.environment, run.directory, "load")) {
            assertEquals(0, child.waitFor(WAIT_MS), child::stderr);
            String loaded = UserPrograms.report(child, "loaded ");
            assertNotNull(loaded, child::stderr);
            if (run.expected != null) {
                assertEquals(run.expected.toString(), loaded);
            } else {
                assertTrue(run.expectedPattern.matcher(loaded).matches(), loaded);
            }
        }
        if (run.mustStayEmpty != null) {
            try (Stream<Path> entries = Files.list(run.mustStayEmpty)) {
                assertEquals(List.of(), entries.map(Path::toString).collect(Collectors.toList()));
            }
        }
        // A copy in a private temporary directory lives for its run only.
        try (Stream<Path> entries = Files.list(temp.resolve("tmp"))) {
            assertEquals(List.of(), entries.map(Path::toString).collect(Collectors.toList()));
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("jdks")
    void theJarAloneLoadsItsCopyFromAnOwnerOnlyCacheNamedByItsDigest(String java)
            throws Exception {
        byte[] built = Files.readAllBytes(UserPrograms.builtLibrary());
        Path cache = temp.resolve("cache/orvane-serial");
        Path copy = cache.resolve(NativeLibraryLoader.sha256(built)).resolve(
                "libOrvaneSerial64.so");

        // First run: extracted, used, bytes through a port. The flag the README gives for
        // JDK 22 and later leaves no native-access warning (and JDK 17 takes it too).
        try (PtyPair pair = PtyPair.create();
                Scenarios.FarEnd far = new Scenarios.FarEnd(pair.far().toString());
                ChildJvm child = load(java, List.of("--enable-native-access=ALL-UNNAMED"),
                        "exchange", pair.near().toString())) {
            assertArrayEquals("ping".getBytes(StandardCharsets.US_ASCII), far.readExactly(4),
                    child::stderr);
            far.write("pong");
            assertEquals(0, child.waitFor(WAIT_MS), child::stderr);
            assertEquals(copy.toString(), UserPrograms.report(child, "loaded "));
            assertEquals("pong", UserPrograms.report(child, "port got "));
            assertFalse(child.stderr().contains("WARNING"), child::stderr);
            assertTrue(child.stdout().startsWith("Orvane Serial"), child::stdout);
        }
        for (Path dir : List.of(cache, copy.getParent())) {
            assertEquals("rwx------",
                    PosixFilePermissions.toString(Files.getPosixFilePermissions(dir)), dir::toString);
        }
        assertArrayEquals(built, Files.readAllBytes(copy));

        // Second run: the copy that checks out is used as it is.
        FileTime extracted = Files.getLastModifiedTime(copy);
        try (ChildJvm child = load(java, List.of(), "load")) {
            assertEquals(0, child.waitFor(WAIT_MS), child::stderr);
            assertEquals(copy.toString(), UserPrograms.report(child, "loaded "));
        }
        assertEquals(extracted, Files.getLastModifiedTime(copy));

        // A copy changed behind its back is put right before it is loaded.
        Files.write(copy, "not the library".getBytes(StandardCharsets.US_ASCII));
        try (ChildJvm child = load(java, List.of(), "load")) {
            assertEquals(0, child.waitFor(WAIT_MS), child::stderr);
            assertEquals(copy.toString(), UserPrograms.report(child, "loaded "));
        }
        assertArrayEquals(built, Files.readAllBytes(copy));
    }

    private ChildJvm load(String java, List<String> jvmArgs, String... args) throws IOException {
        Run run = new Run(temp);
        run.jvmArgs.addAll(jvmArgs);
        return UserPrograms.run(java, run.jvmArgs, run.classPath, run.environment, null, args);
    }

    static Stream<Arguments> failures() {
        List<Arguments> cases = new ArrayList<>();
        Object[][] table = {
            {"orvane.serial.library names a missing file", (Arrange) (t, run) -> {
                 run.directory = t.toFile();
                 run.jvmArgs.add("-D" + OrvaneSerialPort.LIBRARY_PROPERTY
                         + "=missing/libOrvaneSerial64.so");
             }, new String[] {"1. system property orvane.serial.library=missing/libOrvaneSerial64.so: ",
                    "/missing/libOrvaneSerial64.so", "(with this property set nothing else is tried)"}},
            {"no library anywhere", (Arrange) (t, run) -> {
                 run.classPath = jarWithLinuxLibrary(t, null).toString();
                 run.jvmArgs.add("-Djava.library.path=" + t.resolve("nowhere"));
             }, new String[] {"1. system property orvane.serial.library: not set",
                    "2. java.library.path [/", "/nowhere]: no libOrvaneSerial64.so there",
                    "3. the jar's " + LINUX_ENTRY
                            + ": not in the jar, which carries the libraries for "
                            + windowsPlatformsCarried()}},
            {"the jar's copy does not load", (Arrange) (t, run) -> {
                 run.classPath = jarWithLinuxLibrary(t, "not a library").toString();
                 run.jvmArgs.add("-Djava.library.path=" + t.resolve("nowhere"));
             }, new String[] {"1. system property orvane.serial.library: not set",
                    "3. the jar's " + LINUX_ENTRY + ", extracted to /", "/cache/orvane-serial/"
                            + NativeLibraryLoader.sha256(
                                    "not a library".getBytes(StandardCharsets.US_ASCII))
                            + "/libOrvaneSerial64.so: "}},
        };
        for (String java : UserPrograms.jdks()) {
            for (Object[] row : table) {
                cases.add(Arguments.of(row[0], java, row[1], row[2]));
            }
        }
        return cases.stream();
    }

    @ParameterizedTest(name = "{0} ({1})")
    @MethodSource("failures")
    void anUnsatisfiedLinkErrorNamesEveryPlaceTried(String id, String java, Arrange arrange,
            String[] mentions) throws Exception {
        Run run = new Run(temp);
        arrange.arrange(temp, run);
        try (ChildJvm child = UserPrograms.run(java, run.jvmArgs, run.classPath,
                     run.environment, run.directory, "load")) {
            assertEquals(2, child.waitFor(WAIT_MS), child::stderr);
            String error = UserPrograms.report(child, "error ");
            assertNotNull(error, child::stderr);
            assertTrue(error.startsWith("cannot load the Orvane Serial native library "
                               + "libOrvaneSerial64.so for linux-x86-64; tried, in order:"),
                    error);
            for (String mention : mentions) {
                assertTrue(error.contains(mention), () -> "no '" + mention + "' in: " + error);
            }
        }
    }

    /** The Windows platforms whose DLLs the jar carries, as the loader lists them. */
    static String windowsPlatformsCarried() {
        List<String> carried = new ArrayList<>();
        try (ZipInputStream in = new ZipInputStream(Files.newInputStream(Paths.get(
                     UserPrograms.jar())))) {
            for (ZipEntry entry; (entry = in.getNextEntry()) != null;) {
                for (String platform : List.of("windows-x86-64", "windows-x86")) {
                    if (entry.getName().startsWith("com/kelmo/comm/native/" + platform + "/")
                            && !entry.isDirectory()) {
                        carried.add(platform);
                    }
                }
            }
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
        carried.sort((a, b) -> b.length() - a.length());  // the loader's order: x86-64 first
        return carried.isEmpty() ? "no platform" : String.join(", ", carried);
    }

    /** A copy of the jar whose Linux library is replaced by these bytes, or left out (null). */
    static Path jarWithLinuxLibrary(Path temp, String replacement) throws IOException {
        Path jar = temp.resolve("altered.jar");
        try (ZipInputStream in = new ZipInputStream(Files.newInputStream(Paths.get(
                     UserPrograms.jar())));
                ZipOutputStream out = new ZipOutputStream(Files.newOutputStream(jar))) {
            for (ZipEntry entry; (entry = in.getNextEntry()) != null;) {
                if (entry.getName().equals(LINUX_ENTRY)) {
                    if (replacement != null) {
                        out.putNextEntry(new ZipEntry(LINUX_ENTRY));
                        out.write(replacement.getBytes(StandardCharsets.US_ASCII));
                        out.closeEntry();
                    }
                    continue;
                }
                out.putNextEntry(new ZipEntry(entry.getName()));
                copy(in, out);
                out.closeEntry();
            }
        }
        return jar;
    }

    private static void copy(InputStream in, OutputStream out) throws IOException {
        byte[] chunk = new byte[65536];
        for (int n; (n = in.read(chunk)) > 0;) {
            out.write(chunk, 0, n);
        }
    }

    static boolean isRoot() throws IOException {
        return (Integer) Files.getAttribute(Paths.get("/proc/self"), "unix:uid") == 0;
    }
}
