package com.orvane.halvard.weft.logging;

/**
 * A log file for the Java hook classes, written by weft's native code (its own
 * file, apart from weft's diagnostic log). weft binds the four natives when it
 * first hands a class to the hook; until a file is opened, and after it is
 * closed, entries go to standard error.
 *
 * <p>The native state is one file per process and the natives take no lock, so
 * every call here goes through one lock: a close never races a write. Without
 * the natives (the class used outside weft, or before weft bound them) entries
 * go to standard error from Java and {@link #open} returns false; every call
 * tries the natives again, since weft may bind them later.
 */
public final class NativeFileLoggingImpl {

    private static final Object LOCK = new Object();
    private static final NativeFileLoggingImpl INSTANCE = new NativeFileLoggingImpl();
    private NativeFileLoggingImpl() {
    }

    /** True when weft's natives are bound to this class. */
    public static boolean isNative() {
        synchronized (LOCK) {
            try {
                INSTANCE.test0();
                return true;
            } catch (UnsatisfiedLinkError e) {
                return false;
            }
        }
    }

    /**
     * Opens (creating or emptying, or appending to) the log file; an open file
     * is replaced. The file name is written as ISO 8859-1. Returns false when
     * the natives are not bound or the name is null; a file that cannot be
     * opened is reported on standard error by the native code.
     */
    public static boolean open(String fileName, boolean append) {
        if (fileName == null) {
            return false;
        }
        synchronized (LOCK) {
            try {
                INSTANCE.openLogFile0(fileName, append);
                return true;
            } catch (UnsatisfiedLinkError e) {
                return false;
            }
        }
    }

    /** Writes one entry and a line feed, exactly as given ('%' included). */
    public static void write(String entry) {
        String text = String.valueOf(entry);
        synchronized (LOCK) {
            try {
                INSTANCE.writeLogEntry0(text);
                return;
            } catch (UnsatisfiedLinkError e) {
                // Not bound: standard error, as the native does without a file.
            }
            System.err.println(text);
            System.err.flush();
        }
    }

    /** Closes the log file if one is open; later entries go to standard error. */
    public static void close() {
        synchronized (LOCK) {
            try {
                INSTANCE.closeLogFile0();
            } catch (UnsatisfiedLinkError e) {
                // Not bound: nothing is open.
            }
        }
    }

    private native void openLogFile0(String logFileName, boolean append);

    private native void writeLogEntry0(String logEntry);

    private native void closeLogFile0();

    private native void test0();
}
