/*
 * Starts a program as a child with its standard error, and optionally its standard output, piped
 * back, and talks to it over loopback TCP. The caller starts the child, passes errFd to
 * readListeningPort to learn the child's port, then connects with connectLoopback and writes with
 * sendAll. peakMemoryOf reads the child's peak resident memory from /proc while the child runs.
 */
#include "agent_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

extern char** environ;

bool startAgentChild(const char* path, std::vector<std::string> args, bool pipeStdout,
                     const std::vector<std::string>& wrapper, AgentChild* child) {
    int err[2], out[2] = {-1, -1};
    // Close-on-exec keeps the child from inheriting stray pipe ends; the dup2 copies onto 1 and 2
    // do not carry the flag, so they survive exec.
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    if (pipeStdout && pipe2(out, O_CLOEXEC) != 0) {
        close(err[0]);
        close(err[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (pipeStdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    args.insert(args.begin(), path);
    // argv becomes wrapper, path, then args: wrapper {"w","--"}, path "a" and args {"-x"} give "w
    // -- a -x", and posix_spawnp searches PATH for argv[0].
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    bool started = posix_spawnp(&child->pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write ends so reads return end-of-file once the child exits; errFd is
    // set even when the spawn fails, and the caller must close it.
    close(err[1]);
    child->errFd = err[0];
    if (pipeStdout) {
        close(out[1]);
        child->outFd = out[0];
    }
    return started;
}

int readListeningPort(int errFd, std::string* firstLine) {
    char ch;
    while (read(errFd, &ch, 1) == 1 && ch != '\n') *firstLine += ch;
    size_t colon = firstLine->rfind(':');
    if (firstLine->rfind("listening on 127.0.0.1:", 0) != 0 || colon == std::string::npos) return 0;
    return atoi(firstLine->c_str() + colon + 1);
}

size_t peakMemoryOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // VmHWM is given in kB, so it is multiplied by 1024.
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return (size_t)atoll(line.c_str() + 6) * 1024;
    return 0;
}

int connectLoopback(int port, uint32_t source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = true;
    if (source != 0) {
        // The port is chosen at connect, for this destination: chosen at
        // bind it could not be one that TIME_WAIT holds towards another.
        int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    }
    if (!bound || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The errno is saved before close, which could overwrite it.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE.
        if (n <= 0) return;  // the agent may close early (size cap)
        at += (size_t)n;
    }
}
