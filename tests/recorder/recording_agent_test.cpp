// The recording-agent binary, run for real on 127.0.0.1 with a free port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"

TEST(RecordingAgent, ServesParallelConnectionsAndSkipsMalformedOnes) {
    std::string out = tempPath("agent-raw");
    AgentProcess agent({"--port", "0", "--count", "3", "--output", out});
    ASSERT_GT(agent.port, 0) << agent.firstLine;

    // Three connections open at once; they finish in reverse order, with a
    // malformed one in between.
    int a = connectTo(agent.port), b = connectTo(agent.port), c = connectTo(agent.port);
    sendAll(a, "<send ticket_I4=\"1\"");  // the rest comes later
    std::string badPeer = localPeer(b);
    sendAll(c, "<close ticket_I4=\"3\"/>\n");
    close(c);
    sendAll(b, "<send ticket_I4=\"2\" data_AS=\"\\x41\"/>\n");
    close(b);
    // The count must not be reached before the malformed one is read: once
    // it is, what is still open is dropped unread.
    std::string malformed = "recording-agent: " + badPeer + ": malformed element: ";
    for (int i = 0; i < 1000 && agent.errSoFar().find(malformed) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sendElement(agent.port, "<exit/>\n");
    sendAll(a, "/>\n");
    close(a);

    std::string err;
    EXPECT_EQ(agent.wait(&err), 0);
    std::string got = readFile(out);
    EXPECT_NE(got.find("<close ticket_I4=\"3\"/>\n"), std::string::npos) << got;
    EXPECT_NE(got.find("<exit/>\n"), std::string::npos) << got;
    EXPECT_NE(got.find("<send ticket_I4=\"1\"/>\n"), std::string::npos) << got;
    EXPECT_EQ(got.size(), strlen("<close ticket_I4=\"3\"/>\n<exit/>\n<send ticket_I4=\"1\"/>\n"));
    EXPECT_NE(err.find(malformed), std::string::npos) << err;
    unlink(out.c_str());
}

TEST(RecordingAgent, OversizedElementIsRefusedAndServingGoesOn) {
    AgentProcess agent({"--port", "0", "--count", "1", "--format", "json", "--max-element", "64"});
    ASSERT_GT(agent.port, 0);
    int big = connectTo(agent.port);
    std::string peer = localPeer(big);
    sendAll(big, "<send data_AS=\"" + std::string(100000, 'x') + "\"/>\n");
    close(big);
    sendElement(agent.port, "<exit code_I4=\"0\"/>\n");
    std::string err;
    EXPECT_EQ(agent.wait(&err), 0);
    EXPECT_NE(err.find(peer + ": malformed element: element over 64 bytes"), std::string::npos)
        << err;
}

TEST(RecordingAgent, EachElementIsFlushedWholeWhileRunning) {
    std::string out = tempPath("agent-json");
    AgentProcess agent({"--port", "0", "--count", "2", "--format", "json", "--output", out});
    ASSERT_GT(agent.port, 0);
    sendElement(agent.port, "<connect port_I4=\"444\"/>\n");
    // The record is readable before the agent stops (it waits for a second).
    std::string got;
    for (int i = 0; i < 3000 && got.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = readFile(out);
    }
    EXPECT_EQ(got.substr(0, got.find(",\"peer\"")), "{\"tag\":\"connect\"");
    EXPECT_NE(got.find("\"attributes\":[{\"name\":\"port\",\"type\":\"I4\",\"value\":1092}]}\n"),
              std::string::npos)
        << got;
    sendElement(agent.port, "<exit/>\n");
    std::string err;
    EXPECT_EQ(agent.wait(&err), 0);
    unlink(out.c_str());
}

TEST(RecordingAgent, IdleTimeoutEndsIt) {
    AgentProcess agent({"--port", "0", "--idle-timeout", "1"});
    ASSERT_GT(agent.port, 0);
    sendElement(agent.port, "not an element");
    std::string err;
    EXPECT_EQ(agent.wait(&err), 0);
    EXPECT_NE(err.find("does not start with '<'"), std::string::npos) << err;
}

TEST(RecordingAgent, BadCommandLines) {
    std::vector<std::vector<std::string>> cases = {
        {"--format", "xml"}, {"--port", "70000"}, {"--port", "-1"}, {"--count"},
        {"--bogus", "1"},    {"--max-element", "8"}, {"--address", "localhost"},
        {"--max-connections", "0"}, {"--max-connections", "4097"}, {"--element-timeout", "0"},
        {"--memory-budget", "1000", "--max-element", "2000"},
    };
    for (const auto& args : cases) {
        AgentProcess agent(args);
        std::string err;
        int status = agent.wait(&err);
        // A listen that fails is no usage error.
        EXPECT_EQ(status, args.size() > 1 && args[1] == "localhost" ? 1 : 2) << args[0];
        EXPECT_EQ(agent.port, 0);
        EXPECT_NE((agent.firstLine + err).find("recording-agent: "), std::string::npos)
            << agent.firstLine << err;
    }
}

TEST(RecordingAgent, HelpPrintsTheUsage) {
    AgentProcess agent({"--help"}, true);
    std::string err;
    EXPECT_EQ(agent.wait(&err), 0);
    char chunk[8192];
    ssize_t n = read(agent.outFd, chunk, sizeof chunk);
    std::string usage(chunk, n > 0 ? (size_t)n : 0);
    for (const char* option :
         {"--address", "--port", "--format", "--output", "--input", "--count", "--idle-timeout",
          "--max-element", "--max-connections", "--memory-budget", "--element-timeout"})
        EXPECT_NE(usage.find(option), std::string::npos) << option << " in\n" << usage;
    EXPECT_EQ(agent.firstLine + err, "");
}

namespace {

// Everything the agent writes on outFd until it ends (bounded).
std::string readToEnd(int fd, int seconds) {
    std::string got;
    char chunk[65536];
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < giveUp) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, (size_t)n);
    }
    return got;
}

}  // namespace

