package bridgetest;

import java.lang.instrument.ClassFileTransformer;
import java.security.ProtectionDomain;

/** Implements only the module-taking form; appends 3 to classes of package bridge. */
public final class ModuleOnly implements ClassFileTransformer {
    public static volatile Module lastModule;

    @Override
    public byte[] transform(Module module, ClassLoader loader, String className, Class<?> redefined,
            ProtectionDomain domain, byte[] bytes) {
        lastModule = module;
        return className.startsWith("bridge/") ? Append.with(bytes, 3) : null;
    }
}
