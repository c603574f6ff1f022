package com.example;

public class AppGarbage {
    public static String value() {
        return "ORIGINAL";
    }
}
