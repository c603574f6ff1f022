// The portable bookkeeping of the interception layer: which module names mean
// the same module, which address stands for which hooked export, and which
// slots were changed (so they can be put back).
//
// The layer matches import slots by address: a slot holding the address of a
// hooked export (however the import was spelled: by name or ordinal, through
// an api-ms-win-* set, through kernel32's forwarder to kernelbase) gets the
// replacement. Names are compared only for delay-load slots that are not yet
// bound (they still hold the image's own stub), and to find the module a
// hook names.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct InterceptHook;

// "WS2_32.dll", "ws2_32", "C:\\Windows\\System32\\ws2_32.DLL" all name
// ws2_32.dll: directory and a ".dll" ending are ignored, letters compared
// without case (ASCII only, as module names are).
bool interceptSameModule(const char* a, const char* b);

// api-ms-win-* and ext-ms-* names: sets that resolve to a host module.
bool interceptIsApiSet(const char* name);

// Whether a delay-load table's module name can mean the hook's module: the
// same module, or an api set for a hook of kernel32 (whose functions the sets
// carry).
bool interceptDelayModuleMatches(const char* importDll, const char* hookModule);

// The hooks the layer knows, with up to two addresses that stand for each
// (the export itself and, for kernel32, kernelbase's function of the name).
struct InterceptEntry {
    InterceptHook* hook;
    void* addresses[2];
};

struct InterceptTable {
    InterceptEntry* entries;
    unsigned count;
    unsigned capacity;
};

// Adds a hook; false when the table is full.
bool interceptTableAdd(InterceptTable* table, InterceptHook* hook);
// The entry whose addresses include address; null when none does.
const InterceptEntry* interceptTableByAddress(const InterceptTable* table, const void* address);
// The entry for an import by name that a delay-load table names.
const InterceptEntry* interceptTableByImport(const InterceptTable* table, const char* dll,
                                             const char* name);

// A changed import slot, what it held before and what we wrote.
struct InterceptSlot {
    void** slot;
    void* original;
    void* replacement;
};

struct InterceptSlots {
    InterceptSlot* entries;
    unsigned count;
    unsigned capacity;
};

// Remembers a slot before it is changed. A slot already known keeps its first
// original (patching twice must not lose the real value). False when full:
// then the slot must be left alone, as it could not be put back.
bool interceptSlotsRemember(InterceptSlots* slots, void** slot, void* original, void* replacement);
// Forgets the slots inside [start, end): a module that was unloaded.
void interceptSlotsForget(InterceptSlots* slots, uintptr_t start, uintptr_t end);
// The remembered entry of a slot, or null.
const InterceptSlot* interceptSlotsFind(const InterceptSlots* slots, void** slot);

// Modules whose imports are up to date, so a later scan can pass them by: a
// module is scanned again when the hooks' addresses changed since (generation),
// when another image lies at its base (stamp), or when the slot we patched
// first no longer holds our value (the same image mapped again).
struct InterceptScan {
    uintptr_t base;
    uint32_t stamp;
    unsigned generation;
    void** sample;      // a slot we patched in it, or null
    void* sampleValue;  // what we wrote there
};

struct InterceptScans {
    InterceptScan* entries;
    unsigned count;
    unsigned capacity;
};

// The record of the module at base, or null.
InterceptScan* interceptScansFind(InterceptScans* scans, uintptr_t base);
// Adds or replaces the record of scan.base; when full, the module is simply
// scanned every time.
void interceptScansPut(InterceptScans* scans, const InterceptScan& scan);
// Forgets the records of modules inside [start, end).
void interceptScansForget(InterceptScans* scans, uintptr_t start, uintptr_t end);

// What an import slot should hold now: the replacement when the slot holds an
// address of a hooked export, or when it is an unbound delay-load slot (its
// value lies inside the importing image, [imageStart, imageEnd)) for a hooked
// name whose real function is known. Null when the slot stays as it is.
void* interceptReplacementFor(const InterceptTable* table, const char* dll, const char* name,
                              bool delayed, const void* current, uintptr_t imageStart,
                              uintptr_t imageEnd);
