// Shared helpers of the weft JNI tests: files, hand-made class files, a fresh
// configuration per test, and (JvmSupport) a JDK 17 JVM in the test process.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "Config.h"
#include "WeftInterface.h"

typedef std::vector<uint8_t> Bytes;

std::string readText(const std::string& path);
Bytes readBytes(const std::string& path);
// The log without the separator line written when the file is opened.
std::string readLog(const std::string& path);
bool fileExists(const std::string& path);
size_t countOf(const std::string& text, const std::string& part);

// A compiled test class: root is app, targets, hook, ...; name in slash form.
std::string classFile(const char* root, const char* name);

// A minimal class file: this_class `name`, super java/lang/Object, no members.
// Pool: 1 Utf8 name, 2 Class #1, 3 Utf8 java/lang/Object, 4 Class #3.
Bytes tinyClass(const char* name, uint16_t major = 52, uint16_t minor = 0, uint16_t access = 0x21);

// A new private directory under /tmp.
std::string makeTempDir();

// Writes a properties file with `props` plus a log file in `dir` and runs
// weftInitialize on it. Returns the log file's path.
std::string initWeft(const std::string& dir, const std::string& props);

// The hook class path line for one of the compiled roots.
std::string hookClassPath(const char* root);

// A ClassData over `bytes` (the caller's buffer).
ClassData classDataOf(Bytes& bytes);
