/*
 * Keeps the pending overlapped operations in an open-addressed hash table keyed by the OVERLAPPED
 * pointer. The table is grown by doubling and kept at most half full. Every public call except
 * init, destroy and pendingCount takes the table lock; claim, finish and forget first read the
 * atomic count without the lock and return at once when it is zero. Removal shifts later entries
 * of a probe run back instead of leaving tombstones, so a lookup can stop at the first empty slot.
 * An entry with a routine survives claim and forget with kind 0, and leaves only through
 * pendingFinishRoutine or pendingDestroy.
 */
#include "pending_table.h"

#include <stdlib.h>
#include <string.h>

#include "platform_lock.h"

namespace {

const uint32_t kFirstCapacity = 64;

uint32_t hashOf(const void* key, uint32_t capacity) {
    // OVERLAPPED addresses are at least 8-byte aligned; mix the high bits in.
    uint64_t v = (uint64_t)(uintptr_t)key;
    // Folds the high bits of the address into the low ones, which the mask keeps. Masking with
    // capacity - 1 needs capacity to be a power of two.
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return (uint32_t)v & (capacity - 1);
}

// Index of key's slot, or of the free slot where it would go.
uint32_t find(const PendingTable* t, const void* key) {
    uint32_t i = hashOf(key, t->capacity);
    // Stops at the key or at the first null slot. The half-full rule of pendingAdd guarantees that
    // a null slot exists.
    while (t->slots[i].key != nullptr && t->slots[i].key != key)
        i = (i + 1) & (t->capacity - 1);
    return i;
}

// Removes slot i, shifting later entries of its run back (no tombstones).
void removeAt(PendingTable* t, uint32_t i) {
    uint32_t mask = t->capacity - 1;
    uint32_t hole = i;
    uint32_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        if (t->slots[j].key == nullptr) break;
        uint32_t home = hashOf(t->slots[j].key, t->capacity);
        // Move j into the hole unless its home lies cyclically in (hole, j].
        bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (!stays) {
            t->slots[hole] = t->slots[j];
            hole = j;
        }
    }
    // The last hole becomes the free slot. The caller frees detail before this; the table only
    // copies entries.
    memset(&t->slots[hole], 0, sizeof t->slots[hole]);
    t->count.fetch_sub(1, std::memory_order_release);
}

bool grow(PendingTable* t) {
    // A first table gets 64 slots; later tables double, so capacity stays a power of two.
    uint32_t capacity = t->capacity == 0 ? kFirstCapacity : t->capacity * 2;
    PendingEntry* slots = (PendingEntry*)calloc(capacity, sizeof(PendingEntry));
    if (slots == nullptr) return false;
    PendingEntry* old = t->slots;
    uint32_t oldCapacity = t->capacity;
    t->slots = slots;
    t->capacity = capacity;
    for (uint32_t i = 0; i < oldCapacity; ++i)
        if (old[i].key != nullptr) t->slots[find(t, old[i].key)] = old[i];
    free(old);
    return true;
}

// Makes room for one more entry: the oldest entry without a routine goes.
bool evictOldest(PendingTable* t) {
    // capacity serves as the "none found" mark. Entries with a routine are never chosen, so a
    // table full of them refuses every add.
    uint32_t victim = t->capacity;
    for (uint32_t i = 0; i < t->capacity; ++i) {
        const PendingEntry& e = t->slots[i];
        if (e.key != nullptr && e.routine == nullptr &&
            (victim == t->capacity || e.age < t->slots[victim].age))
            victim = i;
    }
    if (victim == t->capacity) return false;
    free(t->slots[victim].detail);
    removeAt(t, victim);
    ++t->dropped;
    return true;
}

}  // namespace

void pendingInit(PendingTable* table, uint32_t limit) {
    table->lock = platformLockCreate();
    table->count.store(0);
    table->slots = nullptr;
    table->capacity = 0;
    table->limit = limit;
    table->nextAge = 0;
    table->dropped = 0;
}

void pendingDestroy(PendingTable* table) {
    for (uint32_t i = 0; i < table->capacity; ++i)
        free(table->slots[i].detail);
    free(table->slots);
    table->slots = nullptr;
    table->capacity = 0;
    table->count.store(0);
    platformLockDestroy(table->lock);
    table->lock = nullptr;
}

