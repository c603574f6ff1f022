package com.orvane.halvard.weft.logging;

// Lacks test0, so registering the four natives fails.
public class NativeFileLoggingImpl {
    public native void openLogFile0(String logFileName, boolean append);
    public native void writeLogEntry0(String logEntry);
    public native void closeLogFile0();
}
