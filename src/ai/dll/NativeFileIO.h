// Native half of com.orvane.halvard.weft.logging.NativeFileLoggingImpl: a log
// file of the Java hook classes, separate from weft's diagnostic log. The
// natives never throw to Java; failures are reported on standard error (or the
// current destination) through printMessage.
#pragma once
#include <stdio.h>
#include <jni.h>
#include "Log.h"

// Writes the formatted text and "\n" to `dest` and flushes it; no gate, no prefix.
void printMessage(FILE* dest, const char* message, ...) WEFT_PRINTF(2, 3);

extern "C" {
JNIEXPORT void JNICALL Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_openLogFile0(
    JNIEnv* env, jobject obj, jstring logFileName, jboolean append);
JNIEXPORT void JNICALL Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_writeLogEntry0(
    JNIEnv* env, jobject obj, jstring logEntry);
JNIEXPORT void JNICALL Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_closeLogFile0(
    JNIEnv* env, jobject obj);
JNIEXPORT void JNICALL Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_test0(
    JNIEnv* env, jobject obj);
}
