package com.example;

public class AppNull {
    public static String value() {
        return "ORIGINAL";
    }
}
