// Reads the export directory of a PE image (DLL or EXE, 32- or 64-bit): the
// DLL name it gives itself and every exported ordinal with its name, if any.
// Every read is bounds-checked; a damaged image gives an error text, never a
// read past the end.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

struct PeExport {
    uint32_t ordinal;
    std::string name;  // empty for an export by ordinal only
};

struct PeExports {
    std::string dllName;
    std::vector<PeExport> exports;  // by ordinal, then name
};

// Returns false and sets error when the bytes are not a readable PE image.
bool readPeExports(const uint8_t* image, size_t size, PeExports* out, std::string* error);
