package com.example.weftdemo;

/** Sample application for the weft demos: prints one greeting. */
public final class HelloWeft {

    /** GreetingTransformer rewrites this text when weft hands the class over. */
    static final String GREETING = "Hello from the sample application.";

    private HelloWeft() {
    }

    public static void main(String[] args) {
        System.out.println(GREETING);
    }
}
