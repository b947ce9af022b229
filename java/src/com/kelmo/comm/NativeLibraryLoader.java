/*
 * Finds and loads the native library for the VM's platform, so that a program needs nothing but
 * the jar: a file the user names, then java.library.path, then the copy the jar carries.
 */
package com.kelmo.comm;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;

final class NativeLibraryLoader {
    /** Where the jar keeps its copies, relative to this class's package. */
    static final String RESOURCE_DIR = "native/";

    /** What a complete jar carries, "<platform>/<file>" (for the message when one is missing). */
    private static final String[] CARRIED = {"linux-x86-64/libOrvaneSerial64.so",
        "windows-x86-64/OrvaneSerial64.dll", "windows-x86/OrvaneSerial32.dll"};

    private static final Set<PosixFilePermission> OWNER_ONLY_DIR =
            PosixFilePermissions.fromString("rwx------");
    private static final Set<PosixFilePermission> OWNER_ONLY_FILE =
            PosixFilePermissions.fromString("rwx------");
    private static final Set<PosixFilePermission> NOT_OWNER = EnumSet.of(
            PosixFilePermission.GROUP_READ, PosixFilePermission.GROUP_WRITE,
            PosixFilePermission.GROUP_EXECUTE, PosixFilePermission.OTHERS_READ,
            PosixFilePermission.OTHERS_WRITE, PosixFilePermission.OTHERS_EXECUTE);
    private static final int STICKY = 01000;

    private NativeLibraryLoader() {}

    /**
     * Loads the library, or throws an UnsatisfiedLinkError that says what was tried and why
     * each place failed.
     */
    static void load(String property) {
        String name = "32".equals(System.getProperty("sun.arch.data.model")) ? "OrvaneSerial32"
                                                                             : "OrvaneSerial64";
        String file = System.mapLibraryName(name);
        String platform = platform();
        List<String> tried = new ArrayList<>();
        Throwable cause = null;

        // 1. A file the user names. It is their explicit choice: when it does not load, nothing
        // else is put in its place.
        String named = System.getProperty(property);
        if (named != null && !named.isEmpty()) {
            String where;
            try {
                Path path = Paths.get(named).toAbsolutePath();
                where = path.toString();
                System.load(where);
                return;
            } catch (InvalidPathException e) {
                where = "not a path: " + e.getMessage();
                cause = e;
            } catch (UnsatisfiedLinkError e) {
                where = e.getMessage();
                cause = e;
            }
            tried.add("system property " + property + "=" + named + ": " + where
                    + " (with this property set nothing else is tried)");
            throw failure(file, platform, tried, cause);
        }
        tried.add("system property " + property + ": not set");

        // 2. java.library.path, directory by directory, so that the message can say which.
        String libraryPath = System.getProperty("java.library.path", "");
        boolean found = false;
        for (String dir : libraryPath.split(File.pathSeparator)) {
            if (dir.isEmpty()) {
                continue;
            }
            Path candidate;
            try {
                candidate = Paths.get(dir, file).toAbsolutePath();
            } catch (InvalidPathException e) {
                continue;
            }
            if (!Files.isRegularFile(candidate)) {
                continue;
            }
            found = true;
            try {
                System.load(candidate.toString());
                return;
            } catch (UnsatisfiedLinkError e) {
                tried.add("java.library.path: " + e.getMessage());
                cause = e;
            }
        }
        if (!found) {
            tried.add("java.library.path [" + libraryPath + "]: no " + file + " there");
        }

        // 3. The jar's own copy, extracted where only this user can write.
        String resource = RESOURCE_DIR + platform + "/" + file;
        String entry = "com/kelmo/comm/" + resource;
        byte[] bytes;
        try (InputStream in = NativeLibraryLoader.class.getResourceAsStream(resource)) {
            bytes = in == null ? null : in.readAllBytes();
        } catch (IOException e) {
            tried.add("the jar's " + entry + ": cannot be read: " + e);
            throw failure(file, platform, tried, e);
        }
        if (bytes == null) {
            tried.add("the jar's " + entry + ": not in the jar, which carries the libraries for "
                    + carriedPlatforms());
            throw failure(file, platform, tried, cause);
        }
        String digest = sha256(bytes);
        Path copy = null;
        try {
            copy = place(cacheDirectory().resolve(digest), file, bytes, digest);
        } catch (IOException | RuntimeException e) {
            tried.add("the jar's " + entry + " in the cache directory: " + e.getMessage());
            cause = e;
        }
        if (copy == null) {
            // The cache cannot be used: a directory of its own, of a name nobody can guess, for
            // this run only.
            try {
                Path dir = createPrivateTemporaryDirectory();
                dir.toFile().deleteOnExit();
                copy = place(dir, file, bytes, digest);
                copy.toFile().deleteOnExit();
            } catch (IOException | RuntimeException e) {
                tried.add("the jar's " + entry + " in a private temporary directory: "
                        + e.getMessage());
                throw failure(file, platform, tried, e);
            }
        }
        try {
            System.load(copy.toString());
        } catch (UnsatisfiedLinkError e) {
            tried.add("the jar's " + entry + ", extracted to " + copy + ": " + e.getMessage());
            throw failure(file, platform, tried, e);
        }
    }

