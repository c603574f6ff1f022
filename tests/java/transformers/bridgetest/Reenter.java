package bridgetest;

import java.lang.instrument.ClassFileTransformer;
import java.lang.reflect.Method;
import java.security.ProtectionDomain;

/**
 * For bridge/Nested, calls the hook again on the same thread, as a class
 * loaded by a running transformer would, and remembers what came back.
 */
public final class Reenter implements ClassFileTransformer {
    public static volatile Object hook;
    public static volatile byte[] nestedInput;
    public static volatile byte[] nestedResult;

    @Override
    public byte[] transform(ClassLoader loader, String className, Class<?> redefined,
            ProtectionDomain domain, byte[] bytes) {
        if (className.equals("bridge/Nested") && hook != null) {
            try {
                Method probe = hook.getClass().getMethod("probeClass", String.class, byte[].class);
                nestedInput = new byte[] {9};
                nestedResult = (byte[]) probe.invoke(hook, "bridge.Inner", nestedInput);
            } catch (ReflectiveOperationException e) {
                throw new IllegalStateException(e);
            }
        }
        return null;
    }
}
