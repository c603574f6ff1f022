// The Windows half of the interception layer: finds the loaded modules, writes
// import slots, hears of modules loaded later, and answers GetProcAddress.
//
// Every scan runs under the loader lock (held already in DllMain and in the
// loader's notification; taken with LdrLockLoaderLock otherwise), which keeps
// the module list still and makes the lock of the bookkeeping itself. A scan
// reads headers, changes page protection and writes pointers: it loads
// nothing and starts no thread.
//
// Modules loaded later are caught twice over: by the loader's notification
// (Vista and later, Wine) and by our LoadLibrary* replacements, which scan
// again after the real call has returned, when the new modules' imports are
// certainly bound. A delay-load helper that resolves through GetProcAddress
// gets the replacement from it; one that resolves through the loader's
// ResolveDelayLoadedAPI (Windows' own modules, Wine's) gets it from our
// replacement of that, which also writes it into the slot: such images need
// not list their delay-load table in their headers (Wine's do not), so a scan
// may never see the slot.
//
// Never patched: our own module, every module that exports a hooked function,
// and ntdll, kernel32, kernelbase and the system's ws2_32 whatever is hooked:
// their internal calls are the real functions' own business.
#include "intercept.h"

#include <windows.h>
#include <winternl.h>

#include <string.h>

#include "intercept_match.h"
#include "intercept_pe.h"

namespace {

// The start of the loader's records, as ntdll lays them out (x86 and x64).
struct LoaderEntry {
    LIST_ENTRY inLoadOrder;
    LIST_ENTRY inMemoryOrder;
    LIST_ENTRY inInitializationOrder;
    void* base;
    void* entryPoint;
    ULONG sizeOfImage;
    UNICODE_STRING fullName;
    UNICODE_STRING baseName;
};
struct LoaderData {
    ULONG length;
    BOOLEAN initialized;
    void* ssHandle;
    LIST_ENTRY inLoadOrder;
};

struct DllNotificationData {
    ULONG flags;
    const UNICODE_STRING* fullName;
    const UNICODE_STRING* baseName;
    void* base;
    ULONG sizeOfImage;
};
const ULONG NOTIFICATION_LOADED = 1;
const ULONG NOTIFICATION_UNLOADED = 2;

typedef VOID(CALLBACK* DllNotificationFn)(ULONG reason, const DllNotificationData* data,
                                          void* context);
typedef LONG(NTAPI* LdrRegisterDllNotificationFn)(ULONG, DllNotificationFn, void*, void**);
typedef LONG(NTAPI* LdrUnregisterDllNotificationFn)(void*);
typedef LONG(NTAPI* LdrLockLoaderLockFn)(ULONG, ULONG*, ULONG_PTR*);
typedef LONG(NTAPI* LdrUnlockLoaderLockFn)(ULONG, ULONG_PTR);

typedef FARPROC(WINAPI* GetProcAddressFn)(HMODULE, LPCSTR);
typedef HMODULE(WINAPI* LoadLibraryAFn)(LPCSTR);
typedef HMODULE(WINAPI* LoadLibraryWFn)(LPCWSTR);
typedef HMODULE(WINAPI* LoadLibraryExAFn)(LPCSTR, HANDLE, DWORD);
typedef HMODULE(WINAPI* LoadLibraryExWFn)(LPCWSTR, HANDLE, DWORD);
typedef void*(WINAPI* ResolveDelayLoadedAPIFn)(void*, const void*, void*, void*, void**, ULONG);

const unsigned MAX_HOOKS = 512;
const unsigned MAX_SLOTS = 8192;
const unsigned MAX_SCANS = 1024;

InterceptEntry entryStore[MAX_HOOKS];
InterceptTable table = {entryStore, 0, MAX_HOOKS};
InterceptSlot slotStore[MAX_SLOTS];
InterceptSlots slots = {slotStore, 0, MAX_SLOTS};
InterceptScan scanStore[MAX_SCANS];
InterceptScans scans = {scanStore, 0, MAX_SCANS};
// Changes whenever a hook's addresses are learnt: every module is due again.
unsigned generation = 1;

HMODULE selfModule;
bool installed;
bool removed;
void* notificationCookie;
GetProcAddressFn systemGetProcAddress;
LdrUnregisterDllNotificationFn unregisterNotification;
LdrLockLoaderLockFn lockLoader;
LdrUnlockLoaderLockFn unlockLoader;

// The layer's own hooks: how programs find functions and load modules.
FARPROC WINAPI layerGetProcAddress(HMODULE module, LPCSTR name);
HMODULE WINAPI layerLoadLibraryA(LPCSTR name);
HMODULE WINAPI layerLoadLibraryW(LPCWSTR name);
HMODULE WINAPI layerLoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags);
HMODULE WINAPI layerLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
void* WINAPI layerResolveDelayLoadedAPI(void* base, const void* descriptor, void* dllHook,
                                        void* systemHook, void** slot, ULONG flags);

