package com.orvane.halvard.weft.injector;

import java.lang.instrument.ClassFileTransformer;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.security.ProtectionDomain;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.ServiceLoader;
import java.util.Set;

/**
 * The ClassFileTransformers of the hook, in ServiceLoader order. Kept apart
 * from the hook class so that a JVM without java.lang.instrument fails only
 * here, where the hook can catch it.
 */
final class TransformerChain {

    /** Stop reading a broken services list after this many bad entries. */
    private static final int MAX_PROVIDER_ERRORS = 64;

    private final ClassFileTransformer[] transformers;
    /**
     * Per transformer, the module-taking transform method when the transformer
     * overrides it (JDK 9 and later); such a transformer may leave the older
     * form at its default, which does nothing.
     */
    private final Method[] moduleForms;
    /** Failures reported so far: transformer index and exception class. */
    private final HashSet<String> reported = new HashSet<String>();

    private TransformerChain(ClassFileTransformer[] transformers, Method[] moduleForms) {
        this.transformers = transformers;
        this.moduleForms = moduleForms;
    }

    static TransformerChain load(ClassLoader loader) {
        List<ClassFileTransformer> found = new ArrayList<ClassFileTransformer>();
        Iterator<ClassFileTransformer> it =
            ServiceLoader.load(ClassFileTransformer.class, loader).iterator();
        int errors = 0;
        while (errors < MAX_PROVIDER_ERRORS) {
            try {
                if (!it.hasNext()) {
                    break;
                }
                found.add(it.next());
            } catch (Throwable t) {
                // A provider that cannot be found or created is skipped.
                report("a ClassFileTransformer provider could not be loaded; skipped", t);
                errors++;
            }
        }
        ClassFileTransformer[] ts = found.toArray(new ClassFileTransformer[found.size()]);
        Method[] forms = new Method[ts.length];
        Method moduleForm = Modules.TRANSFORM;
        for (int i = 0; i < ts.length; i++) {
            forms[i] = moduleForm != null && overrides(ts[i].getClass(), moduleForm) ? moduleForm : null;
        }
        return new TransformerChain(ts, forms);
    }

    boolean isEmpty() {
        return transformers.length == 0;
    }

    int size() {
        return transformers.length;
    }

    /** Runs every transformer in order; never throws. */
    byte[] transform(ClassLoader loader, String internalName, byte[] bytes) {
        byte[] current = bytes;
        for (int i = 0; i < transformers.length; i++) {
            ClassFileTransformer t = transformers[i];
            try {
                byte[] out;
                if (moduleForms[i] != null) {
                    out = (byte[]) moduleForms[i].invoke(t, Modules.moduleOf(loader, internalName), loader,
                        internalName, null, null, current);
                } else {
                    out = t.transform(loader, internalName, null, (ProtectionDomain) null, current);
                }
                if (out != null) {
                    current = out;
                }
            } catch (InvocationTargetException e) {
                reportFailure(i, internalName, e.getCause() != null ? e.getCause() : e);
            } catch (Throwable e) {
                reportFailure(i, internalName, e);
            }
        }
        return current;
    }

    private static boolean overrides(Class<?> c, Method interfaceMethod) {
        try {
            Method m = c.getMethod(interfaceMethod.getName(), interfaceMethod.getParameterTypes());
            return m.getDeclaringClass() != ClassFileTransformer.class;
        } catch (Throwable t) {
            return false;
        }
    }

    /**
     * One line per transformer and kind of failure: a transformer that fails
     * on every class is reported once, not once per class, and the program's
     * error stream gets no stack trace for an exception caught here.
     */
    private void reportFailure(int i, String internalName, Throwable e) {
        synchronized (reported) {
            if (!reported.add(i + " " + e.getClass().getName())) {
                return;
            }
        }
        // The class name only: toString() of the transformer is its own code.
        report("ClassFileTransformer " + transformers[i].getClass().getName() + " failed on class "
            + internalName.replace('/', '.') + " (further failures like it are not reported); skipped", e);
    }

