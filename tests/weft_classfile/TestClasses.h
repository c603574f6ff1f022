// Shared helpers of the class-file tests: real class files from disk, held in
// exactly sized heap buffers so a read past their end is caught by ASan.
#pragma once
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "ClassFile.h"

typedef std::vector<uint8_t> Bytes;

Bytes readBytes(const std::string& path);
void writeBytes(const std::string& path, const Bytes& bytes);
// Every *.class below dir (sorted).
std::vector<std::string> classFilesUnder(const std::string& dir);
std::string jdkClass(const char* internalName);
std::string testClass(int release, const char* internalName);

// A class file in a buffer of its exact size, with its pool and layout.
struct Parsed {
    PROBE_BYTE* data = nullptr;
    ClassData classData{0, nullptr};
    ConstantPool* pool = nullptr;
    ClassLayout layout{};
    bool ok = false;

    explicit Parsed(const Bytes& bytes);
    ~Parsed();
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    std::string utf8(PROBE_USHORT index) const;
    std::string className(PROBE_USHORT index) const;
    PROBE_USHORT u2(size_t offset) const { return readUSHORT(data + offset); }
    PROBE_ULONG u4(size_t offset) const { return readULONG(data + offset); }
    PROBE_USHORT majorVersion() const { return u2(6); }
    int methodsCount() const { return u2(layout.fieldsEnd); }
    // Offset of the method_info with this name (and descriptor, if given); 0 if none.
    size_t findMethod(const std::string& name, const std::string& descriptor = "") const;
    // Offset of the named attribute of the member at `member`; 0 if none.
    size_t memberAttribute(size_t member, const std::string& name) const;
};

// Output of the test process's stderr while `fn` runs.
template <typename Fn>
std::string stderrOf(Fn fn);

#include <gtest/gtest.h>
template <typename Fn>
std::string stderrOf(Fn fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}
