package weft.test;

import com.orvane.halvard.weft.injector.ClassLoaderMap;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.InputStream;
import java.io.PrintStream;
import java.lang.ref.WeakReference;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CyclicBarrier;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

/**
 * Tests of weft's Java side. ClassLoaderMap keeps process-wide state, so each
 * group runs in a JVM of its own: {@code java -Xbootclasspath/a:weft-boot.jar
 * weft.test.WeftJavaTests <group>}. Jar paths come as system properties.
 */
public final class WeftJavaTests {

    private static int passed;
    private static int failed;

    public static void main(String[] args) throws Exception {
        Map<String, Runnable> groups = new LinkedHashMap<>();
        groups.put("map-threads", WeftJavaTests::mapThreads);
        groups.put("map-watch", WeftJavaTests::mapWatch);
        groups.put("map-weak", WeftJavaTests::mapWeak);
        groups.put("bridge", WeftJavaTests::bridge);
        groups.put("bridge-no-map", WeftJavaTests::bridgeNoMap);
        groups.put("sample", WeftJavaTests::sample);
        groups.put("logging", WeftJavaTests::logging);
        Runnable group = args.length == 1 ? groups.get(args[0]) : null;
        if (group == null) {
            System.err.println("usage: WeftJavaTests " + String.join("|", groups.keySet()));
            System.exit(2);
        }
        group.run();
        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }

    // ---- small runner ----

    interface Body {
        void run() throws Exception;
    }

    static void test(String name, Body body) {
        try {
            body.run();
            passed++;
            System.out.println("ok   " + name);
        } catch (Throwable t) {
            failed++;
            System.out.println("FAIL " + name + ": " + t);
            t.printStackTrace(System.out);
        }
    }

    static void check(boolean condition, String what) {
        if (!condition) {
            throw new AssertionError(what);
        }
    }

    static void same(Object expected, Object actual, String what) {
        if (expected != actual) {
            throw new AssertionError(what + ": expected " + expected + ", got " + actual);
        }
    }

    static void eq(Object expected, Object actual, String what) {
        if (expected == null ? actual != null : !expected.equals(actual)) {
            throw new AssertionError(what + ": expected " + expected + ", got " + actual);
        }
    }

    static String property(String key) {
        String v = System.getProperty(key);
        if (v == null) {
            throw new IllegalStateException("system property " + key + " not set");
        }
        return v;
    }

    static Map<String, byte[]> readJar(String path) throws Exception {
        Map<String, byte[]> classes = new HashMap<>();
        try (JarFile jar = new JarFile(path)) {
            for (JarEntry e : java.util.Collections.list(jar.entries())) {
                if (e.getName().endsWith(".class")) {
                    try (InputStream in = jar.getInputStream(e)) {
                        String name = e.getName().replace('/', '.');
                        classes.put(name.substring(0, name.length() - 6), in.readAllBytes());
                    }
                }
            }
        }
        return classes;
    }

    static URLClassLoader hookLoader(String... jars) throws Exception {
        URL[] urls = new URL[jars.length];
        for (int i = 0; i < jars.length; i++) {
            urls[i] = new File(jars[i]).toURI().toURL();
        }
        // Parent null: the boot loader, weft's default delegation.
        return new URLClassLoader(urls, null);
    }

    /** A hook object made the way weft makes it: loaded by name, no-argument constructor. */
    static Object newHook(ClassLoader loader) throws Exception {
        Class<?> c = Class.forName("com.orvane.halvard.weft.injector.JVMPIClassLoadHook", true, loader);
        return c.getConstructor().newInstance();
    }

    static byte[] probe(Object hook, String name, byte[] bytes) throws Exception {
        Method m = hook.getClass().getMethod("probeClass", String.class, byte[].class);
        return (byte[]) m.invoke(hook, name, bytes);
    }

    /** Standard error of the body, which runs with it captured. */
    static String captureErr(Body body) throws Exception {
        PrintStream old = System.err;
        ByteArrayOutputStream buf = new ByteArrayOutputStream();
        System.setErr(new PrintStream(buf, true, "UTF-8"));
        try {
            body.run();
        } finally {
            System.err.flush();
            System.setErr(old);
        }
        return buf.toString("UTF-8");
    }

    // ---- a class loader that reports its define calls as the rewritten one does ----

