/*
 * The Java face of the Orvane Serial library: serial ports by name, opened, written, read and
 * closed through the library's native methods.
 */
package com.kelmo.comm;

import java.io.IOException;
import java.util.Objects;
import java.util.concurrent.atomic.AtomicBoolean;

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
 * <p>The native library is loaded when this class is initialised: the file named by the system
 * property {@code orvane.serial.library} when it is set (a full path), otherwise {@code
 * OrvaneSerial64} or {@code OrvaneSerial32} by the VM's data model ({@code sun.arch.data.model})
 * through {@link System#loadLibrary}, so from {@code java.library.path}.
 *
 * <p>The twenty native methods are static and work on port indexes (0 to 1023), as the library
 * knows ports; they are public for hosts that keep indexes themselves. Every failure is an
 * {@link IOException} with the library's message. Five methods work ({@code _open}, {@code
 * _close}, {@code _write}, {@code _read}, {@code _setDebug}); the fifteen others always throw
 * {@code IOException("this function is not supported.")}.
 *
 * <p>Instances may be used from any thread. {@link #read()} blocks without time-out until bytes
 * arrive or the port is closed; {@link #write(byte[])} returns once the device has taken the
 * bytes.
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

    /** System property that names the native library file to load, by full path. */
    public static final String LIBRARY_PROPERTY = "orvane.serial.library";

    static {
        loadNativeLibrary();
    }

    private final int index;
    private final String name;
    private final AtomicBoolean closed = new AtomicBoolean();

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
     * @throws IOException when the port is closed
     */
    public void write(byte[] data) throws IOException {
        Objects.requireNonNull(data, "data");
        if (closed.get()) {
            throw new IOException("port closed: " + name);
        }
        _write(index, data);
    }

    /**
     * Waits until bytes have arrived and returns everything received so far.
     *
     * @return at least one byte, or {@code null} once this port has been closed (also when the
     *     close happens during the wait) or the waiting thread has been interrupted
     * @throws IOException when the library no longer knows the port
     */
    public byte[] read() throws IOException {
        while (!closed.get()) {
            byte[] bytes;
            try {
                bytes = _read(index);
            } catch (IOException e) {
                if (closed.get()) {
                    return null;
                }
                throw e;
            }
            if (bytes != null) {
                return bytes;
            }
            // Woken with nothing: another reader took the bytes, a process sharing the index
            // signalled, or a close is under way. Wait again unless it was the close; the pause
            // keeps a library that cannot wait (no read event to be had) from spinning.
            try {
                Thread.sleep(1);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return null;
            }
        }
        return null;
    }

    /**
     * Closes the port; bytes not yet read are discarded and waiting readers return null. A
     * second close does nothing.
     *
     * @throws IOException when the library no longer knew the port
     */
    @Override
    public void close() throws IOException {
        if (closed.compareAndSet(false, true)) {
            _close(index);
        }
    }

    /** Switches the library's trace lines on standard output on or off, for every port. */
    public static void setDebug(boolean on) {
        _setDebug(on);
    }

    private static void loadNativeLibrary() {
        String path = System.getProperty(LIBRARY_PROPERTY);
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else if ("32".equals(System.getProperty("sun.arch.data.model"))) {
            System.loadLibrary("OrvaneSerial32");
        } else {
            System.loadLibrary("OrvaneSerial64");
        }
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
     * Writes the bytes; returns when the device has taken them. A failed device write is not
     * reported.
     *
     * @return true
     * @throws IOException "serial port cannot be initialized.[write()]" when it is not open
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
