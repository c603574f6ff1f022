package bridgetest;

import java.lang.instrument.ClassFileTransformer;
import java.security.ProtectionDomain;

/** Throws for bridge/Boom, leaves everything else alone. */
public final class Thrower implements ClassFileTransformer {
    @Override
    public byte[] transform(ClassLoader loader, String className, Class<?> redefined,
            ProtectionDomain domain, byte[] bytes) {
        if (className.equals("bridge/Boom")) {
            throw new IllegalStateException("boom");
        }
        return null;
    }
}
