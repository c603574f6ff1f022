package com.orvane.halvard.weft.injector;

import java.util.HashMap;
import java.util.Map;

// Test double of the map: records watch requests and answers defining-loader
// questions from what the test registered.
public class ClassLoaderMap {
    public static class Flag {
        public static boolean initialized;
    }

    public static int watchCalls;
    public static String lastWatch;
    private static final Map<String, ClassLoader> loaders = new HashMap<>();

    public static synchronized void addWatch(String name) {
        watchCalls++;
        lastWatch = name;
    }

    public static synchronized void register(String name, ClassLoader loader) {
        loaders.put(name, loader);
    }

    public static synchronized ClassLoader getDefiningClassLoader(String name) {
        return loaders.get(name);
    }

    // What the rewritten define calls reported last.
    public static String lastPut;
    public static Object lastPutLoader;
    public static String lastRemove;

    public static synchronized void put(String name, Object loader) {
        lastPut = name;
        lastPutLoader = loader;
    }

    public static synchronized void remove(String name) {
        lastRemove = name;
    }
}
