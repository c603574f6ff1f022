#include "intercept_match.h"

#include <string.h>

#include "intercept.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// The file part of a path: after the last '\\' or '/'.
const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
    return base;
}

// Length without a trailing ".dll" (any case).
size_t stemLength(const char* name) {
    size_t n = strlen(name);
    if (n >= 4 && name[n - 4] == '.' && lower(name[n - 3]) == 'd' && lower(name[n - 2]) == 'l' &&
        lower(name[n - 1]) == 'l')
        return n - 4;
    return n;
}

bool startsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix; ++prefix, ++text)
        if (lower(*text) != *prefix) return false;
    return true;
}

}  // namespace

bool interceptSameModule(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    a = baseName(a);
    b = baseName(b);
    size_t n = stemLength(a);
    if (n != stemLength(b) || n == 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool interceptIsApiSet(const char* name) {
    if (name == nullptr) return false;
    name = baseName(name);
    return startsWithNoCase(name, "api-ms-win-") || startsWithNoCase(name, "ext-ms-");
}

bool interceptDelayModuleMatches(const char* importDll, const char* hookModule) {
    if (interceptSameModule(importDll, hookModule)) return true;
    return interceptIsApiSet(importDll) && interceptSameModule(hookModule, "kernel32.dll");
}

bool interceptTableAdd(InterceptTable* table, InterceptHook* hook) {
    if (table->count >= table->capacity) return false;
    InterceptEntry& e = table->entries[table->count];
    e.hook = hook;
    e.addresses[0] = nullptr;
    e.addresses[1] = nullptr;
    ++table->count;
    return true;
}

const InterceptEntry* interceptTableByAddress(const InterceptTable* table, const void* address) {
    if (address == nullptr) return nullptr;
    for (unsigned i = 0; i < table->count; ++i) {
        const InterceptEntry& e = table->entries[i];
        if (e.addresses[0] == address || e.addresses[1] == address) return &e;
    }
    return nullptr;
}

const InterceptEntry* interceptTableByImport(const InterceptTable* table, const char* dll,
                                             const char* name) {
    if (dll == nullptr || name == nullptr) return nullptr;
    for (unsigned i = 0; i < table->count; ++i) {
        const InterceptEntry& e = table->entries[i];
        if (strcmp(e.hook->name, name) == 0 && interceptDelayModuleMatches(dll, e.hook->module))
            return &e;
    }
    return nullptr;
}

bool interceptSlotsRemember(InterceptSlots* slots, void** slot, void* original, void* replacement) {
    for (unsigned i = 0; i < slots->count; ++i) {
        if (slots->entries[i].slot == slot) {
            slots->entries[i].replacement = replacement;
            return true;
        }
    }
    if (slots->count >= slots->capacity) return false;
    slots->entries[slots->count] = {slot, original, replacement};
    ++slots->count;
    return true;
}

void interceptSlotsForget(InterceptSlots* slots, uintptr_t start, uintptr_t end) {
    unsigned kept = 0;
    for (unsigned i = 0; i < slots->count; ++i) {
        uintptr_t at = (uintptr_t)slots->entries[i].slot;
        if (at < start || at >= end) slots->entries[kept++] = slots->entries[i];
    }
    slots->count = kept;
}

const InterceptSlot* interceptSlotsFind(const InterceptSlots* slots, void** slot) {
    for (unsigned i = 0; i < slots->count; ++i)
        if (slots->entries[i].slot == slot) return &slots->entries[i];
    return nullptr;
}

InterceptScan* interceptScansFind(InterceptScans* scans, uintptr_t base) {
    for (unsigned i = 0; i < scans->count; ++i)
        if (scans->entries[i].base == base) return &scans->entries[i];
    return nullptr;
}

void interceptScansPut(InterceptScans* scans, const InterceptScan& scan) {
    InterceptScan* known = interceptScansFind(scans, scan.base);
    if (known != nullptr) {
        *known = scan;
    } else if (scans->count < scans->capacity) {
        scans->entries[scans->count++] = scan;
    }
}

void interceptScansForget(InterceptScans* scans, uintptr_t start, uintptr_t end) {
    unsigned kept = 0;
    for (unsigned i = 0; i < scans->count; ++i) {
        uintptr_t at = scans->entries[i].base;
        if (at < start || at >= end) scans->entries[kept++] = scans->entries[i];
    }
    scans->count = kept;
}

void* interceptReplacementFor(const InterceptTable* table, const char* dll, const char* name,
                              bool delayed, const void* current, uintptr_t imageStart,
                              uintptr_t imageEnd) {
    const InterceptEntry* byAddress = interceptTableByAddress(table, current);
    if (byAddress != nullptr) return byAddress->hook->replacement;
    uintptr_t value = (uintptr_t)current;
    bool unbound = value >= imageStart && value < imageEnd;
    if (!delayed || !unbound) return nullptr;
    const InterceptEntry* byName = interceptTableByImport(table, dll, name);
    // Only once the real function is known: the replacement calls it.
    if (byName == nullptr || byName->hook->real == nullptr) return nullptr;
    return byName->hook->replacement;
}
