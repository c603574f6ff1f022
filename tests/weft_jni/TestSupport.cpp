#include "TestSupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes readBytes(const std::string& path) {
    std::string text = readText(path);
    return Bytes(text.begin(), text.end());
}

std::string readLog(const std::string& path) {
    std::istringstream in(readText(path));
    std::string line, result;
    while (std::getline(in, line)) {
        if (line.rfind("--------------- ", 0) != 0) result += line + "\n";
    }
    return result;
}

bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

std::string classFile(const char* root, const char* name) {
    return std::string(WEFT_JNI_CLASSES) + "/" + root + "/" + name + ".class";
}

static void put16(Bytes& out, uint16_t v) {
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

static void putUtf8(Bytes& out, const std::string& text) {
    out.push_back(1);
    put16(out, (uint16_t)text.size());
    out.insert(out.end(), text.begin(), text.end());
}

Bytes tinyClass(const char* name, uint16_t major, uint16_t minor, uint16_t access) {
    Bytes out = {0xCA, 0xFE, 0xBA, 0xBE};
    put16(out, minor);
    put16(out, major);
    put16(out, 5);
    putUtf8(out, name);
    out.push_back(7);
    put16(out, 1);
    putUtf8(out, "java/lang/Object");
    out.push_back(7);
    put16(out, 3);
    put16(out, access);
    put16(out, 2);  // this_class
    put16(out, 4);  // super_class
    for (int i = 0; i < 4; i++) put16(out, 0);  // interfaces, fields, methods, attributes
    return out;
}

std::string makeTempDir() {
    char pattern[] = "/tmp/weft_jni_XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != NULL ? dir : "/tmp";
}

std::string initWeft(const std::string& dir, const std::string& props) {
    std::string propsPath = dir + "/weft.properties";
    std::string logPath = dir + "/weft.log";
    std::ofstream out(propsPath);
    out << "com.orvane.halvard.weft.jvmpi.logging.logFile=" << logPath << "\n" << props;
    out.close();
    unsetenv("QRVSWEFT_PROPS");
    weftInitialize(const_cast<char*>(propsPath.c_str()));
    return logPath;
}

std::string hookClassPath(const char* root) {
    return std::string("com.orvane.halvard.weft.jvmpi.classpath=file:") + WEFT_JNI_CLASSES + "/" +
           root + "/\n";
}

ClassData classDataOf(Bytes& bytes) {
    ClassData data;
    data.classDataLen = (int32_t)bytes.size();
    data.classData = bytes.data();
    return data;
}
