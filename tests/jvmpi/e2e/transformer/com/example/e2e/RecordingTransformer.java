package com.example.e2e;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.instrument.ClassFileTransformer;
import java.security.ProtectionDomain;

/**
 * Test transformer run by weft's default hook: reports on standard error every
 * class it is handed with the defining loader the hook names, reports the
 * parent of the hook's class loader once, reports the module it is told (as a
 * -javaagent transformer is told it), and replaces the plugin's Greeter by
 * the build stored beside it (or, with the system property weft.e2e.garbage
 * set, by bytes that are no class file).
 */
public final class RecordingTransformer implements ClassFileTransformer {

    private static final String TARGET = "com/example/plugin/Greeter";

    public RecordingTransformer() {
        ClassLoader hookLoader = RecordingTransformer.class.getClassLoader();
        System.err.println("weft-e2e: hook-parent " + id(hookLoader == null ? null : hookLoader.getParent()));
    }

    /** The module form, as a -javaagent transformer gets it: reports the module too. */
    @Override
    public byte[] transform(Module module, ClassLoader loader, String className, Class<?> classBeingRedefined,
            ProtectionDomain protectionDomain, byte[] classfileBuffer) {
        System.err.println("weft-e2e: module " + className + " " + (module == null ? "null"
            : module.isNamed() ? module.getName() : "unnamed"));
        return transform(loader, className, classBeingRedefined, protectionDomain, classfileBuffer);
    }

    public byte[] transform(ClassLoader loader, String className, Class<?> classBeingRedefined,
            ProtectionDomain protectionDomain, byte[] classfileBuffer) {
        System.err.println("weft-e2e: probe " + className + " loader " + id(loader));
        if (!TARGET.equals(className)) {
            return null;
        }
        if (Boolean.getBoolean("weft.e2e.garbage")) {
            return new byte[] {(byte) 0xCA, (byte) 0xFE, 0, 1, 2};
        }
        try (InputStream in = RecordingTransformer.class.getResourceAsStream("Greeter.replacement")) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] buffer = new byte[4096];
            int n;
            while ((n = in.read(buffer)) > 0) {
                out.write(buffer, 0, n);
            }
            return out.toByteArray();
        } catch (IOException | RuntimeException e) {
            System.err.println("weft-e2e: no replacement: " + e);
            return null;
        }
    }

    static String id(Object loader) {
        return loader == null ? "boot" : loader.getClass().getName() + "@" + Integer.toHexString(System.identityHashCode(loader));
    }
}
