package bridgetest;

final class Append {
    private Append() {
    }

    /** The bytes with one more byte at the end. */
    static byte[] with(byte[] bytes, int b) {
        byte[] out = java.util.Arrays.copyOf(bytes, bytes.length + 1);
        out[bytes.length] = (byte) b;
        return out;
    }
}
