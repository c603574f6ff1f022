#include "JvmOptions.h"

#include <stdlib.h>
#include <string.h>

#include "platform.h"

std::vector<std::string> splitOptionText(const char* text) {
    std::vector<std::string> words;
    if (text == NULL) return words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += *p;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

std::vector<std::string> launcherOptions(const std::vector<std::string>& arguments) {
    // The launcher's options that take their value as the next argument.
    static const char* const WITH_VALUE[] = {
        "-cp", "-classpath", "--class-path", "-p", "--module-path", "--upgrade-module-path",
        "--add-modules", "--limit-modules", "--add-reads", "--add-exports", "--add-opens",
        "--patch-module", "--source", "--enable-native-access",
    };
    std::vector<std::string> options;
    for (size_t i = 1; i < arguments.size(); i++) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument[0] != '-' || argument == "-jar" || argument == "-m" ||
            argument == "--module") {
            break;  // the main class, jar or module: the program's own arguments follow
        }
        options.push_back(argument);
        for (const char* name : WITH_VALUE) {
            if (argument == name) {
                i++;
                break;
            }
        }
    }
    return options;
}

bool sharingRequired(const std::vector<std::string>& options) {
    bool required = false;
    for (const std::string& option : options) {
        if (option == "-Xshare:on" || option == "-XX:+RequireSharedSpaces") {
            required = true;
        } else if (option == "-Xshare:off" || option == "-Xshare:auto" || option == "-XX:-RequireSharedSpaces") {
            required = false;
        }
    }
    return required;
}

bool processRequiresSharing() {
    std::vector<std::string> options = splitOptionText(getenv("JAVA_TOOL_OPTIONS"));
    std::vector<std::string> launcher = splitOptionText(getenv("JDK_JAVA_OPTIONS"));
    std::vector<std::string> fromCommandLine = launcherOptions(platformCommandLine());
    launcher.insert(launcher.end(), fromCommandLine.begin(), fromCommandLine.end());
    options.insert(options.end(), launcher.begin(), launcher.end());
    std::vector<std::string> last = splitOptionText(getenv("_JAVA_OPTIONS"));
    options.insert(options.end(), last.begin(), last.end());
    return sharingRequired(options);
}
