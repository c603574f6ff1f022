package weftcf;

// Declares no exceptions and defines through the inherited
// defineClass(String, byte[], int, int) from two call sites.
public class PlainLoader extends ClassLoader {
    public PlainLoader(ClassLoader parent) {
        super(parent);
    }

    public Class<?> defineFrom(String name, byte[] b) {
        return defineClass(name, b, 0, b.length);
    }

    static Class<?> defineWith(PlainLoader loader, String name, byte[] b) {
        return loader.defineClass(name, b, 0, b.length);
    }
}
