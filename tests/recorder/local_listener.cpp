#include "local_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

static int boundLoopback() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

Acceptor::Acceptor(int boundFd, int backlog, std::function<void(int)> onAccept)
    : fd_(boundFd), onAccept_(std::move(onAccept)) {
    listen(fd_, backlog);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

Acceptor::~Acceptor() { stop(); }

void Acceptor::stop() {
    if (stopping_.exchange(true)) return;
    thread_.join();
    close(fd_);
}

void Acceptor::run() {
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) onAccept_(c);
    }
}

LocalListener::LocalListener()
    : acceptor_(boundLoopback(), 128, [this](int fd) { accepted(fd); }) {
    port = acceptor_.port;
}

LocalListener::~LocalListener() { acceptor_.stop(); }

// Accepted one at a time and read to the end: the order of streams is the
// order in which the senders connected.
void LocalListener::accepted(int fd) {
    std::string data;
    char chunk[65536];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) data.append(chunk, (size_t)n);
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(data);
    arrived_.notify_all();
}

std::vector<std::string> LocalListener::waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return streams_.size() >= count; });
    return streams_;
}

std::vector<std::string> LocalListener::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
}

LineListener::LineListener() : LineListener(boundLoopback()) {}

LineListener::LineListener(int boundFd)
    : acceptor_(boundFd, 4096, [this](int fd) { accepted(fd); }) {
    port = acceptor_.port;
}

LineListener::~LineListener() {
    stop();
    for (std::thread& t : readers_) t.join();
}

void LineListener::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (int fd : open_)
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    acceptor_.stop();
}

void LineListener::accepted(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One accepted while stop() was waiting for the thread is reset too.
    if (stopping_) shutdown(fd, SHUT_RDWR);
    size_t index = connections_.size();
    connections_.emplace_back();
    open_.push_back(fd);
    readers_.emplace_back([this, index, fd] { serve(index, fd); });
}

void LineListener::serve(size_t index, int fd) {
    std::string pending;
    char chunk[65536];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) {
        pending.append(chunk, (size_t)n);
        size_t end = pending.rfind('\n');
        if (end == std::string::npos) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        size_t from = 0;
        for (size_t at; (at = pending.find('\n', from)) != std::string::npos && at <= end; from = at + 1) {
            connections_[index].push_back(pending.substr(from, at + 1 - from));
            ++lines_;
        }
        pending.erase(0, end + 1);
        arrived_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending.empty()) ++partial_;
    open_[index] = -1;
    close(fd);
    arrived_.notify_all();
}

bool LineListener::waitForLines(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return lines_ >= count; });
}

std::vector<std::vector<std::string>> LineListener::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

size_t LineListener::partialLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return partial_;
}
