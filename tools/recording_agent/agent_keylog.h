// The agent's --tls-keylog: the key log is read while the agent runs (a
// recorded program appends to it) and once more at the end, and the HAR or
// pcapng is rendered with it. Builds without libcrypto refuse the option.
#pragma once
#include <stddef.h>

struct KeyLog;

// False, with a message on stderr, when this build cannot decrypt.
bool useTlsKeyLog(const char* path);
// Reads what was appended, at most once a second unless forced.
void pollTlsKeyLog(bool force);
// The whole key log, after a last read; null when no key log was given.
const KeyLog* finishTlsKeyLog();
