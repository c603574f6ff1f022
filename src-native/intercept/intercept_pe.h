// Reading the import, delay-import and export tables of a PE image mapped in
// memory, without any platform call: the Windows layer (intercept_win.cpp)
// hands in the base and size of each loaded module, and the unit tests hand in
// images built in a buffer.
//
// Every offset is checked against the image size before it is read; a
// malformed table ends the walk of that table, never reads past the image.
// Only images whose thunks have the running process's pointer width are
// walked (a PE32 image in a 64-bit process is data, not code).
#pragma once
#include <stddef.h>
#include <stdint.h>

struct InterceptImport {
    const char* dll;   // the imported module's name as the image writes it
    const char* name;  // the imported name, or null when imported by ordinal
    uint16_t ordinal;  // for an import by ordinal
    void** slot;       // the address table entry the program calls through
    bool delayed;      // from a delay-load table; the slot may still hold the image's own stub
};

typedef void (*InterceptImportVisitor)(void* context, const InterceptImport& import);

// Calls visit for every entry of the image's import and delay-import tables.
// False when the headers are not a PE image of this process's pointer width.
bool interceptWalkImports(uint8_t* base, size_t size, InterceptImportVisitor visit, void* context);

// The image's size as its optional header gives it; 0 when the headers are bad.
// headerBytes: how many bytes at base may be read.
size_t interceptImageSize(const uint8_t* base, size_t headerBytes);

// What tells one image from another at the same address: the link time and
// the size from its headers; 0 when the headers are bad.
uint32_t interceptImageStamp(const uint8_t* base, size_t size);

// The address of an exported name, by the image's own export table. A
// forwarded export ("kernelbase.GetFoo") gives null and its forwarder text in
// *forwarder (when forwarder is not null). Null when the name is not exported.
void* interceptFindExport(uint8_t* base, size_t size, const char* name, const char** forwarder);
