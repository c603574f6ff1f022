// TextBuffer: the growable, always zero-terminated text of one event element.
//
// Storage grows in whole multiples of 512 bytes, up to 2 GiB. Memory that
// cannot be had (or a text that would not fit) leaves the buffer "failed": it keeps what it had, ignores further appends, and
// the element that owns it is dropped rather than sent half-built.
//
// Each allocation keeps kHeadroom bytes in front of the text, so that whoever
// takes the finished text over (the agent link's queue) can put its own header
// there and keep the text where it was built, without a copy.
#pragma once
#include <stdint.h>

class TextBuffer {
public:
    // Small: a finished text is queued in the block it was built in, and most
    // elements are short (a long value is measured first and grown to once).
    static const uint32_t kBlock = 512;
    // The most storage a buffer takes: every text stays short enough for the
    // signed length of a single send().
    static const uint32_t kMaxCapacity = 0x80000000u;
    // Bytes in front of the text for a taker's header; a multiple of 16, so the
    // text keeps malloc's alignment.
    static const uint32_t kHeadroom = 64;

    // expected: the bytes the text is likely to take, so that it need not
    // grow (0: a first block of kBlock).
    explicit TextBuffer(uint32_t expected = 0);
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
    // Opens count bytes at offset at (the text after it moves up) and returns
    // where they start, for the caller to fill; null once the buffer failed.
    char* insert(uint32_t at, uint32_t count);
    // Gives up on the text, as when memory runs out (a request too big to hold).
    void markFailed() { failed_ = true; }

    // Hands the whole allocation over: kHeadroom bytes, then the text and its
    // zero, trimmed to about that size; the taker gives it back with
    // textBlockFree(block, *capacity). Null for a failed buffer. Either way
    // the buffer is left empty and failed.
    void* release(uint32_t* capacity);

private:
    uint32_t capacity_;
    char* storage_;
    uint32_t length_;
    bool failed_;
};

// Gives back a block from TextBuffer::release. A few are kept on a shelf for
// the next buffers of the same capacity: an element's memory then comes and
// goes without the heap, which would otherwise hand its free top back to the
// system and take it again, element by element.
void textBlockFree(void* block, uint32_t capacity);
// Whether blocks go on and come off the shelf (on unless told): off, the
// shelf is emptied and every block comes from the heap (for tests that make
// the heap fail on purpose).
void textBlocksUseShelf(bool use);
