// What a stand-in weft library records and how the simulated host steers it.
// The host opens the same libweft.so the agent will load and reaches this
// record through standinState().
#pragma once
#include <atomic>
#include "WeftInterface.h"

enum StandinProcessMode {
    STANDIN_UNCHANGED = 0,  // hand the JVM's bytes back
    STANDIN_REPLACE = 1,    // hand back a new malloc'd buffer of different bytes
    STANDIN_EMPTY = 2,      // hand back a new buffer that holds no bytes (a faulty library)
};

struct StandinState {
    PROBE_BOOL initializeResult;
    PROBE_BOOL processResult;
    int processMode;
    std::atomic<int> initializeCalls;
    char* initializeArgument;  // the pointer as received
    char initializeText[256];  // its text, when there was one
    std::atomic<int> processCalls;
    JNIEnv* lastEnv;
    std::atomic<int> replacementsLive;  // buffers handed out and not yet released
    std::atomic<int> releaseCalls;
    PROBE_BYTE* lastReplacement;
    PROBE_BYTE* lastReleased;
};

// Bytes of a replaced class: the input with every byte incremented and one
// byte appended, so length and content differ.
inline PROBE_BYTE replacedByte(PROBE_BYTE in) { return (PROBE_BYTE)(in + 1); }
static const PROBE_BYTE REPLACEMENT_TRAILER = 0x5A;

typedef StandinState* (*standinStateFunctionType)(void);
