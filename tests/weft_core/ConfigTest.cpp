// Configuration: built-in defaults, properties files and their effect on
// `config`, the "\u" decoding, split and the configuration dump.
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Config.h"
#include "DumpConfig.h"
#include "TestFiles.h"

namespace {

const std::string P = "com.orvane.halvard.weft.jvmpi.";
const std::string HOOK_KEY = "com.orvane.halvard.weft.injector.IJVMPIClassLoadHook";

PROBE_BOOL loadProperties(const std::string& text) {
    static int serial = 0;
    std::string path = writeFile("props" + std::to_string(++serial) + ".properties", text);
    unsetenv("QRVSWEFT_PROPS");
    return weftInitialize(&path[0]);
}

const Filter& lastFilter() { return config.filters[config.filterCount - 1]; }
std::string str(const char* text) { return text != nullptr ? text : "<none>"; }

void expectDefaults(int extraFilters = 0) {
    EXPECT_STREQ(config.hookClassName, "com.orvane.halvard.weft.injector.JVMPIClassLoadHook");
    EXPECT_EQ(config.classLoaderMethodCount, 7);
    EXPECT_EQ(config.proxyMethodCount, 2);
    EXPECT_EQ(config.filterCount, 15 + extraFilters);
    EXPECT_EQ(config.classPathCount, 0);
    EXPECT_TRUE(config.instrumentDefineClass);
    EXPECT_EQ(config.delegateTo, 0);
    EXPECT_TRUE(config.loggingException);
    EXPECT_FALSE(config.loggingMessage);
    EXPECT_FALSE(config.loggingText);
    EXPECT_FALSE(config.loggingEntryExit);
    EXPECT_FALSE(config.includeInterfaces);
    EXPECT_FALSE(config.statistics);
    EXPECT_FALSE(config.dumpClasses);
    EXPECT_EQ(config.dumpPath, nullptr);
    EXPECT_EQ(config.logFileName, nullptr);
}

TEST(Config, DefaultsWithoutAnyFile) {
    unsetenv("QRVSWEFT_PROPS");
    EXPECT_TRUE(weftInitialize(nullptr));
    EXPECT_TRUE(configRead);  // the flags rule from now on
    expectDefaults();
    EXPECT_STREQ(config.filters[0].filterString, "java/");
    EXPECT_STREQ(config.filters[13].filterString, "jrockit/");
    EXPECT_STREQ(config.filters[7].filterString, "com/halvard/morv");
    for (int i = 0; i < 14; i++) EXPECT_FALSE(config.filters[i].isInclude) << i;
    EXPECT_STREQ(config.filters[14].filterString, "");
    EXPECT_TRUE(config.filters[14].isInclude);

    const DefineClassMethod& first = config.classLoaderMethods[0];
    EXPECT_STREQ(first.fromClassName, "java/lang/ClassLoader");
    EXPECT_EQ(first.fromClassNameLength, 21u);
    EXPECT_STREQ(first.toClassName, "java/lang/ClassLoader");
    EXPECT_STREQ(first.methodName, "defineClass0");
    EXPECT_STREQ(first.methodDescriptor,
                 "(Ljava/lang/String;[BIILjava/security/ProtectionDomain;[Ljava/security/cert/Certificate;[B)Ljava/lang/Class;");
    EXPECT_EQ(first.parameterIndex.classLoader, 0);
    EXPECT_EQ(first.parameterIndex.length, 4);
    EXPECT_STREQ(config.classLoaderMethods[6].methodName, "defineClassImpl");
    EXPECT_STREQ(config.proxyMethods[1].fromClassName, "java/lang/reflect/Proxy");
    EXPECT_STREQ(config.proxyMethods[1].methodDescriptor, "(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)Ljava/lang/Class;");

    // A second initialisation starts over instead of stacking the built-ins.
    EXPECT_TRUE(weftInitialize(nullptr));
    expectDefaults();
}

TEST(Config, MissingOrUnreadableFileKeepsDefaults) {
    std::string missing = scratchDir() + "no-such.properties";
    EXPECT_TRUE(weftInitialize(&missing[0]));
    EXPECT_TRUE(configRead);
    expectDefaults();
    std::string directory = scratchDir();  // opens, but cannot be read as a file
    EXPECT_TRUE(weftInitialize(&directory[0]));
    expectDefaults();
}

TEST(Config, EnvironmentVariableWinsOverOptionText) {
    std::string fromOption = writeFile("option.properties", P + "include=option");
    std::string fromEnv = writeFile("env.properties", P + "include=env");
    const struct {
        const char* env;  // nullptr: unset
        const char* expected;
    } cases[] = {{fromEnv.c_str(), "env"}, {"", "option"}, {nullptr, "option"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(str(c.env));
        if (c.env != nullptr) {
            setenv("QRVSWEFT_PROPS", c.env, 1);
        } else {
            unsetenv("QRVSWEFT_PROPS");
        }
        EXPECT_TRUE(weftInitialize(&fromOption[0]));
        ASSERT_EQ(config.filterCount, 16);
        EXPECT_STREQ(lastFilter().filterString, c.expected);
    }
    // With no option text the variable alone names the file.
    setenv("QRVSWEFT_PROPS", fromEnv.c_str(), 1);
    EXPECT_TRUE(weftInitialize(nullptr));
    EXPECT_STREQ(lastFilter().filterString, "env");
    unsetenv("QRVSWEFT_PROPS");
}

struct Case {
    const char* name;
    std::string text;
    PROBE_BOOL result;
    std::function<void()> check;
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loadProperties(c.text), c.result);
        EXPECT_TRUE(configRead);
        c.check();
    }
}

