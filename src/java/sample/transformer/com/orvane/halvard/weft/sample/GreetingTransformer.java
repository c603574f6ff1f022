package com.orvane.halvard.weft.sample;

import java.lang.instrument.ClassFileTransformer;
import java.security.ProtectionDomain;

/**
 * Sample transformer for the weft demos: in the class
 * com.example.weftdemo.HelloWeft it replaces the text constant
 * "Hello from the sample application." by {@link #REPLACEMENT}, so the sample
 * application visibly prints something else when it runs under weft.
 *
 * <p>It edits the class file's constant pool directly (no bytecode library).
 * The class bytes are untrusted: every read is bounds-checked, and anything
 * unexpected leaves the class unchanged (null).
 */
public final class GreetingTransformer implements ClassFileTransformer {

    public static final String TARGET_CLASS = "com/example/weftdemo/HelloWeft";
    public static final String ORIGINAL = "Hello from the sample application.";
    public static final String REPLACEMENT =
        "Hello from the sample application, transformed under weft by GreetingTransformer.";

    public byte[] transform(ClassLoader loader, String className, Class<?> classBeingRedefined,
            ProtectionDomain protectionDomain, byte[] classfileBuffer) {
        if (!TARGET_CLASS.equals(className) || classfileBuffer == null) {
            return null;
        }
        return replaceUtf8(classfileBuffer, ascii(ORIGINAL), ascii(REPLACEMENT));
    }

    /**
     * The class file with the first CONSTANT_Utf8 entry equal to {@code from}
     * replaced by {@code to}; null when there is none or the pool is malformed.
     */
    static byte[] replaceUtf8(byte[] b, byte[] from, byte[] to) {
        if (to.length > 0xFFFF || b.length < 10 || u4(b, 0) != 0xCAFEBABEL) {
            return null;
        }
        int count = u2(b, 8);
        int pos = 10;
        for (int i = 1; i < count; i++) {
            if (pos >= b.length) {
                return null;
            }
            int tag = b[pos] & 0xFF;
            int size;
            switch (tag) {
                case 1: // Utf8: u2 length, bytes
                    if (pos + 3 > b.length) {
                        return null;
                    }
                    size = 3 + u2(b, pos + 1);
                    if (pos + size > b.length) {
                        return null;
                    }
                    if (equalsAt(b, pos + 3, size - 3, from)) {
                        return splice(b, pos, size, to);
                    }
                    break;
                case 7: case 8: case 16: case 19: case 20: // Class, String, MethodType, Module, Package
                    size = 3;
                    break;
                case 15: // MethodHandle
                    size = 4;
                    break;
                case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18:
                    size = 5;
                    break;
                case 5: case 6: // Long, Double take two slots
                    size = 9;
                    i++;
                    break;
                default:
                    return null;
            }
            pos += size;
        }
        return null;
    }

    private static byte[] splice(byte[] b, int pos, int size, byte[] to) {
        byte[] out = new byte[b.length - size + 3 + to.length];
        System.arraycopy(b, 0, out, 0, pos);
        out[pos] = 1;
        out[pos + 1] = (byte) (to.length >> 8);
        out[pos + 2] = (byte) to.length;
        System.arraycopy(to, 0, out, pos + 3, to.length);
        System.arraycopy(b, pos + size, out, pos + 3 + to.length, b.length - pos - size);
        return out;
    }

    private static boolean equalsAt(byte[] b, int off, int len, byte[] s) {
        if (len != s.length) {
            return false;
        }
        for (int i = 0; i < len; i++) {
            if (b[off + i] != s[i]) {
                return false;
            }
        }
        return true;
    }

    private static int u2(byte[] b, int off) {
        return off + 2 > b.length ? -1 : ((b[off] & 0xFF) << 8) | (b[off + 1] & 0xFF);
    }

    private static long u4(byte[] b, int off) {
        return ((long) u2(b, off) << 16) | u2(b, off + 2);
    }

    /** The texts here are ASCII, so their modified UTF-8 form is one byte per character. */
    private static byte[] ascii(String s) {
        byte[] out = new byte[s.length()];
        for (int i = 0; i < out.length; i++) {
            out[i] = (byte) s.charAt(i);
        }
        return out;
    }
}
