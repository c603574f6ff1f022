// The recording-agent binary, run for real on 127.0.0.1 with a free port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Agent {
    explicit Agent(std::vector<std::string> args) {
        int err[2];
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        args.insert(args.begin(), RECORDING_AGENT_PATH);
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid, RECORDING_AGENT_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(err[1]);
        errFd = err[0];
        // The first line on stderr names the port.
        std::string line = readLine();
        size_t colon = line.rfind(':');
        if (line.rfind("listening on 127.0.0.1:", 0) == 0 && colon != std::string::npos)
            port = atoi(line.c_str() + colon + 1);
        firstLine = line;
    }
    ~Agent() {
        if (pid > 0 && !exited) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        close(errFd);
    }
    std::string readLine() {
        std::string line;
        char ch;
        while (read(errFd, &ch, 1) == 1 && ch != '\n') line += ch;
        return line;
    }
    // Waits for the agent to end; returns its exit status and the rest of stderr.
    int wait(std::string* rest) {
        char chunk[4096];
        ssize_t n;
        while ((n = read(errFd, chunk, sizeof chunk)) > 0) rest->append(chunk, (size_t)n);
        int status = 0;
        waitpid(pid, &status, 0);
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid = -1;
    int errFd = -1;
    int port = 0;
    bool exited = false;
    std::string firstLine;
};

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

std::string localPeer(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

void sendAll(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;  // the agent may close early (size cap)
        at += (size_t)n;
    }
}

void sendElement(int port, const std::string& data) {
    int fd = connectTo(port);
    sendAll(fd, data);
    close(fd);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string tempPath(const char* name) {
    return testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
}

}  // namespace

TEST(RecordingAgent, ServesParallelConnectionsAndSkipsMalformedOnes) {
    std::string out = tempPath("agent-raw");
    Agent agent({"--port", "0", "--count", "3", "--output", out});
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
    Agent agent({"--port", "0", "--count", "1", "--format", "json", "--max-element", "64"});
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
    Agent agent({"--port", "0", "--count", "2", "--format", "json", "--output", out});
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
    Agent agent({"--port", "0", "--idle-timeout", "1"});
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
    };
    for (const auto& args : cases) {
        Agent agent(args);
        std::string err;
        int status = agent.wait(&err);
        EXPECT_NE(status, 0) << args[0];
        EXPECT_EQ(agent.port, 0);
        EXPECT_NE((agent.firstLine + err).find("recording-agent: "), std::string::npos)
            << agent.firstLine << err;
    }
}
