package com.example.loaderapp;

import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.function.Supplier;

/**
 * Sample application for the agent's end-to-end test: its own URLClassLoader
 * loads a plugin from the jar named by the first argument and prints what the
 * plugin says, and which loader is which.
 */
public final class Main {

    private Main() {
    }

    public static void main(String[] args) throws Exception {
        URL jar = new File(args[0]).toURI().toURL();
        try (URLClassLoader plugins = new URLClassLoader(new URL[] {jar}, Main.class.getClassLoader())) {
            System.out.println("app: plugin loader " + id(plugins));
            Class<?> greeter = Class.forName("com.example.plugin.Greeter", true, plugins);
            System.out.println("app: Greeter defined by the plugin loader: " + (greeter.getClassLoader() == plugins));
            @SuppressWarnings("unchecked")
            Supplier<String> plugin = (Supplier<String>) greeter.getDeclaredConstructor().newInstance();
            System.out.println("app: " + plugin.get());
        }
        System.out.println("app: done");
    }

    /** A loader's identity as the test transformer prints it too. */
    static String id(Object loader) {
        return loader == null ? "boot" : loader.getClass().getName() + "@" + Integer.toHexString(System.identityHashCode(loader));
    }
}
