package weftcf;

public class Payload {
    public static String hello() {
        return "payload";
    }
}