    /**
     * Defines fixture classes from bytes, calling ClassLoaderMap.put before and
     * remove after each define call. While a call runs it checks that the map
     * names this loader for every class this thread is defining (the nesting
     * included) and that no loader method was called by the map.
     */
    static final class ReportingLoader extends ClassLoader {
        static final ConcurrentLinkedQueue<String> problems = new ConcurrentLinkedQueue<>();
        private static final ThreadLocal<ArrayDeque<Object[]>> inFlight =
            ThreadLocal.withInitial(ArrayDeque::new);
        private final Map<String, byte[]> classes;

        ReportingLoader(Map<String, byte[]> classes) {
            super(null);
            this.classes = classes;
        }

        @Override
        protected Class<?> findClass(String name) throws ClassNotFoundException {
            byte[] b = classes.get(name);
            if (b == null) {
                throw new ClassNotFoundException(name);
            }
            return define(name, b);
        }

        /** What the rewritten define method does before its call, plus the test's own record. */
        static void enter(String name, Object loader) {
            ClassLoaderMap.put(name, loader);
            inFlight.get().push(new Object[] {name, loader});
        }

        static void exit(String name) {
            ArrayDeque<Object[]> stack = inFlight.get();
            stack.pop();
            ClassLoaderMap.remove(name);
            if (name != null && ClassLoaderMap.getClassLoader(name) != null && !contains(stack, name)) {
                problems.add(name + " still in flight after remove");
            }
        }

        Class<?> define(String name, byte[] b) {
            enter(name, this);
            try {
                verifyStack("before define of " + name);
                Class<?> c = defineClass(name, b, 0, b.length);
                verifyStack("after define of " + name);
                return c;
            } finally {
                exit(name);
            }
        }

        private static boolean contains(ArrayDeque<Object[]> stack, String name) {
            for (Object[] f : stack) {
                if (name.equals(f[0])) {
                    return true;
                }
            }
            return false;
        }

        private static void verifyStack(String when) {
            // Innermost first, so a name defined twice on the stack meets its innermost loader.
            List<String> seen = new ArrayList<>();
            for (Object[] f : inFlight.get()) {
                String name = (String) f[0];
                if (name == null || seen.contains(name)) {
                    continue;
                }
                seen.add(name);
                ClassLoader got = ClassLoaderMap.getClassLoader(name);
                if (got != f[1]) {
                    problems.add(when + ": map gives " + got + " for " + name + ", expected " + f[1]);
                }
                if (ClassLoaderMap.getClassLoader(name.replace('.', '/')) != got) {
                    problems.add(when + ": slash form of " + name + " answered differently");
                }
            }
        }

        // The map must never call into a loader: an application's overrides could load classes.
        @Override
        public boolean equals(Object o) {
            problems.add("equals called on a loader");
            return super.equals(o);
        }

        @Override
        public int hashCode() {
            problems.add("hashCode called on a loader");
            return super.hashCode();
        }

        @Override
        public String toString() {
            return "ReportingLoader@" + Integer.toHexString(System.identityHashCode(this));
        }
    }

    static Map<String, byte[]> fixtures() throws Exception {
        return readJar(property("weft.test.fixtures"));
    }

    static void checkNoProblems() {
        List<String> p = new ArrayList<>(ReportingLoader.problems);
        ReportingLoader.problems.clear();
        check(p.isEmpty(), p.size() + " problem(s), first: " + (p.isEmpty() ? "" : p.get(0)));
    }

    // ---- groups ----

