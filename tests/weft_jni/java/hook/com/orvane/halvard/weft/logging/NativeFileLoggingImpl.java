package com.orvane.halvard.weft.logging;

public class NativeFileLoggingImpl {
    public native void openLogFile0(String logFileName, boolean append);
    public native void writeLogEntry0(String logEntry);
    public native void closeLogFile0();
    public native void test0();
}
