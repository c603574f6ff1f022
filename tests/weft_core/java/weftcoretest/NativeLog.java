package weftcoretest;

// Declares the natives of the hook classes' native log with their real
// signatures; the test registers weft's implementations on it.
public class NativeLog {
    public native void openLogFile0(String logFileName, boolean append);
    public native void writeLogEntry0(String logEntry);
    public native void closeLogFile0();
    public native void test0();

    public static void open(String name, boolean append) { new NativeLog().openLogFile0(name, append); }
    public static void write(String entry) { new NativeLog().writeLogEntry0(entry); }
    public static void close() { new NativeLog().closeLogFile0(); }
    public static void test() { new NativeLog().test0(); }
}
