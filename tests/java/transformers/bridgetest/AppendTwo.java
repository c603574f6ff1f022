package bridgetest;

import java.lang.instrument.ClassFileTransformer;
import java.security.ProtectionDomain;

/** Appends 2 to classes of package bridge. */
public final class AppendTwo implements ClassFileTransformer {
    @Override
    public byte[] transform(ClassLoader loader, String className, Class<?> redefined,
            ProtectionDomain domain, byte[] bytes) {
        return className.startsWith("bridge/") ? Append.with(bytes, 2) : null;
    }
}
