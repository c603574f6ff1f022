// The interception layer's portable half: PE tables read from images built in
// a buffer, and the rules that decide what a slot gets.
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "intercept.h"
#include "intercept_match.h"
#include "intercept_pe.h"

namespace {

// A PE32+ (or PE32) image in memory, laid out by hand.
struct ImageBuilder {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x1000);
    bool pe32 = false;

    void put16(size_t at, uint16_t v) { memcpy(&bytes[at], &v, 2); }
    void put32(size_t at, uint32_t v) { memcpy(&bytes[at], &v, 4); }
    void putPtr(size_t at, uint64_t v) { memcpy(&bytes[at], &v, pe32 ? 4 : 8); }
    void putString(size_t at, const char* s) { memcpy(&bytes[at], s, strlen(s) + 1); }
    size_t width() const { return pe32 ? 4 : 8; }

    static const size_t NT = 0x40, OPT = NT + 24;
    void headers() {
        bytes[0] = 'M';
        bytes[1] = 'Z';
        put32(0x3c, NT);
        memcpy(&bytes[NT], "PE\0\0", 4);
        put16(OPT, pe32 ? 0x10b : 0x20b);
        put32(OPT + 56, (uint32_t)bytes.size());
        put32(OPT + (pe32 ? 92 : 108), 16);
    }
    void directory(unsigned index, uint32_t rva, uint32_t size) {
        size_t at = OPT + (pe32 ? 96 : 112) + index * 8;
        put32(at, rva);
        put32(at + 4, size);
    }
    // Thunks at names/addresses for the given imports ("#5" is ordinal 5);
    // the address table gets bound values from `bound` (or a copy of names).
    void thunks(size_t names, size_t addresses, size_t strings, std::vector<std::string> imports,
                std::vector<uint64_t> bound) {
        for (size_t i = 0; i < imports.size(); ++i) {
            uint64_t thunk;
            if (imports[i][0] == '#') {
                thunk = (uint64_t)1 << (width() * 8 - 1) | (uint64_t)std::stoi(imports[i].substr(1));
            } else {
                thunk = strings;
                putString(strings + 2, imports[i].c_str());
                strings += 2 + imports[i].size() + 1;
            }
            putPtr(names + i * width(), thunk);
            putPtr(addresses + i * width(), i < bound.size() ? bound[i] : thunk);
        }
    }
};

// The test image: kernel32 imports (GetProcAddress bound to 0x1111, ordinal 7
// bound to 0x2222), a second descriptor for ws2_32 (connect), and a delay
// table for ws2_32 whose slots still hold stubs inside the image.
ImageBuilder testImage() {
    ImageBuilder b;
    b.headers();
    b.directory(1, 0x200, 60);
    b.put32(0x200 + 0, 0x300);   // OriginalFirstThunk
    b.put32(0x200 + 12, 0x280);  // Name
    b.put32(0x200 + 16, 0x400);  // FirstThunk
    b.putString(0x280, "KERNEL32.dll");
    b.thunks(0x300, 0x400, 0x500, {"GetProcAddress", "#7"}, {0x1111, 0x2222});
    b.put32(0x214 + 0, 0x340);
    b.put32(0x214 + 12, 0x290);
    b.put32(0x214 + 16, 0x440);
    b.putString(0x290, "WS2_32.dll");
    b.thunks(0x340, 0x440, 0x560, {"connect"}, {0x3333});
    b.directory(13, 0x600, 64);
    b.put32(0x600 + 0, 1);       // offsets, not addresses
    b.put32(0x600 + 4, 0x2a0);   // DLL name
    b.put32(0x600 + 12, 0x700);  // IAT
    b.put32(0x600 + 16, 0x780);  // INT
    b.putString(0x2a0, "ws2_32.dll");
    b.thunks(0x780, 0x700, 0x800, {"send", "recv"}, {0x0f00, 0x0f10});
    return b;
}

struct Seen {
    std::string dll, name;
    uint16_t ordinal;
    size_t slotOffset;
    bool delayed;
};