TEST(Config, LineEndsSeparatorsAndComments) {
    std::vector<Case> cases;
    for (const char* eol : {"\n", "\r", "\r\n"}) {
        for (const char* last : {"", "\n"}) {
            cases.push_back({"line ends", P + "include=a" + eol + eol + P + "exclude=b" + (last[0] ? eol : ""),
                             TRUE, [] {
                                 ASSERT_EQ(config.filterCount, 17);
                                 EXPECT_STREQ(config.filters[15].filterString, "a");
                                 EXPECT_TRUE(config.filters[15].isInclude);
                                 EXPECT_STREQ(config.filters[16].filterString, "b");
                                 EXPECT_FALSE(config.filters[16].isInclude);
                             }});
        }
    }
    for (const char* separator : {"=v", " = v", " : v", ":v", " v", "\tv", "\t=\tv", "=v trailing words"}) {
        cases.push_back({separator, "  " + P + "include" + separator, TRUE, [] {
                             ASSERT_EQ(config.filterCount, 16);
                             EXPECT_STREQ(lastFilter().filterString, "v");
                         }});
    }
    cases.push_back({"key alone", P + "include\n", TRUE, [] {
                         ASSERT_EQ(config.filterCount, 16);
                         EXPECT_STREQ(lastFilter().filterString, "");
                     }});
    cases.push_back({"comments", "# one\n  ! two\n\n\t#" + P + "include=x\n" + P + "include=a#b\n", TRUE, [] {
                         ASSERT_EQ(config.filterCount, 16);
                         EXPECT_STREQ(lastFilter().filterString, "a#b");
                     }});
    cases.push_back({"NUL ends the value", P + "include=ab" + std::string(1, '\0') + "cd\n", TRUE, [] {
                         ASSERT_EQ(config.filterCount, 16);
                         EXPECT_STREQ(lastFilter().filterString, "ab");
                     }});
    cases.push_back({"escape in the key", P + "incl\\u0075de=x", TRUE, [] {
                         ASSERT_EQ(config.filterCount, 16);
                         EXPECT_STREQ(lastFilter().filterString, "x");
                     }});
    cases.push_back({"bad escape drops only its own line",
                     P + "logging.loggingMessage=true\n" + P + "include=C:\\users\\me\n" + P + "include=x\n",
                     TRUE, [] {
                         EXPECT_TRUE(config.loggingMessage);
                         ASSERT_EQ(config.filterCount, 16);
                         EXPECT_STREQ(lastFilter().filterString, "x");
                     }});
    cases.push_back({"bad escape in a comment is no matter",
                     "# C:\\users\\me\n" + P + "include=x\n", TRUE, [] {
                         ASSERT_EQ(config.filterCount, 16);
                     }});
    cases.push_back({"unknown key", P + "nosuchkey=1\n" + P + "statistics=true", TRUE,
                     [] { EXPECT_TRUE(config.statistics); }});
    runCases(cases);
}

