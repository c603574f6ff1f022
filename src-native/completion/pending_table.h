// Bookkeeping of the overlapped operations a program has started and not yet
// seen complete: what the recorder must know to record an operation when the
// program learns of its completion (by completion routine, by a completion
// port or by asking for the overlapped result), keyed by the operation's
// OVERLAPPED address, which is unique among the operations in flight.
//
// Portable: the recorder's Windows layer feeds it, tests drive it natively.
//
// - Bounded: at most `limit` entries. When full, the oldest entry without a
//   completion routine gives way (its operation then goes unrecorded); an
//   entry with a routine is never dropped, because the program's routine is
//   reached only through it.
// - Thread-safe: one lock (platform_lock.h), held for table work only, never
//   across a call out. Without it (no memory at init) nothing is tracked.
// - Free for programs without overlapped I/O: nothing is allocated until the
//   first entry, and every lookup first reads an atomic count.
// - A claimed entry keeps only its routine, until the routine has run.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct PlatformLock;

struct PendingEntry {
    const void* key;   // the OVERLAPPED; null for a free slot
    uintptr_t socket;
    uint32_t kind;     // the recorder's kind of operation; 0 once claimed
    void* routine;     // the program's completion routine, or null
    void* detail;      // malloc'd by the recorder, owned here until claimed
    uint64_t age;      // order of adding
};

struct PendingTable {
    PlatformLock* lock;   // null when it could not be made
    std::atomic<uint32_t> count;
    PendingEntry* slots;  // open addressing, linear probing; null until first use
    uint32_t capacity;    // a power of two, or 0
    uint32_t limit;
    uint64_t nextAge;
    uint64_t dropped;     // entries that gave way or could not be added
};

// What a claim hands back to the recorder; detail is then the caller's to free.
struct PendingClaim {
    uintptr_t socket;
    uint32_t kind;
    void* detail;
};

void pendingInit(PendingTable* table, uint32_t limit);
// Frees every entry's detail and the slots.
void pendingDestroy(PendingTable* table);

// Adds an operation about to start. kind must not be 0. An entry of the same
// key without a routine is replaced (that operation has ended unseen); one
// with a routine is kept and the add fails. On failure the caller keeps detail
// and must not substitute its own routine for the program's.
bool pendingAdd(PendingTable* table, const void* key, uintptr_t socket, uint32_t kind,
                void* routine, void* detail);

// The operation's completion has been seen: hands back what is left to record
// (false when nothing is: unknown key, or claimed already). The entry goes,
// unless it holds a routine still to run.
bool pendingClaim(PendingTable* table, const void* key, PendingClaim* out);

// Our completion routine runs: removes the entry and returns the program's
// routine (null when there is no such entry); out gets what is left to record,
// kind 0 when nothing is.
void* pendingFinishRoutine(PendingTable* table, const void* key, PendingClaim* out);

// The socket is closed: its operations are recorded no more. Entries without
// a routine go; those with one keep only the routine.
void pendingForgetSocket(PendingTable* table, uintptr_t socket);

// Entries held now (for tests and the benchmark).
uint32_t pendingCount(const PendingTable* table);
