// A JDK 17 JVM inside the test process (one per process), with the compiled
// "app" classes on its class path, and small JNI helpers.
#pragma once
#include <jni.h>

#include <string>
#include <vector>

JNIEnv* startJvm(const std::vector<std::string>& extraOptions = {});
JavaVM* testJvm();

// Result of a static String method with no arguments, "" when it fails.
std::string callStaticString(JNIEnv* env, jclass cls, const char* method);
// A static int field.
int staticInt(JNIEnv* env, jclass cls, const char* field);
// The TestHook class as loaded by the hook class loader.
jclass testHookClass(JNIEnv* env);
// ClassLoader.getSystemClassLoader() and its parent.
jobject systemLoader(JNIEnv* env);
jobject parentOf(JNIEnv* env, jobject loader);
