package com.example.mod;

/** A class of a named module on the module path. */
public final class ModClass {
    private ModClass() {
    }
}
