#include "agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

extern char** environ;

AgentProcess::AgentProcess(std::vector<std::string> args, bool pipeStdout,
                           std::vector<std::string> wrapper) {
    int err[2], out[2] = {-1, -1};
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (pipeStdout) {
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    std::vector<char*> argv;
    args.insert(args.begin(), RECORDING_AGENT_PATH);
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    if (pipeStdout) {
        close(out[1]);
        outFd = out[0];
    }
    errFd_ = err[0];
    // The first line on stderr names the port; a conversion of --input or a
    // usage request listens on none.
    bool live = true;
    for (const std::string& a : args) live = live && a != "--input" && a != "--help";
    char ch;
    while (live && read(errFd_, &ch, 1) == 1 && ch != '\n') firstLine += ch;
    size_t colon = firstLine.rfind(':');
    if (firstLine.rfind("listening on 127.0.0.1:", 0) == 0 && colon != std::string::npos)
        port = atoi(firstLine.c_str() + colon + 1);
    // Drained all along: a full pipe would stop the agent.
    errReader_ = std::thread([this] { readErr(); });
}

AgentProcess::~AgentProcess() {
    if (pid > 0 && !exited_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (errReader_.joinable()) errReader_.join();
    close(errFd_);
    if (outFd >= 0) close(outFd);
}

void AgentProcess::readErr() {
    char chunk[4096];
    ssize_t n;
    while ((n = read(errFd_, chunk, sizeof chunk)) > 0) {
        std::lock_guard<std::mutex> hold(errLock_);
        err_.append(chunk, (size_t)n);
    }
}

std::string AgentProcess::errSoFar() {
    std::lock_guard<std::mutex> hold(errLock_);
    return err_;
}

int AgentProcess::wait(std::string* err, int timeoutSeconds) {
    int status = 0;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        ADD_FAILURE() << "recording-agent did not end within " << timeoutSeconds << " s";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    exited_ = true;
    errReader_.join();
    *err = errSoFar();
    return done != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t AgentProcess::peakMemory() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return (size_t)atoll(line.c_str() + 6) * 1024;
    return 0;
}

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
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

size_t countLines(const std::string& text, const std::string& what) {
    size_t count = 0, at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.substr(at, end - at).find(what) != std::string::npos) ++count;
        at = end + 1;
    }
    return count;
}

bool trySendElement(int port, const std::string& data) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (up) sendAll(fd, data);
    close(fd);
    return up;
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
