/*
 * Runs each connection of the model through a TLS decryptor fed with its chunks in order. Without
 * plaintext, it reads only until the decryptor can tell whether the connection is TLS, gathers the
 * matching key-log lines, and clears any TLS-call plaintext for connections whose secrets were
 * found. With plaintext, it decrypts to the end, turns the decryptor's messages into notes, counts
 * connections and failures, and appends the decrypted records as "key log" plaintext unless the
 * recorded TLS calls already supplied it. The gathered lines are appended to the model's
 * tlsKeyLog.
 */
#include "tls_plaintext.h"

#include "tls_connection.h"

TlsDecryptionCounts decryptTlsConnections(RecordingModel* model, const KeyLog& keys,
                                          bool plaintext) {
    TlsDecryptionCounts counts;
    std::string lines;
    for (RecordedConnection& c : model->connections) {
        // Each connection gets a fresh decryptor, so no state carries over from the previous one.
        TlsConnectionDecryptor decryptor(&keys);
        std::vector<TlsPlaintext> out;
        // Direction 0 is the program's sends; the tag is the chunk's index.
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const Chunk& chunk = c.chunks[i];
            decryptor.feed(chunk.fromProgram ? 0 : 1, chunk.bytes.data(), chunk.bytes.size(), i, &out);
            // Stops at the first chunk that settles the question; the client random is known by
            // then.
            if (!plaintext && (decryptor.isTls() || decryptor.isNotTls())) break;
        }
        if (!plaintext) {
            const TlsSecrets* secrets =
                decryptor.isTls() ? findTlsSecrets(keys, decryptor.clientRandom()) : nullptr;
            // Several connections can share a client random and so its secrets; the find keeps
            // their lines from being added twice.
            if (secrets != nullptr && lines.find(secrets->lines) == std::string::npos)
                lines += secrets->lines;
            // Wireshark decrypts this one from the secrets: the recorded TLS
            // calls' plaintext would show each message twice.
            if (secrets != nullptr) c.plaintext = PlaintextStream();
            continue;
        }
        decryptor.finish(&out);
        if (!decryptor.isTls()) continue;
        const TlsSecrets* secrets = findTlsSecrets(keys, decryptor.clientRandom());
        if (secrets != nullptr && lines.find(secrets->lines) == std::string::npos) lines += secrets->lines;
        std::string name = "connection " + std::to_string(c.id) + ": TLS";
        if (decryptor.suite() != nullptr) name += std::string(" (") + decryptor.suite()->name + ")";
        for (const std::string& message : decryptor.takeMessages())
            model->notes.push_back(name + ": " + message);
        ++counts.connections;
        if (decryptor.failed()) ++counts.failed;
        // A connection that failed before yielding any record keeps its note and count but gets no
        // plaintext.
        if (out.empty() && decryptor.failed()) continue;
        // The recorded TLS calls gave this connection's plaintext already.
        if (!c.plaintext.chunks.empty() && c.plaintext.source.find("TLS calls") != std::string::npos)
            continue;
        for (TlsPlaintext& p : out) {
            // p.tag is the chunk index given to feed, so each record takes its timestamp, ticket
            // and direction from the call that carried it.
            const Chunk& from = c.chunks[p.tag];
            std::vector<Chunk>& plain = c.plaintext.chunks;
            // Records that continue within one call stay one piece.
            if (!plain.empty() && plain.back().ticket == from.ticket &&
                plain.back().fromProgram == from.fromProgram) {
                plain.back().bytes += p.bytes;
                continue;
            }
            Chunk piece{from.timestamp, from.ticket, from.fromProgram, std::move(p.bytes)};
            piece.completed = from.completed;
            appendPlaintext(&c.plaintext, std::move(piece), "key log");
        }
    }
    model->tlsKeyLog += lines;
    if (counts.connections > 0)
        model->notes.push_back("TLS decryption: " + std::to_string(counts.connections) +
                               " connections, " + std::to_string(counts.failed) + " failed");
    return counts;
}
