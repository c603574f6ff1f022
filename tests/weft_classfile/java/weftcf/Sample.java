package weftcf;

import java.util.function.Function;

// Class-file material: lambdas and string concatenation (method handles,
// invokedynamic), long and double constants, both switch forms.
public class Sample {
    static final long BIG = 0x1234567890L;
    static final double RATIO = 2.718281828;
    private long total = BIG;

    public String describe(int n, String name) {
        Function<Integer, String> f = i -> name + ":" + i + ":" + total;
        String s;
        switch (n) {
        case 0: s = "zero"; break;
        case 1: s = "one"; break;
        case 2: s = "two"; break;
        default: s = "many";
        }
        switch (name.hashCode()) {
        case 100: s += "a"; break;
        case 100000: s += "b"; break;
        default: break;
        }
        return f.apply(n) + s + RATIO;
    }

    public int count(String a, Object b) {
        return a.length() + (b == null ? 0 : 1);
    }

    public int callCount() {
        return count("x", this) + count("y", null);
    }
}