InterceptHook layerHooks[] = {
    {"kernel32.dll", "GetProcAddress", (void*)layerGetProcAddress, nullptr},
    {"kernel32.dll", "LoadLibraryA", (void*)layerLoadLibraryA, nullptr},
    {"kernel32.dll", "LoadLibraryW", (void*)layerLoadLibraryW, nullptr},
    {"kernel32.dll", "LoadLibraryExA", (void*)layerLoadLibraryExA, nullptr},
    {"kernel32.dll", "LoadLibraryExW", (void*)layerLoadLibraryExW, nullptr},
    {"kernel32.dll", "ResolveDelayLoadedAPI", (void*)layerResolveDelayLoadedAPI, nullptr},
};
enum { LAYER_GET_PROC, LAYER_LOAD_A, LAYER_LOAD_W, LAYER_LOAD_EX_A, LAYER_LOAD_EX_W, LAYER_DELAY };

// Holds the loader lock for a scope (recursive: fine where it is held already).
class LoaderLock {
public:
    LoaderLock() {
        if (lockLoader != nullptr && lockLoader(0, nullptr, &cookie_) < 0) cookie_ = 0;
    }
    ~LoaderLock() {
        if (unlockLoader != nullptr && cookie_ != 0) unlockLoader(0, cookie_);
    }
    LoaderLock(const LoaderLock&) = delete;
    LoaderLock& operator=(const LoaderLock&) = delete;

private:
    ULONG_PTR cookie_ = 0;
};

// GCC 12 takes the segment read in NtCurrentTeb for an access to an empty array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
LIST_ENTRY* moduleList() {
    // PEB.Ldr: the third pointer after four bytes of flags (padded on x64).
    uint8_t* peb = reinterpret_cast<uint8_t*>(NtCurrentTeb()->ProcessEnvironmentBlock);
    LoaderData* data = *reinterpret_cast<LoaderData**>(peb + 3 * sizeof(void*));
    return &data->inLoadOrder;
}
#pragma GCC diagnostic pop

// A module's base name in ASCII (module names are), for the portable matching.
void asciiName(const UNICODE_STRING& name, char* out, size_t capacity) {
    size_t n = name.Length / sizeof(WCHAR);
    if (n >= capacity) n = capacity - 1;
    for (size_t i = 0; i < n; ++i) {
        WCHAR c = name.Buffer[i];
        out[i] = c < 0x80 ? (char)c : '?';
    }
    out[n] = '\0';
}

template <typename Visit>
void forEachModule(Visit visit) {
    LIST_ENTRY* head = moduleList();
    for (LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
        LoaderEntry* entry = CONTAINING_RECORD(link, LoaderEntry, inLoadOrder);
        if (entry->base == nullptr) continue;
        if (!visit(*entry)) return;
    }
}

const LoaderEntry* findModule(const char* name) {
    const LoaderEntry* found = nullptr;
    forEachModule([&](const LoaderEntry& entry) {
        char base[MAX_PATH];
        asciiName(entry.baseName, base, sizeof base);
        if (!interceptSameModule(base, name)) return true;
        found = &entry;
        return false;
    });
    return found;
}

