package com.example;

public class AppOther {
    public static String value() {
        return "ORIGINAL";
    }
}
