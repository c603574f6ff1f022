import com.orvane.halvard.weft.injector.ClassLoaderMap;

import java.lang.reflect.Constructor;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

// Loads rewritten class loaders with the JVM's verifier on (the default for
// classes of a non-boot loader) and drives their define calls.
//   define <dir> <loader class> <payload .class file> [puts per define]
//   verify <dir> <class>...       (link and initialise each class)
public class VerifyHarness {
    // Child-first over one directory, so the rewritten classes win over any
    // copy on the class path.
    static final class DirLoader extends ClassLoader {
        private final Path dir;

        DirLoader(Path dir) {
            super(VerifyHarness.class.getClassLoader());
            this.dir = dir;
        }

        @Override
        protected synchronized Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            Class<?> c = findLoadedClass(name);
            if (c == null) {
                Path file = dir.resolve(name.replace('.', '/') + ".class");
                if (Files.exists(file)) {
                    try {
                        byte[] b = Files.readAllBytes(file);
                        c = defineClass(name, b, 0, b.length);
                    } catch (java.io.IOException e) {
                        throw new ClassNotFoundException(name, e);
                    }
                } else {
                    return super.loadClass(name, resolve);
                }
            }
            if (resolve) resolveClass(c);
            return c;
        }
    }

    static void check(boolean ok, String what) {
        if (!ok) {
            System.out.println("FAILED: " + what);
            System.exit(1);
        }
    }

    public static void main(String[] args) throws Exception {
        DirLoader dirLoader = new DirLoader(Paths.get(args[1]));
        if (args[0].equals("verify")) {
            for (int i = 2; i < args.length; i++) {
                Class.forName(args[i], true, dirLoader);
            }
            System.out.println("OK");
            return;
        }
        Class<?> loaderClass = Class.forName(args[2], true, dirLoader);
        Object loader;
        try {
            Constructor<?> ctor = loaderClass.getConstructor(ClassLoader.class);
            loader = ctor.newInstance(dirLoader);
        } catch (NoSuchMethodException e) {
            loader = loaderClass.getConstructor().newInstance();
        }
        Method defineFrom = loaderClass.getMethod("defineFrom", String.class, byte[].class);
        byte[] payload = Files.readAllBytes(Paths.get(args[3]));
        int per = args.length > 4 ? Integer.parseInt(args[4]) : 1;
        Class<?> defined = (Class<?>) defineFrom.invoke(loader, "weftcf.Payload", payload);
        check(defined.getClassLoader() == loader, "payload defined by the loader");
        check("payload".equals(defined.getMethod("hello").invoke(null)), "payload runs");
        check(ClassLoaderMap.puts == per, "puts: " + ClassLoaderMap.puts);
        check("weftcf.Payload".equals(ClassLoaderMap.lastName), "put name " + ClassLoaderMap.lastName);
        check(ClassLoaderMap.lastLoader == loader, "put loader");
        check(ClassLoaderMap.removes == per, "removes: " + ClassLoaderMap.removes);
        // A failing define still removes the pair (the wrapper's handler).
        boolean threw = false;
        try {
            defineFrom.invoke(loader, "weftcf.Broken", new byte[] {1, 2, 3});
        } catch (java.lang.reflect.InvocationTargetException e) {
            threw = e.getCause() instanceof ClassFormatError;
        }
        check(threw, "broken bytes raise ClassFormatError");
        check(ClassLoaderMap.puts > per && ClassLoaderMap.removes == ClassLoaderMap.puts,
              "put and remove after a failure");
        System.out.println("OK");
    }
}