// An export by the module's own table, following forwarders to modules that
// are loaded; the system's GetProcAddress for what the table cannot tell (a
// forwarder to an api set).
void* exportOf(const LoaderEntry& module, const char* name, int depth = 0) {
    const char* forwarder = nullptr;
    void* address = interceptFindExport(static_cast<uint8_t*>(module.base), module.sizeOfImage,
                                        name, &forwarder);
    if (address != nullptr || forwarder == nullptr) return address;
    const char* dot = strrchr(forwarder, '.');
    char target[MAX_PATH];
    size_t n = dot != nullptr ? (size_t)(dot - forwarder) : 0;
    if (n > 0 && n < sizeof target - 4 && depth < 4 && dot[1] != '#') {
        memcpy(target, forwarder, n);
        target[n] = '\0';
        const LoaderEntry* next = interceptIsApiSet(target) ? nullptr : findModule(target);
        if (next != nullptr) return exportOf(*next, dot + 1, depth + 1);
    }
    return reinterpret_cast<void*>(systemGetProcAddress(static_cast<HMODULE>(module.base), name));
}

// Fills the addresses of hooks whose module is loaded and that are unknown yet.
void resolveHooks() {
    const LoaderEntry* kernelbase = findModule("kernelbase.dll");
    for (unsigned i = 0; i < table.count; ++i) {
        InterceptEntry& e = table.entries[i];
        if (e.hook->real != nullptr) continue;
        const LoaderEntry* module = findModule(e.hook->module);
        if (module == nullptr) continue;
        e.addresses[0] = exportOf(*module, e.hook->name);
        // kernel32's functions live in kernelbase on Windows 7 and later; an
        // import may be bound to either.
        if (kernelbase != nullptr && interceptSameModule(e.hook->module, "kernel32.dll")) {
            void* alias = exportOf(*kernelbase, e.hook->name);
            if (alias != e.addresses[0]) e.addresses[1] = alias;
        }
        e.hook->real = e.addresses[0];
        if (e.hook->real != nullptr) ++generation;
    }
}

bool excluded(const LoaderEntry& module) {
    if (module.base == selfModule) return true;
    uintptr_t start = (uintptr_t)module.base, end = start + module.sizeOfImage;
    for (unsigned i = 0; i < table.count; ++i) {
        for (void* address : table.entries[i].addresses) {
            uintptr_t at = (uintptr_t)address;
            if (at >= start && at < end) return true;
        }
    }
    // The system's own modules under our hooks: their internal calls to one
    // another (Winsock's use of kernel32's completion functions, say) are the
    // real functions' own business. A proxy named ws2_32.dll is our own module.
    static const char* const system[] = {"ntdll.dll", "kernel32.dll", "kernelbase.dll",
                                         "ws2_32.dll"};
    char name[MAX_PATH];
    asciiName(module.baseName, name, sizeof name);
    for (const char* s : system)
        if (interceptSameModule(name, s)) return true;
    return false;
}

bool isWritable(DWORD protect) {
    return (protect & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                       PAGE_EXECUTE_WRITECOPY)) != 0;
}

bool writeSlot(void** slot, void* value) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(slot, &info, sizeof info) == 0 || info.State != MEM_COMMIT) return false;
    if (isWritable(info.Protect)) {
        InterlockedExchangePointer(slot, value);
        return true;
    }
    bool executable = (info.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ)) != 0;
    DWORD old;
    if (!VirtualProtect(slot, sizeof(void*), executable ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE,
                        &old))
        return false;
    InterlockedExchangePointer(slot, value);
    VirtualProtect(slot, sizeof(void*), old, &old);
    return true;
}

struct ScanRange {
    uintptr_t start;
    uintptr_t end;
    void** sample;  // the first slot this scan wrote
    void* sampleValue;
};

void patchImport(void* context, const InterceptImport& import) {
    ScanRange& range = *static_cast<ScanRange*>(context);
    void* current = *static_cast<void* volatile*>(import.slot);
    void* replacement = interceptReplacementFor(&table, import.dll, import.name, import.delayed,
                                                current, range.start, range.end);
    if (replacement == nullptr || replacement == current) return;
    if (!interceptSlotsRemember(&slots, import.slot, current, replacement)) return;
    if (writeSlot(import.slot, replacement) && range.sample == nullptr) {
        range.sample = import.slot;
        range.sampleValue = replacement;
    }
}

// Whether a module's imports are known to be up to date (see InterceptScan).
bool upToDate(const InterceptScan* scan, uint32_t stamp) {
    return scan != nullptr && scan->stamp == stamp && scan->generation == generation &&
           (scan->sample == nullptr || *static_cast<void* volatile*>(scan->sample) == scan->sampleValue);
}

