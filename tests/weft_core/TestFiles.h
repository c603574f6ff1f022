// Scratch files for the weft core tests: each test process gets its own folder.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

inline std::string scratchDir() {
    static std::string dir;
    if (dir.empty()) {
        std::string pattern = ::testing::TempDir() + "weftcore-XXXXXX";
        char* made = mkdtemp(&pattern[0]);
        dir = made != nullptr ? std::string(made) + "/" : ::testing::TempDir();
        if (made != nullptr) {
            atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            });
        }
    }
    return dir;
}

inline std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = scratchDir() + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
