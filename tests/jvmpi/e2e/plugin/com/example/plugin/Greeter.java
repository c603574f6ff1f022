package com.example.plugin;

import java.util.function.Supplier;

/** The plugin as shipped; the test transformer swaps in another build of it. */
public class Greeter implements Supplier<String> {
    public String get() {
        return "plugin says: original, " + Helper.count() + " items";
    }
}
