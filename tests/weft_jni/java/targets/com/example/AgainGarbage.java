package com.example;

public class AgainGarbage {
    public static String value() {
        return "ORIGINAL";
    }
}
