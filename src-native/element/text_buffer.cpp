#include "text_buffer.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

// Shown as the text of a buffer whose first allocation failed.
static char emptyText[1] = {0};

// The shelf of blocks given back. Whoever finds it busy uses the heap rather
// than wait; capacities are exact, so a buffer grows as it would from the heap.
namespace {
const unsigned kShelfSlots = 64;
const uint32_t kShelfLargest = 64 * 1024;
std::atomic_flag shelfBusy = ATOMIC_FLAG_INIT;
std::atomic<bool> shelfOff(false);
unsigned shelfCount;
void* shelfBlocks[kShelfSlots];
uint32_t shelfCapacities[kShelfSlots];

char* blockFor(uint32_t capacity) {
    if (capacity <= kShelfLargest && !shelfOff.load(std::memory_order_relaxed) &&
        !shelfBusy.test_and_set(std::memory_order_acquire)) {
        void* found = nullptr;
        for (unsigned i = shelfCount; i > 0; --i) {
            if (shelfCapacities[i - 1] != capacity) continue;
            found = shelfBlocks[i - 1];
            --shelfCount;
            shelfBlocks[i - 1] = shelfBlocks[shelfCount];
            shelfCapacities[i - 1] = shelfCapacities[shelfCount];
            break;
        }
        shelfBusy.clear(std::memory_order_release);
        if (found != nullptr) return static_cast<char*>(found);
    }
    return static_cast<char*>(malloc(TextBuffer::kHeadroom + (size_t)capacity));
}

// A block given back to the shelf is the one the next text of its size is
// built in. Its lines, last read by another thread (a delivery thread, say),
// are fetched for writing now, while this thread goes on (a recording thread
// to the program's real call), rather than missed one by one as the text is
// written; a read prefetch would leave them shared with that thread.
void prefetchLines(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; i += 64) __builtin_prefetch(bytes + i, 1, 3);
}
#if defined(__i386__) || defined(__x86_64__)
__attribute__((target("prfchw"))) void prefetchLinesForWriting(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; i += 64) __builtin_prefetch(bytes + i, 1, 3);
}
bool canPrefetchForWriting() {
    static std::atomic<int> known(0);  // 0: not asked yet, 1: yes, 2: no
    int answer = known.load(std::memory_order_relaxed);
    if (answer == 0) {
        unsigned a, b, c, d;
        answer = __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_PRFCHW) != 0 ? 1 : 2;
        known.store(answer, std::memory_order_relaxed);
    }
    return answer == 1;
}
#endif
void prefetchForReuse(const void* block, size_t count) {
    const char* bytes = static_cast<const char*>(block);
#if defined(__i386__) || defined(__x86_64__)
    if (canPrefetchForWriting()) {
        prefetchLinesForWriting(bytes, count);
        return;
    }
#endif
    prefetchLines(bytes, count);  // still saves a miss on lines no other cache holds
}
}  // namespace

void textBlockFree(void* block, uint32_t capacity) {
    if (block == nullptr) return;
    if (capacity != 0 && capacity <= kShelfLargest &&
        !shelfBusy.test_and_set(std::memory_order_acquire)) {
        bool kept = shelfCount < kShelfSlots && !shelfOff.load(std::memory_order_relaxed);
        if (kept) {
            shelfBlocks[shelfCount] = block;
            shelfCapacities[shelfCount] = capacity;
            ++shelfCount;
        }
        shelfBusy.clear(std::memory_order_release);
        if (kept) {
            // The first lines: a text runs on from there, and the hardware's
            // own prefetching follows it.
            size_t used = TextBuffer::kHeadroom + (size_t)capacity;
            prefetchForReuse(block, used < 4096 ? used : 4096);
            return;
        }
    }
    free(block);
}

void textBlocksUseShelf(bool use) {
    shelfOff.store(!use);
    if (use) return;
    while (shelfBusy.test_and_set(std::memory_order_acquire)) {
    }
    for (unsigned i = 0; i < shelfCount; ++i) free(shelfBlocks[i]);
    shelfCount = 0;
    shelfBusy.clear(std::memory_order_release);
}

TextBuffer::TextBuffer(uint32_t expected)
    : capacity_(expected < kBlock ? kBlock : (expected / kBlock + 1) * kBlock),
      storage_(nullptr),
      length_(0),
      failed_(false) {
    char* block = capacity_ <= kMaxCapacity ? blockFor(capacity_) : nullptr;
    if (block == nullptr) {
        capacity_ = 0;
        failed_ = true;
        storage_ = emptyText;
        return;
    }
    storage_ = block + kHeadroom;
    storage_[0] = 0;
}

TextBuffer::~TextBuffer() {
    if (storage_ != emptyText) textBlockFree(storage_ - kHeadroom, capacity_);
}

bool TextBuffer::reserve(uint32_t extra) {
    if (failed_) return false;
    // 64-bit so that a huge request is refused instead of wrapping around.
    uint64_t needed = (uint64_t)length_ + extra;
    if (needed < capacity_) return true;
    uint64_t grown = (needed / kBlock + 1) * kBlock;
    if (grown > kMaxCapacity) {
        failed_ = true;
        return false;
    }
    char* bigger = blockFor((uint32_t)grown);
    if (bigger == nullptr) {
        failed_ = true;
        return false;
    }
    bigger += kHeadroom;
    memcpy(bigger, storage_, length_);
    bigger[length_] = 0;
    textBlockFree(storage_ - kHeadroom, capacity_);
    storage_ = bigger;
    capacity_ = (uint32_t)grown;
    return true;
}

bool TextBuffer::append(const char* text, uint32_t count) {
    if (failed_) return false;
    if (text == nullptr) return true;
    if (count == 0) count = (uint32_t)strlen(text);
    if (!reserve(count)) return false;
    memcpy(storage_ + length_, text, count);
    length_ += count;
    storage_[length_] = 0;
    return true;
}

void TextBuffer::commit(uint32_t count) {
    if (failed_) return;
    length_ += count;
    storage_[length_] = 0;
}

char* TextBuffer::insert(uint32_t at, uint32_t count) {
    if (!reserve(count)) return nullptr;
    memmove(storage_ + at + count, storage_ + at, length_ - at);
    length_ += count;
    storage_[length_] = 0;
    return storage_ + at;
}

void* TextBuffer::release(uint32_t* capacity) {
    char* block = storage_ != emptyText ? storage_ - kHeadroom : nullptr;
    *capacity = capacity_;
    if (failed_ && block != nullptr) {
        textBlockFree(block, capacity_);
        block = nullptr;
    }
    // A queued text holds not much more than it needs. Shrinking keeps the
    // block where it is, or else the old one; either way it has no shelf
    // capacity any more.
    size_t used = kHeadroom + (size_t)length_ + 1;
    if (block != nullptr && capacity_ - length_ > kBlock) {
        void* trimmed = realloc(block, used);
        if (trimmed != nullptr) block = static_cast<char*>(trimmed);
        *capacity = 0;
    }
    storage_ = emptyText;
    capacity_ = 0;
    length_ = 0;
    failed_ = true;
    return block;
}
