// Reading the JVM's options before the JVM can tell them: whether class-data
// sharing is required, from the launcher's arguments and the variables.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JvmOptions.h"

namespace {

using Words = std::vector<std::string>;

TEST(JvmOptions, SharingRequiredFromTheLastOptionThatSaysSo) {
    const struct {
        const char* name;
        Words arguments;  // a java command line
        bool required;
    } cases[] = {
        {"nothing said", {"java", "-jar", "app.jar"}, false},
        {"-Xshare:on", {"java", "-Xshare:on", "-jar", "app.jar"}, true},
        {"later auto wins", {"java", "-Xshare:on", "-Xshare:auto", "Main"}, false},
        {"later on wins", {"java", "-Xshare:off", "-Xshare:on", "Main"}, true},
        {"RequireSharedSpaces", {"java", "-XX:+RequireSharedSpaces", "Main"}, true},
        {"value of -cp is no option", {"java", "-cp", "-Xshare:on", "Main"}, false},
        {"program's own arguments", {"java", "-jar", "app.jar", "-Xshare:on"}, false},
        {"after the main class", {"java", "-cp", "a.jar", "Main", "-Xshare:on"}, false},
        {"after -m", {"java", "-m", "mod/Main", "-Xshare:on"}, false},
        {"--module-path value", {"java", "--module-path", "m", "-Xshare:on", "-m", "mod/Main"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sharingRequired(launcherOptions(c.arguments)), c.required);
    }
}

TEST(JvmOptions, OptionTextSplitsAtBlanksAndKeepsQuotedBlanks) {
    EXPECT_EQ(splitOptionText("  -Xshare:on\t-Dx=\"a b\" \"-Dy=c d\"  "),
              (Words{"-Xshare:on", "-Dx=a b", "-Dy=c d"}));
    EXPECT_EQ(splitOptionText(""), Words{});
    EXPECT_EQ(splitOptionText(nullptr), Words{});
    EXPECT_EQ(splitOptionText("\"\""), Words{""});
}

// The variables come in the JVM's order: JAVA_TOOL_OPTIONS, JDK_JAVA_OPTIONS
// (before the command line), _JAVA_OPTIONS last.
TEST(JvmOptions, VariablesInTheJvmsOrder) {
    const struct {
        const char* tool;
        const char* jdk;
        const char* last;
        bool required;
    } cases[] = {
        {"-Xshare:on", nullptr, nullptr, true},
        {"-Xshare:on", "-Xshare:auto", nullptr, false},
        {nullptr, "-Xshare:on", nullptr, true},
        {"-Xshare:off", "-Xshare:on", "-Xshare:auto", false},
        {nullptr, nullptr, "-XX:+RequireSharedSpaces", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool ? c.tool : "-") + " " + (c.jdk ? c.jdk : "-") + " " + (c.last ? c.last : "-"));
        auto set = [](const char* name, const char* value) {
            if (value != nullptr) setenv(name, value, 1); else unsetenv(name);
        };
        set("JAVA_TOOL_OPTIONS", c.tool);
        set("JDK_JAVA_OPTIONS", c.jdk);
        set("_JAVA_OPTIONS", c.last);
        // This test program's own command line says nothing of sharing.
        EXPECT_EQ(processRequiresSharing(), c.required);
    }
    unsetenv("JAVA_TOOL_OPTIONS");
    unsetenv("JDK_JAVA_OPTIONS");
    unsetenv("_JAVA_OPTIONS");
}

}  // namespace
