package com.example.plugin;

import java.util.function.Supplier;

/** What the test transformer hands back in place of the shipped Greeter. */
public class Greeter implements Supplier<String> {
    public String get() {
        return "plugin says: transformed, " + Helper.count() + " items";
    }
}