bool pendingAdd(PendingTable* table, const void* key, uintptr_t socket, uint32_t kind,
                void* routine, void* detail) {
    // A null lock means pendingInit could not create one, and nothing is tracked.
    if (key == nullptr || kind == 0 || table->lock == nullptr) return false;
    PlatformLockHeld held(table->lock);
    PendingTable* t = table;
    if (t->capacity != 0) {
        uint32_t i = find(t, key);
        // A second add for the same OVERLAPPED replaces an entry without a routine. An entry with
        // a routine is kept, even after it has been claimed, and the add fails.
        if (t->slots[i].key == key) {
            if (t->slots[i].routine != nullptr) {
                ++t->dropped;
                return false;
            }
            free(t->slots[i].detail);
            removeAt(t, i);
        }
    }
    uint32_t count = t->count.load(std::memory_order_relaxed);
    // With limit 0, count 0 already reaches the limit, and evictOldest finds nothing to evict, so
    // every add fails.
    if (count >= t->limit && !evictOldest(t)) {
        ++t->dropped;
        return false;
    }
    // At most half full, so that probe runs stay short.
    if ((t->count.load(std::memory_order_relaxed) + 1) * 2 > t->capacity && !grow(t)) {
        ++t->dropped;
        return false;
    }
    PendingEntry& e = t->slots[find(t, key)];
    e.key = key;
    e.socket = socket;
    e.kind = kind;
    e.routine = routine;
    e.detail = detail;
    // The age comes from a counter that only rises, so the smallest age is the oldest entry
    // evictOldest may drop.
    e.age = t->nextAge++;
    t->count.fetch_add(1, std::memory_order_release);
    return true;
}

bool pendingClaim(PendingTable* table, const void* key, PendingClaim* out) {
    if (table->count.load(std::memory_order_acquire) == 0 || key == nullptr) return false;
    PlatformLockHeld held(table->lock);
    PendingTable* t = table;
    if (t->capacity == 0) return false;
    uint32_t i = find(t, key);
    PendingEntry& e = t->slots[i];
    // kind 0 marks an entry already claimed, whose routine is still to run.
    if (e.key != key || e.kind == 0) return false;
    out->socket = e.socket;
    out->kind = e.kind;
    out->detail = e.detail;
    // The routine must stay reachable for pendingFinishRoutine, so only what was recorded is
    // cleared. Detail now belongs to the caller.
    if (e.routine != nullptr) {
        e.kind = 0;
        e.detail = nullptr;
    } else {
        removeAt(t, i);
    }
    return true;
}

void* pendingFinishRoutine(PendingTable* table, const void* key, PendingClaim* out) {
    // out is cleared first, so every early return hands back kind 0.
    out->socket = 0;
    out->kind = 0;
    out->detail = nullptr;
    if (table->count.load(std::memory_order_acquire) == 0 || key == nullptr) return nullptr;
    PlatformLockHeld held(table->lock);
    PendingTable* t = table;
    if (t->capacity == 0) return nullptr;
    uint32_t i = find(t, key);
    PendingEntry& e = t->slots[i];
    // After pendingClaim, the entry's kind is 0 and its detail null, which reach out as "nothing
    // left to record".
    if (e.key != key || e.routine == nullptr) return nullptr;
    void* routine = e.routine;
    out->socket = e.socket;
    out->kind = e.kind;
    out->detail = e.detail;
    removeAt(t, i);
    return routine;
}

void pendingForgetSocket(PendingTable* table, uintptr_t socket) {
    if (table->count.load(std::memory_order_acquire) == 0) return;
    PlatformLockHeld held(table->lock);
    PendingTable* t = table;
    for (uint32_t i = 0; i < t->capacity;) {
        PendingEntry& e = t->slots[i];
        // Claimed entries (kind 0) are skipped: their detail is already the caller's.
        if (e.key == nullptr || e.socket != socket || e.kind == 0) {
            ++i;
            continue;
        }
        free(e.detail);
        e.detail = nullptr;
        if (e.routine != nullptr) {
            e.kind = 0;
            ++i;
        } else {
            removeAt(t, i);  // slot i may now hold a shifted entry: look again
        }
    }
}

// Read without the lock, so the value may change at once.
uint32_t pendingCount(const PendingTable* table) {
    return table->count.load(std::memory_order_acquire);
}