    /** Many threads, each with its own loaders, define the same class names at once. */
    static void mapThreads() {
        test("concurrent defines of the same names in many loaders", () -> {
            Map<String, byte[]> classes = fixtures();
            int threads = 16;
            int rounds = 150;
            CyclicBarrier start = new CyclicBarrier(threads);
            ConcurrentLinkedQueue<Throwable> errors = new ConcurrentLinkedQueue<>();
            List<Thread> all = new ArrayList<>();
            for (int t = 0; t < threads; t++) {
                Thread th = new Thread(() -> {
                    try {
                        start.await();
                        for (int r = 0; r < rounds; r++) {
                            ReportingLoader l = new ReportingLoader(classes);
                            // Derived pulls Base in while its own define call runs.
                            Class<?> d = l.loadClass("fixture.Derived");
                            Class<?> w = l.loadClass("fixture.Watched");
                            if (d.getClassLoader() != l || d.getSuperclass().getClassLoader() != l
                                    || w.getClassLoader() != l) {
                                errors.add(new AssertionError("wrong defining loader"));
                            }
                        }
                    } catch (Throwable e) {
                        errors.add(e);
                    }
                });
                all.add(th);
                th.start();
            }
            for (Thread th : all) {
                th.join();
            }
            check(errors.isEmpty(), "thread failure: " + errors.peek());
            checkNoProblems();
            check(ClassLoaderMap.Flag.initialized, "Flag.initialized after first use");
        });

        test("nested and repeated names on one thread", () -> {
            Map<String, byte[]> classes = fixtures();
            ReportingLoader outer = new ReportingLoader(classes);
            ReportingLoader inner = new ReportingLoader(classes);
            // The same name in flight twice (an outer call that defines through
            // another loader): the innermost answers, then the outer again.
            ReportingLoader.enter("fixture.Other", outer);
            inner.define("fixture.Other", classes.get("fixture.Other"));
            same(outer, ClassLoaderMap.getClassLoader("fixture.Other"), "outer after inner returned");
            ReportingLoader.exit("fixture.Other");
            same(null, ClassLoaderMap.getClassLoader("fixture.Other"), "after both returned");
            checkNoProblems();
        });

        test("unbalanced and odd calls never throw and keep the stack sound", () -> {
            Map<String, byte[]> classes = fixtures();
            ReportingLoader l = new ReportingLoader(classes);
            ClassLoaderMap.remove("never.Put");                // remove without put
            ClassLoaderMap.put(null, l);                       // defineClass(null, ...) is legal
            ClassLoaderMap.put("a.B", "not a loader");         // put takes any Object
            same(null, ClassLoaderMap.getClassLoader("a.B"), "non-loader value");
            ClassLoaderMap.remove("a.B");
            ClassLoaderMap.remove("never.Put");                // must not pop the null frame
            ClassLoaderMap.put("x.Y", l);
            same(l, ClassLoaderMap.getClassLoader("x.Y"), "above the null frame");
            ClassLoaderMap.remove("x.Y");
            ClassLoaderMap.remove(null);
            same(null, ClassLoaderMap.getClassLoader(null), "null name");
            same(null, ClassLoaderMap.getClassLoader("x.Y"), "after the null frame was removed");
            // A real define call with a null name.
            l.define(null, classes.get("fixture.Later"));
            checkNoProblems();
        });
    }

    /** The watched class: remembered across the watch request, first live loader wins. */
    static void mapWatch() {
        test("watch semantics", () -> {
            Map<String, byte[]> classes = fixtures();
            ReportingLoader early = new ReportingLoader(classes);
            early.loadClass("fixture.Watched");
            early.loadClass("fixture.Other");
            // Asked before the watch request: the history answers.
            same(early, ClassLoaderMap.getDefiningClassLoader("fixture.Other"), "history before watch");

            ClassLoaderMap.addWatch("fixture.Watched");
            ClassLoaderMap.addWatch("fixture/Later");          // watched before it is defined
            ReportingLoader late = new ReportingLoader(classes);
            late.loadClass("fixture.Watched");                 // a second definition
            late.loadClass("fixture.Late");
            late.loadClass("fixture.Later");

            Object[][] cases = {
                // name asked, expected defining loader
                {"fixture.Watched", early},   // defined before the watch; first live loader stays
                {"fixture/Watched", early},   // slash form
                {"fixture.Later", late},      // defined after its watch
                {"fixture.Other", null},      // history dropped at the first watch
                {"fixture.Late", null},       // not watched
                {"java.lang.String", null},   // boot loader
                {null, null},
            };
            for (Object[] c : cases) {
                same(c[1], ClassLoaderMap.getDefiningClassLoader((String) c[0]), "loader of " + c[0]);
            }
            checkNoProblems();
        });

        test("null watch ends the history without watching", () -> {
            ClassLoaderMap.addWatch(null);
            ReportingLoader l = new ReportingLoader(fixtures());
            l.loadClass("fixture.Base");
            same(null, ClassLoaderMap.getDefiningClassLoader("fixture.Base"), "unwatched after null watch");
            ClassLoaderMap.put("fixture.Base", l);
            same(l, ClassLoaderMap.getDefiningClassLoader("fixture.Base"), "in flight on this thread");
            ClassLoaderMap.remove("fixture.Base");
        });
    }