// bound: the module's imports are surely bound (not during the loader's
// notification, which may come before that), so a scan can be remembered.
void scanModule(const LoaderEntry& module, bool bound) {
    uint8_t* base = static_cast<uint8_t*>(module.base);
    uint32_t stamp = interceptImageStamp(base, module.sizeOfImage);
    InterceptScan* known = interceptScansFind(&scans, (uintptr_t)base);
    if (upToDate(known, stamp)) return;
    ScanRange range = {(uintptr_t)base, (uintptr_t)base + module.sizeOfImage, nullptr, nullptr};
    interceptWalkImports(base, module.sizeOfImage, patchImport, &range);
    if (!bound) return;
    InterceptScan scan = {(uintptr_t)base, stamp, generation, range.sample, range.sampleValue};
    if (scan.sample == nullptr && known != nullptr && known->stamp == stamp) {
        scan.sample = known->sample;  // written by an earlier scan, still ours
        scan.sampleValue = known->sampleValue;
    }
    interceptScansPut(&scans, scan);
}

// Brings every loaded module up to date; under the loader lock.
void refreshAll(bool bound) {
    if (removed) return;
    resolveHooks();
    forEachModule([bound](const LoaderEntry& module) {
        if (!excluded(module)) scanModule(module, bound);
        return true;
    });
}

void refresh() {
    DWORD error = GetLastError();
    {
        LoaderLock lock;
        refreshAll(true);
    }
    SetLastError(error);
}

VOID CALLBACK onDllNotification(ULONG reason, const DllNotificationData* data, void*) {
    if (data == nullptr) return;
    DWORD error = GetLastError();
    if (reason == NOTIFICATION_LOADED) {
        refreshAll(false);
    } else if (reason == NOTIFICATION_UNLOADED) {
        uintptr_t start = (uintptr_t)data->base;
        interceptSlotsForget(&slots, start, start + data->sizeOfImage);
        interceptScansForget(&scans, start, start + data->sizeOfImage);
    }
    SetLastError(error);
}

// The hook whose real function is at found (learning the addresses of hooked
// modules that were loaded unseen), or null.
const InterceptEntry* entryFor(const void* found) {
    const InterceptEntry* entry = interceptTableByAddress(&table, found);
    if (entry != nullptr) return entry;
    bool pending = false;
    for (unsigned i = 0; i < table.count; ++i) pending |= table.entries[i].hook->real == nullptr;
    if (!pending) return nullptr;
    refresh();
    return interceptTableByAddress(&table, found);
}

// The loader has bound a delay-load slot of the module at base: a hooked
// function goes there as our replacement (unless the module is one we leave
// alone), and the helper jumps to that.
void* WINAPI layerResolveDelayLoadedAPI(void* base, const void* descriptor, void* dllHook,
                                        void* systemHook, void** slot, ULONG flags) {
    ResolveDelayLoadedAPIFn real = (ResolveDelayLoadedAPIFn)layerHooks[LAYER_DELAY].real;
    void* found = real(base, descriptor, dllHook, systemHook, slot, flags);
    if (found == nullptr || !installed || removed) return found;
    DWORD error = GetLastError();
    void* result = found;
    const InterceptEntry* entry = entryFor(found);
    if (entry != nullptr) {
        LoaderLock lock;
        bool leave = false;
        forEachModule([&](const LoaderEntry& module) {
            if (module.base != base) return true;
            leave = excluded(module);
            return false;
        });
        if (!leave) {
            result = entry->hook->replacement;
            if (slot != nullptr && interceptSlotsRemember(&slots, slot, found, result))
                writeSlot(slot, result);
        }
    }
    SetLastError(error);
    return result;
}

FARPROC WINAPI layerGetProcAddress(HMODULE module, LPCSTR name) {
    GetProcAddressFn real = (GetProcAddressFn)layerHooks[LAYER_GET_PROC].real;
    FARPROC found = real(module, name);
    if (found == nullptr) return found;
    DWORD error = GetLastError();
    void* replacement = interceptLookup(module, name);
    SetLastError(error);
    return replacement != nullptr ? (FARPROC)replacement : found;
}

HMODULE loaded(HMODULE module) {
    if (module != nullptr) refresh();
    return module;
}

