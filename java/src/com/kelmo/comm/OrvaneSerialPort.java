/*
 * The Java face of the Orvane Serial library: serial ports by name, opened, written, read and
 * closed through the library's native methods.
 */
package com.kelmo.comm;

import java.io.IOException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedByInterruptException;
import java.nio.channels.spi.AbstractInterruptibleChannel;
import java.util.Objects;

/**
 * A serial port opened through the Orvane Serial native library.
 *
 * <p>Typical use:
 *
 * <pre>{@code
 * try (OrvaneSerialPort port = OrvaneSerialPort.open("COM3", 9600, 8,
 *         OrvaneSerialPort.ONE_STOP_BIT, OrvaneSerialPort.NO_PARITY)) {
 *     port.write("hello".getBytes(StandardCharsets.US_ASCII));
 *     byte[] answer = port.read(); // waits until bytes arrive
 * }
 * }</pre>
 *
 * <p>The native library ({@code OrvaneSerial64}, or {@code OrvaneSerial32} in a 32-bit VM) is
 * loaded when this class is initialised, from the first of these places that has it:
 *
 * <ol>
 *   <li>the file named by the system property {@code orvane.serial.library} (a relative path is
 *       taken from the working directory); when it is set, nothing else is tried;
 *   <li>the directories of {@code java.library.path};
 *   <li>the copy that the jar carries for the VM's platform (Linux x86-64, Windows x64, Windows
 *       x86), extracted once into the user's own cache directory ({@code
 *       $XDG_CACHE_HOME/orvane-serial} or {@code ~/.cache/orvane-serial}; {@code
 *       %LOCALAPPDATA%\OrvaneSerial\orvane-serial} on Windows), owner-only, under the SHA-256 of
 *       its bytes, and checked against them before every load. When that directory cannot be
 *       used (it belongs to someone else, or others may write to it or its parent), the copy
 *       goes into a new private temporary directory for this run.
 * </ol>
 *
 * <p>When none works, the {@link UnsatisfiedLinkError} lists each place and why it failed. On
 * JDK 22 and later, run with {@code --enable-native-access=ALL-UNNAMED} (or {@code
 * =com.kelmo.comm} when the jar is on the module path) to allow the native access.
 *
 * <p>The twenty native methods are static and work on port indexes (0 to 1023), as the library
 * knows ports; they are public for hosts that keep indexes themselves. Every failure is an
 * {@link IOException} with the library's message. Five methods work ({@code _open}, {@code
 * _close}, {@code _write}, {@code _read}, {@code _setDebug}); the fifteen others always throw
 * {@code IOException("this function is not supported.")}.
 *
 * <p>Instances may be used from any thread. {@link #read()} blocks without time-out until bytes
 * arrive or the port is closed; {@link #write(byte[])} returns once the device has taken the
 * bytes. As with Java's interruptible channels, interrupting a thread blocked in {@link #read()}
 * closes the port and ends the read with {@link ClosedByInterruptException}.
 */
public final class OrvaneSerialPort implements AutoCloseable {
    /** Stop bits: one. */
    public static final int ONE_STOP_BIT = 0;
    /** Stop bits: one and a half. */
    public static final int ONE_AND_HALF_STOP_BITS = 1;
    /** Stop bits: two. */
    public static final int TWO_STOP_BITS = 2;

    /** Parity: none. */
    public static final int NO_PARITY = 0;
    /** Parity: odd. */
    public static final int ODD_PARITY = 1;
    /** Parity: even. */
    public static final int EVEN_PARITY = 2;
    /** Parity: mark. */
    public static final int MARK_PARITY = 3;
    /** Parity: space. */
    public static final int SPACE_PARITY = 4;

    /** System property that names the native library file to load (absolute or relative path). */
    public static final String LIBRARY_PROPERTY = "orvane.serial.library";

    static {
        loadNativeLibrary();
    }

    private final int index;
    private final String name;
    private final Lifetime lifetime = new Lifetime();

    /**
     * The port's open state, kept by the JDK's interruptible-channel machinery: it closes the
     * port exactly once, whether by {@link #close()} or by an interrupt of a thread in {@link
     * #read()}.
     */
    private final class Lifetime extends AbstractInterruptibleChannel {
        void enterBlocking() {
            begin();
        }

        void leaveBlocking(boolean completed) throws AsynchronousCloseException {
            end(completed);
        }

        @Override
        protected void implCloseChannel() throws IOException {
            _close(index);
        }
    }

    private OrvaneSerialPort(int index, String name) {
        this.index = index;
        this.name = name;
    }

    /**
     * Opens a serial port.
     *
     * @param name the device name, for example {@code COM3}; ports numbered 10 and above get the
     *     Windows device-namespace prefix added by the library
     * @param baudRate bits per second
     * @param dataBits bits per character, for example 8
     * @param stopBits {@link #ONE_STOP_BIT}, {@link #ONE_AND_HALF_STOP_BITS} or {@link
     *     #TWO_STOP_BITS}
     * @param parity {@link #NO_PARITY}, {@link #ODD_PARITY}, {@link #EVEN_PARITY}, {@link
     *     #MARK_PARITY} or {@link #SPACE_PARITY}
     * @return the open port
     * @throws IOException when the port cannot be opened or configured
     */
    public static OrvaneSerialPort open(String name, int baudRate, int dataBits, int stopBits,
            int parity) throws IOException {
        Objects.requireNonNull(name, "name");
        return new OrvaneSerialPort(_open(name, baudRate, dataBits, stopBits, parity), name);
    }

    /** @return the library's port index of this port (valid until {@link #close()}) */
    public int index() {
        return index;
    }