std::vector<Seen> walk(uint8_t* base, size_t size, bool* ok = nullptr) {
    std::vector<Seen> seen;
    struct Ctx {
        std::vector<Seen>* seen;
        uint8_t* base;
    } ctx = {&seen, base};
    bool result = interceptWalkImports(
        base, size,
        [](void* c, const InterceptImport& i) {
            Ctx* state = static_cast<Ctx*>(c);
            state->seen->push_back({i.dll, i.name ? i.name : "", i.ordinal,
                                  (size_t)((uint8_t*)i.slot - state->base), i.delayed});
        },
        &ctx);
    if (ok) *ok = result;
    return seen;
}

TEST(InterceptPe, WalksImportAndDelayTables) {
    ImageBuilder b = testImage();
    bool ok = false;
    std::vector<Seen> seen = walk(b.bytes.data(), b.bytes.size(), &ok);
    ASSERT_TRUE(ok);
    struct Expect {
        const char* dll;
        const char* name;
        uint16_t ordinal;
        size_t slot;
        bool delayed;
    } expected[] = {
        {"KERNEL32.dll", "GetProcAddress", 0, 0x400, false},
        {"KERNEL32.dll", "", 7, 0x408, false},
        {"WS2_32.dll", "connect", 0, 0x440, false},
        {"ws2_32.dll", "send", 0, 0x700, true},
        {"ws2_32.dll", "recv", 0, 0x708, true},
    };
    ASSERT_EQ(seen.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].dll, expected[i].dll);
        EXPECT_EQ(seen[i].name, expected[i].name);
        EXPECT_EQ(seen[i].ordinal, expected[i].ordinal);
        EXPECT_EQ(seen[i].slotOffset, expected[i].slot);
        EXPECT_EQ(seen[i].delayed, expected[i].delayed);
    }
    EXPECT_EQ(interceptImageSize(b.bytes.data(), 0x200), b.bytes.size());
}

// Every truncation of the image, in a buffer of exactly that size: the walk
// reads nothing past it (the sanitizer build sees any stray read) and reports
// only entries wholly inside.
TEST(InterceptPe, TruncatedImagesAreReadWithinBounds) {
    ImageBuilder b = testImage();
    for (size_t size = 0; size <= b.bytes.size(); size += 4) {
        std::vector<uint8_t> copy(b.bytes.begin(), b.bytes.begin() + (std::ptrdiff_t)size);
        uint8_t* base = size > 0 ? copy.data() : nullptr;
        for (const Seen& s : walk(base, size)) EXPECT_LE(s.slotOffset + 8, size);
        interceptFindExport(base, size, "send", nullptr);
    }
}

