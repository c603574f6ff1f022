package weftcf;

// Defines through a public method of another class, on an object of that class.
public class ForeignCallLoader extends ClassLoader {
    public static class Definer extends ClassLoader {
        public Class<?> defineClass(String name, byte[] b) {
            return defineClass(name, b, 0, b.length);
        }
    }

    private final Definer definer = new Definer();

    public Class<?> defineFrom(String name, byte[] b) {
        return definer.defineClass(name, b);
    }
}
