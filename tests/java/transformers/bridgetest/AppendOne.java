package bridgetest;

import java.lang.instrument.ClassFileTransformer;
import java.security.ProtectionDomain;

/** Appends 1 to classes of package bridge and remembers what it was given. */
public final class AppendOne implements ClassFileTransformer {
    public static volatile ClassLoader lastLoader;
    public static volatile String lastName;

    @Override
    public byte[] transform(ClassLoader loader, String className, Class<?> redefined,
            ProtectionDomain domain, byte[] bytes) {
        lastLoader = loader;
        lastName = className;
        return className.startsWith("bridge/") ? Append.with(bytes, 1) : null;
    }
}