TEST(InterceptPe, RefusesWhatIsNotAnImageOfThisWidth) {
    ImageBuilder pe32;
    pe32.pe32 = true;
    pe32.headers();
    bool ok = true;
    walk(pe32.bytes.data(), pe32.bytes.size(), &ok);
    EXPECT_EQ(ok, sizeof(void*) == 4);

    ImageBuilder damaged = testImage();
    memcpy(&damaged.bytes[ImageBuilder::NT], "PX\0\0", 4);
    walk(damaged.bytes.data(), damaged.bytes.size(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(interceptImageSize(damaged.bytes.data(), 0x200), 0u);
}

TEST(InterceptPe, DescriptorWithNameOutsideTheImageIsSkipped) {
    ImageBuilder b = testImage();
    b.put32(0x200 + 12, 0x7fffffff);
    std::vector<Seen> seen = walk(b.bytes.data(), b.bytes.size());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "connect");
}

// The export table: names sorted or not, a forwarder, an absent name.
TEST(InterceptPe, FindsExportsAndForwarders) {
    ImageBuilder b;
    b.headers();
    const uint32_t dir = 0x900;
    b.directory(0, dir, 0x200);
    b.put32(dir + 20, 3);          // functions
    b.put32(dir + 24, 3);          // names
    b.put32(dir + 28, dir + 0x40); // AddressOfFunctions
    b.put32(dir + 32, dir + 0x60); // AddressOfNames
    b.put32(dir + 36, dir + 0x80); // AddressOfNameOrdinals
    b.put32(dir + 0x40, 0xc00);
    b.put32(dir + 0x44, dir + 0x100);  // inside the directory: forwarder
    b.put32(dir + 0x48, 0xc40);
    const char* names[] = {"send", "GetQueuedCompletionStatusEx", "recv"};
    uint32_t at = dir + 0xa0;
    for (uint16_t i = 0; i < 3; ++i) {
        b.put32(dir + 0x60 + i * 4, at);
        b.put16(dir + 0x80 + i * 2, i);
        b.putString(at, names[i]);
        at += (uint32_t)strlen(names[i]) + 1;
    }
    b.putString(dir + 0x100, "kernelbase.GetQueuedCompletionStatusEx");
    uint8_t* base = b.bytes.data();
    const char* forwarder = "x";
    EXPECT_EQ(interceptFindExport(base, b.bytes.size(), "send", &forwarder), base + 0xc00);
    EXPECT_EQ(forwarder, nullptr);
    EXPECT_EQ(interceptFindExport(base, b.bytes.size(), "recv", nullptr), base + 0xc40);
    EXPECT_EQ(interceptFindExport(base, b.bytes.size(), "GetQueuedCompletionStatusEx", &forwarder),
              nullptr);
    EXPECT_STREQ(forwarder, "kernelbase.GetQueuedCompletionStatusEx");
    EXPECT_EQ(interceptFindExport(base, b.bytes.size(), "Send", nullptr), nullptr);
}

TEST(InterceptMatch, ModuleNames) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"WS2_32.dll", "ws2_32.dll", true},
        {"ws2_32", "WS2_32.DLL", true},
        {"C:\\Windows\\System32\\ws2_32.dll", "ws2_32.dll", true},
        {"ws2_32.dll", "wsock32.dll", false},
        {"ws2_32.dl", "ws2_32.dll", false},
        {"kernel32.dll", "kernelbase.dll", false},
        {"", ".dll", false},
    };
    for (const Case& c : cases) EXPECT_EQ(interceptSameModule(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_TRUE(interceptIsApiSet("API-MS-Win-Core-IO-L1-1-1.dll"));
    EXPECT_TRUE(interceptIsApiSet("ext-ms-win-foo-l1-1-0.dll"));
    EXPECT_FALSE(interceptIsApiSet("kernel32.dll"));
    EXPECT_TRUE(interceptDelayModuleMatches("api-ms-win-core-io-l1-1-1.dll", "kernel32.dll"));
    EXPECT_FALSE(interceptDelayModuleMatches("api-ms-win-core-io-l1-1-1.dll", "ws2_32.dll"));
    EXPECT_TRUE(interceptDelayModuleMatches("WS2_32.DLL", "ws2_32.dll"));
}

TEST(InterceptMatch, WhatASlotGets) {
    int sendReal, gqcs, gqcsBase, other;
    InterceptHook hooks[] = {
        {"ws2_32.dll", "send", (void*)1, &sendReal},
        {"ws2_32.dll", "recv", (void*)2, nullptr},  // its module is not loaded
        {"kernel32.dll", "GetQueuedCompletionStatusEx", (void*)3, &gqcs},
    };
    InterceptEntry store[3];
    InterceptTable table = {store, 0, 3};
    for (InterceptHook& h : hooks) ASSERT_TRUE(interceptTableAdd(&table, &h));
    EXPECT_FALSE(interceptTableAdd(&table, &hooks[0]));
    store[0].addresses[0] = &sendReal;
    store[2].addresses[0] = &gqcs;
    store[2].addresses[1] = &gqcsBase;

    const uintptr_t start = 0x10000, end = 0x20000;
    struct Case {
        const char* dll;
        const char* name;
        bool delayed;
        const void* current;
        void* expected;
    } cases[] = {
        {"ws2_32.dll", "send", false, &sendReal, (void*)1},        // bound by name
        {"ws2_32.dll", nullptr, false, &sendReal, (void*)1},       // bound by ordinal
        {"api-ms-win-core-io-l1-1-1.dll", "GetQueuedCompletionStatusEx", false, &gqcsBase, (void*)3},
        {"ws2_32.dll", "send", false, &other, nullptr},            // someone else's
        {"ws2_32.dll", "send", true, (void*)0x10040, (void*)1},    // unbound delay slot
        {"WS2_32.DLL", "recv", true, (void*)0x10040, nullptr},     // real not known yet
        {"ws2_32.dll", "send", false, (void*)0x10040, nullptr},    // not a delay slot
        {"ws2_32.dll", "send", true, (void*)0x30000, nullptr},     // bound elsewhere
        {"api-ms-win-core-io-l1-1-1.dll", "GetQueuedCompletionStatusEx", true, (void*)0x10040,
         (void*)3},
        {"ws2_32.dll", "send", false, (void*)1, nullptr},          // already ours
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dll) + " " + (c.name ? c.name : "#"));
        EXPECT_EQ(interceptReplacementFor(&table, c.dll, c.name, c.delayed, c.current, start, end),
                  c.expected);
    }
}

