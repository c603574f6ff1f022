package weftcf;

// Defines through methods of its own: an instance method with long and double
// parameters and a static one taking the loader as a parameter.
public class OwnMethodLoader extends ClassLoader {
    private int defined;

    public OwnMethodLoader(ClassLoader parent) {
        super(parent);
    }

    private Class<?> defineWith(long stamp, String name, double weight, byte[] b, ClassLoader self) {
        defined += (int) (stamp + weight);
        return defineClass(name, b, 0, b.length);
    }

    private static Class<?> defineStatic(ClassLoader loader, String name, byte[] b, long stamp) {
        return ((OwnMethodLoader) loader).defineWith(stamp, name, 1.5, b, loader);
    }

    public Class<?> defineFrom(String name, byte[] b) {
        if (name.endsWith("Payload")) {
            return defineStatic(this, name, b, 7L);
        }
        return defineWith(3L, name, 2.5, b, this);
    }
}
