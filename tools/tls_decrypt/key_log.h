// NSS key-log lines, the format programs write to SSLKEYLOGFILE:
//   LABEL <client random, 64 hex digits> <secret, hex>
// CLIENT_RANDOM gives a TLS 1.2 master secret; the *_TRAFFIC_SECRET labels
// give TLS 1.3 secrets. Everything is keyed by the ClientHello's random.
//
// Reading is incremental: a live recording reads the lines the program
// appends while it runs, so a line without its line feed waits for the rest.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

struct TlsSecrets {
    std::string masterSecret;      // CLIENT_RANDOM, 48 bytes
    std::string clientHandshake;   // CLIENT_HANDSHAKE_TRAFFIC_SECRET
    std::string serverHandshake;   // SERVER_HANDSHAKE_TRAFFIC_SECRET
    std::string clientTraffic0;    // CLIENT_TRAFFIC_SECRET_0
    std::string serverTraffic0;    // SERVER_TRAFFIC_SECRET_0
    std::string lines;             // the lines that named this random, each with "\n"
};

struct KeyLog {
    std::map<std::string, TlsSecrets> byClientRandom;  // key: the 32 raw bytes
    std::string partial;            // the start of a line whose end has not come yet
    unsigned long long lines = 0;   // complete lines read
    unsigned long long malformed = 0;
    std::string firstProblem;       // the first malformed line, described
    unsigned long long changes = 0;  // counts secrets added: decryptors waiting for keys look again
};

// Takes more of the key log's text.
void feedKeyLog(KeyLog* log, const char* data, size_t length);
// The end of the text: a last line without a line feed counts.
void finishKeyLog(KeyLog* log);
// Null when the random has no line.
const TlsSecrets* findTlsSecrets(const KeyLog& log, const std::string& clientRandom);

// A key-log file read as it grows.
struct KeyLogFile {
    std::string path;
    unsigned long long offset = 0;  // bytes taken so far
};

// Feeds what was appended since the last call. A file that is missing (not
// written yet) is not an error; one that cannot be read, or that shrank (it
// was rewritten: read again from the start), gives a message.
bool pollKeyLogFile(KeyLogFile* file, KeyLog* log, std::string* error);

std::string hexText(const std::string& bytes);
