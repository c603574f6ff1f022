// Class-file toolkit: hand-made bytes for the exact rules and the errors,
// real classes (java.base and javac output) for everything else.
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "ClassFile.h"
#include "FailingAlloc.h"
#include "TestClasses.h"

namespace {

// A class-file prefix (magic, versions) followed by a pool of `count` with the
// given entry bytes, in an exactly sized buffer.
struct HandPool {
    Bytes bytes;
    ConstantPool* pool = nullptr;
    PROBE_BYTE* data = nullptr;

    HandPool(int count, const Bytes& entries) {
        const PROBE_BYTE header[10] = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 61, (uint8_t)(count >> 8),
                                       (uint8_t)count};
        size_t size = sizeof header + entries.size();
        data = (PROBE_BYTE*)malloc(size);
        memcpy(data, header, sizeof header);
        if (!entries.empty()) memcpy(data + sizeof header, entries.data(), entries.size());
        bytes.assign(data, data + size);
        pool = parseConstantPool(data + 8, data + size);
    }
    ~HandPool() {
        freeConstantPool(pool);
        free(data);
    }
    size_t offsetOf(int index) const { return (size_t)(pool->entries[index] - data); }
};

TEST(NameForms, ConvertInPlace) {
    char dotted[] = "java.lang.Object";
    EXPECT_STREQ(dotToSlash(dotted), "java/lang/Object");
    EXPECT_STREQ(slashToDot(dotted), "java.lang.Object");
    char mixed[] = "a/b.c";
    EXPECT_STREQ(dotToSlash(mixed), "a/b/c");
    EXPECT_EQ(dotToSlash(nullptr), nullptr);
    EXPECT_EQ(slashToDot(nullptr), nullptr);
}

TEST(ConstantPool, IndexesEveryKindWithLongAndDoubleTakingTwoSlots) {
    // 1 Utf8 "ab", 2 Integer, 3 Class->1, 4 Float, 5 Long (6 empty),
    // 7 MethodHandle, 8 MethodType, 9 Dynamic, 10 InvokeDynamic, 11 Module,
    // 12 Package, 13 Double (14 empty), 15 NameAndType.
    HandPool p(16, {1, 0, 2, 'a', 'b', 3, 0, 0, 0, 1, 7, 0, 1, 4, 0, 0, 0, 0,
                    5, 1, 2, 3, 4, 5, 6, 7, 8, 15, 6, 0, 1, 16, 0, 1, 17, 0, 0, 0, 1,
                    18, 0, 0, 0, 1, 19, 0, 1, 20, 0, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0,
                    12, 0, 1, 0, 1});
    ASSERT_NE(p.pool, nullptr);
    EXPECT_EQ(p.pool->count, 16);
    EXPECT_EQ(p.pool->start, p.data + 10);
    EXPECT_EQ(p.pool->entries[0], nullptr);
    const size_t offsets[16] = {0, 10, 15, 20, 23, 28, 0, 37, 41, 44, 49, 54, 57, 60, 0, 69};
    for (int i = 1; i < 16; i++) {
        if (offsets[i] == 0) {
            EXPECT_EQ(p.pool->entries[i], nullptr) << i;
        } else {
            EXPECT_EQ(p.offsetOf(i), offsets[i]) << i;
        }
    }
    EXPECT_EQ(p.pool->end, p.data + p.bytes.size());
}

TEST(ConstantPool, CountOneHasNoEntries) {
    HandPool p(1, {});
    ASSERT_NE(p.pool, nullptr);
    EXPECT_EQ(p.pool->end, p.pool->start);
}

TEST(ConstantPool, RejectsTagsNotDefinedWithTheirMessage) {
    for (int tag : {0, 2, 13, 14, 21, 0xFF}) {
        // 1 Utf8 "a", 2 Integer, 3 Class->1, then the bad tag at index 4.
        std::string log = stderrOf([&] {
            HandPool p(6, {1, 0, 1, 'a', 3, 0, 0, 0, 0, 7, 0, 1, (uint8_t)tag, 0, 0, 0, 0, 0, 0});
            EXPECT_EQ(p.pool, nullptr) << tag;
        });
        char expected[96];
        snprintf(expected, sizeof expected,
                 "Unknown constant pool tag (0x%X) at constant pool index 4 (data = 0x16)", tag);
        EXPECT_NE(log.find(expected), std::string::npos) << log;
    }
}

