// The shipped properties files under conf/, read by weft's own configuration
// code: the JDK 17 example takes effect as written, and the template names
// every key weft knows, each of which takes effect once uncommented.
// One process per test (gtest_discover_tests): `config` lives for the process.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Config.h"
#include "ConfigKeys.h"

namespace {

// Per process, so parallel runs never share a file.
std::string tempFile(const char* name) {
    return ::testing::TempDir() + "jvmpi-conf-" + std::to_string(getpid()) + "-" + name;
}

const std::string P = "com.orvane.halvard.weft.jvmpi.";
const char* const DEFINE_CLASS1_DESCRIPTOR =
    "(Ljava/lang/ClassLoader;Ljava/lang/String;[BIILjava/security/ProtectionDomain;Ljava/lang/String;)"
    "Ljava/lang/Class;";

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

PROBE_BOOL initializeFrom(const std::string& path) {
    unsetenv("QRVSWEFT_PROPS");
    std::string name = path;
    return weftInitialize(&name[0]);
}

void expectDefineClass1(const DefineClassMethod& method) {
    EXPECT_STREQ(method.fromClassName, "java/lang/ClassLoader");
    EXPECT_STREQ(method.toClassName, "java/lang/ClassLoader");
    EXPECT_STREQ(method.methodName, "defineClass1");
    EXPECT_STREQ(method.methodDescriptor, DEFINE_CLASS1_DESCRIPTOR);
    const ParameterIndex& slots = method.parameterIndex;
    EXPECT_EQ(slots.classLoader, 0);
    EXPECT_EQ(slots.className, 1);
    EXPECT_EQ(slots.byteArray, 2);
    EXPECT_EQ(slots.offset, 3);
    EXPECT_EQ(slots.length, 4);
}

TEST(Conf, Jdk17ExampleTakesEffectAsWritten) {
    ASSERT_TRUE(initializeFrom(ORV_CONF_DIR "/weft-jdk17.properties"));
    EXPECT_TRUE(configRead);
    EXPECT_STREQ(config.hookClassName, "com.orvane.halvard.weft.injector.JVMPIClassLoadHook");
    // Relative to the file's folder, whatever the working directory: in
    // dist/, conf/ and java/ lie side by side.
    char* confDir = realpath(ORV_CONF_DIR, nullptr);
    ASSERT_NE(confDir, nullptr);
    std::string java = std::string("file:") + confDir + "/../java/";
    free(confDir);
    ASSERT_EQ(config.classPathCount, 2);
    EXPECT_EQ(config.classPaths[0], java + "weft-hook.jar");
    EXPECT_EQ(config.classPaths[1], java + "weft-sample-transformer.jar");
    // No rewrite asked for: the agent keeps early events (and so the JVM's
    // class-data sharing) off.
    EXPECT_EQ(config.classLoaderMethodCount, BUILT_IN_CLASS_LOADER_METHODS);
    EXPECT_EQ(config.proxyMethodCount, BUILT_IN_PROXY_METHODS);
    EXPECT_FALSE(weftWantsEarlyClasses());
    ASSERT_EQ(config.filterCount, 19);
    EXPECT_STREQ(config.filters[15].filterString, "jdk/");
    EXPECT_FALSE(config.filters[15].isInclude);
    EXPECT_STREQ(config.filters[16].filterString, "com/sun/");
    EXPECT_FALSE(config.filters[16].isInclude);
    // The program's own proxies (jdk.proxy1.$Proxy0) pass, as to a -javaagent.
    EXPECT_STREQ(config.filters[17].filterString, "jdk/proxy");
    EXPECT_TRUE(config.filters[17].isInclude);
    EXPECT_STREQ(config.filters[18].filterString, "com/sun/proxy/");
    EXPECT_TRUE(config.filters[18].isInclude);
    // Quiet when all is well: errors only.
    EXPECT_FALSE(config.loggingMessage);
    EXPECT_FALSE(config.loggingText);
    EXPECT_FALSE(config.loggingEntryExit);
    EXPECT_TRUE(config.loggingException);
}

// Every key of weft's key table, as the template must show it.
std::set<std::string> allKeys() {
    std::set<std::string> keys;
    for (const ConfigKey& key : CONFIG_KEYS) keys.insert(key.name);
    return keys;
}

// The template with every commented-out "key=value" line switched on; the
// log file is moved to the test's temporary folder.
std::string uncommentedTemplate(std::set<std::string>* keys) {
    std::istringstream lines(readText(ORV_CONF_DIR "/weft-template.properties"));
    std::string line, text;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        if (line.compare(0, 5, "#com.") != 0 || equals == std::string::npos) {
            text += line + "\n";
            continue;
        }
        std::string key = line.substr(1, equals - 1);
        keys->insert(key);
        if (key == P + "logging.logFile") {
            line = "#" + key + "=" + tempFile("weft.log");
        }
        text += line.substr(1) + "\n";
    }
    return text;
}

TEST(Conf, TemplateNamesEveryKey) {
    std::set<std::string> keys;
    uncommentedTemplate(&keys);
    EXPECT_EQ(keys, allKeys());
    EXPECT_EQ(keys.size(), (size_t)CONFIG_KEY_COUNT);
}

// Every key of the template takes effect once uncommented.
TEST(Conf, TemplateKeysTakeEffectWhenUncommented) {
    std::set<std::string> keys;
    std::string path = tempFile("weft.properties");
    {
        std::ofstream out(path, std::ios::binary);
        out << uncommentedTemplate(&keys);
    }
    ASSERT_TRUE(initializeFrom(path));
    EXPECT_STREQ(config.hookClassName, "com.orvane.halvard.weft.injector.JVMPIClassLoadHook");
    ASSERT_EQ(config.classPathCount, 1);
    EXPECT_STREQ(config.classPaths[0], "file:/opt/weft/java/weft-hook.jar");
    ASSERT_EQ(config.filterCount, 17);
    EXPECT_STREQ(config.filters[15].filterString, "java/util/");
    EXPECT_TRUE(config.filters[15].isInclude);
    EXPECT_STREQ(config.filters[16].filterString, "com/example/internal/");
    EXPECT_FALSE(config.filters[16].isInclude);
    EXPECT_EQ(config.delegateTo, DELEGATE_TO_BOOT);
    ASSERT_EQ(config.classLoaderMethodCount, 8);
    expectDefineClass1(config.classLoaderMethods[7]);
    EXPECT_TRUE(weftWantsEarlyClasses());  // a rewrite asked for
    ASSERT_EQ(config.proxyMethodCount, 3);
    EXPECT_STREQ(config.proxyMethods[2].methodName, "defineClass0");
    EXPECT_STREQ(config.logFileName, tempFile("weft.log").c_str());
    EXPECT_STREQ(config.dumpPath, "/tmp/weft-dump/");
    // The documented defaults.
    EXPECT_TRUE(config.instrumentDefineClass);
    EXPECT_TRUE(config.loggingException);
    EXPECT_FALSE(config.loggingEntryExit || config.loggingMessage || config.loggingText);
    EXPECT_FALSE(config.includeInterfaces || config.statistics || config.dumpClasses);
    remove(path.c_str());
    remove(tempFile("weft.log").c_str());
}

}  // namespace
