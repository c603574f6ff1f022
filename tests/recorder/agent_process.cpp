/*
 * Runs the recording agent as a child process for tests and collects what it writes on standard
 * error. The constructor launches it and reads the listening port from the first stderr line,
 * unless the arguments ask for a conversion or usage. It then hands the rest of stderr to a
 * background thread that appends it to a string guarded by a mutex. wait() polls for the exit
 * against a deadline, kills the agent on timeout, joins the reader and returns the collected text;
 * the destructor kills and reaps an agent that wait() never saw end. The free functions are the
 * loopback connection and file helpers the agent tests share.
 */
#include "agent_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

AgentProcess::AgentProcess(std::vector<std::string> args, bool pipeStdout,
                           std::vector<std::string> wrapper) {
    // The first line on stderr names the port; a conversion of --input or a
    // usage request listens on none.
    bool live = true;
    // Either flag anywhere in the arguments clears live, so port stays 0 and firstLine stays
    // empty; the scan must run before args is moved away below.
    for (const std::string& a : args) live = live && a != "--input" && a != "--help";
    AgentChild child;
    EXPECT_TRUE(startAgentChild(RECORDING_AGENT_PATH, std::move(args), pipeStdout, wrapper, &child))
        << strerror(errno);
    pid = child.pid;
    outFd = child.outFd;
    errFd_ = child.errFd;
    // The port line is read here, before the reader thread starts, so it never reaches err_; that
    // is why errSoFar and wait report stderr only after the first line.
    if (live) port = readListeningPort(errFd_, &firstLine);
    // Drained all along: a full pipe would stop the agent.
    errReader_ = std::thread([this] { readErr(); });
}

AgentProcess::~AgentProcess() {
    // exited_ is set only by wait(), which has already reaped the agent. Killing comes before the
    // join, because the reader returns only at end of file, which follows the agent's death.
    if (pid > 0 && !exited_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (errReader_.joinable()) errReader_.join();
    // Closed only after the join, so the reader thread never reads from a descriptor that is
    // already closed.
    close(errFd_);
    if (outFd >= 0) close(outFd);
}

void AgentProcess::readErr() {
    char chunk[4096];
    ssize_t n;
    // A read of 0 (end of file) or -1 ends the thread; each chunk is at most 4096 bytes.
    while ((n = read(errFd_, chunk, sizeof chunk)) > 0) {
        // The lock is held per chunk only, so errSoFar can copy the text while the agent is still
        // writing.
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
    // Polls every 10 ms without blocking; with the default 120 s that is up to about 12000 polls.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        ADD_FAILURE() << "recording-agent did not end within " << timeoutSeconds << " s";
        // The timed-out agent is killed and reaped, so its stderr reaches end of file and the join
        // below can finish.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    exited_ = true;
    // The join comes before the copy, so err holds everything written up to the exit; wait is
    // meant to be called once, as the thread can be joined only once.
    errReader_.join();
    *err = errSoFar();
    // A normal exit gives its code (0 to 255); a timeout or death by signal gives -1.
    return done != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t AgentProcess::peakMemory() const { return peakMemoryOf(pid); }

int connectTo(int port) {
    int fd = connectLoopback(port);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
}

int connectRetrying(int port) {
    // AgentLink's back-off: 100 ms, doubling up to 2 s, for up to a minute.
    int backoff = 100;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        int fd = connectLoopback(port);
        if (fd >= 0) return fd;
        if (std::chrono::steady_clock::now() >= giveUp) {
            ADD_FAILURE() << "no connection within a minute: " << strerror(errno);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff));
        backoff = backoff * 2 > 2000 ? 2000 : backoff * 2;
    }
}

std::string localPeer(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // getsockname gives this socket's own address; the port is converted from network byte order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

void sendElement(int port, const std::string& data) {
    int fd = connectTo(port);
    sendAll(fd, data);
    close(fd);
}

// A last line without a line feed still counts, and a trailing line feed adds no empty line: "a
// x\nb\nx" with what "x" gives 2.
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
    int fd = connectLoopback(port);
    // Unlike sendElement, a refused connection records no test failure.
    if (fd < 0) return false;
    sendAll(fd, data);
    close(fd);
    return true;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string tempPath(const char* name) {
    // The pid suffix keeps the paths of test processes that run at the same time apart.
    return testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
}