    /** The map holds loaders weakly: a dropped loader is collected, watched or not. */
    static void mapWeak() {
        // Before any watch request (as with instrumentDefineClass=false, when
        // none ever comes): throw-away loaders must not leave entries behind.
        test("entries of collected loaders are dropped, watch or no watch", () -> {
            java.lang.reflect.Method count = ClassLoaderMap.class.getDeclaredMethod("definedCount");
            count.setAccessible(true);
            int before = (Integer) count.invoke(null);
            WeakReference<Object> last = null;
            for (int i = 0; i < 5000; i++) {
                Object loader = new Object();
                ClassLoaderMap.put("gone.C" + i, loader);
                ClassLoaderMap.remove("gone.C" + i);
                last = new WeakReference<>(loader);
            }
            check((Integer) count.invoke(null) >= before + 5000, "remembered while alive");
            collect(last);
            java.util.List<Object> kept = new java.util.ArrayList<>();
            int after = Integer.MAX_VALUE;
            for (int i = 0; i < 200 && after > before; i++) {
                System.gc();
                Thread.sleep(5);
                Object loader = new Object();
                kept.add(loader);
                ClassLoaderMap.put("kept.C" + i, loader);  // a definition drops the collected ones
                ClassLoaderMap.remove("kept.C" + i);
                after = (Integer) count.invoke(null) - kept.size();
            }
            check(after <= before, "collected loaders' entries dropped: " + after + " left of " + before);
        });
        test("history and watch do not keep loaders alive", () -> {
            Map<String, byte[]> classes = fixtures();
            WeakReference<ClassLoader> historic = defineAndDrop(classes, "fixture.Watched");
            ReportingLoader kept = new ReportingLoader(classes);
            kept.loadClass("fixture.Late");                    // still reachable: must stay
            ClassLoaderMap.addWatch("fixture.Late");
            ClassLoaderMap.addWatch("fixture.Later");
            WeakReference<ClassLoader> watched = defineAndDrop(classes, "fixture.Later");
            collect(historic, watched);
            same(null, historic.get(), "loader from the history");
            same(null, watched.get(), "watched loader");
            same(null, ClassLoaderMap.getDefiningClassLoader("fixture.Later"), "after collection");
            // A new definition replaces the collected one.
            ReportingLoader again = new ReportingLoader(classes);
            again.loadClass("fixture.Later");
            same(again, ClassLoaderMap.getDefiningClassLoader("fixture.Later"), "redefined after collection");
            same(kept, ClassLoaderMap.getDefiningClassLoader("fixture.Late"), "reachable loader kept");
            checkNoProblems();
        });
    }

    /** Defines the class in a fresh loader and keeps only a weak reference to it. */
    static WeakReference<ClassLoader> defineAndDrop(Map<String, byte[]> classes, String name) throws Exception {
        ReportingLoader l = new ReportingLoader(classes);
        l.loadClass(name);
        same(l, ClassLoaderMap.getDefiningClassLoader(name), "known while alive: " + name);
        return new WeakReference<>(l);
    }

    /** Collects until the references clear; gives up after many full collections. */
    static void collect(WeakReference<?>... refs) throws InterruptedException {
        for (int i = 0; i < 200; i++) {
            boolean all = true;
            for (WeakReference<?> r : refs) {
                all &= r.get() == null;
            }
            if (all) {
                return;
            }
            System.gc();
            Thread.sleep(5);
        }
    }

