// A stand-in for libweft.so: the four entry points (minus the one named by
// STANDIN_OMIT) recording what the agent does, steered through StandinState.
#include "StandinState.h"

#include <stdlib.h>
#include <string.h>

static StandinState state;

extern "C" WEFT_EXPORT StandinState* standinState(void) { return &state; }

extern "C" {

#if STANDIN_OMIT != 1
WEFT_EXPORT PROBE_BOOL weftInitialize(char* filename) {
    state.initializeCalls++;
    state.initializeArgument = filename;
    if (filename != NULL) {
        strncpy(state.initializeText, filename, sizeof state.initializeText - 1);
    }
    return state.initializeResult;
}
#endif

#if STANDIN_OMIT != 2
WEFT_EXPORT PROBE_BOOL weftProcessClass(JNIEnv* env, ClassData* classData) {
    state.processCalls++;
    state.lastEnv = env;
    if (state.processMode == STANDIN_REPLACE) {
        int32_t length = classData->classDataLen + 1;
        PROBE_BYTE* bytes = (PROBE_BYTE*)malloc((size_t)length);
        for (int32_t i = 0; i < classData->classDataLen; i++) {
            bytes[i] = replacedByte(classData->classData[i]);
        }
        bytes[length - 1] = REPLACEMENT_TRAILER;
        classData->classData = bytes;
        classData->classDataLen = length;
        state.lastReplacement = bytes;
        state.replacementsLive++;
    } else if (state.processMode == STANDIN_EMPTY) {
        classData->classData = (PROBE_BYTE*)malloc(1);
        classData->classDataLen = 0;
        state.lastReplacement = classData->classData;
        state.replacementsLive++;
    }
    return state.processResult;
}
#endif

#if STANDIN_OMIT != 3
WEFT_EXPORT void weftReleaseClassData(ClassData* classData) {
    state.releaseCalls++;
    state.lastReleased = classData->classData;
    state.replacementsLive--;
    // Poison before freeing, so a caller that kept the pointer sees garbage.
    memset(classData->classData, 0xEE, (size_t)classData->classDataLen);
    free(classData->classData);
}
#endif

#if STANDIN_OMIT != 4
WEFT_EXPORT void weftShutdown(JNIEnv* env) { (void)env; }
#endif
}
