package weftcfe2e;

import java.lang.instrument.ClassFileTransformer;
import java.security.ProtectionDomain;

// Reports the defining loader the hook hands over for the payload class.
public class EchoTransformer implements ClassFileTransformer {
    @Override
    public byte[] transform(ClassLoader loader, String className, Class<?> redefined,
                            ProtectionDomain domain, byte[] bytes) {
        if ("weftcf/Payload".equals(className)) {
            System.out.println("echo " + className + " loader="
                    + (loader == null ? "null" : loader.getClass().getName()));
        }
        return null;
    }
}
