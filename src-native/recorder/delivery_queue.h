// The agent link's queue of finished element texts, oldest first. Plain data
// and functions; the link calls them under its lock.
//
// The list runs from the oldest element not yet finished with; the cursor is
// the next one to hand to a delivery thread. A node's state tells a flush at
// exit which ones still need sending, whatever the threads that held them
// were doing when the process ended them. SENT: the whole text went (and, on
// a connection of its own, its FIN); not to be sent again, but still its
// delivery thread's. FINISHED: the thread is done with it.
#pragma once
#include <stdint.h>
#include <atomic>
#include "text_buffer.h"

enum { NODE_QUEUED, NODE_TAKEN, NODE_SENT, NODE_FINISHED };

// A node sits in the headroom of the allocation its element's text was built
// in (TextBuffer::release), so queueing a text copies nothing.
//
// A streamed element may hold its long value raw (EventElement::finishRaw):
// the delivery thread that takes it renders its line (the value escaped)
// into memory of its own before sending, so that escaping costs the
// recording thread nothing.
struct DeliveryNode {
    std::atomic<DeliveryNode*> next;
    std::atomic<int> state;
    uint32_t length;  // of the text as held (what the queue's bound counts)
    char* text;  // right after the node's headroom
    uint32_t capacity;  // of the block, for textBlockFree
    uint32_t rawAt, rawCount;  // the raw value in text; rawCount 0: text is the line
    // The rendered line once a delivery thread has made it (published after
    // renderedLength), in that thread's memory, until the line is sent.
    std::atomic<char*> rendered;
    uint32_t renderedLength;
};
static_assert(sizeof(DeliveryNode) <= TextBuffer::kHeadroom, "the node fits the headroom");

// The node of a block from TextBuffer::release holding length bytes of text;
// null for a null block.
DeliveryNode* deliveryNodeAdopt(void* block, uint32_t capacity, uint32_t length);
// The line to send: the text, or its rendering. Null for a node whose raw
// value is not rendered yet.
inline const char* nodeLine(const DeliveryNode* n, uint32_t* length) {
    if (n->rawCount == 0) {
        *length = n->length;
        return n->text;
    }
    char* rendered = n->rendered.load(std::memory_order_acquire);
    *length = rendered != nullptr ? n->renderedLength : 0;
    return rendered;
}
// For a node holding a raw value not rendered yet, its line's length (to
// 64 bits: it may pass 4 GiB); 0 for any other.
uint64_t nodeLineNeeds(const DeliveryNode* n);
// Renders that line, length bytes (nodeLineNeeds), into out, which outlives
// the node's delivery; null out: the line cannot be had, the node carries an
// empty one and its element is lost.
void nodeRender(DeliveryNode* n, char* out, uint64_t length);
void deliveryNodesFree(DeliveryNode* node);  // the node and all after it

// Where a run may end, found without walking the nodes before it: the
// delivery threads would otherwise walk every node (each one last touched
// by a recording thread) under the lock the recording threads queue under.
struct DeliveryMark {
    DeliveryNode* node;
    uint64_t number;  // the node's place among all ever appended, from 0
    uint64_t end;     // the bytes ever appended, up to the node's end
};
const unsigned kDeliveryMarks = 1024;

struct DeliveryQueue {
    DeliveryNode* head;
    DeliveryNode* tail;
    DeliveryNode* cursor;
    uint64_t queued;    // bytes of the nodes from head on
    uint64_t enqueued;  // nodes ever appended
    uint64_t appended;  // their bytes
    uint64_t taken, takenBytes;  // nodes (and bytes) ever handed out: the
                                 // bytes from the cursor on are appended - takenBytes
    uint64_t retired;   // of those, the ones that have left the head
    // A node is marked each time the bytes appended pass another markBytes
    // (0: none are), oldest first; marks behind the cursor are dropped.
    uint64_t markBytes;
    DeliveryMark marks[kDeliveryMarks];
    unsigned markFirst, markCount;
    DeliveryNode* garbage;  // retired nodes, for the appending threads to free
    DeliveryNode* garbageTail;
    uint64_t garbageBytes;  // of their text
};

// markBytes: the run length the delivery threads ask for at most divided by
// a few (0 where they take one node at a time).
void queueInit(DeliveryQueue* q, uint64_t markBytes);
// Whether length more bytes fit limit. Into an empty queue anything fits: an
// element larger than the whole bound goes alone.
bool queueFits(const DeliveryQueue* q, uint32_t length, uint64_t limit);
void queueAppend(DeliveryQueue* q, DeliveryNode* node);
// Hands out the nodes from the cursor: the first, then more while the run
// stays within maxBytes (everything waiting, when it all fits; else up to
// the last mark that fits). *count is how many; the caller marks them taken,
// outside the lock (no other thread hands them out again).
DeliveryNode* queueTake(DeliveryQueue* q, uint64_t maxBytes, unsigned* count);
// Moves the finished nodes at the head to the garbage list; the bytes freed.
uint64_t queueRetire(DeliveryQueue* q);
// Up to most nodes of the garbage list, oldest first, now the caller's to
// free (outside the lock).
DeliveryNode* queueTakeGarbage(DeliveryQueue* q, unsigned most);

// count nodes from node take state.
void queueSetStates(DeliveryNode* node, unsigned count, int state);

// How many of idle waiters, posted already posted to, to wake for count more.
inline unsigned queueWakeable(unsigned idle, unsigned posted, unsigned count) {
    unsigned sleeping = idle > posted ? idle - posted : 0;
    return count < sleeping ? count : sleeping;
}
