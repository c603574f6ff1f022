// A TCP listener on 127.0.0.1 (free port) that reads each connection to its
// end and keeps what arrived, in the order the connections were accepted.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The listening socket and the one thread that accepts on it, for both
// listeners: each accepted connection goes to onAccept, on that thread.
class Acceptor {
public:
    // Listens on a socket already bound and owns it from now on.
    Acceptor(int boundFd, int backlog, std::function<void(int)> onAccept);
    ~Acceptor();
    void stop();  // no more accepts; waits for the thread; closes the socket

    int port = 0;

private:
    void run();
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::function<void(int)> onAccept_;
    std::thread thread_;
};

struct LocalListener {
    LocalListener();
    ~LocalListener();
    // Waits (generously, to survive a loaded machine) for count connections.
    std::vector<std::string> waitFor(size_t count);
    // What arrived so far.
    std::vector<std::string> received();

    int port = 0;

private:
    void accepted(int fd);
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> streams_;
    Acceptor acceptor_;  // last: its thread uses the members above
};

// A listener that serves every connection at once, as the recording agent
// does, and keeps the whole lines of each: a line cut by the connection's end
// is dropped, as the agent drops it.
struct LineListener {
    LineListener();
    // Listens on a socket already bound (it refused connections so far) and
    // owns it from now on.
    explicit LineListener(int boundFd);
    ~LineListener();
    // Waits (generously) until count lines have arrived in all.
    bool waitForLines(size_t count);
    // Each connection's lines, in the order of the accepts.
    std::vector<std::vector<std::string>> connections();
    size_t partialLines();  // lines dropped for want of their end
    void stop();            // no more accepts; open connections are reset

    int port = 0;

private:
    void accepted(int fd);
    void serve(size_t index, int fd);
    bool stopping_ = false;
    size_t lines_ = 0, partial_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::vector<std::string>> connections_;
    std::vector<int> open_;
    std::vector<std::thread> readers_;
    Acceptor acceptor_;  // last: its thread uses the members above
};
