// The recording-agent binary started as a child process, and the loopback
// socket calls its tests and its benchmark share; no test framework here, so
// that the benchmark links it too.
#pragma once
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct AgentChild {
    pid_t pid = -1;
    int errFd = -1;  // its standard error, a pipe
    int outFd = -1;  // its standard output when asked for as a pipe, else -1
};

// Starts the agent at path with args, behind wrapper (a program that runs it,
// ending in "--"; may be empty); false when it cannot.
bool startAgentChild(const char* path, std::vector<std::string> args, bool pipeStdout,
                     const std::vector<std::string>& wrapper, AgentChild* child);
// Reads the first line of the agent's standard error; the port it names
// ("listening on 127.0.0.1:<port>"), 0 when it names none.
int readListeningPort(int errFd, std::string* firstLine);
// Peak resident memory of a running process in bytes (0 if unknown).
size_t peakMemoryOf(pid_t pid);
// A socket connected to port on 127.0.0.1, or -1 (errno says why); from
// the loopback address source (host order) when not 0.
int connectLoopback(int port, uint32_t source = 0);
// Sends everything unless the peer closes first.
void sendAll(int fd, const std::string& data);
