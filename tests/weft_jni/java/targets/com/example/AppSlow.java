package com.example;

public class AppSlow {
    public static String value() {
        return "ORIGINAL";
    }
}
