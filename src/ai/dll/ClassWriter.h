// The one writer of class-file output: big-endian u1, u2 and u4 values, byte
// runs and the bytecode instructions the generated wrapper uses, appended to a
// buffer the writer owns.
//
// Every write is checked: the buffer grows to take it, and when it cannot (no
// memory, a size past what size_t holds) the writer fails and stays failed, so
// a sequence of writes needs one check at its end. Each write also returns
// false once the writer has failed. A patch may only change bytes already
// written. A writer reserved at the size its output will have allocates once
// and hands back a buffer of exactly that size.
#pragma once
#include <stddef.h>
#include "WeftInterface.h"

struct ClassWriter {
    PROBE_BYTE* data = NULL;  // malloc'ed; released by the destructor unless taken
    size_t length = 0;
    size_t capacity = 0;
    bool failed = false;

    ClassWriter() = default;
    ClassWriter(const ClassWriter&) = delete;
    ClassWriter& operator=(const ClassWriter&) = delete;
    ~ClassWriter();
};

// Makes room for `capacity` bytes in all; false (and failed) when it cannot.
bool writerReserve(ClassWriter* w, size_t capacity);

bool writeBytes(ClassWriter* w, const void* src, size_t n);

// The slow path of the small writes: room for n more bytes.
bool writerGrow(ClassWriter* w, size_t n);

inline bool writeU1(ClassWriter* w, unsigned v) {
    if (w->capacity - w->length < 1 && !writerGrow(w, 1)) return false;
    if (w->failed) return false;
    w->data[w->length++] = (PROBE_BYTE)v;
    return true;
}

inline bool writeU2(ClassWriter* w, unsigned v) {
    if (w->capacity - w->length < 2 && !writerGrow(w, 2)) return false;
    if (w->failed) return false;
    w->data[w->length] = (PROBE_BYTE)(v >> 8);
    w->data[w->length + 1] = (PROBE_BYTE)v;
    w->length += 2;
    return true;
}

inline bool writeU4(ClassWriter* w, PROBE_ULONG v) {
    return writeU2(w, (unsigned)(v >> 16)) && writeU2(w, (unsigned)(v & 0xFFFF));
}

// Overwrite bytes written earlier (a length written as a placeholder, a pool
// entry copied over); false, and the writer failed, outside what is written.
bool patchU2(ClassWriter* w, size_t offset, unsigned v);
bool patchU4(ClassWriter* w, size_t offset, PROBE_ULONG v);

// Hands the written bytes over (malloc'ed, the caller frees them) and empties
// the writer; NULL when it failed or holds nothing.
PROBE_BYTE* writerTake(ClassWriter* w, size_t* length);

// Instructions. Local-variable slots up to 255 take the short form (opcode,
// u1 slot), higher ones the wide form (0xC4, opcode, u2 slot); the forms for
// slots 0 to 3 (aload_0 and the like) are never used. operandType is one of
// 'A', 'D', 'F', 'I', 'L' (see getOperandType).
bool xload(ClassWriter* w, char operandType, PROBE_USHORT localVariableIndex);
bool aload(ClassWriter* w, PROBE_USHORT localVariableIndex);
bool xstore(ClassWriter* w, char operandType, PROBE_USHORT localVariableIndex);
bool astore(ClassWriter* w, PROBE_USHORT localVariableIndex);
bool areturn(ClassWriter* w);
bool athrow(ClassWriter* w);
bool invokestatic(ClassWriter* w, PROBE_USHORT methodRefIndex);
bool invokespecial(ClassWriter* w, PROBE_USHORT methodRefIndex);
bool invokevirtual(ClassWriter* w, PROBE_USHORT methodRefIndex);
