// The class-file writer: see ClassWriter.h.
#include "ClassWriter.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// After writerTake, data is NULL and free does nothing.
ClassWriter::~ClassWriter() {
    free(data);
}

static bool resize(ClassWriter* w, size_t capacity) {
    // On failure the old buffer stays in data and failed is set; the destructor still frees that
    // buffer.
    PROBE_BYTE* grown = (PROBE_BYTE*)realloc(w->data, capacity);
    if (grown == NULL) {
        w->failed = true;
        return false;
    }
    w->data = grown;
    w->capacity = capacity;
    return true;
}

bool writerReserve(ClassWriter* w, size_t capacity) {
    if (w->failed) return false;
    // The buffer never shrinks. A request below the current capacity succeeds without touching
    // memory.
    return capacity <= w->capacity || resize(w, capacity);
}

bool writerGrow(ClassWriter* w, size_t n) {
    if (w->failed) return false;
    // length never exceeds capacity, so this subtraction cannot wrap.
    if (w->capacity - w->length >= n) return true;
    // These bounds keep doubled + n + 64 within size_t.
    if (w->length > SIZE_MAX / 4 || n > SIZE_MAX / 4 - w->length) {
        w->failed = true;
        return false;
    }
    // Example: capacity 100, length 98 and n 10 give a new capacity of 200 + 10 + 64 = 274.
    size_t doubled = w->capacity <= SIZE_MAX / 4 ? w->capacity * 2 : w->length;
    return resize(w, doubled + n + 64);
}

bool writeBytes(ClassWriter* w, const void* src, size_t n) {
    if (w->failed) return false;
    if (n == 0) return true;  // src may be NULL then
    if (!writerGrow(w, n)) return false;
    memcpy(w->data + w->length, src, n);
    w->length += n;
    return true;
}

bool patchU2(ClassWriter* w, size_t offset, unsigned v) {
    if (w->failed) return false;
    // The offset is tested first so that length - offset cannot wrap.
    if (offset > w->length || w->length - offset < 2) {
        w->failed = true;
        return false;
    }
    w->data[offset] = (PROBE_BYTE)(v >> 8);
    w->data[offset + 1] = (PROBE_BYTE)v;
    return true;
}

bool patchU4(ClassWriter* w, size_t offset, PROBE_ULONG v) {
    if (w->failed) return false;
    if (offset > w->length || w->length - offset < 4) {
        w->failed = true;
        return false;
    }
    // The high half is written first, which keeps the value big-endian.
    return patchU2(w, offset, (unsigned)(v >> 16)) && patchU2(w, offset + 2, (unsigned)(v & 0xFFFF));
}

PROBE_BYTE* writerTake(ClassWriter* w, size_t* length) {
    // A failed or empty writer frees its buffer and returns NULL. Otherwise the buffer passes to
    // the caller and the writer starts over empty.
    PROBE_BYTE* taken = w->failed || w->length == 0 ? NULL : w->data;
    if (taken == NULL) free(w->data);
    if (length != NULL) *length = taken == NULL ? 0 : w->length;
    w->data = NULL;
    w->length = 0;
    w->capacity = 0;
    return taken;
}

// Slot up to 255: opcode, u1 slot. Above: wide, opcode, u2 slot.
static bool emitLocal(ClassWriter* w, PROBE_BYTE opcode, PROBE_USHORT localVariableIndex) {
    if (localVariableIndex > 255) {
        return writeU1(w, 0xC4) && writeU1(w, opcode) && writeU2(w, localVariableIndex);
    }
    return writeU1(w, opcode) && writeU1(w, localVariableIndex);
}

static PROBE_BYTE loadOpcode(char operandType) {
    // 'A' and any unlisted letter fall to the default, the reference load.
    switch (operandType) {
    case 'D': return 0x18;
    case 'F': return 0x17;
    case 'I': return 0x15;
    case 'L': return 0x16;
    default: return 0x19;
    }
}

bool xload(ClassWriter* w, char operandType, PROBE_USHORT localVariableIndex) {
    return emitLocal(w, loadOpcode(operandType), localVariableIndex);
}

bool aload(ClassWriter* w, PROBE_USHORT localVariableIndex) {
    return xload(w, 'A', localVariableIndex);
}

bool xstore(ClassWriter* w, char operandType, PROBE_USHORT localVariableIndex) {
    // Each store opcode is its load opcode + 0x21.
    return emitLocal(w, (PROBE_BYTE)(loadOpcode(operandType) + 0x21), localVariableIndex);
}

bool astore(ClassWriter* w, PROBE_USHORT localVariableIndex) {
    return xstore(w, 'A', localVariableIndex);
}

bool areturn(ClassWriter* w) { return writeU1(w, 0xB0); }
bool athrow(ClassWriter* w) { return writeU1(w, 0xBF); }

// Opcode and a u2 operand (a pool index).
static bool emitU2Operand(ClassWriter* w, PROBE_BYTE opcode, PROBE_USHORT operand) {
    return writeU1(w, opcode) && writeU2(w, operand);
}

bool invokestatic(ClassWriter* w, PROBE_USHORT methodRefIndex) {
    return emitU2Operand(w, 0xB8, methodRefIndex);
}

bool invokespecial(ClassWriter* w, PROBE_USHORT methodRefIndex) {
    return emitU2Operand(w, 0xB7, methodRefIndex);
}

bool invokevirtual(ClassWriter* w, PROBE_USHORT methodRefIndex) {
    return emitU2Operand(w, 0xB6, methodRefIndex);
}
