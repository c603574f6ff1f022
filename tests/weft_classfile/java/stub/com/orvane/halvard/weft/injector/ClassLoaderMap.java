package com.orvane.halvard.weft.injector;

// Test stand-in: records what the rewritten loaders report.
public class ClassLoaderMap {
    public static int puts;
    public static int removes;
    public static String lastName;
    public static Object lastLoader;

    public static synchronized void put(String name, Object loader) {
        puts++;
        lastName = name;
        lastLoader = loader;
    }

    public static synchronized void remove(String name) {
        removes++;
    }
}
