package bridgetest;

import java.lang.instrument.ClassFileTransformer;

/** Cannot be created: the bridge must report it and go on with the others. */
public final class BrokenProvider implements ClassFileTransformer {
    public BrokenProvider() {
        throw new IllegalStateException("broken provider");
    }
}
