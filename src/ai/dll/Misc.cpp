#include "Misc.h"

#include "Config.h"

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
    // The caller has reported the failure in one line; the JVM's description
    // (a stack trace headed "Exception in thread ...", as if the program had
    // died) is only for a log that asks for detail.
    if (!configRead || config.loggingMessage) env->ExceptionDescribe();
    env->ExceptionClear();
    env->DeleteLocalRef(pending);
}
