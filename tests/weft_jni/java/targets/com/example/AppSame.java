package com.example;

public class AppSame {
    public static String value() {
        return "ORIGINAL";
    }
}
