package com.example;

public class App {
    public static String value() {
        return "ORIGINAL";
    }
}
