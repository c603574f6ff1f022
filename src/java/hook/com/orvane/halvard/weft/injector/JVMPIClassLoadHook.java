package com.orvane.halvard.weft.injector;

/**
 * The default hook of weft: runs the standard
 * {@code java.lang.instrument.ClassFileTransformer} implementations that
 * ServiceLoader finds through this class's loader (META-INF/services entries on
 * the hook class path), in the order found, so existing transformers work under
 * weft without change. Without transformers every class passes unchanged.
 *
 * <p>Each transformer gets the loader that is defining the class as
 * ClassLoaderMap reports it (null when not known, as for the boot loader), the
 * slash-form class name, no class being redefined, no protection domain, and
 * the bytes the previous transformer produced. A transformer that returns null
 * leaves the bytes as they are; one that throws is reported on standard error
 * and skipped.
 *
 * <p>Classes that a transformer loads while it is being created or while it
 * runs come back into the hook on the same thread; they pass unchanged, so a
 * transformer never sees its own dependencies and cannot recurse into itself.
 */
public class JVMPIClassLoadHook implements IJVMPIClassLoadHook {

    private static final ThreadLocal<boolean[]> BUSY = new ThreadLocal<boolean[]>();

    /** Null when java.lang.instrument cannot be used in this JVM. */
    private final TransformerChain chain;

    public JVMPIClassLoadHook() {
        boolean[] busy = busy();
        boolean outer = !busy[0];
        busy[0] = true;
        TransformerChain loaded = null;
        try {
            loaded = TransformerChain.load(JVMPIClassLoadHook.class.getClassLoader());
        } catch (LinkageError e) {
            TransformerChain.report("java.lang.instrument is not available (module java.instrument"
                + " not resolved?); classes pass unchanged", e);
        } finally {
            if (outer) {
                busy[0] = false;
            }
        }
        chain = loaded;
    }

    public byte[] probeClass(String className, byte[] classBytes) {
        TransformerChain c = chain;
        if (c == null || c.isEmpty() || className == null || classBytes == null) {
            return classBytes;
        }
        boolean[] busy = busy();
        if (busy[0]) {
            return classBytes;
        }
        busy[0] = true;
        try {
            return c.transform(definingLoader(className), className.replace('.', '/'), classBytes);
        } finally {
            busy[0] = false;
        }
    }

    /** Number of transformers this hook runs. */
    public int transformerCount() {
        return chain == null ? 0 : chain.size();
    }

    private static boolean[] busy() {
        boolean[] b = BUSY.get();
        if (b == null) {
            b = new boolean[1];
            BUSY.set(b);
        }
        return b;
    }

    private static volatile boolean mapMissing;

    /** The boot class path may lack ClassLoaderMap; the loader is then unknown. */
    private static ClassLoader definingLoader(String className) {
        if (mapMissing) {
            return null;
        }
        try {
            return ClassLoaderMap.getClassLoader(className);
        } catch (LinkageError e) {
            mapMissing = true;
            return null;
        }
    }
}