HMODULE WINAPI layerLoadLibraryA(LPCSTR name) {
    return loaded(((LoadLibraryAFn)layerHooks[LAYER_LOAD_A].real)(name));
}
HMODULE WINAPI layerLoadLibraryW(LPCWSTR name) {
    return loaded(((LoadLibraryWFn)layerHooks[LAYER_LOAD_W].real)(name));
}
HMODULE WINAPI layerLoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
    return loaded(((LoadLibraryExAFn)layerHooks[LAYER_LOAD_EX_A].real)(name, file, flags));
}
HMODULE WINAPI layerLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
    return loaded(((LoadLibraryExWFn)layerHooks[LAYER_LOAD_EX_W].real)(name, file, flags));
}

template <typename Fn>
Fn ntdllFunction(const char* name) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr ? (Fn)(void*)GetProcAddress(ntdll, name) : nullptr;
}

bool startLayer(HMODULE self) {
    selfModule = self;
    // Our own import of GetProcAddress is never patched: it stays the system's.
    systemGetProcAddress = GetProcAddress;
    lockLoader = ntdllFunction<LdrLockLoaderLockFn>("LdrLockLoaderLock");
    unlockLoader = ntdllFunction<LdrUnlockLoaderLockFn>("LdrUnlockLoaderLock");
    for (InterceptHook& hook : layerHooks) {
        hook.real = nullptr;
        if (!interceptTableAdd(&table, &hook)) return false;
    }
    return true;
}

// The thread's last error as the caller had it, on every way out.
struct KeptLastError {
    DWORD error = GetLastError();
    ~KeptLastError() { SetLastError(error); }
};

}  // namespace

bool interceptInstall(InterceptHook* hooks, unsigned count, void* self) {
    KeptLastError kept;
    LoaderLock lock;
    if (removed) return false;
    if (!installed) {
        if (!startLayer(static_cast<HMODULE>(self))) {
            table.count = 0;
            return false;
        }
        installed = true;
    }
    if (table.count + count > table.capacity) return false;
    for (unsigned i = 0; i < count; ++i) {
        hooks[i].real = nullptr;
        interceptTableAdd(&table, &hooks[i]);
    }
    ++generation;
    resolveHooks();
    if (layerHooks[LAYER_GET_PROC].real == nullptr) {
        // Without the real GetProcAddress nothing could be answered.
        table.count = 0;
        installed = false;
        return false;
    }
    if (notificationCookie == nullptr) {
        LdrRegisterDllNotificationFn registerNotification =
            ntdllFunction<LdrRegisterDllNotificationFn>("LdrRegisterDllNotification");
        unregisterNotification =
            ntdllFunction<LdrUnregisterDllNotificationFn>("LdrUnregisterDllNotification");
        if (registerNotification != nullptr &&
            registerNotification(0, onDllNotification, nullptr, &notificationCookie) < 0)
            notificationCookie = nullptr;
    }
    refreshAll(true);
    return true;
}

void* interceptLookup(void* module, const char* name) {
    if (!installed || module == nullptr || name == nullptr) return nullptr;
    GetProcAddressFn real = systemGetProcAddress;
    void* found = reinterpret_cast<void*>(real(static_cast<HMODULE>(module), name));
    if (found == nullptr) return nullptr;
    // A hooked module loaded where neither the notification nor our
    // LoadLibrary saw it has its addresses learnt now.
    const InterceptEntry* entry = entryFor(found);
    return entry != nullptr ? entry->hook->replacement : nullptr;
}

void interceptRemove(void) {
    DWORD error = GetLastError();
    LoaderLock lock;
    if (notificationCookie != nullptr && unregisterNotification != nullptr)
        unregisterNotification(notificationCookie);
    notificationCookie = nullptr;
    for (unsigned i = 0; i < slots.count; ++i) {
        const InterceptSlot& s = slots.entries[i];
        // Only what still holds our value, and only in a module still mapped.
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(s.slot, &info, sizeof info) == 0 || info.State != MEM_COMMIT ||
            info.Type != MEM_IMAGE)
            continue;
        if (*static_cast<void* volatile*>(s.slot) == s.replacement) writeSlot(s.slot, s.original);
    }
    slots.count = 0;
    scans.count = 0;
    removed = true;
    SetLastError(error);
}