    /** The default hook running the ClassFileTransformers of its class path. */
    static void bridge() {
        String hookJar = property("weft.test.hookJar");
        String transformersJar = property("weft.test.transformersJar");

        test("no transformers: the input comes back as it is", () -> {
            Object hook = newHook(hookLoader(hookJar));
            byte[] in = {1, 2, 3};
            same(in, probe(hook, "bridge.A", in), "input array");
            eq(0, hook.getClass().getMethod("transformerCount").invoke(hook), "transformer count");
        });

        test("transformers in a row; a throwing one and broken providers are skipped", () -> {
            URLClassLoader loader = hookLoader(hookJar, transformersJar);
            Object[] hookBox = new Object[1];
            String loadErr = captureErr(() -> hookBox[0] = newHook(loader));
            Object hook = hookBox[0];
            check(loadErr.contains("BrokenProvider") && loadErr.contains("bridgetest.Missing"),
                "broken providers reported: " + loadErr);
            // Reenter, AppendOne, Thrower, ModuleOnly, AppendTwo.
            eq(5, hook.getClass().getMethod("transformerCount").invoke(hook), "transformer count");
            Class<?> reenter = loader.loadClass("bridgetest.Reenter");
            reenter.getField("hook").set(null, hook);

            byte[] in = {(byte) 0xCA};
            Object[][] cases = {
                // class name, expected bytes (null: the input array itself), report expected
                {"bridge.A", new byte[] {(byte) 0xCA, 1, 3, 2}, false},
                {"bridge.Boom", new byte[] {(byte) 0xCA, 1, 3, 2}, true},
                // The same failure again: reported once, not once per class.
                {"bridge.Boom", new byte[] {(byte) 0xCA, 1, 3, 2}, false},
                {"other.C", null, false},
            };
            for (Object[] c : cases) {
                byte[][] out = new byte[1][];
                String err = captureErr(() -> out[0] = probe(hook, (String) c[0], in));
                if (c[1] == null) {
                    same(in, out[0], c[0] + ": input array");
                } else {
                    check(Arrays.equals((byte[]) c[1], out[0]), c[0] + ": got " + Arrays.toString(out[0]));
                }
                boolean reported = err.contains("bridgetest.Thrower failed on class " + c[0])
                    && err.contains("boom");
                check(reported == (Boolean) c[2], c[0] + ": report " + err);
                check(!err.contains("\tat "), c[0] + ": no stack trace for a caught exception: " + err);
                check(err.isEmpty() || err.indexOf('\n') == err.length() - 1, c[0] + ": one line: " + err);
                check(Arrays.equals(new byte[] {(byte) 0xCA}, in), "input untouched");
            }

            Class<?> one = loader.loadClass("bridgetest.AppendOne");
            Class<?> moduleOnly = loader.loadClass("bridgetest.ModuleOnly");
            eq("other/C", one.getField("lastName").get(null), "slash-form name");
            same(null, one.getField("lastLoader").get(null), "no define call in flight");
            same(ClassLoaderMap.class.getModule(), moduleOnly.getField("lastModule").get(null),
                "boot loader's unnamed module");

            // While a define call is in flight the transformers get its loader.
            ClassLoader definer = new URLClassLoader(new URL[0]);
            ClassLoaderMap.put("bridge.A", definer);
            try {
                probe(hook, "bridge.A", in);
            } finally {
                ClassLoaderMap.remove("bridge.A");
            }
            same(definer, one.getField("lastLoader").get(null), "defining loader passed");
            same(definer.getUnnamedModule(), moduleOnly.getField("lastModule").get(null), "its module");

            // A class loaded while a transformer runs comes back unchanged.
            probe(hook, "bridge.Nested", in);
            same(reenter.getField("nestedInput").get(null), reenter.getField("nestedResult").get(null),
                "nested call passes its input through");
        });
    }

    /** Run without weft-boot.jar on the boot class path: no loader is known, nothing fails. */
    static void bridgeNoMap() {
        test("bridge without the map", () -> {
            URLClassLoader loader = hookLoader(property("weft.test.hookJar"), property("weft.test.transformersJar"));
            Object[] hookBox = new Object[1];
            captureErr(() -> hookBox[0] = newHook(loader));
            byte[] out = probe(hookBox[0], "bridge.A", new byte[] {(byte) 0xCA});
            check(Arrays.equals(new byte[] {(byte) 0xCA, 1, 3, 2}, out), "got " + Arrays.toString(out));
            same(null, loader.loadClass("bridgetest.AppendOne").getField("lastLoader").get(null), "loader");
            same(null, loader.loadClass("bridgetest.ModuleOnly").getField("lastModule").get(null), "module");
        });
    }

