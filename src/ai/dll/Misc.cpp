#include "Misc.h"

void handleJavaException(JNIEnv* env) {
    if (env == NULL) return;
    jthrowable pending = env->ExceptionOccurred();
    if (pending == NULL) return;
    env->ExceptionDescribe();
    env->ExceptionClear();
    env->DeleteLocalRef(pending);
}
