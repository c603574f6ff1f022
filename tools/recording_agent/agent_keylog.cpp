#include "agent_keylog.h"

#include <stdio.h>

#include <chrono>
#include <string>

#if ORV_TLS_DECRYPT
#include "key_log.h"

namespace {

KeyLog keys;
KeyLogFile file;
bool used = false;
bool complained = false;
std::chrono::steady_clock::time_point lastPoll;

}  // namespace

bool useTlsKeyLog(const char* path) {
    file.path = path;
    used = true;
    return true;
}

void pollTlsKeyLog(bool force) {
    if (!used) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastPoll < std::chrono::seconds(1)) return;
    lastPoll = now;
    std::string error;
    if (!pollKeyLogFile(&file, &keys, &error) && !complained) {
        fprintf(stderr, "recording-agent: %s\n", error.c_str());
        complained = true;
    }
}

const KeyLog* finishTlsKeyLog() {
    if (!used) return nullptr;
    pollTlsKeyLog(true);
    finishKeyLog(&keys);
    if (file.offset == 0 && keys.lines == 0)
        fprintf(stderr, "recording-agent: the key log %s is missing or empty\n", file.path.c_str());
    if (keys.malformed > 0)
        fprintf(stderr, "recording-agent: %llu malformed lines in the key log skipped (%s)\n",
                keys.malformed, keys.firstProblem.c_str());
    return &keys;
}

#else

bool useTlsKeyLog(const char*) {
    fprintf(stderr, "recording-agent: this build cannot decrypt TLS (no libcrypto)\n");
    return false;
}
void pollTlsKeyLog(bool) {}
const KeyLog* finishTlsKeyLog() { return nullptr; }

#endif
