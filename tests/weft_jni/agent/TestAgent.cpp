// A small JVM tool-interface agent that drives weft the way the profiler agent
// does: every class the JVM is about to define goes through weftProcessClass
// (with no JNI environment before the JVM can run Java code), and changed bytes
// are copied into JVM memory and released at once.
#include <jvmti.h>
#include <string.h>

#include "WeftInterface.h"

namespace {

jvmtiEnv* tool = NULL;

void JNICALL onClassFileLoad(jvmtiEnv* jvmti, JNIEnv* jni, jclass, jobject, const char*, jobject,
                             jint length, const unsigned char* data, jint* newLength,
                             unsigned char** newData) {
    jvmtiPhase phase = JVMTI_PHASE_ONLOAD;
    jvmti->GetPhase(&phase);
    ClassData classData = {length, const_cast<PROBE_BYTE*>(data)};
    weftProcessClass(phase == JVMTI_PHASE_LIVE ? jni : NULL, &classData);
    if (classData.classData == data) return;
    unsigned char* copy = NULL;
    if (jvmti->Allocate(classData.classDataLen, &copy) == JVMTI_ERROR_NONE) {
        memcpy(copy, classData.classData, (size_t)classData.classDataLen);
        *newLength = classData.classDataLen;
        *newData = copy;
    }
    weftReleaseClassData(&classData);
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    if (vm->GetEnv(reinterpret_cast<void**>(&tool), JVMTI_VERSION_1_2) != JNI_OK) return JNI_ERR;
    if (!weftInitialize(options)) return JNI_ERR;
    jvmtiEventCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.ClassFileLoadHook = onClassFileLoad;
    tool->SetEventCallbacks(&callbacks, sizeof callbacks);
    tool->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, NULL);
    return JNI_OK;
}
