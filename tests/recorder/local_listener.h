// A TCP listener on 127.0.0.1 (free port) that reads each connection to its
// end and keeps what arrived, in the order the connections were accepted.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct LocalListener {
    LocalListener();
    ~LocalListener();
    // Waits (generously, to survive a loaded machine) for count connections.
    std::vector<std::string> waitFor(size_t count);
    // What arrived so far.
    std::vector<std::string> received();

    int port = 0;

private:
    void run();
    int fd_ = -1;
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> streams_;
    std::thread thread_;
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
    void run();
    void serve(size_t index, int fd);
    int fd_ = -1;
    bool stopping_ = false;
    size_t lines_ = 0, partial_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::vector<std::string>> connections_;
    std::vector<int> open_;
    std::vector<std::thread> readers_;
    std::thread thread_;
};
