#include "agent_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) { stopRequested = 1; }

}  // namespace

bool netStartup() {
    // A reader of our output that goes away must not kill us mid-write.
    signal(SIGPIPE, SIG_IGN);
    // SA_RESTART keeps a write to a blocked output going; poll() is never
    // restarted, so a signal still ends the wait at once.
    struct sigaction stop;
    memset(&stop, 0, sizeof stop);
    stop.sa_handler = onStopSignal;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // Hundreds of connections at once need more than the usual 1024 descriptors
    // on some systems; take what the hard limit allows.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
#if defined(M_MMAP_THRESHOLD)
    // A fixed threshold: glibc would otherwise raise it to the largest buffer
    // freed so far and keep later ones of that size in a heap it never
    // shrinks, holding memory peers no longer do.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
    return true;
}

size_t netDescriptorLimit() {
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return (size_t)files.rlim_cur;
}

bool netStopRequested() { return stopRequested != 0; }

NetSocket netListen(const char* address, int port, int* boundPort, char* error, size_t errorSize) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1) {
        snprintf(error, errorSize, "not a dotted IPv4 address: %s", address);
        return NET_INVALID;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The backlog asked for is capped by the system (net.core.somaxconn).
    if (fd < 0) {
        snprintf(error, errorSize, "socket: %s", strerror(errno));
        return NET_INVALID;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 65535) != 0) {
        snprintf(error, errorSize, "cannot listen on %s:%d: %s", address, port, strerror(errno));
        close(fd);
        return NET_INVALID;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *boundPort = ntohs(a.sin_port);
    return (NetSocket)fd;
}

NetAcceptResult netAccept(NetSocket listener, NetSocket* s, char* peer, size_t peerSize,
                          char* error, size_t errorSize) {
    for (;;) {
        sockaddr_in a;
        socklen_t len = sizeof a;
        int fd = accept4((int)listener, reinterpret_cast<sockaddr*>(&a), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            char host[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
            snprintf(peer, peerSize, "%s:%u", host, (unsigned)ntohs(a.sin_port));
            *s = (NetSocket)fd;
            return NET_ACCEPTED;
        }
        // A connection reset while queued is simply gone; try the next one.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return NET_NONE;
        snprintf(error, errorSize, "accept failed: %s", strerror(errno));
        return errno == EMFILE || errno == ENFILE ? NET_NO_DESCRIPTORS : NET_FAILED;
    }
}

long netReceive(NetSocket s, char* buffer, size_t size, char* error, size_t errorSize) {
    ssize_t n;
    do {
        n = recv((int)s, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return NET_WOULD_BLOCK;
    if (n < 0) {
        snprintf(error, errorSize, "receive failed: %s", strerror(errno));
        return -1;
    }
    return (long)n;
}

void netClose(NetSocket s) { close((int)s); }

namespace {

// One epoll set for the serving loop: a wait costs what is ready, not what
// is open. A closed descriptor leaves the set by itself.
int epollSet = -1;

bool watchSocket(NetSocket s, size_t token) {
    epoll_event e;
    memset(&e, 0, sizeof e);
    e.events = EPOLLIN;
    e.data.u64 = (uint64_t)token;
    return epoll_ctl(epollSet, EPOLL_CTL_ADD, (int)s, &e) == 0 ||
           (errno == EEXIST && epoll_ctl(epollSet, EPOLL_CTL_MOD, (int)s, &e) == 0);
}

void unwatchSocket(NetSocket s) { epoll_ctl(epollSet, EPOLL_CTL_DEL, (int)s, nullptr); }

void closeSocket(NetSocket s) { close((int)s); }

long waitWatched(int timeoutMs, size_t* tokens, size_t max) {
    epoll_event events[256];
    int most = max < 256 ? (int)max : 256;
    int n = epoll_wait(epollSet, events, most, timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) tokens[i] = (size_t)events[i].data.u64;
    return n;
}

}  // namespace

ServeIo netServeIo(const char** message) {
    *message = nullptr;
    if (epollSet < 0) epollSet = epoll_create1(EPOLL_CLOEXEC);
    if (epollSet < 0) *message = strerror(errno);
    return ServeIo{netStopRequested, netNowMillis, netAccept,    netReceive,
                   closeSocket,      watchSocket,  unwatchSocket, waitWatched};
}

uint64_t netNowMillis() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000;
}

void netBinaryStdout() {}

NetInput netOpenInput(const char* path, char* error, size_t errorSize) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer, deaf to signals.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        snprintf(error, errorSize, "cannot open %s: %s", path, strerror(errno));
        return NET_NO_INPUT;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        snprintf(error, errorSize, "cannot read %s: %s", path, strerror(EISDIR));
        close(fd);
        return NET_NO_INPUT;
    }
    return (NetInput)fd;
}

long netReadInput(NetInput input, char* buffer, size_t size, char* error, size_t errorSize) {
    int fd = (int)input;
    for (;;) {
        if (stopRequested) return NET_INPUT_STOPPED;
        // A FIFO without a writer reports nothing until one comes (a read
        // would say end of file); the wait wakes for a signal or to look.
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, 500);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        ssize_t n = read(fd, buffer, size);
        if (n >= 0) return (long)n;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        snprintf(error, errorSize, "reading failed: %s", strerror(errno));
        return -1;
    }
}

void netCloseInput(NetInput input) { close((int)input); }

bool netSameFile(const char* input, const char* output) {
    struct stat in, out;
    // Only a regular file is wiped by writing it; /dev/null may be both.
    if (stat(input, &in) != 0 || !S_ISREG(in.st_mode)) return false;
    int found = output != nullptr ? stat(output, &out) : fstat(1, &out);
    return found == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}
