package weftjni;

import java.io.File;
import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLClassLoader;

// A system class loader over the class path but without a parent: getParent()
// returns null.
public class OrphanSystemLoader extends URLClassLoader {
    public OrphanSystemLoader(ClassLoader parent) throws MalformedURLException {
        super(classPath(), null);
    }

    private static URL[] classPath() throws MalformedURLException {
        String[] parts = System.getProperty("java.class.path").split(File.pathSeparator);
        URL[] urls = new URL[parts.length];
        for (int i = 0; i < parts.length; i++) urls[i] = new File(parts[i]).toURI().toURL();
        return urls;
    }
}
