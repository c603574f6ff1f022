package com.orvane.halvard.weft.injector;

import java.lang.ref.Reference;
import java.lang.ref.ReferenceQueue;
import java.lang.ref.WeakReference;
import java.util.Iterator;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;

/**
 * Which class loader is defining which class.
 *
 * <p>The rewritten define method of java.lang.ClassLoader calls {@link #put}
 * before each define call and {@link #remove} when it returns or throws, so
 * while a class is being defined a hook can ask {@link #getClassLoader} which
 * loader defines it. The pairs in flight are kept per thread: the class-load
 * hook runs on the defining thread, nested defines (a superclass loaded while
 * its subclass is defined) stack up, and two loaders defining the same name on
 * two threads never see each other's entry.
 *
 * <p>weft asks, once, to watch one class ({@link #addWatch}) and later which
 * loader defined it ({@link #getDefiningClassLoader}). The watch may come after
 * that class was defined, so until then every definition is remembered; after
 * it only the watched names are. Loaders are held through weak references, so
 * the map never keeps a loader alive, and the entries of a collected loader
 * are dropped at the next definition, watch or no watch.
 *
 * <p>This class lives on the boot class path and runs inside the define path
 * of every class loader. It therefore uses only JDK classes that are loaded
 * long before the first define call, never calls a method of a loader (an
 * application's equals, hashCode or toString could load classes and recurse
 * into this map), compiles without lambdas or string concatenation, and never
 * lets an exception escape into the define call.
 */
public final class ClassLoaderMap {

    /**
     * Loaded only from the end of ClassLoaderMap's initialiser: weft treats
     * the map as available once it sees this class load, and makes its watch
     * request once {@code initialized} reads true.
     */
    public static final class Flag {
        public static volatile boolean initialized;

        private Flag() {
        }
    }

    /** The define calls in flight on one thread, innermost last. */
    static final class Frames {
        String[] names = new String[8];
        Object[] loaders = new Object[8];
        int depth;
    }

    /** Bound of the history kept before the watch request; see record(). */
    static final int HISTORY_LIMIT = 1 << 16;

    /** A remembered definition: the loader, weakly, and the name it is kept under. */
    static final class Definition extends WeakReference<Object> {
        final String key;

        Definition(String key, Object loader) {
            super(loader, COLLECTED);
            this.key = key;
        }
    }

    private static final ThreadLocal<Frames> FRAMES = new ThreadLocal<Frames>();
    /** Definitions whose loader has been collected, to be dropped from DEFINED. */
    private static final ReferenceQueue<Object> COLLECTED = new ReferenceQueue<Object>();
    /** Dotted class name to the definition remembered for it. */
    private static final ConcurrentHashMap<String, Definition> DEFINED =
        new ConcurrentHashMap<String, Definition>();
    /** Dotted names of the watched classes (values unused). */
    private static final ConcurrentHashMap<String, String> WATCHED =
        new ConcurrentHashMap<String, String>();
    /** True until the first watch request: every definition is remembered. */
    private static volatile boolean recordAll = true;

    static {
        // Load the helper class now, from the boot class path, rather than in
        // the middle of some later define call.
        new Frames();
        new Definition(null, null);
        Flag.initialized = true;
    }

    private ClassLoaderMap() {
    }

    /** Called before a define call with its class-name and loader arguments. */
    public static void put(String name, Object loader) {
        try {
            String key = dotted(name);
            Frames frames = FRAMES.get();
            if (frames == null) {
                frames = new Frames();
                FRAMES.set(frames);
            }
            push(frames, key, loader);
            if (key != null && loader != null && (recordAll || WATCHED.containsKey(key))) {
                record(key, loader);
            }
        } catch (Throwable t) {
            // Never fail the define call over bookkeeping.
        }
    }

    /** Called after the define call for the same name returns or throws. */
    public static void remove(String name) {
        try {
            Frames frames = FRAMES.get();
            if (frames != null) {
                pop(frames, dotted(name));
            }
        } catch (Throwable t) {
            // As in put.
        }
    }

