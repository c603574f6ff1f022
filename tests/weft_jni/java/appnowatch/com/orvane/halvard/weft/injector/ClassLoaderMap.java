package com.orvane.halvard.weft.injector;

// A map without addWatch: the watch request cannot be made.
public class ClassLoaderMap {
    public static class Flag {
        public static boolean initialized = true;
    }
}