TEST(InterceptMatch, SlotsKeepTheFirstOriginal) {
    InterceptSlot store[2];
    InterceptSlots slots = {store, 0, 2};
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    ASSERT_TRUE(interceptSlotsRemember(&slots, &a, (void*)10, (void*)11));
    ASSERT_TRUE(interceptSlotsRemember(&slots, &a, (void*)11, (void*)12));  // patched again
    EXPECT_EQ(interceptSlotsFind(&slots, &a)->original, (void*)10);
    EXPECT_EQ(interceptSlotsFind(&slots, &a)->replacement, (void*)12);
    ASSERT_TRUE(interceptSlotsRemember(&slots, &b, (void*)20, (void*)21));
    EXPECT_FALSE(interceptSlotsRemember(&slots, &c, (void*)30, (void*)31));
    EXPECT_EQ(interceptSlotsFind(&slots, &c), nullptr);
    interceptSlotsForget(&slots, (uintptr_t)&b, (uintptr_t)&b + sizeof(void*));
    EXPECT_EQ(slots.count, 1u);
    EXPECT_EQ(interceptSlotsFind(&slots, &b), nullptr);
    EXPECT_NE(interceptSlotsFind(&slots, &a), nullptr);
}

TEST(InterceptMatch, ScanRecordsAreReplacedAndForgotten) {
    InterceptScan store[2];
    InterceptScans scans = {store, 0, 2};
    interceptScansPut(&scans, {0x10000, 7, 1, nullptr, nullptr});
    interceptScansPut(&scans, {0x10000, 8, 2, nullptr, nullptr});  // same base: replaced
    interceptScansPut(&scans, {0x20000, 9, 2, nullptr, nullptr});
    interceptScansPut(&scans, {0x30000, 9, 2, nullptr, nullptr});  // full: not kept
    ASSERT_EQ(scans.count, 2u);
    EXPECT_EQ(interceptScansFind(&scans, 0x10000)->stamp, 8u);
    EXPECT_EQ(interceptScansFind(&scans, 0x30000), nullptr);
    interceptScansForget(&scans, 0x10000, 0x18000);
    EXPECT_EQ(interceptScansFind(&scans, 0x10000), nullptr);
    EXPECT_NE(interceptScansFind(&scans, 0x20000), nullptr);
}

TEST(InterceptPe, StampTellsImagesApart) {
    ImageBuilder a = testImage();
    ImageBuilder b = testImage();
    b.put32(ImageBuilder::NT + 8, 0x12345678);  // another link time
    EXPECT_NE(interceptImageStamp(a.bytes.data(), a.bytes.size()), 0u);
    EXPECT_NE(interceptImageStamp(a.bytes.data(), a.bytes.size()),
              interceptImageStamp(b.bytes.data(), b.bytes.size()));
    EXPECT_EQ(interceptImageStamp(a.bytes.data(), 0x20), 0u);
}

}  // namespace
