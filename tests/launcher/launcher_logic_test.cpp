/*
 * Checks the launcher's platform-independent logic on a POSIX host. Quoting is judged by splitting
 * the produced command lines with parseCommandLine, a local copy of the Microsoft C runtime's argv
 * rules, so every hard argument must come back byte for byte. Path splitting, joining and staging
 * plans are held against their buffer limits, and messages must keep their prefix and full text.
 * reportElements is run against a loopback Listener whose thread records one string per accepted
 * connection. imageBits is fed synthetic PE headers, and parseLauncherOptions is checked on
 * leading options.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "launcher_logic.h"

namespace {

// quoteArgument returns a heap string that is released here with free. A null result becomes
// "<null>", so a failed quote shows up as a mismatch instead of a crash.
std::string quoted(const char* text) {
    char* q = quoteArgument(text);
    std::string result(q ? q : "<null>");
    free(q);
    return result;
}

// Only space and tab separate arguments under the runtime rules, so a newline or any other
// character stays inside an argument.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// How the Microsoft C runtime splits a command line into argv (the rules of
// its startup code, also followed by CommandLineToArgvW):
// - argv[0] runs to the first blank or tab outside quotes; quotes only toggle.
// - Later arguments: 2n backslashes before a quote give n backslashes and the
//   quote toggles quoting; 2n+1 give n backslashes and a literal quote;
//   backslashes not before a quote are literal; inside quotes a doubled quote
//   is a literal quote; blanks and tabs outside quotes separate arguments.
std::vector<std::string> parseCommandLine(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0, n = line.size();
    std::string first;
    bool inQuotes = false;
    // argv[0] has no backslash escapes: a quote only flips inQuotes and is dropped. For example,
    // "C:\Program Files\x.exe" in quotes yields C:\Program Files\x.exe.
    while (i < n && (inQuotes || !isBlank(line[i]))) {
        if (line[i] == '"')
            inQuotes = !inQuotes;
        else
            first += line[i];
        i++;
    }
    // argv[0] is pushed even when it is empty, so the result always has at least one element.
    args.push_back(first);
    for (;;) {
        while (i < n && isBlank(line[i])) i++;
        // Breaking only after the blanks are skipped means trailing blanks never produce an empty
        // argument.
        if (i >= n) break;
        std::string arg;
        // A quoted "" still produces an argument, an empty one, because the quotes toggle state
        // without adding characters.
        inQuotes = false;
        while (i < n && (inQuotes || !isBlank(line[i]))) {
            size_t backslashes = 0;
            // The whole run of backslashes is counted first, because its meaning depends on
            // whether a quote follows it.
            while (i < n && line[i] == '\\') {
                backslashes++;
                i++;
            }
            if (i < n && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                // For example, the input a, three backslashes, a quote and b gives backslashes =
                // 3. One backslash is kept, and the odd count makes the quote literal, so the
                // argument is a\"b.
                if (backslashes % 2) {
                    arg += '"';
                    i++;
                } else if (inQuotes && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    inQuotes = !inQuotes;
                    i++;
                }
            } else {
                arg.append(backslashes, '\\');
                // Backslashes not followed by a quote are copied as they are. The next character
                // is taken unless it is a blank outside quotes, which ends the argument.
                if (i < n && (inQuotes || !isBlank(line[i]))) arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

// Arguments that the quoting must carry through unchanged.
const char* const kHardArguments[] = {
    "", "plain", "a b", "a\tb", " ", "\t", " lead", "trail ",
    "\"", "\"\"", "\"quoted\"", "say \"hi\"", "x\"y", "end\"", "\"start", "a \" b",
    "\\", "\\\\", "a\\", "a b\\", "a b\\\\", "a\\\\\\", "\\\"", "a\\\"b", "a\\\\\"b",
    "a\\\\\\\"b", "\\\\\"", "a b\\\"", "\"a b\"", "C:\\Program Files\\dir\\", "\\\\server\\share",
    "tab\\\t\\", "\xe9t\xe9", "\xc3\xa9 \xff\"\\", "%PATH%", "a&b|c<d>e^f", "\x01\x7f",
};

// Each argument must survive twice: alone after a program name, and joined with every other
// argument on one line. The joined form catches quoting that only works at the end of a line, such
// as trailing backslashes meeting a closing quote.
TEST(QuoteArgument, RoundTripsThroughTheRuntimeSplit) {
    std::vector<std::string> expected{"C:\\PROGRA~1\\x.exe"};
    std::string line = expected[0];
    for (const char* arg : kHardArguments) {
        // Puts the raw and quoted forms into every failure message of this iteration.
        SCOPED_TRACE(std::string("argument [") + arg + "] quoted as [" + quoted(arg) + "]");
        // Alone after argv[0]...
        std::vector<std::string> single = parseCommandLine("prog.exe " + quoted(arg));
        // Fatal, because single[1] would be out of range if the quoted argument split into the
        // wrong number of pieces.
        ASSERT_EQ(2u, single.size());
        EXPECT_EQ(arg, single[1]);
        line += " " + quoted(arg);
        expected.push_back(arg);
    }
    // ...and all together, so that no argument leaks into its neighbour.
    EXPECT_EQ(expected, parseCommandLine(line));
}

// The cases pin the exact text. Quotes are added only for an empty argument or one with blanks,
// and backslashes are doubled only where a quote follows them. For example, "a b\" ends with a
// doubled backslash because the added closing quote now follows it.
TEST(QuoteArgument, WritesTheUsualForms) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"x\"y", "x\\\"y"},
        {"\"quoted\"", "\\\"quoted\\\""},
        {"a b\\", "\"a b\\\\\""},
        {"C:\\dir\\", "C:\\dir\\"},  // no quote follows: backslashes stay single
        {"a\\\"b", "a\\\\\\\"b"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, quoted(c.in)) << "argument [" << c.in << "]";
}

// The quoted path splits back as a single argv[0], even with its blank, because argv[0] parsing
// only toggles on quotes.
TEST(QuoteProgramPath, QuotesOnlyBlankPaths) {
    char* plain = quoteProgramPath("C:\\WINDOWS\\system32\\ftp.exe");
    char* blank = quoteProgramPath("C:\\Program Files\\x.exe");
    EXPECT_STREQ("C:\\WINDOWS\\system32\\ftp.exe", plain);
    EXPECT_STREQ("\"C:\\Program Files\\x.exe\"", blank);
    EXPECT_EQ((std::vector<std::string>{"C:\\Program Files\\x.exe", "a"}),
              parseCommandLine(std::string(blank) + " a"));
    free(plain);
    free(blank);
}

TEST(CommandLine, GivesTheProgramAndEveryArgumentBack) {
    // The third program holds a tab, which must stay inside argv[0] just like the blank in the
    // first.
    const char* programs[] = {"C:\\Program Files\\long name.exe", "prog.exe", "C:\\x\\a\tb.exe"};
    for (const char* program : programs) {
        std::vector<char*> args{const_cast<char*>(program)};
        std::vector<std::string> expected{program};
        for (const char* arg : kHardArguments) {
            args.push_back(const_cast<char*>(arg));
            expected.push_back(arg);
        }
        char* line = commandLine((int)args.size(), args.data());
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(expected, parseCommandLine(line)) << line;
        free(line);
    }
    // With argc 1 the line is only the program, quoted for its blank, with nothing after it.
    char* alone = commandLine(1, const_cast<char**>(programs));
    EXPECT_STREQ("\"C:\\Program Files\\long name.exe\"", alone);
    free(alone);
}

TEST(Paths, SplitAndCompare) {
    struct Case {
        const char* full;
        // The offset is where the file name starts in full. In the first case, "C:\" (3) plus
        // "WINDOWS\" (8) plus "system32\" (9) gives 20.
        int filePart;  // offset, -1 for none
        const char* directory;
        const char* name;
    } cases[] = {
        {"C:\\WINDOWS\\system32\\ftp.exe", 20, "C:\\WINDOWS\\system32", "ftp.exe"},
        {"C:\\x.exe", 3, "C:\\", "x.exe"},  // the root, not the drive's current directory
        {"\\\\srv\\share\\x.exe", 12, "\\\\srv\\share", "x.exe"},
        {"C:\\dir\\", -1, "C:\\dir\\", ""},
    };
    for (const Case& c : cases) {
        char directory[LAUNCHER_PATH_BUFFER], name[LAUNCHER_PATH_BUFFER];
        // A null file part means the whole path is taken as the directory and the name comes back
        // empty.
        splitFullPath(c.full, c.filePart < 0 ? NULL : c.full + c.filePart, directory, name);
        EXPECT_STREQ(c.directory, directory);
        EXPECT_STREQ(c.name, name);
    }
    // Only ASCII letters are folded, and the lengths must match, so a trailing separator makes two
    // directories differ.
    EXPECT_TRUE(sameDirectory("C:\\WINDOWS\\SYSTEM32", "c:\\windows\\system32"));
    EXPECT_FALSE(sameDirectory("C:\\WINDOWS\\SYSTEM32", "C:\\WINDOWS\\SYSTEM3"));
    EXPECT_FALSE(sameDirectory("C:\\WINDOWS\\system32\\", "C:\\WINDOWS\\system32"));
    EXPECT_FALSE(sameDirectory("C:\\\xc9", "C:\\\xe9"));  // letters beyond ASCII are not folded
}

TEST(Paths, JoinRefusesWhatDoesNotFit) {
    char out[8];
    // The buffer must also hold the terminator. "abc", "\" and "def" are 7 characters plus the
    // terminator, exactly 8. With "defg" it needs 9, so the join fails and out is left empty.
    EXPECT_TRUE(joinPath(out, sizeof out, "abc", "\\", "def"));  // 7 + zero
    EXPECT_STREQ("abc\\def", out);
    EXPECT_FALSE(joinPath(out, sizeof out, "abc", "\\", "defg"));
    EXPECT_STREQ("", out);
}

// planStaging returns null on success. Otherwise it returns a label for the path that did not fit,
// copies that path into tooLong and stores its length.
TEST(StagingPlan, PathsAndTheirLimit) {
    StagingPlan plan;
    char tooLong[4 * LAUNCHER_PATH_BUFFER];
    size_t length = 0;
    ASSERT_EQ(nullptr, planStaging("C:\\WINDOWS\\system32", "C:\\TEMP\\", "ftp.exe", &plan,
                                   tooLong, &length));
    EXPECT_STREQ("C:\\TEMP\\ftp.exe", plan.copyPath);
    EXPECT_STREQ("C:\\WINDOWS\\system32\\en-US\\ftp.exe.mui", plan.muiSource);
    EXPECT_STREQ("C:\\TEMP\\en-US", plan.muiDirectory);
    EXPECT_STREQ("C:\\TEMP\\en-US\\ftp.exe.mui", plan.muiCopyPath);

    // The longest staged path is the MUI copy: temp + "en-US\" + name + ".mui".
    // Its limit is 259 characters; the name is sized to land on each side of it.
    const std::string temp = "C:\\TEMP\\";
    struct Case {
        size_t longest;
        const char* refused;  // null: accepted
    } cases[] = {{259, nullptr}, {260, "language resource copy"}};
    for (const Case& c : cases) {
        // The name length is the target minus the temp directory (8), "en-US\" (6) and ".mui" (4).
        // For 259 that gives 241 characters, making muiCopyPath exactly 259. For 260 it gives 242,
        // which is refused.
        std::string name(c.longest - temp.size() - 6 - 4, 'n');
        // The short source "C:\W" keeps muiSource at 4 + 1 + 6 + 241 + 4 = 256 characters. The MUI
        // copy is therefore the first path to reach the limit.
        const char* what = planStaging("C:\\W", temp.c_str(), name.c_str(), &plan, tooLong, &length);
        if (!c.refused) {
            EXPECT_EQ(nullptr, what);
            EXPECT_EQ(c.longest, strlen(plan.muiCopyPath));
        } else {
            ASSERT_NE(nullptr, what);
            EXPECT_STREQ(c.refused, what);
            EXPECT_EQ(c.longest, length);
            EXPECT_EQ(temp + "en-US\\" + name + ".mui", tooLong);
        }
    }
    // A temporary directory so long that the copy itself does not fit.
    std::string longTemp = "C:\\" + std::string(250, 't') + "\\";
    EXPECT_STREQ("staged copy", planStaging("C:\\W", longTemp.c_str(), "ftp.exe", &plan,
                                            tooLong, &length));
    EXPECT_EQ(longTemp + "ftp.exe", tooLong);
}

// Both messages are heap strings released with free. The 3000-character path must appear whole
// after RECORDER_PREFIX_LAUNCHER, so no fixed-size buffer may cut it.
TEST(Messages, CarryThePrefixAndAreNeverCut) {
    char* usage = launcherMessage(MSG_USAGE, "launcher.exe");
    EXPECT_STREQ(
        "Orvane Quillon Loadmark Socket Extension Recorder (Launcher):\n\t"
        "Fatal, needs program arguments...: launcher.exe <agent-ip-address> <agent-port> "
        "<recorded-program> <recorded-program-args>...\n",
        usage);
    free(usage);
    std::string path(3000, 'p');
    char* launch = launcherMessage(MSG_CANNOT_LAUNCH, path.c_str());
    EXPECT_EQ(std::string(RECORDER_PREFIX_LAUNCHER) + "Fatal, cannot launch " + path, launch);
    free(launch);
}

// Accepts `count` connections on 127.0.0.1 and keeps what each one sent.
struct Listener {
    // -1 until socket succeeds; the destructor closes it only if it is non-negative.
    int fd = -1;
    // Stays 0 when bind or listen fails; the tests check this before connecting.
    int port = 0;
    // Written only by the accept thread; wait() joins that thread before it returns this.
    std::vector<std::string> received;
    std::thread thread;

    explicit Listener(int count) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname then
        // reads back.
        if (bind(fd, (sockaddr*)&address, size) != 0 || listen(fd, 8) != 0) return;
        getsockname(fd, (sockaddr*)&address, &size);
        port = ntohs(address.sin_port);
        thread = std::thread([this, count] {
            for (int i = 0; i < count; i++) {
                int c = accept(fd, nullptr, nullptr);
                // A failed accept ends the thread early, leaving fewer entries than count.
                if (c < 0) return;
                std::string text;
                char chunk[512];
                ssize_t n;
                while ((n = read(c, chunk, sizeof chunk)) > 0) text.append(chunk, (size_t)n);
                close(c);
                received.push_back(text);
            }
        });
    }
    std::vector<std::string> wait() {
        if (thread.joinable()) thread.join();
        return received;
    }
    ~Listener() {
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }
};

TEST(ReportElements, CopyfileThenExitEachOnItsOwnConnection) {
    AgentWinsock table;
    // The table filled here is what reportElements uses to reach the agent.
    ASSERT_TRUE(agentWinsockNative(&table));
    {
        Listener agent(2);
        ASSERT_NE(0, agent.port);
        std::string port = std::to_string(agent.port);
        reportElements(table, "127.0.0.1", port.c_str(), "C:\\WINDOWS\\system32\\ftp.exe",
                       "C:\\TEMP\\ftp.exe", 1200000000000LL);
        // The timestamp 1200000000000 appears in hex as 1176592e000. Backslashes in the paths are
        // doubled inside the attribute values, and each element arrives on its own connection.
        EXPECT_EQ((std::vector<std::string>{
                      "<copyfile timestamp_I8=\"1176592e000\" from_AS=\"C:\\\\WINDOWS\\\\system32\\\\"
                      "ftp.exe\" to_AS=\"C:\\\\TEMP\\\\ftp.exe\"/>\n",
                      "<exit/>\n"}),
                  agent.wait());
    }
    {
        Listener agent(1);
        std::string port = std::to_string(agent.port);
        // With an empty copy path, only the exit element is sent.
        reportElements(table, "127.0.0.1", port.c_str(), "x.exe", "", 1);
        EXPECT_EQ((std::vector<std::string>{"<exit/>\n"}), agent.wait());
    }
}

}  // namespace

// The machine word of a PE file decides which launcher may inject into it.
TEST(ImageBits, ReadsTheMachineOfTheHeader) {
    // Builds an image with "MZ" at 0, the little-endian 32-bit signature offset at 0x3C, and
    // "PE\0\0" followed by the little-endian machine word at that offset. Each part is written
    // only if it fits in size, so the truncated cases lack it.
    auto image = [](unsigned peOffset, unsigned machine, size_t size) {
        std::vector<unsigned char> bytes(size, 0);
        if (size >= 2) bytes[0] = 'M', bytes[1] = 'Z';
        if (size >= 0x40)
            for (unsigned i = 0; i < 4; ++i) bytes[0x3Cu + i] = (unsigned char)(peOffset >> (8 * i));
        // The 0x85-byte case is one byte short of the 0x86 needed here, so it gets no signature.
        // imageBits must still answer 0 without reading past the end.
        if (peOffset + 6 <= size) {
            memcpy(&bytes[peOffset], "PE\0\0", 4);
            bytes[peOffset + 4] = (unsigned char)machine;
            bytes[peOffset + 5] = (unsigned char)(machine >> 8);
        }
        return bytes;
    };
    struct Case {
        unsigned peOffset, machine;
        size_t size;
        int bits;
    } cases[] = {
        {0x80, 0x14C, 512, 32},
        {0x80, 0x8664, 512, 64},
        {0x80, 0xAA64, 512, 0},       // ARM64: neither launcher's
        {0x80, 0x8664, 0x85, 0},      // machine word cut off
        {0xFFFFFFF0u, 0x8664, 512, 0},  // signature offset past the end
        {0x80, 0x8664, 0x30, 0},      // DOS header cut off
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes = image(c.peOffset, c.machine, c.size);
        EXPECT_EQ(imageBits(bytes.data(), bytes.size()), c.bits)
            << std::hex << c.peOffset << " " << c.machine << " " << c.size;
    }
    std::vector<unsigned char> notMz = image(0x80, 0x8664, 512);
    notMz[0] = 'Z';
    EXPECT_EQ(imageBits(notMz.data(), notMz.size()), 0);
    std::vector<unsigned char> notPe = image(0x80, 0x8664, 512);
    // Replaces the 'E' of the "PE" signature.
    notPe[0x81] = 'X';
    EXPECT_EQ(imageBits(notPe.data(), notPe.size()), 0);
}

// parseLauncherOptions returns how many argv entries after argv[0] its options consumed, or -1
// when --tls-keylog lacks a value or has an empty one. Parsing stops at the first non-option. A
// repeated --tls-keylog keeps the last value, and the following --inject is not consumed.
TEST(LauncherOptions, TlsKeyLogComesBeforeThePositionalArguments) {
    struct Case {
        std::vector<const char*> args;
        int taken;
        const char* keyLog;
    } cases[] = {
        {{"launcher", "127.0.0.1", "1092", "prog.exe"}, 0, nullptr},
        {{"launcher", "--tls-keylog", "Z:\\tmp\\keys.log", "127.0.0.1", "1092", "prog.exe"}, 2,
         "Z:\\tmp\\keys.log"},
        {{"launcher", "--tls-keylog", "a", "--tls-keylog", "b", "--inject", "x"}, 4, "b"},
        {{"launcher", "--tls-keylog"}, -1, nullptr},
        {{"launcher", "--tls-keylog", ""}, -1, nullptr},
        // After the first positional argument it belongs to the program.
        {{"launcher", "127.0.0.1", "--tls-keylog", "k"}, 0, nullptr},
    };
    for (const Case& c : cases) {
        LauncherOptions options = {nullptr, false};
        std::vector<char*> argv;
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(parseLauncherOptions((int)argv.size(), argv.data(), &options), c.taken);
        // After a -1 the options are in no defined state, so they are not checked.
        if (c.taken >= 0) {
            EXPECT_STREQ(options.tlsKeyLog, c.keyLog);
        }
    }
}

// --stream takes no value and mixes with --tls-keylog in either order. In every case here that
// stops at a positional argument, the stream flag stays false.
TEST(LauncherOptions, StreamIsALeadingOptionToo) {
    struct Case {
        std::vector<const char*> args;
        int taken;
        bool stream;
        const char* keyLog;
    } cases[] = {
        {{"launcher", "--stream", "127.0.0.1", "1092", "prog.exe"}, 1, true, nullptr},
        {{"launcher", "--stream", "--inject", "a", "1", "p"}, 1, true, nullptr},
        {{"launcher", "--tls-keylog", "k", "--stream", "--inject"}, 3, true, "k"},
        {{"launcher", "--stream", "--tls-keylog", "k", "a"}, 3, true, "k"},
        // After the first positional argument it belongs to the program.
        {{"launcher", "--inject", "--stream"}, 0, false, nullptr},
        {{"launcher", "127.0.0.1", "1092", "prog.exe", "--stream"}, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        LauncherOptions options = {nullptr, false};
        std::vector<char*> argv;
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(parseLauncherOptions((int)argv.size(), argv.data(), &options), c.taken);
        EXPECT_EQ(options.stream, c.stream);
        EXPECT_STREQ(options.tlsKeyLog, c.keyLog);
    }
}