    /** The sample transformer changes the sample application, and only it. */
    static void sample() {
        test("sample transformer rewrites the greeting", () -> {
            Object hook = newHook(hookLoader(property("weft.test.hookJar"),
                property("weft.test.sampleTransformerJar")));
            Map<String, byte[]> app = readJar(property("weft.test.sampleAppJar"));
            String main = "com.example.weftdemo.HelloWeft";
            byte[] original = app.get(main);
            byte[] changed = probe(hook, main, original);
            check(changed != original && changed.length > original.length, "changed");
            same(original, probe(hook, "com.example.weftdemo.Other", original), "other class untouched");

            Map<String, byte[]> defs = new HashMap<>();
            defs.put(main, changed);
            ClassLoader l = new ClassLoader(null) {
                @Override
                protected Class<?> findClass(String name) throws ClassNotFoundException {
                    byte[] b = defs.get(name);
                    if (b == null) {
                        throw new ClassNotFoundException(name);
                    }
                    return defineClass(name, b, 0, b.length);
                }
            };
            PrintStream old = System.out;
            ByteArrayOutputStream buf = new ByteArrayOutputStream();
            System.setOut(new PrintStream(buf, true, "UTF-8"));
            try {
                l.loadClass(main).getMethod("main", String[].class).invoke(null, (Object) new String[0]);
            } finally {
                System.setOut(old);
            }
            String printed = buf.toString("UTF-8").trim();
            check(printed.equals("Hello from the sample application, transformed under weft by"
                + " GreetingTransformer."), "printed: " + printed);
        });

        test("sample transformer leaves damaged class files alone", () -> {
            Object hook = newHook(hookLoader(property("weft.test.hookJar"),
                property("weft.test.sampleTransformerJar")));
            byte[] original = readJar(property("weft.test.sampleAppJar")).get("com.example.weftdemo.HelloWeft");
            // Every truncation, and a pool entry of an unknown kind.
            for (int len = 0; len < original.length; len++) {
                byte[] cut = Arrays.copyOf(original, len);
                byte[] out = probe(hook, "com.example.weftdemo.HelloWeft", cut);
                if (out != cut) {
                    // Cut after the greeting's pool entry: still a valid splice of what is there.
                    check(len > 10 && new String(out, StandardCharsets.ISO_8859_1)
                        .contains("transformed under weft"), "truncated to " + len);
                }
            }
            byte[] bad = original.clone();
            bad[10] = 99;
            same(bad, probe(hook, "com.example.weftdemo.HelloWeft", bad), "unknown tag");
        });
    }

    /** The Java logging API; with the natives bound when libweft is given. */
    static void logging() {
        String lib = System.getProperty("weft.test.libweft");
        test(lib == null ? "logging without natives" : "logging through weft's natives", () -> {
            // On the class path for this group: System.load from here binds
            // libweft to the same loader, so the JVM finds the natives by their
            // standard names (under weft, registerNatives binds them instead).
            Class<?> logging = Class.forName("com.orvane.halvard.weft.logging.NativeFileLoggingImpl");
            if (lib != null) {
                System.load(lib);
            }
            Method isNative = logging.getMethod("isNative");
            Method open = logging.getMethod("open", String.class, boolean.class);
            Method write = logging.getMethod("write", String.class);
            Method close = logging.getMethod("close");
            eq(lib != null, isNative.invoke(null), "natives bound");
            eq(false, open.invoke(null, null, false), "null file name");

            String err = captureErr(() -> {
                write.invoke(null, "before open %s %d");
                write.invoke(null, (Object) null);
                close.invoke(null);
            });
            if (lib == null) {
                // From Java; with the natives the C library's standard error gets it.
                check(err.equals("before open %s %d" + System.lineSeparator() + "null" + System.lineSeparator()),
                    "standard error: [" + err + "]");
                eq(false, open.invoke(null, "x.log", false), "open without natives");
                return;
            }
            Path file = Files.createTempFile("weft-java-log", ".log");
            try {
                Files.write(file, "old\n".getBytes(StandardCharsets.US_ASCII));
                Object[][] steps = {
                    // append?, entry, file content after the entry
                    {true, "one %s", "old\none %s\n"},
                    {false, "two", "two\n"},
                    {true, "three", "two\nthree\n"},
                };
                for (Object[] s : steps) {
                    eq(true, open.invoke(null, file.toString(), s[0]), "open");
                    write.invoke(null, s[1]);
                    close.invoke(null);
                    close.invoke(null);                        // twice: harmless
                    String content = new String(Files.readAllBytes(file), StandardCharsets.US_ASCII);
                    check(content.equals(s[2]), "file after " + s[1] + ": [" + content + "]");
                }
            } finally {
                Files.deleteIfExists(file);
            }
        });
    }
}
