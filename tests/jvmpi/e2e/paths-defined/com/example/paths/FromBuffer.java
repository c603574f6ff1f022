package com.example.paths;

/** Defined from its bytes by the paths application. */
public final class FromBuffer {
}
