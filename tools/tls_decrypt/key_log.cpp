/*
 * Reads TLS key-log text, lines of "LABEL client-random secret", into secrets keyed by the 32-byte
 * client random. feedKeyLog splits any run of bytes into lines, carrying an unfinished tail in
 * partial until its newline arrives or finishKeyLog is called. pollKeyLogFile reads a file from
 * its saved offset, so repeated polls of a growing file pass each byte once. Each accepted line
 * fills one member of its client random's TlsSecrets and is also kept verbatim in that entry's
 * lines. Only the first malformed line is described; later ones are only counted.
 */
#include "key_log.h"

#include <stdio.h>
#include <string.h>

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool fromHex(const std::string& text, std::string* bytes) {
    // Empty or odd-length text fails. On a bad digit bytes may be left partly filled.
    if (text.empty() || text.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes->push_back((char)(high * 16 + low));
    }
    return true;
}

void problem(KeyLog* log, const std::string& what) {
    if (log->malformed++ == 0)
        log->firstProblem = "key log line " + std::to_string(log->lines) + ": " + what;
}

// Which member of TlsSecrets a label fills, and the secret sizes it allows.
std::string* secretFor(TlsSecrets* s, const std::string& label, bool* tls13) {
    *tls13 = true;
    // tls13 is set before these checks, so a TLS 1.3 label returns with it true and CLIENT_RANDOM
    // returns with it false.
    if (label == "CLIENT_HANDSHAKE_TRAFFIC_SECRET") return &s->clientHandshake;
    if (label == "SERVER_HANDSHAKE_TRAFFIC_SECRET") return &s->serverHandshake;
    if (label == "CLIENT_TRAFFIC_SECRET_0") return &s->clientTraffic0;
    if (label == "SERVER_TRAFFIC_SECRET_0") return &s->serverTraffic0;
    *tls13 = false;
    if (label == "CLIENT_RANDOM") return &s->masterSecret;
    return nullptr;
}

void takeLine(KeyLog* log, std::string line) {
    ++log->lines;
    // This strips a CR from CRLF files and trailing blanks; leading blanks stay.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    if (line.empty() || line[0] == '#') return;
    std::string fields[4];
    size_t count = 0, at = 0;
    // Runs of spaces make no empty fields, and tabs do not separate fields. Up to four are
    // collected so that a fourth field makes count 4 and the line is rejected rather than cut
    // short.
    while (at < line.size() && count < 4) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        if (end > at) fields[count++] = line.substr(at, end - at);
        at = end + 1;
    }
    if (count != 3) {
        problem(log, "not three fields");
        return;
    }
    // Labels this reader has no use for (RSA, EXPORTER_SECRET, early data)
    // are skipped quietly, as other readers do.
    TlsSecrets scratch;
    bool tls13 = false;
    // scratch lets the label be checked before anything is parsed, so an unknown label creates no
    // problem and no map entry.
    if (secretFor(&scratch, fields[0], &tls13) == nullptr) return;
    std::string random, secret;
    if (!fromHex(fields[1], &random) || random.size() != 32) {
        problem(log, "the client random is not 64 hex digits");
        return;
    }
    // TLS 1.3 traffic secrets may be 32 or 48 bytes; the TLS 1.2 master secret must be 48.
    if (!fromHex(fields[2], &secret) ||
        (tls13 ? secret.size() != 32 && secret.size() != 48 : secret.size() != 48)) {
        problem(log, "bad secret for " + fields[0]);
        return;
    }
    // The map entry is created only once the whole line has been found valid.
    TlsSecrets& s = log->byClientRandom[random];
    std::string* slot = secretFor(&s, fields[0], &tls13);
    // A repeat of a secret already set changes neither lines nor changes, so re-reading a
    // rewritten file adds no duplicates.
    if (!slot->empty()) return;  // the first line for a secret stands
    *slot = secret;
    s.lines += line + "\n";
    ++log->changes;
}

}  // namespace

void feedKeyLog(KeyLog* log, const char* data, size_t length) {
    const char* end = data + length;
    while (data < end) {
        const char* feed = static_cast<const char*>(memchr(data, '\n', (size_t)(end - data)));
        if (feed == nullptr) {
            log->partial.append(data, (size_t)(end - data));
            // A line this long is no key-log line; keep memory bounded.
            if (log->partial.size() > 4096) log->partial.erase(0, log->partial.size() - 4096);
            return;
        }
        log->partial.append(data, (size_t)(feed - data));
        // partial is cleared after the move so that it is known to be empty for the next line.
        takeLine(log, std::move(log->partial));
        log->partial.clear();
        data = feed + 1;
    }
}

void finishKeyLog(KeyLog* log) {
    if (log->partial.empty()) return;
    takeLine(log, std::move(log->partial));
    log->partial.clear();
}

const TlsSecrets* findTlsSecrets(const KeyLog& log, const std::string& clientRandom) {
    auto it = log.byClientRandom.find(clientRandom);
    return it == log.byClientRandom.end() ? nullptr : &it->second;
}

bool pollKeyLogFile(KeyLogFile* file, KeyLog* log, std::string* error) {
    FILE* in = fopen(file->path.c_str(), "rb");
    // A missing file is not an error; the offset stays unchanged until the file appears.
    if (in == nullptr) return true;  // not written yet
    bool ok = true;
    if (fseek(in, 0, SEEK_END) != 0) {
        ok = false;
    } else {
        long size = ftell(in);
        // A file shorter than what was already read was replaced. For example, with offset 5000
        // and size 200, reading restarts from 0.
        if (size >= 0 && (unsigned long long)size < file->offset) {
            // Rewritten: start again; secrets already read stay.
            file->offset = 0;
            log->partial.clear();
        }
        if (size < 0 || fseek(in, (long)file->offset, SEEK_SET) != 0) ok = false;
    }
    char buffer[16384];
    size_t n;
    while (ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0) {
        feedKeyLog(log, buffer, n);
        // The offset counts every byte read, even those of an unfinished line, because those bytes
        // now wait in log->partial.
        file->offset += n;
    }
    if (ok && ferror(in)) ok = false;
    fclose(in);
    if (!ok) *error = "cannot read the key log " + file->path;
    return ok;
}

std::string hexText(const std::string& bytes) {
    // Each byte becomes two lowercase digits, high nibble first: bytes 0x0a 0xff give "0aff".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (char ch : bytes) {
        unsigned char c = (unsigned char)ch;
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}
