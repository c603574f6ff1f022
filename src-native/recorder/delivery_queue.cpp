#include "delivery_queue.h"

#include <stdlib.h>

#include <new>

#include "event_element.h"

DeliveryNode* deliveryNodeAdopt(void* block, uint32_t capacity, uint32_t length) {
    if (block == nullptr) return nullptr;
    DeliveryNode* node = new (block) DeliveryNode;
    node->next.store(nullptr, std::memory_order_relaxed);
    node->state.store(NODE_QUEUED, std::memory_order_relaxed);
    node->length = length;
    node->text = static_cast<char*>(block) + TextBuffer::kHeadroom;
    node->capacity = capacity;
    node->rawAt = node->rawCount = 0;
    node->rendered.store(nullptr, std::memory_order_relaxed);
    node->renderedLength = 0;
    return node;
}

// The rendering of a node whose line could not be had: empty.
static char noLine[1];

uint64_t nodeLineNeeds(const DeliveryNode* n) {
    if (n->rawCount == 0 || n->rendered.load(std::memory_order_acquire) != nullptr) return 0;
    return renderedLength(n->text, n->length, n->rawAt, n->rawCount);
}

void nodeRender(DeliveryNode* n, char* out, uint64_t length) {
    if (out == nullptr) {
        n->renderedLength = 0;
        n->rendered.store(noLine, std::memory_order_release);
        return;
    }
    renderLine(n->text, n->length, n->rawAt, n->rawCount, out);
    n->renderedLength = (uint32_t)length;
    n->rendered.store(out, std::memory_order_release);
}

void deliveryNodesFree(DeliveryNode* node) {
    while (node != nullptr) {
        DeliveryNode* next = node->next.load();
        uint32_t capacity = node->capacity;
        node->~DeliveryNode();
        textBlockFree(node, capacity);
        node = next;
    }
}

void queueInit(DeliveryQueue* q, uint64_t markBytes) {
    q->head = q->tail = q->cursor = nullptr;
    q->queued = q->enqueued = q->appended = q->taken = q->takenBytes = q->retired = 0;
    q->markBytes = markBytes;
    q->markFirst = q->markCount = 0;
    q->garbage = q->garbageTail = nullptr;
    q->garbageBytes = 0;
}

bool queueFits(const DeliveryQueue* q, uint32_t length, uint64_t limit) {
    return q->queued == 0 || q->queued + length <= limit;
}

void queueAppend(DeliveryQueue* q, DeliveryNode* node) {
    if (q->tail != nullptr)
        q->tail->next.store(node);
    else
        q->head = node;
    q->tail = node;
    if (q->cursor == nullptr) q->cursor = node;
    q->queued += node->length;
    uint64_t before = q->appended;
    q->appended += node->length;
    // A full ring drops marks: takes then walk as far as they must.
    if (q->markBytes != 0 && q->appended / q->markBytes != before / q->markBytes &&
        q->markCount < kDeliveryMarks) {
        DeliveryMark& m = q->marks[(q->markFirst + q->markCount) % kDeliveryMarks];
        m = {node, q->enqueued, q->appended};
        ++q->markCount;
    }
    ++q->enqueued;
}

DeliveryNode* queueTake(DeliveryQueue* q, uint64_t maxBytes, unsigned* count) {
    DeliveryNode* first = q->cursor;
    *count = 0;
    if (first == nullptr) return nullptr;
    while (q->markCount > 0 && q->marks[q->markFirst].number < q->taken) {
        q->markFirst = (q->markFirst + 1) % kDeliveryMarks;
        --q->markCount;
    }
    uint64_t limit = q->takenBytes + maxBytes, nodes = 0, end = 0;
    DeliveryNode* next = nullptr;
    if (maxBytes > 0 && q->appended <= limit) {
        nodes = q->enqueued - q->taken;  // all of it
        end = q->appended;
    } else if (maxBytes > 0 && q->markCount > 0 && q->marks[q->markFirst].end <= limit) {
        unsigned k = 0;
        while (k + 1 < q->markCount && q->marks[(q->markFirst + k + 1) % kDeliveryMarks].end <= limit) ++k;
        const DeliveryMark& m = q->marks[(q->markFirst + k) % kDeliveryMarks];
        nodes = m.number + 1 - q->taken;
        end = m.end;
        next = m.node->next.load();
    } else {
        // No mark within reach: walk, the first node whatever its size.
        uint64_t bytes = 0;
        for (DeliveryNode* n = first; n != nullptr; n = n->next.load()) {
            if (nodes > 0 && bytes + n->length > maxBytes) break;
            bytes += n->length;
            ++nodes;
            next = n->next.load();
        }
        end = q->takenBytes + bytes;
    }
    *count = (unsigned)nodes;
    q->cursor = next;
    q->taken += nodes;
    q->takenBytes = end;
    return first;
}

uint64_t queueRetire(DeliveryQueue* q) {
    uint64_t before = q->queued;
    DeliveryNode* first = q->head;
    DeliveryNode* last = nullptr;
    while (q->head != nullptr && q->head->state.load() == NODE_FINISHED) {
        ++q->retired;
        q->garbageBytes += q->head->length;
        q->queued -= q->head->length;
        last = q->head;
        q->head = q->head->next.load();
    }
    if (q->head == nullptr) q->tail = nullptr;
    if (last != nullptr) {
        // Nothing else holds the finished run (its last node, if it was the
        // tail, is no longer appended to). Kept oldest first: freed in the
        // order they were made, the blocks merge back into what the next
        // elements are built in.
        last->next.store(nullptr);
        if (q->garbage != nullptr)
            q->garbageTail->next.store(first);
        else
            q->garbage = first;
        q->garbageTail = last;
    }
    return before - q->queued;
}

DeliveryNode* queueTakeGarbage(DeliveryQueue* q, unsigned most) {
    DeliveryNode* garbage = q->garbage;
    DeliveryNode* last = nullptr;
    DeliveryNode* rest = garbage;
    for (; rest != nullptr && most > 0; --most) {
        q->garbageBytes -= rest->length;
        last = rest;
        rest = rest->next.load(std::memory_order_relaxed);
    }
    if (last == nullptr) return nullptr;
    last->next.store(nullptr, std::memory_order_relaxed);
    q->garbage = rest;
    return garbage;
}

void queueSetStates(DeliveryNode* node, unsigned count, int state) {
    for (; count > 0; --count, node = node->next.load()) node->state.store(state);
}
