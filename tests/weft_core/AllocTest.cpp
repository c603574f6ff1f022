// Allocation failures while the configuration is built. The test links with
// --wrap=realloc and --wrap=calloc, so a call can be made to fail on demand.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "Config.h"
#include "TestFiles.h"

namespace {

// -1: every call succeeds; n >= 0: n more calls succeed, then one fails.
int reallocsBeforeFailure = -1;
int callocsBeforeFailure = -1;

bool failNow(int* before) {
    if (*before < 0) return false;
    return (*before)-- == 0;
}

}  // namespace

extern "C" {
void* __real_realloc(void* block, size_t size);
void* __real_calloc(size_t count, size_t size);

void* __wrap_realloc(void* block, size_t size) {
    return failNow(&reallocsBeforeFailure) ? NULL : __real_realloc(block, size);
}

void* __wrap_calloc(size_t count, size_t size) {
    return failNow(&callocsBeforeFailure) ? NULL : __real_calloc(count, size);
}
}

namespace {

const std::string P = "com.orvane.halvard.weft.jvmpi.";

struct Outcome {
    PROBE_BOOL result;
    std::string err;
};

Outcome initialize(const std::string& text) {
    static int serial = 0;
    std::string path = writeFile("alloc" + std::to_string(++serial) + ".properties", text);
    unsetenv("QRVSWEFT_PROPS");
    testing::internal::CaptureStderr();
    PROBE_BOOL result = weftInitialize(text.empty() ? nullptr : &path[0]);
    reallocsBeforeFailure = -1;
    callocsBeforeFailure = -1;
    return {result, testing::internal::GetCapturedStderr()};
}

// An array that cannot grow stops the parse: the lines before it stay, the
// rest of the file is not read, and the result is false.
TEST(ConfigAlloc, ArrayThatCannotGrowStopsTheParse) {
    const struct {
        const char* key;
        int* (*count)();
    } cases[] = {
        {"include", [] { return &config.filterCount; }},
        {"exclude", [] { return &config.filterCount; }},
        {"classpath", [] { return &config.classPathCount; }},
        {"classLoader", [] { return &config.classLoaderMethodCount; }},
        {"proxy", [] { return &config.proxyMethodCount; }},
    };
    const std::string value = "=a.b:a.b:m:()V:0:1:2:3:4\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(initialize("").result);
        int builtIn = *c.count();
        std::string line = P + c.key + value;
        std::string text = line + line + P + "statistics=true\n";
        reallocsBeforeFailure = 1;  // the first line grows the array, the second cannot
        testing::internal::CaptureStderr();
        EXPECT_FALSE(parseConfig(&text[0]));
        reallocsBeforeFailure = -1;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "WEFT: Error: realloc failed!\n");
        EXPECT_EQ(*c.count(), builtIn + 1);
        EXPECT_FALSE(config.statistics);
    }
}

// The built-in lists cannot be allocated: initConfig fails, and so does
// weftInitialize unless a file parses afterwards.
TEST(ConfigAlloc, BuiltInListsThatCannotBeAllocated) {
    for (int before : {0, 1}) {
        SCOPED_TRACE(before);
        callocsBeforeFailure = before;  // 0: the class-loader list, 1: the proxy list
        Outcome outcome = initialize("");
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.err, "WEFT: Error: malloc failed!\n");
    }
    callocsBeforeFailure = 0;
    Outcome outcome = initialize(P + "statistics=true\n");
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.err, "WEFT: Error: malloc failed!\n");
    EXPECT_TRUE(config.statistics);
}

}  // namespace
