// The agent's exported entries: each initialises weft and starts its way in.
#include "AgentEntry.h"

#include "AgentJvmti.h"
#include "WeftBinding.h"
#include "weft_jvmpi.h"

extern "C" JVMPI_EXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* reserved) {
    (void)reserved;
    // The JVM starts whatever happens here: every failure leaves the agent inert.
    if (initialize(options)) {
        startWithProfilerInterface(vm);
    }
    return 0;
}

extern "C" JVMPI_EXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
    (void)reserved;
    // As with JVM_OnLoad the JVM starts whatever happens here.
    if (initialize(options)) {
        startWithToolInterface(vm);
    }
    return 0;
}
