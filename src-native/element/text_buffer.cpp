#include "text_buffer.h"

#include <stdlib.h>
#include <string.h>

// Shown as the text of a buffer whose first allocation failed.
static char emptyText[1] = {0};

TextBuffer::TextBuffer() : capacity_(kBlock), storage_(nullptr), length_(0), failed_(false) {
    char* block = static_cast<char*>(malloc(kHeadroom + kBlock));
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
    if (storage_ != emptyText) free(storage_ - kHeadroom);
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
    char* bigger = static_cast<char*>(malloc(kHeadroom + (size_t)grown));
    if (bigger == nullptr) {
        failed_ = true;
        return false;
    }
    bigger += kHeadroom;
    memcpy(bigger, storage_, length_);
    bigger[length_] = 0;
    free(storage_ - kHeadroom);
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

void* TextBuffer::release() {
    char* block = storage_ != emptyText ? storage_ - kHeadroom : nullptr;
    if (failed_ && block != nullptr) {
        free(block);
        block = nullptr;
    }
    // A queued text holds not much more than it needs. Shrinking keeps the
    // block where it is, or else the old one.
    size_t used = kHeadroom + (size_t)length_ + 1;
    if (block != nullptr && capacity_ - length_ > kBlock) {
        void* trimmed = realloc(block, used);
        if (trimmed != nullptr) block = static_cast<char*>(trimmed);
    }
    storage_ = emptyText;
    capacity_ = 0;
    length_ = 0;
    failed_ = true;
    return block;
}
