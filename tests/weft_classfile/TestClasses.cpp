#include "TestClasses.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

std::vector<std::string> classFilesUnder(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".class") {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string jdkClass(const char* internalName) {
    return std::string(WEFT_JDK_CLASSES) + "/" + internalName + ".class";
}

std::string testClass(int release, const char* internalName) {
    return std::string(release == 8 ? WEFT_TEST_CLASSES8 : WEFT_TEST_CLASSES17) + "/" +
           internalName + ".class";
}

Parsed::Parsed(const Bytes& bytes) {
    data = (PROBE_BYTE*)malloc(bytes.empty() ? 1 : bytes.size());
    if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    classData.classData = data;
    classData.classDataLen = (int32_t)bytes.size();
    if (bytes.size() < 10) return;
    pool = parseConstantPool(data + 8, data + bytes.size());
    ok = pool != nullptr && parseClassLayout(&classData, pool, &layout);
}

Parsed::~Parsed() {
    freeConstantPool(pool);
    free(data);
}

std::string Parsed::utf8(PROBE_USHORT index) const {
    PROBE_USHORT length = 0;
    const PROBE_BYTE* bytes = constantUtf8(pool, index, &length);
    return bytes ? std::string((const char*)bytes, length) : std::string("<none>");
}

std::string Parsed::className(PROBE_USHORT index) const {
    PROBE_USHORT length = 0;
    const PROBE_BYTE* bytes = constantClassName(pool, index, &length);
    return bytes ? std::string((const char*)bytes, length) : std::string("<none>");
}

size_t Parsed::findMethod(const std::string& name, const std::string& descriptor) const {
    size_t pos = layout.fieldsEnd + 2;
    for (int i = 0; i < methodsCount(); i++) {
        if (utf8(u2(pos + 2)) == name && (descriptor.empty() || utf8(u2(pos + 4)) == descriptor)) {
            return pos;
        }
        pos += (size_t)getMemberLength(data + pos);
    }
    return 0;
}

size_t Parsed::memberAttribute(size_t member, const std::string& name) const {
    size_t pos = member + 8;
    for (int i = 0; i < u2(member + 6); i++) {
        if (utf8(u2(pos)) == name) return pos;
        pos += (size_t)getAttributeLength(data + pos);
    }
    return 0;
}