    static void report(String text, Throwable t) {
        try {
            System.err.println("WEFT hook: Error: " + text + ": " + t);
            System.err.flush();
        } catch (Throwable ignored) {
            // Reporting must not fail the class.
        }
    }

    /**
     * Reflection over java.lang.Module, which this code (built for Java 8)
     * cannot name; everything is null on a Java 8 JVM.
     */
    static final class Modules {
        static final Method TRANSFORM;
        static final Method GET_UNNAMED_MODULE;
        static final Object BOOT_UNNAMED_MODULE;
        /** Module.getClassLoader(). */
        static final Method GET_CLASS_LOADER;
        /**
         * The named modules of the boot layer that a loader other than the
         * boot loader defines, by package (dotted); the boot layer is fixed
         * once the JVM is live. Modules of layers the program creates itself
         * are not known here.
         */
        static final Map<String, Object> BOOT_LAYER_PACKAGES;

        static {
            Method transform = null;
            Method getUnnamed = null;
            Object bootUnnamed = null;
            Method getClassLoader = null;
            Map<String, Object> packages = null;
            try {
                Class<?> module = Class.forName("java.lang.Module");
                transform = ClassFileTransformer.class.getMethod("transform", module,
                    ClassLoader.class, String.class, Class.class, ProtectionDomain.class, byte[].class);
                getUnnamed = ClassLoader.class.getMethod("getUnnamedModule");
                getClassLoader = module.getMethod("getClassLoader");
                try {
                    packages = bootLayerPackages(module, getClassLoader);
                } catch (Throwable t) {
                    // Named modules then get their loader's unnamed module.
                }
                // Any class of the boot loader's unnamed module names it; the
                // map is one when weft's boot jar is on the boot class path.
                Class<?> onBootPath = Class.forName(
                    "com.orvane.halvard.weft.injector.ClassLoaderMap", false, null);
                bootUnnamed = Class.class.getMethod("getModule").invoke(onBootPath);
            } catch (Throwable t) {
                // Java 8, or no boot jar: the boot module stays null.
            }
            TRANSFORM = transform;
            GET_UNNAMED_MODULE = getUnnamed;
            BOOT_UNNAMED_MODULE = bootUnnamed;
            GET_CLASS_LOADER = getClassLoader;
            BOOT_LAYER_PACKAGES = packages;
        }

        private Modules() {
        }

        private static Map<String, Object> bootLayerPackages(Class<?> module, Method getClassLoader)
                throws Exception {
            Class<?> layer = Class.forName("java.lang.ModuleLayer");
            Object boot = layer.getMethod("boot").invoke(null);
            Method getPackages = module.getMethod("getPackages");
            Map<String, Object> packages = new HashMap<String, Object>();
            for (Object m : (Set<?>) layer.getMethod("modules").invoke(boot)) {
                if (getClassLoader.invoke(m) == null) {
                    continue;  // the boot loader's classes never reach the hook
                }
                for (Object p : (Set<?>) getPackages.invoke(m)) {
                    packages.put((String) p, m);
                }
            }
            return packages;
        }

        /**
         * The module a class of this loader and name is defined in, as a
         * -javaagent transformer is told it: the named module of the boot
         * layer that holds its package for this loader, otherwise the
         * loader's unnamed module (where class-path classes live).
         */
        static Object moduleOf(ClassLoader loader, String internalName) throws Exception {
            int slash = internalName.lastIndexOf('/');
            if (loader != null && slash > 0 && BOOT_LAYER_PACKAGES != null) {
                Object named = BOOT_LAYER_PACKAGES.get(internalName.substring(0, slash).replace('/', '.'));
                if (named != null && GET_CLASS_LOADER.invoke(named) == loader) {
                    return named;
                }
            }
            return unnamedModule(loader);
        }

        static Object unnamedModule(ClassLoader loader) throws Exception {
            return loader == null ? BOOT_UNNAMED_MODULE : GET_UNNAMED_MODULE.invoke(loader);
        }
    }
}
