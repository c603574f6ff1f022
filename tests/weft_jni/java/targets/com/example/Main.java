package com.example;

// Run under the test agent: App's constant is changed by the hook while other
// threads load further classes that go to the hook at the same time.
public class Main {
    public static void main(String[] args) throws Exception {
        Thread[] threads = new Thread[4];
        for (int i = 0; i < threads.length; i++) {
            final boolean slow = i % 2 == 0;
            threads[i] = new Thread(() -> {
                String unused = slow ? AppSlow.value() : AppSame.value();
            });
            threads[i].start();
        }
        System.out.println(App.value());
        for (Thread t : threads) t.join();
    }
}
