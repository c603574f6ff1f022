package com.example;

public class AgainThrow {
    public static String value() {
        return "ORIGINAL";
    }
}
