#include "pe_exports.h"

#include <algorithm>

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;

    bool u16(size_t at, uint32_t* v) const {
        if (at > size || size - at < 2) return false;
        *v = data[at] | (uint32_t)data[at + 1] << 8;
        return true;
    }
    bool u32(size_t at, uint32_t* v) const {
        if (at > size || size - at < 4) return false;
        *v = data[at] | (uint32_t)data[at + 1] << 8 | (uint32_t)data[at + 2] << 16 |
             (uint32_t)data[at + 3] << 24;
        return true;
    }
    // A zero-terminated text that must end inside the image.
    bool text(size_t at, std::string* v) const {
        if (at >= size) return false;
        const uint8_t* end = std::find(data + at, data + size, 0);
        if (end == data + size) return false;
        v->assign(reinterpret_cast<const char*>(data + at), static_cast<size_t>(end - (data + at)));
        return true;
    }
};

struct Section {
    uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

bool rvaToOffset(const std::vector<Section>& sections, uint32_t rva, size_t* offset) {
    for (const Section& s : sections) {
        uint32_t extent = std::max(s.virtualSize, s.rawSize);
        if (rva >= s.virtualAddress && rva - s.virtualAddress < extent) {
            uint32_t delta = rva - s.virtualAddress;
            if (delta >= s.rawSize) return false;  // not backed by file bytes
            *offset = (size_t)s.rawOffset + delta;
            return true;
        }
    }
    return false;
}

bool fail(std::string* error, const char* what) {
    *error = what;
    return false;
}

}  // namespace

bool readPeExports(const uint8_t* image, size_t size, PeExports* out, std::string* error) {
    Reader r{image, size};
    out->dllName.clear();
    out->exports.clear();
    uint32_t magic, peOffset, signature;
    if (!r.u16(0, &magic) || magic != 0x5A4D) return fail(error, "no MZ header");
    if (!r.u32(0x3C, &peOffset) || !r.u32(peOffset, &signature) || signature != 0x4550)
        return fail(error, "no PE signature");
    // COFF header after the 4-byte signature: machine 2, section count 2,
    // time 4, symbols 4+4, optional header size 2, characteristics 2.
    size_t coff = (size_t)peOffset + 4;
    uint32_t sectionCount, optionalSize, optionalMagic;
    if (!r.u16(coff + 2, &sectionCount) || !r.u16(coff + 16, &optionalSize))
        return fail(error, "truncated COFF header");
    size_t optional = coff + 20;
    if (!r.u16(optional, &optionalMagic)) return fail(error, "truncated optional header");
    // Data directories start at 96 (PE32) or 112 (PE32+); the export one is first.
    size_t directories;
    if (optionalMagic == 0x10B) directories = optional + 96;
    else if (optionalMagic == 0x20B) directories = optional + 112;
    else return fail(error, "unknown optional header");
    uint32_t exportRva, exportSize;
    if (directories + 8 > optional + optionalSize || !r.u32(directories, &exportRva) ||
        !r.u32(directories + 4, &exportSize))
        return fail(error, "no export directory entry");

    std::vector<Section> sections;
    size_t table = optional + optionalSize;
    for (uint32_t i = 0; i < sectionCount; ++i) {
        size_t at = table + (size_t)i * 40;  // 40-byte section headers
        Section s;
        if (!r.u32(at + 8, &s.virtualSize) || !r.u32(at + 12, &s.virtualAddress) ||
            !r.u32(at + 16, &s.rawSize) || !r.u32(at + 20, &s.rawOffset))
            return fail(error, "truncated section table");
        sections.push_back(s);
    }
    if (exportRva == 0 || exportSize == 0) return true;  // exports nothing

    size_t dir;
    if (!rvaToOffset(sections, exportRva, &dir)) return fail(error, "export directory outside the file");
    // Export directory: name 12, base 16, function count 20, name count 24,
    // functions 28, names 32, name ordinals 36.
    uint32_t nameRva, base, functionCount, nameCount, functionsRva, namesRva, ordinalsRva;
    if (!r.u32(dir + 12, &nameRva) || !r.u32(dir + 16, &base) || !r.u32(dir + 20, &functionCount) ||
        !r.u32(dir + 24, &nameCount) || !r.u32(dir + 28, &functionsRva) ||
        !r.u32(dir + 32, &namesRva) || !r.u32(dir + 36, &ordinalsRva))
        return fail(error, "truncated export directory");
    size_t at;
    if (!rvaToOffset(sections, nameRva, &at) || !r.text(at, &out->dllName))
        return fail(error, "unreadable DLL name");
    if (functionCount > size / 4 || nameCount > size / 4) return fail(error, "export counts too large");

    size_t functions, names = 0, ordinals = 0;
    if (!rvaToOffset(sections, functionsRva, &functions)) return fail(error, "unreadable address table");
    if (nameCount > 0 && (!rvaToOffset(sections, namesRva, &names) ||
                          !rvaToOffset(sections, ordinalsRva, &ordinals)))
        return fail(error, "unreadable name tables");
    std::vector<bool> named(functionCount, false);
    for (uint32_t i = 0; i < nameCount; ++i) {
        uint32_t index, nameAt;
        if (!r.u16(ordinals + (size_t)i * 2, &index) || !r.u32(names + (size_t)i * 4, &nameAt))
            return fail(error, "truncated name tables");
        if (index >= functionCount) return fail(error, "name refers past the address table");
        PeExport e;
        e.ordinal = base + index;
        if (!rvaToOffset(sections, nameAt, &at) || !r.text(at, &e.name))
            return fail(error, "unreadable export name");
        named[index] = true;
        out->exports.push_back(e);
    }
    for (uint32_t i = 0; i < functionCount; ++i) {
        uint32_t address;
        if (!r.u32(functions + (size_t)i * 4, &address)) return fail(error, "truncated address table");
        if (address != 0 && !named[i]) out->exports.push_back(PeExport{base + i, std::string()});
    }
    std::sort(out->exports.begin(), out->exports.end(), [](const PeExport& a, const PeExport& b) {
        return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.name < b.name;
    });
    return true;
}
