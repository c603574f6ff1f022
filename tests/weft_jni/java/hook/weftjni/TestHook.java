package weftjni;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

// Test hook: what it does with a class depends on the end of the class name.
public class TestHook {
    public static int constructed;
    public static final List<String> seen = new ArrayList<>();
    // Whether the native logging class could be used at each call.
    public static final List<Boolean> nativesUsable = new ArrayList<>();

    public TestHook() {
        synchronized (TestHook.class) {
            constructed++;
        }
    }

    public byte[] probeClass(String name, byte[] bytes) throws Exception {
        synchronized (TestHook.class) {
            seen.add(name);
            nativesUsable.add(tryNatives());
        }
        if (name.endsWith("Null")) return null;
        if (name.endsWith("Throw")) throw new IllegalStateException("refused " + name);
        if (name.endsWith("Same")) return bytes;
        if (name.endsWith("Garbage")) return "not a class file".getBytes(StandardCharsets.US_ASCII);
        // A well-formed class of another name.
        if (name.endsWith("Other")) return replace(bytes, "AppOther", "AppOthe2");
        if (name.endsWith("Slow")) {
            Thread.sleep(30);
            return bytes;
        }
        return replace(bytes, "ORIGINAL", "CHANGED!");
    }

    public static synchronized String seenText() {
        return String.join(",", seen);
    }

    public static synchronized String nativesText() {
        return nativesUsable.toString();
    }

    private static boolean tryNatives() {
        try {
            Class<?> c = Class.forName("com.orvane.halvard.weft.logging.NativeFileLoggingImpl", true,
                                       TestHook.class.getClassLoader());
            c.getMethod("test0").invoke(c.getConstructor().newInstance());
            return true;
        } catch (Throwable e) {
            return false;
        }
    }

    private static byte[] replace(byte[] bytes, String from, String to) {
        byte[] f = from.getBytes(StandardCharsets.US_ASCII);
        byte[] t = to.getBytes(StandardCharsets.US_ASCII);
        byte[] out = bytes.clone();
        for (int i = 0; i + f.length <= out.length; i++) {
            boolean match = true;
            for (int j = 0; j < f.length && match; j++) match = out[i + j] == f[j];
            if (match) System.arraycopy(t, 0, out, i, t.length);
        }
        return out;
    }
}
