#include "JavaExceptions.h"

#include <stdio.h>

#include "Log.h"

void handleJavaException(JNIEnv* env) {
    if (env == NULL) return;
    jthrowable pending = env->ExceptionOccurred();
    if (pending == NULL) return;
    // The caller has reported the failure in one line; the JVM's description
    // (a stack trace headed "Exception in thread ...", as if the program had
    // died) is only for a log that asks for detail.
    if (logShowsWarnings()) env->ExceptionDescribe();
    env->ExceptionClear();
    env->DeleteLocalRef(pending);
}

namespace {

// toString() or getName() of `object`, through `method` of `type`, into `out`.
void callForText(JNIEnv* env, jobject object, const char* type, const char* method, char* out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    jclass typeClass = env->FindClass(type);
    jmethodID id = typeClass != NULL ? env->GetMethodID(typeClass, method, "()Ljava/lang/String;") : NULL;
    jstring text = id != NULL ? (jstring)env->CallObjectMethod(object, id) : NULL;
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (text != NULL) {
        const char* chars = env->GetStringUTFChars(text, NULL);
        if (chars != NULL) {
            snprintf(out, size, "%s", chars);
            env->ReleaseStringUTFChars(text, chars);
        }
        env->DeleteLocalRef(text);
    }
    if (typeClass != NULL) env->DeleteLocalRef(typeClass);
}

}  // namespace

jthrowable takeJavaException(JNIEnv* env, char* text, size_t textSize, char* className, size_t classNameSize) {
    if (textSize > 0) text[0] = '\0';
    if (className != NULL && classNameSize > 0) className[0] = '\0';
    if (env == NULL) return NULL;
    jthrowable pending = env->ExceptionOccurred();
    if (pending == NULL) return NULL;
    env->ExceptionClear();
    // With detail asked for, the JVM's own description (stack trace) too.
    if (logShowsWarnings()) {
        env->Throw(pending);
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    callForText(env, pending, "java/lang/Object", "toString", text, textSize);
    if (className != NULL) {
        jclass type = env->GetObjectClass(pending);
        callForText(env, type, "java/lang/Class", "getName", className, classNameSize);
        env->DeleteLocalRef(type);
    }
    return pending;
}
