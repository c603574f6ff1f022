package com.example.paths;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.lang.invoke.MethodHandles;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.nio.ByteBuffer;
import java.security.CodeSource;
import java.security.SecureClassLoader;

/**
 * Sample application for the agent's end-to-end test: defines one class by
 * each path the JDK offers and prints, for each, its name and the loader that
 * defined it, as the test transformer prints them too.
 */
public final class Main {

    private Main() {
    }

    public static void main(String[] args) throws Exception {
        ClassLoader app = Main.class.getClassLoader();
        // A proxy of a package-private interface lives in that interface's
        // package, defined by its loader (from outside ClassLoader's own code).
        Object proxy = Proxy.newProxyInstance(app, new Class<?>[] {Named.class}, new InvocationHandler() {
            public Object invoke(Object p, Method m, Object[] a) {
                return "proxy";
            }
        });
        report(proxy.getClass());
        report(MethodHandles.lookup().defineClass(bytes("FromLookup")));
        Definer definer = new Definer(app);
        report(definer.fromArray("com.example.paths.FromArray", bytes("FromArray")));
        report(definer.fromBuffer("com.example.paths.FromBuffer", bytes("FromBuffer")));
        report(Class.forName("com.example.mod.ModClass"));
        System.out.println("paths: done");
    }

    static void report(Class<?> c) {
        System.out.println("paths: " + c.getName().replace('.', '/') + " loader " + id(c.getClassLoader()));
    }

    /** The class file stored beside this class as NAME.bin. */
    static byte[] bytes(String name) throws Exception {
        try (InputStream in = Main.class.getResourceAsStream(name + ".bin")) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] buffer = new byte[4096];
            int n;
            while ((n = in.read(buffer)) > 0) {
                out.write(buffer, 0, n);
            }
            return out.toByteArray();
        }
    }

    static String id(Object loader) {
        return loader == null ? "boot" : loader.getClass().getName() + "@" + Integer.toHexString(System.identityHashCode(loader));
    }

    /** Defines classes from a byte array and from a direct buffer. */
    static final class Definer extends SecureClassLoader {
        Definer(ClassLoader parent) {
            super(parent);
        }

        Class<?> fromArray(String name, byte[] b) {
            return defineClass(name, b, 0, b.length);
        }

        Class<?> fromBuffer(String name, byte[] b) {
            ByteBuffer direct = ByteBuffer.allocateDirect(b.length);
            direct.put(b).flip();
            return defineClass(name, direct, (CodeSource) null);
        }
    }
}

interface Named {
    String name();
}
