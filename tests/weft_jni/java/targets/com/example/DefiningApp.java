package com.example;

// A loader-like class whose define calls the rewrite redirects.
public class DefiningApp {
    static Class<?> defineIt(ClassLoader loader, String name, byte[] b, int off, int len) {
        return null;
    }

    public Class<?> run(ClassLoader loader, byte[] b) {
        return defineIt(loader, "ORIGINAL", b, 0, b.length);
    }
}
