#include "local_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

LocalListener::LocalListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 128);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

LocalListener::~LocalListener() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    thread_.join();
    close(fd_);
}

void LocalListener::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Accepted one at a time and read to the end: the order of streams is
        // the order in which the senders connected.
        std::string data;
        char chunk[65536];
        ssize_t n;
        while ((n = recv(c, chunk, sizeof chunk, 0)) > 0) data.append(chunk, (size_t)n);
        close(c);
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.push_back(data);
        arrived_.notify_all();
    }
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
