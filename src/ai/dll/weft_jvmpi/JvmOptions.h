// Which options the JVM was started with, read by the agent before the JVM
// can tell it: whether class-data sharing is required (-Xshare:on), which
// the class-loader rewrite's early class-load events would make the JVM
// refuse to start with ("Unable to use shared archive").
//
// The JVM reads JAVA_TOOL_OPTIONS, then the launcher's options (JDK_JAVA_OPTIONS
// first, then the command line up to the main class), then _JAVA_OPTIONS; the
// last -Xshare or RequireSharedSpaces option decides. Argument files (@file)
// are not read.
#pragma once
#include <string>
#include <vector>

// Splits option text at blanks; double quotes group (and are dropped).
std::vector<std::string> splitOptionText(const char* text);

// The JVM options among a launcher's arguments (argv[0] is the program): those
// before the main class, -jar or -m, without the values of the options that
// take one (-cp x).
std::vector<std::string> launcherOptions(const std::vector<std::string>& arguments);

// Whether `options`, in the order the JVM reads them, require class-data sharing.
bool sharingRequired(const std::vector<std::string>& options);

// sharingRequired over this process's options: the environment variables and
// the command line (platformCommandLine).
bool processRequiresSharing();