TEST(RecordingAgent, IdleTimeoutLeavesOutTimeBlockedOnOutput) {
    // The output pipe fills and nobody reads it for three times the idle
    // timeout, while elements keep arriving: none may be lost.
    AgentProcess agent({"--port", "0", "--idle-timeout", "1"}, true);
    ASSERT_GT(agent.port, 0);
    const int kElements = 50;
    std::string expected;
    for (int i = 0; i < kElements; ++i) {
        char head[64];
        snprintf(head, sizeof head, "<send ticket_I4=\"%x\" data_AS=\"", i);
        std::string element = head + std::string(4000, 'p') + "\"/>\n";
        sendElement(agent.port, element);
        expected += element;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string got = readToEnd(agent.outFd, 60);
    std::string err;
    EXPECT_EQ(agent.wait(&err), 0);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "elements lost or reordered";
    EXPECT_EQ(err, "");
}

TEST(RecordingAgent, CountReachedStillReadsWhatWasAccepted) {
    std::string out = tempPath("agent-count");
    AgentProcess agent({"--port", "0", "--count", "1", "--output", out});
    ASSERT_GT(agent.port, 0);
    // Connected before the count is reached: read and reported, not written.
    int late = connectTo(agent.port);
    std::string latePeer = localPeer(late);
    sendElement(agent.port, "<exit/>\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sendAll(late, "<close ticket_I4=\"2\"/>\n");
    close(late);
    std::string err;
    EXPECT_EQ(agent.wait(&err), 0);
    EXPECT_EQ(readFile(out), "<exit/>\n");
    EXPECT_NE(err.find(latePeer + ": not written, 1 elements were already written: 23 bytes dropped"),
              std::string::npos)
        << err;
    unlink(out.c_str());
}

TEST(RecordingAgent, ElementDeadlineRunsFromAcceptNotFromTheLastByte) {
    AgentProcess agent({"--port", "0", "--count", "1", "--element-timeout", "2"});
    ASSERT_GT(agent.port, 0);
    int drip = connectTo(agent.port);
    std::string dripPeer = localPeer(drip);
    // One byte every 200 ms would go on for a minute; the agent ends it.
    std::string prefix = "<send data_AS=\"" + std::string(300, 'd');
    bool closedByAgent = false;
    for (size_t i = 0; i < prefix.size() && !closedByAgent; ++i) {
        if (send(drip, &prefix[i], 1, MSG_NOSIGNAL) != 1) closedByAgent = true;
        pollfd p = {drip, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) closedByAgent = true;
    }
    EXPECT_TRUE(closedByAgent);
    close(drip);
    sendElement(agent.port, "<exit/>\n");
    std::string err;
    EXPECT_EQ(agent.wait(&err), 0);
    EXPECT_NE(err.find(dripPeer + ": malformed element: no end of stream within 2 s, dropped"),
              std::string::npos)
        << err;
}

TEST(RecordingAgent, StopSignalEndsItAndReportsWhatIsOpen) {
    std::string out = tempPath("agent-stop");
    AgentProcess agent({"--port", "0", "--output", out});
    ASSERT_GT(agent.port, 0);
    int open = connectTo(agent.port);
    std::string openPeer = localPeer(open);
    sendAll(open, "<send ticket_I4=\"1\"");
    sendElement(agent.port, "<exit/>\n");
    // Written before the signal: the agent names the next peer only after it.
    for (int i = 0; i < 500 && readFile(out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(agent.pid, SIGTERM);
    std::string err;
    EXPECT_EQ(agent.wait(&err, 30), 0);
    EXPECT_EQ(readFile(out), "<exit/>\n");
    EXPECT_NE(err.find(openPeer + ": connection closed: the agent is stopping, 19 bytes dropped"),
              std::string::npos)
        << err;
    close(open);
    unlink(out.c_str());
}

namespace {

// A streamed sender: many lines on one connection, written in pieces that
// split lines anywhere.
std::string streamedLines(int sender, int lines) {
    std::string all;
    for (int i = 0; i < lines; ++i)
        all += "<send ticket_I4=\"" + std::to_string(sender * 100000 + i) + "\"/>\n";
    return all;
}

void sendInPieces(int fd, const std::string& data, unsigned seed) {
    size_t at = 0;
    while (at < data.size()) {
        size_t piece = 1 + (seed = seed * 1103515245u + 12345u) % 700;
        if (piece > data.size() - at) piece = data.size() - at;
        sendAll(fd, data.substr(at, piece));
        at += piece;
        if (seed % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0, end;
    while ((end = text.find('\n', at)) != std::string::npos) {
        lines.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    return lines;
}

}  // namespace

TEST(RecordingAgent, StreamedAndOnePerConnectionSendersOnOnePort) {
    const int kStreamed = 4, kLines = 2000, kSingles = 300;
    std::string out = tempPath("agent-mixed");
    AgentProcess agent(
        {"--port", "0", "--count", std::to_string(kStreamed * kLines + kSingles), "--output", out});
    ASSERT_GT(agent.port, 0);
    std::vector<std::thread> senders;
    for (int s = 0; s < kStreamed; ++s)
        senders.emplace_back([&, s] {
            int fd = connectTo(agent.port);
            sendInPieces(fd, streamedLines(s + 1, kLines), (unsigned)s);
            close(fd);
        });
    senders.emplace_back([&] {
        for (int i = 0; i < kSingles; ++i)
            sendElement(agent.port, "<close ticket_I4=\"" + std::to_string(i) + "\"/>\n");
    });
    for (std::thread& t : senders) t.join();
    std::string err;
    EXPECT_EQ(agent.wait(&err), 0);
    EXPECT_EQ(err, "");
    // Every line once; each streamed connection's lines in the order sent.
    std::vector<std::string> got = linesOf(readFile(out));
    EXPECT_EQ(got.size(), (size_t)(kStreamed * kLines + kSingles));
    std::vector<std::string> own(kStreamed + 1);
    for (const std::string& line : got) {
        int ticket = 0;
        if (sscanf(line.c_str(), "<send ticket_I4=\"%d\"", &ticket) == 1)
            own[(size_t)(ticket / 100000) % own.size()] += line;
    }
    for (int s = 1; s <= kStreamed; ++s)
        EXPECT_TRUE(own[(size_t)s] == streamedLines(s, kLines)) << "sender " << s;
    EXPECT_EQ(countLines(readFile(out), "<close ticket_I4="), (size_t)kSingles);
    unlink(out.c_str());
}

TEST(RecordingAgent, StreamedConnectionCutMidLineLosesOnlyThatLine) {
    std::string out = tempPath("agent-cut");
    AgentProcess agent({"--port", "0", "--count", "7", "--output", out});
    ASSERT_GT(agent.port, 0);
    // One ends with FIN inside its fourth line, one with a reset.
    int fin = connectTo(agent.port), rst = connectTo(agent.port);
    std::string finPeer = localPeer(fin), rstPeer = localPeer(rst);
    sendAll(fin, streamedLines(1, 3) + "<send ticket_I4=\"9");
    sendAll(rst, streamedLines(2, 3) + "<send tick");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(fin);
    // A second apart: the agent tells one line per address a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    linger hard = {1, 0};
    setsockopt(rst, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(rst);
    sendElement(agent.port, "<exit/>\n");
    std::string err;
    EXPECT_EQ(agent.wait(&err), 0);
    std::vector<std::string> got = linesOf(readFile(out));
    EXPECT_EQ(got.size(), 7u);
    std::string all = readFile(out);
    for (const std::string& line : linesOf(streamedLines(1, 3) + streamedLines(2, 3) + "<exit/>\n"))
        EXPECT_NE(all.find(line), std::string::npos) << line;
    EXPECT_NE(err.find(finPeer + ": connection ended inside an element, 18 bytes dropped"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(rstPeer + ": receive failed: Connection reset by peer, 10 bytes dropped"),
              std::string::npos)
        << err;
    unlink(out.c_str());
}

namespace {

// The files a case works on, fresh for each.
struct Files {
    std::string dir, raw, out, fifo;
    int writer = -1;  // of the FIFO, closed once the agent has ended
};

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// An element of many tiny attributes: little to send, much to keep.
std::string manyAttributes(int ticket, int count) {
    std::string e = "<send ticket_I4=\"" + std::to_string(ticket) + "\"";
    for (int i = 0; i < count; ++i) e += " a" + std::to_string(i) + "_I4=\"1\"";
    return e + "/>\n";
}

// Elements of many attributes, each on a connection, until the agent stops.
void sendUntilRefused(int port, int elements, int attributes) {
    for (int i = 0; i < elements && trySendElement(port, manyAttributes(i, attributes)); ++i) {
    }
}

bool validJson(const std::string& text) { return !text.empty() && nlohmann::json::accept(text); }

struct UnusualCase {
    const char* what;
    std::vector<std::string> args;  // $RAW, $OUT, $DIR, $FIFO stand for the files
    std::vector<std::string> wrapper;
    std::function<void(AgentProcess&, Files&)> drive;
    int exitCode;
    const char* message;  // in standard error
    std::function<void(const Files&)> check;
    bool besideAsan;  // false: skipped under AddressSanitizer
};

std::string substitute(std::string arg, const Files& f) {
    const std::pair<const char*, const std::string*> names[] = {
        {"$RAW", &f.raw}, {"$OUT", &f.out}, {"$DIR", &f.dir}, {"$FIFO", &f.fifo}};
    for (const auto& n : names)
        if (arg == n.first) return *n.second;
    return arg;
}

// True once the process catches the signal (its SigCgt mask in /proc says
// so): a signal sent before the agent's handlers are in would kill it, and a
// slow start (a sanitized build on a busy machine) can take longer than any
// fixed pause.
bool catches(pid_t pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (strtoull(line.c_str() + 7, nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

void stopAfter(AgentProcess& agent, int millis, int signal) {
    for (int i = 0; i < 1000 && !catches(agent.pid, signal); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
    kill(agent.pid, signal);
}

}  // namespace

// What an unusual input or command line does: the message, the exit code and
// what is left of the output.
TEST(RecordingAgent, UnusualInputsTable) {
    const UnusualCase cases[] = {
        {"--input /dev/zero: the element cap holds, a signal ends it",
         {"--input", "/dev/zero", "--max-element", "4096", "--output", "$OUT"},
         {},
         [](AgentProcess& agent, Files&) {
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
#ifndef AGENT_UNDER_ASAN
             EXPECT_LT(agent.peakMemory(), 32u << 20);
#endif
             kill(agent.pid, SIGTERM);
         },
         0,
         "/dev/zero:1: malformed element: element over 4096 bytes, skipped",
         [](const Files& f) { EXPECT_EQ(readFile(f.out), ""); },
         true},
        {"the output is the input",
         {"--input", "$RAW", "--output", "$RAW"},
         {},
         nullptr,
         2,
         "the output is the input file",
         [](const Files& f) { EXPECT_EQ(readFile(f.raw), "<exit/>\n"); },
         true},
        {"a FIFO without a writer, then SIGINT",
         {"--input", "$FIFO"},
         {},
         [](AgentProcess& agent, Files&) { stopAfter(agent, 300, SIGINT); },
         0,
         "stopped after 0 lines",
         nullptr,
         true},
        {"a long --input run, then SIGTERM: what was read is written",
         {"--input", "$FIFO", "--format", "json", "--output", "$OUT"},
         {},
         [](AgentProcess& agent, Files& f) {
             f.writer = open(f.fifo.c_str(), O_WRONLY);
             std::string lines;
             for (int i = 0; i < 100; ++i)
                 lines += "<close ticket_I4=\"" + std::to_string(i) + "\"/>\n";
             EXPECT_EQ(write(f.writer, lines.data(), lines.size()), (ssize_t)lines.size());
             stopAfter(agent, 300, SIGTERM);
         },
         0,
         "stopped after 100 lines",
         [](const Files& f) { EXPECT_EQ(countLines(readFile(f.out), "\"close\""), 100u); },
         true},
        {"a directory", {"--input", "$DIR"}, {}, nullptr, 1, ": Is a directory", nullptr, true},
        {"a missing file",
         {"--input", "/nonexistent/rec.raw"},
         {},
         nullptr,
         1,
         "cannot open /nonexistent/rec.raw: No such file or directory",
         nullptr,
         true},
        {"a lone surrogate in a UN value, as JSON",
         {"--input", "$RAW", "--format", "json", "--output", "$OUT"},
         {},
         [](AgentProcess&, Files&) {},
         0,
         "",
         [](const Files& f) {
             std::string got = readFile(f.out);
             ASSERT_TRUE(validJson(got)) << got;
             nlohmann::json j = nlohmann::json::parse(got);
             EXPECT_EQ(j["attributes"][0]["value"], "\xef\xbf\xbdx\xf0\x9f\x98\x80");
             EXPECT_EQ(j["attributes"][0]["units"],
                       nlohmann::json::array({0xD800, 'x', 0xD83D, 0xDE00}));
         },
         true},
        // A key log makes the agent keep the whole recording (to decrypt it
        // at the end); without one HAR is written as it goes.
        {"live HAR kept whole beyond its memory budget: a valid part, and why",
         {"--port", "0", "--format", "har", "--memory-budget", "33554432", "--output", "$OUT",
          "--tls-keylog", "/dev/null"},
         {},
         [](AgentProcess& agent, Files&) { sendUntilRefused(agent.port, 23, 20000); },
         1,
         "out of memory for the recording",
         [](const Files& f) { EXPECT_TRUE(validJson(readFile(f.out))); },
         true},
        {"live HAR kept whole beyond the address space: a valid part, and why",
         {"--port", "0", "--format", "har", "--memory-budget", "8589934592", "--output", "$OUT",
          "--tls-keylog", "/dev/null"},
         {"prlimit", "--as=402653184", "--"},
         [](AgentProcess& agent, Files&) { sendUntilRefused(agent.port, 60, 100000); },
         1,
         "out of memory for the recording",
         [](const Files& f) { EXPECT_TRUE(validJson(readFile(f.out))); },
         false},
    };
    for (const UnusualCase& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef AGENT_UNDER_ASAN
        if (!c.besideAsan) continue;
#endif
        Files f;
        f.dir = tempPath("agent-unusual");
        mkdir(f.dir.c_str(), 0700);
        f.raw = f.dir + "/rec.raw";
        f.out = f.dir + "/out";
        f.fifo = f.dir + "/fifo";
        mkfifo(f.fifo.c_str(), 0600);
        writeText(f.raw, std::string(c.what).find("surrogate") != std::string::npos
                             ? "<process commandLine_UN=\"\\ud800x\\ud83d\\ude00\"/>\n"
                             : "<exit/>\n");
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(substitute(a, f));
        AgentProcess agent(args, false, c.wrapper);
        if (c.drive) c.drive(agent, f);
        // A live agent ends when idle once the case has sent all.
        if (agent.port != 0) kill(agent.pid, SIGTERM);
        std::string err;
        EXPECT_EQ(agent.wait(&err, 60), c.exitCode);
        if (f.writer >= 0) close(f.writer);
        std::string told = agent.firstLine + "\n" + err;
        EXPECT_NE(told.find(c.message), std::string::npos) << told;
        if (c.check) c.check(f);
        for (const char* name : {"/rec.raw", "/out", "/fifo"}) unlink((f.dir + name).c_str());
        rmdir(f.dir.c_str());
    }
}
