package com.example;

// Run under the test agent: App's constant is changed by the hook; the work on
// other threads loads classes concurrently with the main thread.
public class Main {
    public static void main(String[] args) throws Exception {
        Thread[] threads = new Thread[4];
        for (int i = 0; i < threads.length; i++) {
            threads[i] = new Thread(() -> java.util.concurrent.ThreadLocalRandom.current().nextInt());
            threads[i].start();
        }
        System.out.println(App.value());
        for (Thread t : threads) t.join();
    }
}
