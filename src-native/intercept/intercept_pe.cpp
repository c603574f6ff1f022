#include "intercept_pe.h"

#include <string.h>

namespace {

// Offsets in the headers, as the PE format lays them out.
const size_t DOS_LFANEW = 0x3c;             // int32: where "PE\0\0" starts
const size_t NT_OPTIONAL = 4 + 20;          // after the signature and the file header
const uint16_t MAGIC_PE32 = 0x10b;
const uint16_t MAGIC_PE32_PLUS = 0x20b;
const size_t OPT_SIZE_OF_IMAGE = 56;        // same place in both forms
const size_t OPT_DIRECTORIES_PE32 = 96;     // NumberOfRvaAndSizes four bytes before
const size_t OPT_DIRECTORIES_PE32_PLUS = 112;
const unsigned DIR_EXPORT = 0;
const unsigned DIR_IMPORT = 1;
const unsigned DIR_DELAY_IMPORT = 13;
const size_t IMPORT_DESCRIPTOR = 20;        // OriginalFirstThunk, TimeDateStamp, ForwarderChain, Name, FirstThunk
const size_t DELAY_DESCRIPTOR = 32;         // Attributes, DllName, ModuleHandle, IAT, INT, BoundIAT, UnloadIAT, TimeDateStamp
const uint32_t DELAY_RVA_BASED = 1;         // else the fields are addresses (old linkers)

uint16_t read16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
uint32_t read32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
uint64_t readThunk(const uint8_t* p) {
    uintptr_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A view of one image with checked reads.
struct Image {
    uint8_t* base;
    size_t size;

    bool has(uint64_t offset, uint64_t length) const {
        return offset <= size && length <= size - offset;
    }
    // A zero-terminated string wholly inside the image, or null.
    const char* string(uint64_t rva) const {
        if (rva == 0 || rva >= size) return nullptr;
        const char* s = reinterpret_cast<const char*>(base + rva);
        return memchr(s, 0, (size_t)(size - rva)) != nullptr ? s : nullptr;  // inside the mapped image
    }
};

// The optional header's data directories; false when the headers are bad or
// not of this process's pointer width.
bool directories(const Image& image, const uint8_t** dirs, uint32_t* count) {
    if (!image.has(0, DOS_LFANEW + 4) || image.base[0] != 'M' || image.base[1] != 'Z') return false;
    uint32_t nt = read32(image.base + DOS_LFANEW);
    if (!image.has(nt, NT_OPTIONAL + 2) || memcmp(image.base + nt, "PE\0\0", 4) != 0) return false;
    const uint8_t* opt = image.base + nt + NT_OPTIONAL;
    uint16_t magic = read16(opt);
    size_t at;
    if (magic == MAGIC_PE32 && sizeof(void*) == 4)
        at = OPT_DIRECTORIES_PE32;
    else if (magic == MAGIC_PE32_PLUS && sizeof(void*) == 8)
        at = OPT_DIRECTORIES_PE32_PLUS;
    else
        return false;
    if (!image.has(nt + NT_OPTIONAL, at)) return false;
    uint32_t n = read32(opt + at - 4);
    if (n > 16) n = 16;
    if (!image.has(nt + NT_OPTIONAL + at, (uint64_t)n * 8)) return false;
    *dirs = opt + at;
    *count = n;
    return true;
}

bool directory(const Image& image, unsigned index, uint32_t* rva, uint32_t* size) {
    const uint8_t* dirs;
    uint32_t count;
    if (!directories(image, &dirs, &count) || index >= count) return false;
    *rva = read32(dirs + index * 8);
    *size = read32(dirs + index * 8 + 4);
    return *rva != 0 && image.has(*rva, *size);
}

const uint64_t ORDINAL_FLAG = (uint64_t)1 << (sizeof(void*) * 8 - 1);

// One table of thunks: names from nameTable (may be 0: then names are
// unknown), slots in addressTable.
void walkThunks(const Image& image, const char* dll, uint64_t nameTable, uint64_t addressTable,
                bool delayed, InterceptImportVisitor visit, void* context) {
    const size_t width = sizeof(void*);
    for (uint64_t i = 0;; ++i) {
        uint64_t slotAt = addressTable + i * width;
        if (!image.has(slotAt, width)) return;
        uint64_t nameThunk = 0;
        if (nameTable != 0) {
            uint64_t nameAt = nameTable + i * width;
            if (!image.has(nameAt, width)) return;
            nameThunk = readThunk(image.base + nameAt);
            if (nameThunk == 0) return;
        } else if (readThunk(image.base + slotAt) == 0) {
            return;
        }
        InterceptImport import = {dll, nullptr, 0, reinterpret_cast<void**>(image.base + slotAt),
                                  delayed};
        if (nameThunk & ORDINAL_FLAG) {
            import.ordinal = (uint16_t)nameThunk;
        } else if (nameThunk != 0) {
            import.name = image.string(nameThunk + 2);  // after the two-byte hint
        }
        visit(context, import);
    }
}

void walkImportTable(const Image& image, InterceptImportVisitor visit, void* context) {
    uint32_t rva, size;
    if (!directory(image, DIR_IMPORT, &rva, &size)) return;
    for (uint64_t at = rva; image.has(at, IMPORT_DESCRIPTOR); at += IMPORT_DESCRIPTOR) {
        const uint8_t* d = image.base + at;
        uint32_t names = read32(d), dllName = read32(d + 12), addresses = read32(d + 16);
        if (dllName == 0 && addresses == 0) return;
        const char* dll = image.string(dllName);
        if (dll == nullptr || addresses == 0) continue;
        walkThunks(image, dll, names, addresses, false, visit, context);
    }
}

void walkDelayTable(const Image& image, InterceptImportVisitor visit, void* context) {
    uint32_t rva, size;
    if (!directory(image, DIR_DELAY_IMPORT, &rva, &size)) return;
    const uint64_t base = (uintptr_t)image.base;
    for (uint64_t at = rva; image.has(at, DELAY_DESCRIPTOR); at += DELAY_DESCRIPTOR) {
        const uint8_t* d = image.base + at;
        uint32_t attributes = read32(d);
        uint64_t dllName = read32(d + 4), addresses = read32(d + 12), names = read32(d + 16);
        if (dllName == 0 && addresses == 0) return;
        if (!(attributes & DELAY_RVA_BASED)) {
            // Addresses, relocated with the image: back to offsets.
            dllName -= base;
            addresses -= base;
            names = names != 0 ? names - base : 0;
            dllName &= (uintptr_t)-1;
            addresses &= (uintptr_t)-1;
            names &= (uintptr_t)-1;
        }
        const char* dll = image.string(dllName);
        if (dll == nullptr || addresses == 0 || names == 0) continue;
        walkThunks(image, dll, names, addresses, true, visit, context);
    }
}

}  // namespace

bool interceptWalkImports(uint8_t* base, size_t size, InterceptImportVisitor visit, void* context) {
    Image image = {base, size};
    const uint8_t* dirs;
    uint32_t count;
    if (base == nullptr || !directories(image, &dirs, &count)) return false;
    walkImportTable(image, visit, context);
    walkDelayTable(image, visit, context);
    return true;
}

size_t interceptImageSize(const uint8_t* base, size_t headerBytes) {
    Image image = {const_cast<uint8_t*>(base), headerBytes};
    const uint8_t* dirs;
    uint32_t count;
    if (base == nullptr || !directories(image, &dirs, &count)) return 0;
    uint32_t nt = read32(base + DOS_LFANEW);
    return read32(base + nt + NT_OPTIONAL + OPT_SIZE_OF_IMAGE);
}

uint32_t interceptImageStamp(const uint8_t* base, size_t size) {
    size_t image = interceptImageSize(base, size);
    if (image == 0) return 0;
    uint32_t nt = read32(base + DOS_LFANEW);
    return read32(base + nt + 8) ^ (uint32_t)image;  // the file header's TimeDateStamp
}

void* interceptFindExport(uint8_t* base, size_t size, const char* name, const char** forwarder) {
    if (forwarder != nullptr) *forwarder = nullptr;
    Image image = {base, size};
    uint32_t rva, dirSize;
    if (base == nullptr || name == nullptr || !directory(image, DIR_EXPORT, &rva, &dirSize) ||
        !image.has(rva, 40))
        return nullptr;
    const uint8_t* e = base + rva;
    uint32_t functionCount = read32(e + 20), nameCount = read32(e + 24);
    uint32_t functions = read32(e + 28), names = read32(e + 32), ordinals = read32(e + 36);
    if (!image.has(names, (uint64_t)nameCount * 4) || !image.has(ordinals, (uint64_t)nameCount * 2) ||
        !image.has(functions, (uint64_t)functionCount * 4))
        return nullptr;
    for (uint32_t i = 0; i < nameCount; ++i) {
        const char* exported = image.string(read32(base + names + i * 4));
        if (exported == nullptr || strcmp(exported, name) != 0) continue;
        uint16_t index = read16(base + ordinals + i * 2);
        if (index >= functionCount) return nullptr;
        uint32_t target = read32(base + functions + index * 4);
        if (target == 0 || target >= size) return nullptr;
        if (target >= rva && target < rva + dirSize) {  // inside the directory: a forwarder text
            if (forwarder != nullptr) *forwarder = image.string(target);
            return nullptr;
        }
        return base + target;
    }
    return nullptr;
}