TEST(Config, ValuesOfTheKeys) {
    std::vector<Case> cases = {
        {"filters in file order", P + "exclude=\n" + P + "include=java.util.\n", TRUE,
         [] {
             ASSERT_EQ(config.filterCount, 17);
             EXPECT_STREQ(config.filters[15].filterString, "");
             EXPECT_EQ(config.filters[15].filterLength, 0);
             EXPECT_FALSE(config.filters[15].isInclude);
             EXPECT_STREQ(config.filters[16].filterString, "java/util/");
             EXPECT_EQ(config.filters[16].filterLength, 10);
             EXPECT_TRUE(config.filters[16].isInclude);
         }},
        {"booleans", P + "includeInterfaces=true\n" + P + "statistics=True\n" + P + "instrumentDefineClass=\n" +
                         P + "dumpClasses=true\n" + P + "logging.loggingText=1\n" + P +
                         "logging.loggingEntryExit=true\n" + P + "logging.loggingException=false\n",
         TRUE,
         [] {
             EXPECT_TRUE(config.includeInterfaces);
             EXPECT_FALSE(config.statistics);
             EXPECT_FALSE(config.instrumentDefineClass);
             EXPECT_TRUE(config.dumpClasses);
             EXPECT_FALSE(config.loggingText);
             EXPECT_TRUE(config.loggingEntryExit);
             EXPECT_FALSE(config.loggingException);
         }},
        {"hook class and log file: the last wins",
         HOOK_KEY + "=a.First\n" + HOOK_KEY + "=b.Second\n" + P + "logging.logFile=one\n" + P + "logging.logFile=two",
         TRUE,
         [] {
             EXPECT_STREQ(config.hookClassName, "b.Second");
             EXPECT_STREQ(config.logFileName, "two");
         }},
        {"class paths in order", P + "classpath=file:/a.jar\n" + P + "classpath=file:/b/", TRUE,
         [] {
             ASSERT_EQ(config.classPathCount, 2);
             EXPECT_STREQ(config.classPaths[0], "file:/a.jar");
             EXPECT_STREQ(config.classPaths[1], "file:/b/");
         }},
        {"classLoader and proxy entries",
         P + "classLoader=com.x.Loader:com.x.Base:define.It:(Ljava.lang.String;)V:1:2:3:4:70000\n" + P +
             "proxy=a:b:c:d:5:6:7:8:\n",
         TRUE,
         [] {
             ASSERT_EQ(config.classLoaderMethodCount, 8);
             const DefineClassMethod& m = config.classLoaderMethods[7];
             EXPECT_STREQ(m.fromClassName, "com/x/Loader");
             EXPECT_EQ(m.fromClassNameLength, 12u);
             EXPECT_STREQ(m.toClassName, "com/x/Base");
             EXPECT_STREQ(m.methodName, "define/It");
             EXPECT_STREQ(m.methodDescriptor, "(Ljava/lang/String;)V");
             EXPECT_EQ(m.parameterIndex.classLoader, 1);
             EXPECT_EQ(m.parameterIndex.className, 2);
             EXPECT_EQ(m.parameterIndex.byteArray, 3);
             EXPECT_EQ(m.parameterIndex.offset, 4);
             EXPECT_EQ(m.parameterIndex.length, (PROBE_USHORT)70000);
             ASSERT_EQ(config.proxyMethodCount, 3);
             EXPECT_EQ(config.proxyMethods[2].parameterIndex.offset, 8);
             EXPECT_EQ(config.proxyMethods[2].parameterIndex.length, 0);  // empty last field
         }},
    };
    for (const char* bad : {"a:b:c:d:0:1:2:3", "a:b:c:d:0:1:2:3:4:5", "", "a:b:c:d:0:1:x8:3:4"}) {
        // The bad entry alone is left out; the lines around it take effect.
        cases.push_back({bad, P + "include=before\n" + P + "classLoader=" + bad + "\n" + P + "include=after\n", TRUE,
                         [] {
                             ASSERT_EQ(config.filterCount, 17);
                             EXPECT_STREQ(lastFilter().filterString, "after");
                             EXPECT_EQ(config.classLoaderMethodCount, 7);
                             EXPECT_FALSE(weftWantsEarlyClasses());
                         }});
    }
    runCases(cases);
}

