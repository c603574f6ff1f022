// The recording-agent binary as a child process on 127.0.0.1 with a free
// port, and the small socket helpers its tests share.
#pragma once
#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_child.h"

// Built in the sanitized tree, whose agent is sanitized too: its memory
// figures then mean nothing.
#if defined(__SANITIZE_ADDRESS__)
#define AGENT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AGENT_UNDER_ASAN 1
#endif
#endif

struct AgentProcess {
    // pipeStdout: the agent's standard output is a pipe read through outFd
    // (otherwise it is inherited). wrapper: a program that runs the agent
    // (prlimit and its arguments, ending in "--").
    explicit AgentProcess(std::vector<std::string> args, bool pipeStdout = false,
                          std::vector<std::string> wrapper = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Waits (up to timeoutSeconds, then kills it) for the agent to end;
    // returns its exit status (-1: killed or by a signal) and everything it
    // wrote on standard error after the first line (all of it for --input).
    int wait(std::string* err, int timeoutSeconds = 120);
    // Standard error after the first line, so far.
    std::string errSoFar();
    // Peak resident memory of the running agent in bytes (0 if unknown).
    size_t peakMemory() const;

    pid_t pid = -1;
    int outFd = -1;
    int port = 0;
    std::string firstLine;

private:
    void readErr();

    int errFd_ = -1;
    bool exited_ = false;
    std::thread errReader_;
    std::mutex errLock_;
    std::string err_;
};

int connectTo(int port);
// A connection as a recorder makes one: a failed attempt (refused while the
// listen queue is full) is tried again after a back-off. -1 after a minute.
int connectRetrying(int port);
// "127.0.0.1:<port>" of a connected socket's own end: the peer the agent names.
std::string localPeer(int fd);
// One element on a connection of its own, as AgentLink delivers it.
void sendElement(int port, const std::string& data);
// The same, false when the agent no longer listens.
bool trySendElement(int port, const std::string& data);
// The lines of text that contain what.
size_t countLines(const std::string& text, const std::string& what);
std::string readFile(const std::string& path);
std::string tempPath(const char* name);