    /**
     * The loader whose define call for the class is running on this thread,
     * innermost first; null when none is (the boot loader, or a define path
     * that does not report).
     */
    public static ClassLoader getClassLoader(String name) {
        try {
            String key = dotted(name);
            Frames frames = FRAMES.get();
            if (key == null || frames == null) {
                return null;
            }
            for (int i = frames.depth - 1; i >= 0; i--) {
                if (key.equals(frames.names[i])) {
                    return asLoader(frames.loaders[i]);
                }
            }
        } catch (Throwable t) {
            // Unknown.
        }
        return null;
    }

    /**
     * Asks to remember the defining loader of the named class (dotted); null
     * names none. The first request ends the remembering of everything else.
     */
    public static void addWatch(String name) {
        try {
            String key = dotted(name);
            if (key != null) {
                // Before recordAll drops, so a definition racing with this
                // request is still remembered.
                WATCHED.put(key, key);
            }
            recordAll = false;
            for (Iterator<String> it = DEFINED.keySet().iterator(); it.hasNext();) {
                if (!WATCHED.containsKey(it.next())) {
                    it.remove();
                }
            }
        } catch (Throwable t) {
            // Nothing to report to; the map just keeps more than it needs.
        }
    }

    /**
     * The loader that defined the named class (dotted or slash form), as far
     * as the define calls reported it; null for the boot loader or when not
     * known (also when the loader has been collected).
     */
    public static ClassLoader getDefiningClassLoader(String name) {
        try {
            String key = dotted(name);
            if (key == null) {
                return null;
            }
            Definition ref = DEFINED.get(key);
            ClassLoader loader = ref == null ? null : asLoader(ref.get());
            return loader != null ? loader : getClassLoader(key);
        } catch (Throwable t) {
            return null;
        }
    }

    /**
     * The first definition of a name stays as long as its loader lives, so
     * the answer does not move when another loader defines the same name.
     */
    private static void record(String key, Object loader) {
        dropCollected();
        Definition ref = new Definition(key, loader);
        Definition old = DEFINED.putIfAbsent(key, ref);
        if (old != null) {
            if (old.get() == null) {
                DEFINED.replace(key, old, ref);
            }
            return;
        }
        if (recordAll && DEFINED.size() > HISTORY_LIMIT) {
            // No watch request yet after many definitions: drop the entries of
            // collected loaders, and if that is not enough stop the history
            // (this name stays; later unwatched names are no longer kept).
            purgeCollected();
            if (DEFINED.size() > HISTORY_LIMIT) {
                recordAll = false;
            }
        }
    }

    /** Drops the definitions whose loaders the collector has cleared since the last call. */
    private static void dropCollected() {
        for (Reference<?> r = COLLECTED.poll(); r != null; r = COLLECTED.poll()) {
            Definition gone = (Definition) r;
            DEFINED.remove(gone.key, gone);
        }
    }

    private static void purgeCollected() {
        for (Iterator<Map.Entry<String, Definition>> it = DEFINED.entrySet().iterator();
                it.hasNext();) {
            if (it.next().getValue().get() == null) {
                it.remove();
            }
        }
    }

    private static void push(Frames frames, String key, Object loader) {
        int depth = frames.depth;
        if (depth == frames.names.length) {
            String[] names = new String[depth * 2];
            Object[] loaders = new Object[depth * 2];
            System.arraycopy(frames.names, 0, names, 0, depth);
            System.arraycopy(frames.loaders, 0, loaders, 0, depth);
            frames.names = names;
            frames.loaders = loaders;
        }
        frames.names[depth] = key;
        frames.loaders[depth] = loader;
        frames.depth = depth + 1;
    }

    /** Drops the innermost frame of that name and any left above it. */
    private static void pop(Frames frames, String key) {
        for (int i = frames.depth - 1; i >= 0; i--) {
            String n = frames.names[i];
            if (n == null ? key == null : n.equals(key)) {
                for (int j = i; j < frames.depth; j++) {
                    frames.names[j] = null;
                    frames.loaders[j] = null;
                }
                frames.depth = i;
                return;
            }
        }
    }

    private static String dotted(String name) {
        return name == null ? null : name.replace('/', '.');
    }

    private static ClassLoader asLoader(Object o) {
        return o instanceof ClassLoader ? (ClassLoader) o : null;
    }

    /** Number of remembered definitions; for diagnostics and tests. */
    static int definedCount() {
        return DEFINED.size();
    }
}