// Every problem of a properties file is one line on standard error that names
// the file and line and what weft does about it; it costs only its own setting.
TEST(Config, EachBadLineIsOneMessageAndCostsOnlyItsOwnSetting) {
    std::string existing = writeFile("hook.jar", "");
    const struct {
        const char* name;
        std::string lines;     // line 2 of the file; line 1 and 3 are includes
        std::string message;   // after "WEFT: Error: <file>:2: "; empty: none
        std::function<void()> check;
    } cases[] = {
        {"boolean not true or false", P + "statistics=yes please",
         P + "statistics=yes is not true or false; it is taken as false.", [] { EXPECT_FALSE(config.statistics); }},
        {"bad escape", P + "dumpPath=C:\\users\\me",
         "invalid Unicode escape \\users (a Windows path needs \\\\ or /); the line is ignored.",
         [] { EXPECT_EQ(config.dumpPath, nullptr); }},
        {"classLoader with too few fields", P + "classLoader=a:b:c",
         P + "classLoader: it has 3 fields where 9 are needed (class:class:method:descriptor and five argument "
             "slots, separated by ':'); this entry is ignored, the others apply.",
         [] { EXPECT_EQ(config.classLoaderMethodCount, BUILT_IN_CLASS_LOADER_METHODS); }},
        {"proxy slot not a number", P + "proxy=a:b:c:d:0:one:2:3:4",
         P + "proxy: field 6, 'one', is not a number (class:class:method:descriptor and five argument slots, "
             "separated by ':'); this entry is ignored, the others apply.",
         [] { EXPECT_EQ(config.proxyMethodCount, BUILT_IN_PROXY_METHODS); }},
        {"delegateTo unknown", P + "delegateTo=parent",
         P + "delegateTo=parent is not boot, extension, system or @<class name>; the line is ignored.",
         [] { EXPECT_EQ(config.delegateTo, DELEGATE_TO_BOOT); }},
        {"misspelt key", P + "clasLoader=x", P + "clasLoader is not a weft key; the line is ignored.",
         [] { EXPECT_EQ(config.classPathCount, 0); }},
        {"class path entry without a scheme", P + "classpath=/opt/hook.jar",
         P + "classpath=/opt/hook.jar is not a URL (write file:/opt/hook.jar for a jar or a folder); the entry is "
             "ignored.",
         [] { EXPECT_EQ(config.classPathCount, 0); }},
        {"missing jar", P + "classpath=file:/no/such/hook.jar",
         P + "classpath=file:/no/such/hook.jar: /no/such/hook.jar does not exist (No such file or directory); the "
             "hook cannot load classes from it.",
         [] { EXPECT_EQ(config.classPathCount, 1); }},
        {"existing jar", P + "classpath=file://" + existing, "", [] { EXPECT_EQ(config.classPathCount, 1); }},
        {"relative file: URL from the file's folder", P + "classpath=file:hook.jar", "", [=] {
             ASSERT_EQ(config.classPathCount, 1);
             EXPECT_EQ(std::string(config.classPaths[0]), "file:" + existing);
         }},
        {"other keys are not weft's business", "other.key=1", "", [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = writeFile("bad.properties", P + "include=a\n" + c.lines + "\n" + P + "include=b\n");
        unsetenv("QRVSWEFT_PROPS");
        testing::internal::CaptureStderr();
        EXPECT_TRUE(weftInitialize(&path[0]));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.message.empty() ? "" : "WEFT: Error: " + path + ":2: " + c.message + "\n");
        ASSERT_EQ(config.filterCount, 17);
        EXPECT_STREQ(lastFilter().filterString, "b");
        EXPECT_FALSE(config.hookOff);
        c.check();
    }
}

// A file weft cannot use is one line, and the hook stays off for the run.
TEST(Config, AFileThatCannotBeUsedIsOneLineAndTheHookIsOff) {
    std::string missing = scratchDir() + "missing.properties";
    std::string random = writeFile("random.txt", "just some text\nfrom = somewhere else\n");
    std::string comments = writeFile("comments.properties", "# nothing set\n");
    const struct {
        const char* name;
        std::string file;
        std::string message;
        PROBE_BOOL hookOff;
    } cases[] = {
        {"missing", missing,
         "WEFT: Error: Cannot open config file '" + missing +
             "' (No such file or directory); the file is ignored and the hook is off.\n",
         TRUE},
        {"a folder", scratchDir(),
         "WEFT: Error: Cannot read config file '" + scratchDir() +
             "' (it is a folder); the file is ignored and the hook is off.\n",
         TRUE},
        {"not a weft file", random,
         "WEFT: Error: Config file '" + random +
             "' holds no weft key (com.orvane.halvard.weft.*); it is ignored and the hook is off.\n",
         TRUE},
        {"only comments: the built-in defaults", comments, "", FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsetenv("QRVSWEFT_PROPS");
        std::string name = c.file;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(weftInitialize(&name[0]));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(config.hookOff, c.hookOff);
    }
}

TEST(Config, DumpPathForms) {
    const struct {
        std::string value;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {"/tmp/dump", "/tmp/dump/"},
        {"/tmp/dump/", "/tmp/dump/"},
        {"C:\\dump\\", "C:\\dump\\"},
        {"", "/"},
        {std::string(65534, 'd'), nullptr},  // fits with its '/'... checked below
        {std::string(65535, 'd'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.size());
        EXPECT_TRUE(loadProperties(P + "dumpPath=" + c.value + "\n" + P + "statistics=true"));
        EXPECT_TRUE(config.statistics);
        if (c.value.size() == 65534) {
            // 65534 characters and the appended '/' are exactly what a dump counts.
            ASSERT_NE(config.dumpPath, nullptr);
            EXPECT_EQ(strlen(config.dumpPath), 65535u);
        } else if (c.stored == nullptr) {
            EXPECT_EQ(config.dumpPath, nullptr);
        } else {
            EXPECT_STREQ(config.dumpPath, c.stored);
        }
    }
}

TEST(Config, DelegateToAndInstrumentDefineClass) {
    std::vector<Case> cases = {
        {"named class", P + "instrumentDefineClass=false\n" + P + "delegateTo=@com.example.Loader", TRUE,
         [] {
             EXPECT_EQ(config.delegateTo, 3);
             EXPECT_STREQ(config.delegateToClassName, "com/example/Loader");
             EXPECT_TRUE(config.instrumentDefineClass);
         }},
        {"instrumentDefineClass after it", P + "delegateTo=@com.example.Loader\n" + P + "instrumentDefineClass=false",
         TRUE,
         [] {
             EXPECT_EQ(config.delegateTo, 3);
             EXPECT_FALSE(config.instrumentDefineClass);
         }},
        {"system", P + "delegateTo=system", TRUE, [] { EXPECT_EQ(config.delegateTo, 2); }},
        {"extension", P + "delegateTo=extension", TRUE, [] { EXPECT_EQ(config.delegateTo, 1); }},
        {"boot after system", P + "delegateTo=system\n" + P + "delegateTo=boot", TRUE,
         [] { EXPECT_EQ(config.delegateTo, 0); }},
        {"unknown value ignored", P + "delegateTo=system\n" + P + "delegateTo=System\n" + P + "instrumentDefineClass=false",
         TRUE,
         [] {
             EXPECT_EQ(config.delegateTo, 2);
             EXPECT_FALSE(config.instrumentDefineClass);
         }},
    };
    runCases(cases);
}

TEST(Config, UnicodeEscapes) {
    const struct {
        const char* in;
        const char* out;  // nullptr: the escape is refused
    } cases[] = {
        {"\\u0041", "A"},
        {"x\\u00e9y", "x\xC3\xA9y"},
        {"\\u07FF", "\xDF\xBF"},
        {"\\u20AC", "\xE2\x82\xAC"},
        {"\\uD800", "\xED\xA0\x80"},
        {"\\u0000", " "},
        {"\\\\u0041", "\\A"},
        {"a\\b\\", "a\\b\\"},
        {"\xE9", "\xE9"},
        {"C:\\users", nullptr},
        {"\\uZZZZ", nullptr},
        {"x\\u12", nullptr},
        {"\\u", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Exactly the text's size, so a read past its end is caught by ASan.
        char* buffer = strdup(c.in);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(convert8859_1ToUTF8(buffer), c.out != nullptr ? TRUE : FALSE);
        if (c.out != nullptr) {
            EXPECT_STREQ(buffer, c.out);
        }
        free(buffer);
    }
}

TEST(Config, EscapeNearTheEndShowsOnlyWhatIsThere) {
    char* buffer = strdup("k=\\u4");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(convert8859_1ToUTF8(buffer));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WEFT: Error: Invalid Unicode escape sequence: \\u4\n");
    free(buffer);
}

TEST(Config, SplitFields) {
    const struct {
        const char* value;
        std::vector<std::string> fields;
    } cases[] = {
        {"a:b::c", {"a", "b", "", "c"}},
        {"", {""}},
        {":", {"", ""}},
        {"abc", {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string work = c.value;
        int count = -1;
        char** fields = split(&work[0], ':', &count);
        ASSERT_NE(fields, nullptr);
        ASSERT_EQ(count, (int)c.fields.size());
        for (size_t i = 0; i < c.fields.size(); i++) EXPECT_EQ(fields[i], c.fields[i]);
        free(fields);
    }
}

TEST(Config, DumpOfTheBuiltInConfiguration) {
    unsetenv("QRVSWEFT_PROPS");
    ASSERT_TRUE(weftInitialize(nullptr));
    std::string expected = P + "logging.loggingException = true\n" + P + "logging.loggingMessage = false\n" + P +
                           "logging.loggingText = false\n" + P + "logging.loggingEntryExit = false\n" + P +
                           "logging.logFile = stdout/stderr\n" + HOOK_KEY +
                           " = com.orvane.halvard.weft.injector.JVMPIClassLoadHook\n" + P + "delegateTo = boot\n" + P +
                           "instrumentDefineClass = true\n";
    for (const char* prefix : {"java/", "sun/", "com/orvane/jvm/", "com/sun/rsajca/", "com/orvane/halvard/weft/",
                               "com/orvane/halvard/zanthe/", "org/aspectj/", "com/halvard/morv",
                               "com/kelp/halvard/logging", "com/orvane/log/mgr", "com/orvane/log/cmd",
                               "com/orvane/morv", "com/rsa/jsafe/", "jrockit/"})
        expected += P + "exclude = " + prefix + "\n";
    expected += P + "include = \n" + P + "includeInterfaces = false\n";
    const char* loaderDescriptors[] = {
        "(Ljava/lang/String;[BIILjava/security/ProtectionDomain;[Ljava/security/cert/Certificate;[B)Ljava/lang/Class;",
        "(Ljava/lang/String;[BIILjava/security/ProtectionDomain;)Ljava/lang/Class;",
        "(Ljava/lang/String;[BII)Ljava/lang/Class;",
        "(Ljava/lang/String;[BII)Ljava/lang/Class;",
        "(Ljava/lang/String;[BIILjava/security/ProtectionDomain;[Ljava/security/cert/Certificate;[B)Ljava/lang/Class;",
        "(Ljava/lang/String;[BIILjava/security/ProtectionDomain;)Ljava/lang/Class;",
        "(Ljava/lang/String;[BIILjava/lang/Object;)Ljava/lang/Class;",
    };
    for (int i = 0; i < 7; i++)
        expected += P + "classLoader." + std::to_string(i) + " = java/lang/ClassLoader:java/lang/ClassLoader:" +
                    (i < 3 ? "defineClass0:" : "defineClassImpl:") + loaderDescriptors[i] + ":0:1:2:3:4\n";
    expected += P + "proxy.0 = java/lang/reflect/Proxy:java/lang/reflect/Proxy:defineClass0:(Ljava/lang/ClassLoader;"
                    "Ljava/lang/String;[BIILjava/lang/Object;[Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Class;"
                    ":0:1:2:3:4\n";
    expected += P + "proxy.1 = java/lang/reflect/Proxy:java/lang/reflect/Proxy:defineClass0:(Ljava/lang/ClassLoader;"
                    "Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:4\n";
    testing::internal::CaptureStdout();
    dumpConfig();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST(Config, DumpOfAFileConfiguration) {
    ASSERT_TRUE(loadProperties(P + "delegateTo=@a.B\n" + P + "classpath=file:/x/\n" + P + "logging.logFile=/tmp/l\n" +
                               P + "logging.loggingMessage=true\n"));
    testing::internal::CaptureStdout();
    dumpConfig();
    std::string out = testing::internal::GetCapturedStdout();
    for (const std::string& line : {P + "logging.loggingMessage = true\n", P + "logging.logFile = /tmp/l\n",
                                    P + "classpath = file:/x/\n" + P + "delegateTo = @a/B\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
}

}  // namespace
