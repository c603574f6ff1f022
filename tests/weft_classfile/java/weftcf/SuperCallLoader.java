package weftcf;

// Calls the inherited method through super: the call names java/lang/ClassLoader.
public class SuperCallLoader extends ClassLoader {
    public SuperCallLoader(ClassLoader parent) {
        super(parent);
    }

    public Class<?> defineFrom(String name, byte[] b) {
        return super.defineClass(name, b, 0, b.length);
    }
}
