// TLS connections of a model decrypted with a key log: their application data
// becomes the connection's plaintext (HAR reads HTTP from it, as https), the
// key-log lines of the connections found go to the model for the pcapng's
// secrets block, and every connection that could not be decrypted gets a note.
// Built where libcrypto is (ORV_TLS_DECRYPT).
#pragma once
#include "key_log.h"
#include "recording_model.h"

struct TlsDecryptionCounts {
    size_t connections = 0;  // connections that began with a TLS handshake
    size_t failed = 0;       // of those, left (from some point on) undecrypted
};

// Without plaintext only the key-log lines are gathered (pcapng): each
// connection is read up to its ClientHello.
TlsDecryptionCounts decryptTlsConnections(RecordingModel* model, const KeyLog& keys,
                                          bool plaintext = true);
