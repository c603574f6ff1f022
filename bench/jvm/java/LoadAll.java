/** The class-heavy workload: loads and initialises gen.C0 .. gen.C<n-1>. */
public final class LoadAll {
    private LoadAll() {
    }

    public static void main(String[] args) throws Exception {
        int count = Integer.parseInt(args[0]);
        long sum = 0;
        for (int i = 0; i < count; i++) {
            Class<?> c = Class.forName("gen.C" + i);
            sum += c.getName().length();
        }
        System.out.println("loaded " + count + " classes (" + sum + ")");
    }
}
