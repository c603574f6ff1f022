// The recording-agent binary, run for real on 127.0.0.1 with a free port.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
    EXPECT_NE(err.find("recording-agent: " + badPeer + ": malformed element: "), std::string::npos)
        << err;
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
        EXPECT_NE(status, 0) << args[0];
        EXPECT_EQ(agent.port, 0);
        EXPECT_NE((agent.firstLine + err).find("recording-agent: "), std::string::npos)
            << agent.firstLine << err;
    }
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
    AgentProcess agent({"--port", "0", "--count", std::to_string(kStreamed * kLines + kSingles),
                        "--output", out});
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