    /** The platform's directory in the jar: "linux-x86-64", "windows-x86-64", "windows-x86". */
    static String platform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        String osPart = os.startsWith("windows") ? "windows"
                : os.startsWith("linux")         ? "linux"
                                                 : os.replaceAll("[^a-z0-9]+", "");
        String archPart;
        switch (arch) {
            case "amd64":
            case "x86_64":
                archPart = "x86-64";
                break;
            case "x86":
            case "i386":
            case "i486":
            case "i586":
            case "i686":
                archPart = "x86";
                break;
            default:
                archPart = arch.replaceAll("[^a-z0-9]+", "-");
        }
        return osPart + "-" + archPart;
    }

    private static String carriedPlatforms() {
        List<String> present = new ArrayList<>();
        for (String carried : CARRIED) {
            if (NativeLibraryLoader.class.getResource(RESOURCE_DIR + carried) != null) {
                present.add(carried.substring(0, carried.indexOf('/')));
            }
        }
        return present.isEmpty() ? "no platform" : String.join(", ", present);
    }

    private static UnsatisfiedLinkError failure(String file, String platform, List<String> tried,
            Throwable cause) {
        StringBuilder text = new StringBuilder("cannot load the Orvane Serial native library ")
                .append(file).append(" for ").append(platform).append("; tried, in order:");
        for (int i = 0; i < tried.size(); ++i) {
            text.append("\n  ").append(i + 1).append(". ").append(tried.get(i));
        }
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(text.toString());
        if (cause != null) {
            error.initCause(cause);
        }
        return error;
    }

    // ---- the per-user cache ----

    private static boolean posix() {
        return FileSystems.getDefault().supportedFileAttributeViews().contains("posix");
    }

    /**
     * The user's own cache directory for extracted copies, created when missing: under
     * $XDG_CACHE_HOME or ~/.cache on POSIX, under %LOCALAPPDATA% on Windows.
     */
    static Path cacheDirectory() throws IOException {
        Path root;
        String localAppData = System.getenv("LOCALAPPDATA");
        String xdg = System.getenv("XDG_CACHE_HOME");
        if (!posix() && localAppData != null && !localAppData.isEmpty()) {
            root = Paths.get(localAppData, "OrvaneSerial");
        } else if (xdg != null && Paths.get(xdg).isAbsolute()) {
            root = Paths.get(xdg);
        } else {
            root = Paths.get(System.getProperty("user.home"), ".cache");
        }
        if (!root.isAbsolute()) {
            // No home directory to speak of (user.home is "?" without a password entry).
            throw new IOException("no cache directory: " + root + " is not an absolute path");
        }
        if (posix()) {
            // The cache root is the user's; create it as XDG asks, owner-only.
            if (!Files.isDirectory(root)) {
                Files.createDirectories(root, PosixFilePermissions.asFileAttribute(OWNER_ONLY_DIR));
            }
        } else {
            Files.createDirectories(root);
        }
        return privateDirectory(root.resolve("orvane-serial"));
    }

    /**
     * The directory, created owner-only when missing; an existing one must be a directory of
     * this user's (not a link) with nothing for group or others, in a parent no other user can
     * replace it in.
     */
    static Path privateDirectory(Path dir) throws IOException {
        if (!posix()) {
            if (!Files.isDirectory(dir, LinkOption.NOFOLLOW_LINKS)) {
                Files.createDirectory(dir);
            }
            return dir;
        }
        checkParent(dir);
        try {
            Files.createDirectory(dir, PosixFilePermissions.asFileAttribute(OWNER_ONLY_DIR));
        } catch (FileAlreadyExistsException e) {
            // checked below
        }
        PosixFileAttributes attributes =
                Files.readAttributes(dir, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (!attributes.isDirectory()) {
            throw new IOException(dir + " is not a directory");
        }
        if (!ownedByMe(dir)) {
            throw new IOException(dir + " belongs to another user (" + attributes.owner() + ")");
        }
        if (!Collections.disjoint(attributes.permissions(), NOT_OWNER)) {
            // Ours, but open to others (made so by hand or by a umask at creation): close it.
            Files.setPosixFilePermissions(dir, OWNER_ONLY_DIR);
        }
        return dir;
    }

    /** A parent that another user may write to must be sticky, or they could swap our entry. */
    private static void checkParent(Path dir) throws IOException {
        Path parent = dir.toAbsolutePath().getParent();
        if (parent == null) {
            return;
        }
        int mode = (Integer) Files.getAttribute(parent, "unix:mode");
        int owner = (Integer) Files.getAttribute(parent, "unix:uid");
        boolean othersMayWrite = (mode & 0022) != 0;
        if ((owner != 0 && owner != myUid()) || (othersMayWrite && (mode & STICKY) == 0)) {
            throw new IOException(parent + " can be changed by other users (mode "
                    + Integer.toOctalString(mode & 07777) + ", owner uid " + owner + ")");
        }
    }

    private static boolean ownedByMe(Path path) throws IOException {
        return (Integer) Files.getAttribute(path, "unix:uid", LinkOption.NOFOLLOW_LINKS)
                == myUid();
    }

    /** The process's user id: /proc/self belongs to it. */
    private static int myUid() throws IOException {
        return (Integer) Files.getAttribute(Paths.get("/proc/self"), "unix:uid");
    }

    private static Path createPrivateTemporaryDirectory() throws IOException {
        if (posix()) {
            return Files.createTempDirectory(
                    "orvane-serial-", PosixFilePermissions.asFileAttribute(OWNER_ONLY_DIR));
        }
        return Files.createTempDirectory("orvane-serial-");
    }

    /**
     * The copy dir/file with exactly these bytes: the one there when it checks out, otherwise a
     * new one, written under a temporary name and moved into place in one step.
     */
    static Path place(Path dir, String file, byte[] bytes, String digest) throws IOException {
        privateDirectory(dir);
        Path target = dir.resolve(file);
        if (checksOut(target, digest)) {
            return target;
        }
        Files.deleteIfExists(target);
        FileAttribute<?>[] attributes = posix()
                ? new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(OWNER_ONLY_FILE)}
                : new FileAttribute<?>[0];
        Path part = Files.createTempFile(dir, ".part-", ".tmp", attributes);
        try {
            Files.write(part, bytes);
            try {
                Files.move(part, target, StandardCopyOption.ATOMIC_MOVE);
            } catch (AtomicMoveNotSupportedException e) {
                Files.move(part, target);
            }
        } catch (IOException e) {
            // Another VM may have put the same copy in place meanwhile (or holds it loaded).
            Files.deleteIfExists(part);
            if (!checksOut(target, digest)) {
                throw e;
            }
        }
        if (!checksOut(target, digest)) {
            throw new IOException(target + " does not hold the jar's bytes after extraction");
        }
        return target;
    }

    /** A regular file of this user's that nobody else may write, holding the expected bytes. */
    private static boolean checksOut(Path file, String digest) throws IOException {
        if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) {
            return false;
        }
        if (posix()) {
            PosixFileAttributes attributes = Files.readAttributes(
                    file, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
            if (!ownedByMe(file)
                    || attributes.permissions().contains(PosixFilePermission.GROUP_WRITE)
                    || attributes.permissions().contains(PosixFilePermission.OTHERS_WRITE)) {
                return false;
            }
        }
        byte[] bytes;
        try (InputStream in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
            bytes = in.readAllBytes();
        }
        return sha256(bytes).equals(digest);
    }

    static String sha256(byte[] bytes) {
        MessageDigest md;
        try {
            md = MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("no SHA-256 in this VM", e);
        }
        StringBuilder hex = new StringBuilder(64);
        for (byte b : md.digest(bytes)) {
            hex.append(Character.forDigit((b >> 4) & 15, 16)).append(Character.forDigit(b & 15, 16));
        }
        return hex.toString();
    }
}
