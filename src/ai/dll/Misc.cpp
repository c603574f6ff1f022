#include "Misc.h"

#if defined(_WIN32)
#include <windows.h>
void yieldThread() { Sleep(0); }
#else
#include <sched.h>
void yieldThread() { sched_yield(); }
#endif

void handleJavaException(JNIEnv* env) {
    if (env == NULL) return;
    jthrowable pending = env->ExceptionOccurred();
    if (pending == NULL) return;
    env->ExceptionDescribe();
    env->ExceptionClear();
    env->DeleteLocalRef(pending);
}
