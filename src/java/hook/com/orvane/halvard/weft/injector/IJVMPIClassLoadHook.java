package com.orvane.halvard.weft.injector;

/**
 * What weft calls on its hook object. A hook class needs a public no-argument
 * constructor and this method; implementing the interface is optional (weft
 * looks the method up by name and signature) but lets the compiler check it.
 */
public interface IJVMPIClassLoadHook {

    /**
     * Called for each class that passes weft's filters, on the thread that
     * defines it.
     *
     * @param className dotted class name
     * @param classBytes the class file as the JVM is about to define it
     * @return the bytes to define (the argument itself for no change); null or
     *         an exception leaves the class unchanged and is logged by weft
     */
    byte[] probeClass(String className, byte[] classBytes);
}
