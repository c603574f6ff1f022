#!/usr/bin/env python3
"""Writes N small Java classes (package gen, C0..C<N-1>) for the class-heavy
workload: gen_classes.py <out dir> <N>. Each has a field, a constructor and two
small methods, so its class file is of an ordinary size."""
import os
import sys

out, count = sys.argv[1], int(sys.argv[2])
os.makedirs(os.path.join(out, "gen"), exist_ok=True)
for i in range(count):
    with open(os.path.join(out, "gen", "C%d.java" % i), "w") as f:
        f.write("""package gen;
public final class C%(i)d {
    private final int seed;
    public C%(i)d(int seed) { this.seed = seed; }
    public int value() { return seed * %(i)d + name().length(); }
    public static String name() { return "C%(i)d"; }
}
""" % {"i": i})
