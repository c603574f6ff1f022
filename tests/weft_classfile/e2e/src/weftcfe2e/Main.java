package weftcfe2e;

import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Paths;

// Defines a class through a loader of the application (class path, so
// verified by the JVM) and runs it.
public class Main {
    public static void main(String[] args) throws Exception {
        ClassLoader loader = (ClassLoader) Class.forName(args[0])
                .getConstructor(ClassLoader.class).newInstance(Main.class.getClassLoader());
        Method defineFrom = loader.getClass().getMethod("defineFrom", String.class, byte[].class);
        byte[] payload = Files.readAllBytes(Paths.get(args[1]));
        Class<?> c = (Class<?>) defineFrom.invoke(loader, "weftcf.Payload", payload);
        System.out.println("defined " + c.getName() + " says " + c.getMethod("hello").invoke(null));
    }
}
