// The class-file writer: the bytes of each write and instruction, a writer
// sized ahead that never reallocates, and failures that stick.
#include <stdlib.h>
#include <string.h>

#include <functional>


#include "ClassWriter.h"
#include "FailingAlloc.h"
#include "TestClasses.h"

namespace {

Bytes written(const ClassWriter& w) { return Bytes(w.data, w.data + w.length); }

TEST(ClassWriter, WritesValuesAndInstructionsBigEndian) {
    struct Case {
        const char* what;
        std::function<bool(ClassWriter*)> emit;
        Bytes expected;
    } cases[] = {
        {"xload A 0", [](ClassWriter* w) { return xload(w, 'A', 0); }, {0x19, 0x00}},
        {"xload L 300", [](ClassWriter* w) { return xload(w, 'L', 300); }, {0xC4, 0x16, 0x01, 0x2C}},
        {"xload D F I", [](ClassWriter* w) { return xload(w, 'D', 1) && xload(w, 'F', 2) && xload(w, 'I', 3); },
         {0x18, 1, 0x17, 2, 0x15, 3}},
        {"xstore I 255", [](ClassWriter* w) { return xstore(w, 'I', 255); }, {0x36, 0xFF}},
        {"xstore A D F L",
         [](ClassWriter* w) { return xstore(w, 'A', 1) && xstore(w, 'D', 2) && xstore(w, 'F', 3) && xstore(w, 'L', 4); },
         {0x3A, 1, 0x39, 2, 0x38, 3, 0x37, 4}},
        {"astore wide", [](ClassWriter* w) { return astore(w, 256); }, {0xC4, 0x3A, 0x01, 0x00}},
        {"aload", [](ClassWriter* w) { return aload(w, 7); }, {0x19, 7}},
        {"invokes",
         [](ClassWriter* w) { return invokestatic(w, 0x1234) && invokespecial(w, 1) && invokevirtual(w, 0xFFFF); },
         {0xB8, 0x12, 0x34, 0xB7, 0, 1, 0xB6, 0xFF, 0xFF}},
        {"singles", [](ClassWriter* w) { return areturn(w) && athrow(w); }, {0xB0, 0xBF}},
        {"values", [](ClassWriter* w) {
             const PROBE_BYTE src[] = {7, 8};
             return writeU4(w, 0x01020304) && writeU2(w, 0xABCD) && writeU1(w, 9) && writeBytes(w, src, 2) &&
                    writeBytes(w, NULL, 0);
         },
         {1, 2, 3, 4, 0xAB, 0xCD, 9, 7, 8}},
        {"patches", [](ClassWriter* w) {
             return writeU4(w, 0) && writeU2(w, 0) && patchU4(w, 0, 0xA1A2A3A4) && patchU2(w, 4, 0xB1B2);
         },
         {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2}},
    };
    for (const Case& c : cases) {
        ClassWriter w;
        EXPECT_TRUE(c.emit(&w)) << c.what;
        EXPECT_FALSE(w.failed) << c.what;
        EXPECT_EQ(written(w), c.expected) << c.what;
    }
}

// Output sized ahead is allocated once, and handed over at exactly its size.
TEST(ClassWriter, ReservedSizeIsTheBufferHandedOver) {
    ClassWriter w;
    ASSERT_TRUE(writerReserve(&w, 300));
    const PROBE_BYTE* buffer = w.data;
    for (int i = 0; i < 100; i++) writeU2(&w, (unsigned)i);
    Bytes run(100, 0x5A);
    writeBytes(&w, run.data(), run.size());
    EXPECT_EQ(w.data, buffer);
    EXPECT_EQ(w.capacity, 300u);
    size_t length = 0;
    PROBE_BYTE* bytes = writerTake(&w, &length);
    ASSERT_EQ(bytes, buffer);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[199], 99);
    EXPECT_EQ(bytes[299], 0x5A);
    EXPECT_EQ(w.data, nullptr);
    EXPECT_EQ(w.length, 0u);
    free(bytes);
}

// A write that cannot be made, or a patch of bytes not written, fails the
// writer for good: every later write says so and nothing is handed over.
TEST(ClassWriter, FailuresStick) {
    struct Case {
        const char* what;
        std::function<void(ClassWriter*)> fail;
    } cases[] = {
        {"patch past the end", [](ClassWriter* w) { EXPECT_FALSE(patchU2(w, w->length - 1, 1)); }},
        {"patch far past the end", [](ClassWriter* w) { EXPECT_FALSE(patchU4(w, (size_t)-2, 1)); }},
        {"no memory", [](ClassWriter* w) {
             Bytes big(4096, 1);
             FailingAllocScope scope(0);
             EXPECT_FALSE(writeBytes(w, big.data(), big.size()));
             EXPECT_TRUE(scope.failed());
         }},
        {"reserve without memory", [](ClassWriter* w) {
             FailingAllocScope scope(0);
             EXPECT_FALSE(writerReserve(w, 1 << 20));
         }},
    };
    for (const Case& c : cases) {
        ClassWriter w;
        ASSERT_TRUE(writeU4(&w, 0x01020304)) << c.what;
        c.fail(&w);
        EXPECT_TRUE(w.failed) << c.what;
        EXPECT_EQ(w.length, 4u) << c.what;
        EXPECT_FALSE(writeU1(&w, 1)) << c.what;
        EXPECT_FALSE(aload(&w, 1)) << c.what;
        EXPECT_FALSE(patchU2(&w, 0, 1)) << c.what;
        EXPECT_EQ(w.length, 4u) << c.what;
        size_t length = 99;
        EXPECT_EQ(writerTake(&w, &length), nullptr) << c.what;
        EXPECT_EQ(length, 0u) << c.what;
    }
}

}  // namespace
