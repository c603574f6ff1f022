package com.example.e2e;

/**
 * A hook (in place of weft's default one) that misbehaves as the system
 * property weft.e2e.hook says, for every class it is handed: "null" returns
 * null (no change), "throw" throws, "garbage" returns bytes that are no class
 * file, "rename" returns the plugin's Greeter under another name. Kept to one
 * class with no lambdas, so none of its own classes comes back through it.
 */
public class MisbehavingHook {

    public byte[] probeClass(String className, byte[] classBytes) {
        String mode = System.getProperty("weft.e2e.hook", "");
        if (mode.equals("throw")) {
            throw new IllegalStateException("misbehaving on " + className);
        }
        if (mode.equals("garbage")) {
            return new byte[] {(byte) 0xCA, (byte) 0xFE, 0, 1, 2};
        }
        if (mode.equals("rename") && className.equals("com.example.plugin.Greeter")) {
            return renamed(classBytes, "com/example/plugin/Greeter", "com/example/plugin/Greetez");
        }
        return null;
    }

    /** The class bytes with every occurrence of `from` replaced by `to` (of the same length). */
    private static byte[] renamed(byte[] bytes, String from, String to) {
        byte[] f = from.getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        byte[] t = to.getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        byte[] out = bytes.clone();
        for (int i = 0; i + f.length <= out.length; i++) {
            boolean match = true;
            for (int j = 0; j < f.length && match; j++) {
                match = out[i + j] == f[j];
            }
            if (match) {
                System.arraycopy(t, 0, out, i, t.length);
            }
        }
        return out;
    }
}