TEST(ConstantPool, RejectsLongOrDoubleInTheLastIndexAndEntriesPastTheEnd) {
    struct Case {
        const char* what;
        int count;
        Bytes entries;
    } cases[] = {
        {"long in last index", 3, {1, 0, 1, 'a', 5, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"double in last index", 2, {6, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"utf8 longer than the bytes", 2, {1, 0, 9, 'a'}},
        {"utf8 length cut", 2, {1, 0}},
        {"count beyond the bytes", 4, {3, 0, 0, 0, 1}},
        {"fixed entry cut", 2, {10, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        stderrOf([&] {
            HandPool p(c.count, c.entries);
            EXPECT_EQ(p.pool, nullptr) << c.what;
        });
    }
}

TEST(ConstantPool, NeedsTheCountItself) {
    PROBE_BYTE* one = (PROBE_BYTE*)malloc(1);
    one[0] = 0;
    stderrOf([&] { EXPECT_EQ(parseConstantPool(one, one + 1), nullptr); });
    free(one);
}

// A failed allocation is reported, and nothing stays allocated.
TEST(FailedAllocation, PoolAndDescriptorReportItAndHoldNothing) {
    PROBE_BYTE descriptor[] = "(J[[DZ)V";
    const PROBE_BYTE header[] = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 61, 0, 2, 1, 0, 1, 'a'};
    PROBE_BYTE* data = (PROBE_BYTE*)malloc(sizeof header);
    memcpy(data, header, sizeof header);
    struct Case {
        const char* what;
        int failAt;
        std::function<void*()> call;
    } cases[] = {
        {"pool record", 0, [&]() -> void* { return parseConstantPool(data + 8, data + sizeof header); }},
        {"pool entries", 1, [&]() -> void* { return parseConstantPool(data + 8, data + sizeof header); }},
        {"descriptor", 0, [&]() -> void* { return parseDescriptor(descriptor, 8); }},
    };
    for (const Case& c : cases) {
        void* result = nullptr;
        int live = -1;
        std::string log = stderrOf([&] {
            FailingAllocScope scope(c.failAt);
            result = c.call();
            live = scope.liveBlocks();
        });
        EXPECT_EQ(result, nullptr) << c.what;
        EXPECT_EQ(live, 0) << c.what;
        EXPECT_NE(log.find("malloc failed!"), std::string::npos) << c.what;
    }
    free(data);
}

TEST(Lengths, MembersAndAttributes) {
    // A method with no attributes; one with a Code attribute of length 30.
    Bytes bare = {0, 1, 0, 2, 0, 3, 0, 0};
    EXPECT_EQ(getMemberLength(bare.data()), 8);
    EXPECT_EQ(checkedMemberLength(bare.data(), bare.data() + bare.size()), 8);
    Bytes withCode = {0, 1, 0, 2, 0, 3, 0, 1, 0, 4, 0, 0, 0, 30};
    withCode.resize(withCode.size() + 30);
    EXPECT_EQ(getAttributeLength(withCode.data() + 8), 36);
    EXPECT_EQ(getMemberLength(withCode.data()), 44);
    const PROBE_BYTE* end = withCode.data() + withCode.size();
    EXPECT_EQ(checkedMemberLength(withCode.data(), end), 44);
    EXPECT_EQ(checkedMemberLength(withCode.data(), end - 1), -1);
    EXPECT_EQ(checkedAttributeLength(withCode.data() + 8, withCode.data() + 13), -1);
}

TEST(Descriptors, ReduceToOperandTypes) {
    struct Case {
        const char* descriptor;
        const char* letters;
    } cases[] = {
        {"(Ljava/lang/String;[BII)Ljava/lang/Class;", "AAIIA"},
        {"()V", "V"},
        {"(J[[DZ)V", "LAIV"},
        {"(FDBCS)D", "FDIIID"},
        {"([Ljava/lang/Object;J)[I", "ALA"},
        {"(Ljava/lang/ClassLoader;Ljava/lang/String;[BIILjava/security/ProtectionDomain;"
         "Ljava/lang/String;)Ljava/lang/Class;",
         "AAAIIAAA"},
    };
    for (const Case& c : cases) {
        size_t n = strlen(c.descriptor);
        // Exactly sized, unterminated: the parser must keep within n bytes.
        PROBE_BYTE* d = (PROBE_BYTE*)malloc(n);
        memcpy(d, c.descriptor, n);
        char* letters = parseDescriptor(d, (PROBE_USHORT)n);
        ASSERT_NE(letters, nullptr) << c.descriptor;
        EXPECT_STREQ(letters, c.letters);
        free(letters);
        free(d);
    }
    EXPECT_EQ(getOperandTypeSize('L'), 2);
    EXPECT_EQ(getOperandTypeSize('D'), 2);
    for (char c : {'A', 'I', 'F', 'V'}) EXPECT_EQ(getOperandTypeSize(c), 1) << c;
    PROBE_BYTE other = 'Q';
    EXPECT_EQ(getOperandType(&other), 'Q');
}

TEST(Descriptors, MalformedAreRefusedWithoutOverrun) {
    for (const char* bad : {"", "(", "()", "()[", "(I", "I)V", "(L;)V", "(Ljava/lang/String)V",
                            "(X)V", "(V)V", "(I)VV", "(I)[", "([)V", "((I)V", "(I)Lx"}) {
        size_t n = strlen(bad);
        PROBE_BYTE* d = (PROBE_BYTE*)malloc(n == 0 ? 1 : n);
        memcpy(d, bad, n);
        std::string log = stderrOf([&] { EXPECT_EQ(parseDescriptor(d, (PROBE_USHORT)n), nullptr) << bad; });
        EXPECT_NE(log.find("Malformed method descriptor"), std::string::npos) << bad;
        free(d);
    }
}

// Every class of java.base and of the javac-compiled test classes: the pool is
// indexed, the structures after it end exactly at the end of the file, and
// this_class names the file.
TEST(RealClasses, WholeCorpusWalksToTheEnd) {
    std::vector<std::string> files = classFilesUnder(WEFT_JDK_CLASSES);
    size_t jdk = files.size();
    for (const char* dir : {WEFT_TEST_CLASSES17, WEFT_TEST_CLASSES8}) {
        for (const std::string& f : classFilesUnder(dir)) files.push_back(f);
    }
    ASSERT_GT(jdk, 5000u);
    int withNewTags = 0;
    for (const std::string& file : files) {
        Parsed p(readBytes(file));
        ASSERT_TRUE(p.ok) << file;
        EXPECT_EQ(p.layout.attributesEnd, (size_t)p.classData.classDataLen) << file;
        std::string name = p.className(p.layout.thisClass) + ".class";
        EXPECT_EQ(file.compare(file.size() - name.size(), name.size(), name), 0) << file;
        bool newTag = false;
        for (int i = 1; i < p.pool->count; i++) {
            if (p.pool->entries[i] != nullptr && p.pool->entries[i][0] >= 15) newTag = true;
        }
        withNewTags += newTag;
        // Unchecked and checked member lengths agree on real members.
        size_t pos = p.layout.fieldsEnd + 2;
        for (int m = 0; m < p.methodsCount(); m++) {
            int64_t checked = checkedMemberLength(p.data + pos, p.data + p.classData.classDataLen);
            ASSERT_EQ(checked, getMemberLength(p.data + pos)) << file;
            pos += (size_t)checked;
        }
    }
    // Lambdas and string concatenation are everywhere in java.base.
    EXPECT_GT(withNewTags, 300);
}

TEST(RealClasses, LayoutRefusesAPoolOfOtherBytes) {
    Parsed a(readBytes(testClass(17, "weftcf/Sample")));
    Parsed b(readBytes(testClass(17, "weftcf/Payload")));
    ASSERT_TRUE(a.ok && b.ok);
    ClassLayout layout;
    stderrOf([&] { EXPECT_FALSE(parseClassLayout(&a.classData, b.pool, &layout)); });
}

// A real class cut at every length: never a crash or an overread (ASan), and
// never accepted as whole.
TEST(RealClasses, TruncationAtEveryOffsetIsCorrupt) {
    Bytes whole = readBytes(testClass(17, "weftcf/Sample"));
    ASSERT_GT(whole.size(), 100u);
    std::string log = stderrOf([&] {
        for (size_t n = 0; n < whole.size(); n++) {
            Parsed p(Bytes(whole.data(), whole.data() + n));
            ASSERT_FALSE(p.ok) << n;
        }
    });
    EXPECT_NE(log.find("Class file ends inside the constant pool"), std::string::npos);
    EXPECT_NE(log.find("Class file is truncated"), std::string::npos);
    EXPECT_TRUE(Parsed(whole).ok);
}

}  // namespace
