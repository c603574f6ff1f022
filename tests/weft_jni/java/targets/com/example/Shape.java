package com.example;

public interface Shape {
    String ORIGINAL = "ORIGINAL";
}
