// TextBuffer: the growable, always zero-terminated text of one event element.
//
// Storage grows in whole multiples of 8192 bytes, up to 2 GiB. Memory that
// cannot be had (or a text that would not fit) leaves the buffer "failed": it keeps what it had, ignores further appends, and
// the element that owns it is dropped rather than sent half-built.
#pragma once
#include <stdint.h>

class TextBuffer {
public:
    static const uint32_t kBlock = 8192;
    // The most storage a buffer takes: every text stays short enough for the
    // signed length of a single send().
    static const uint32_t kMaxCapacity = 0x80000000u;

    TextBuffer();
    ~TextBuffer();
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    // Appends count bytes of text; a count of 0 means "up to the first zero byte";
    // a null text appends nothing. Returns false once the buffer has failed.
    bool append(const char* text, uint32_t count);
    // Makes room for extra more bytes plus the terminating zero.
    bool reserve(uint32_t extra);

    // Never null: a buffer whose first allocation failed shows an empty text.
    const char* storage() const { return storage_; }
    uint32_t length() const { return length_; }
    uint32_t capacity() const { return capacity_; }
    bool failed() const { return failed_; }

    // For builders that write in place (escaping): room must have been reserved.
    char* tail() { return storage_ + length_; }
    void commit(uint32_t count);
    // Gives up on the text, as when memory runs out (a request too big to hold).
    void markFailed() { failed_ = true; }

private:
    uint32_t capacity_;
    char* storage_;
    uint32_t length_;
    bool failed_;
};