    /** @return the name this port was opened with */
    public String name() {
        return name;
    }

    /**
     * Writes all the bytes and returns when the device has taken them.
     *
     * @throws IOException when the port is closed, its device has gone away or the device write
     *     failed
     */
    public void write(byte[] data) throws IOException {
        Objects.requireNonNull(data, "data");
        if (!lifetime.isOpen()) {
            throw new IOException("port closed: " + name);
        }
        _write(index, data);
    }

    /**
     * Waits until bytes have arrived and returns everything received so far.
     *
     * @return at least one byte, or {@code null} once this port has been closed (also when
     *     another thread closes it during the wait)
     * @throws ClosedByInterruptException when the waiting thread was interrupted: the port is
     *     closed then, and the thread keeps its interrupt status
     * @throws IOException when the library no longer knows the port
     */
    public byte[] read() throws IOException {
        boolean completed = false;
        try {
            lifetime.enterBlocking();
            while (lifetime.isOpen()) {
                byte[] bytes;
                try {
                    bytes = _read(index);
                } catch (IOException e) {
                    if (!lifetime.isOpen()) {
                        break;
                    }
                    throw e;
                }
                if (bytes != null) {
                    completed = true;
                    return bytes;
                }
                // Woken with nothing: another reader took the bytes, a process sharing the
                // index signalled, or a close is under way. Wait again unless it was the close;
                // the pause keeps a library that cannot wait (no read event to be had) from
                // spinning.
                try {
                    Thread.sleep(1);
                } catch (InterruptedException e) {
                    // The interrupt has closed the port; leaving reports it.
                    Thread.currentThread().interrupt();
                    break;
                }
            }
            return null;
        } finally {
            try {
                lifetime.leaveBlocking(completed);
            } catch (ClosedByInterruptException e) {
                throw e;
            } catch (AsynchronousCloseException e) {
                // Closed by another thread: null, as for a port closed before the call.
            }
        }
    }

    /**
     * Closes the port; bytes not yet read are discarded and waiting readers return null. A
     * second close does nothing.
     *
     * @throws IOException when the library no longer knew the port
     */
    @Override
    public void close() throws IOException {
        lifetime.close();
    }

    /** @return false once the port has been closed, by {@link #close()} or by an interrupt */
    public boolean isOpen() {
        return lifetime.isOpen();
    }

    /** Switches the library's trace lines on standard output on or off, for every port. */
    public static void setDebug(boolean on) {
        _setDebug(on);
    }

    private static void loadNativeLibrary() {
        NativeLibraryLoader.load(LIBRARY_PROPERTY);
    }

    // ---- the library's native methods ----

    /**
     * Opens a port.
     *
     * @return the port index, 0 to 1023
     * @throws IOException "Unable to open COM-port", "Unable to set COM-port setting", "Unable to
     *     alloc serial port index[1]" (every index in use), "Unable to alloc serial port
     *     index[2]" or "serial port cannot be initialized.[open()]"
     */
    public static native int _open(String portName, int baudRate, int dataBits, int stopBits,
            int parity) throws IOException;

    /**
     * Closes the port of the index.
     *
     * @throws IOException "serial port cannot be initialized.[close()]" when it is not open
     */
    public static native void _close(int index) throws IOException;

    /**
     * Writes the bytes; returns when the device has taken them.
     *
     * @return true
     * @throws IOException "serial port cannot be initialized.[write()]" when it is not open, when
     *     its device has gone away, or when the device write failed (the port no longer works:
     *     close it and open it again)
     */
    public static native boolean _write(int index, byte[] data) throws IOException;

    /**
     * Waits until bytes are held for the port and takes all of them.
     *
     * @return the bytes, or null when woken with nothing to take
     * @throws IOException "serial port cannot be initialized.[read]" when it is not open
     */
    public static native byte[] _read(int index) throws IOException;

    /** Tracing on standard output on or off. */
    public static native void _setDebug(boolean on);

    /** Not supported: always throws. */
    public static native boolean _isCD(int index) throws IOException;

    /** Not supported: always throws. */
    public static native boolean _isCTS(int index) throws IOException;

    /** Not supported: always throws. */
    public static native boolean _isDSR(int index) throws IOException;

    /** Not supported: always throws. */
    public static native boolean _isRI(int index) throws IOException;

    /** Not supported: always throws. */
    public static native boolean _enableReceiveFraming(int index, int framingByte)
            throws IOException;

    /** Not supported: always throws. */
    public static native boolean _enableReceiveThreshold(int index, int threshold)
            throws IOException;

    /** Not supported: always throws. */
    public static native boolean _enableReceiveTimeout(int index, int timeoutMs)
            throws IOException;

    /** Not supported: always throws. */
    public static native void _disableReceiveFraming(int index) throws IOException;

    /** Not supported: always throws. */
    public static native void _disableReceiveThreshold(int index) throws IOException;

    /** Not supported: always throws. */
    public static native void _disableReceiveTimeout(int index) throws IOException;

    /** Not supported: always throws. */
    public static native void _setDTR(int index, boolean on) throws IOException;

    /** Not supported: always throws. */
    public static native void _setRTS(int index, boolean on) throws IOException;

    /** Not supported: always throws. */
    public static native void _setInputBufferSize(int index, int size) throws IOException;

    /** Not supported: always throws. */
    public static native void _setOutputBufferSize(int index, int size) throws IOException;

    /** Not supported: always throws. */
    public static native void _setSerialPortParams(int index, int baudRate, int dataBits,
            int stopBits, int parity) throws IOException;
}
