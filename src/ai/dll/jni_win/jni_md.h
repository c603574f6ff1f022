/* Platform part of the JNI declarations for the MinGW builds of weft (the
 * JDK's jni.h includes it). Sizes and calling convention are those of the JVM on
 * Windows: 32-bit jint, 64-bit jlong, and __stdcall natives on x86. jint is an
 * int rather than a long (same size and ABI on Windows) so printf's %d fits it. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#ifndef JNIEXPORT
#define JNIEXPORT __declspec(dllexport)
#endif
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif /* _JAVASOFT_JNI_MD_H_ */
