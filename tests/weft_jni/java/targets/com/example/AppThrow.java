package com.example;

public class AppThrow {
    public static String value() {
        return "ORIGINAL";
    }
}
