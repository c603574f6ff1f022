package com.example.plugin;

/** A second plugin class, loaded on first use by the Greeter. */
public final class Helper {
    private Helper() {
    }

    public static int count() {
        int sum = 0;
        for (int i = 1; i <= 4; i++) {
            sum += i;
        }
        return sum;
    }
}
