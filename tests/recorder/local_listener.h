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
