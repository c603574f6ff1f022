#include "delivery_queue.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <new>

DeliveryNode* deliveryNodeMake(const char* text, uint32_t length) {
    DeliveryNode* node =
        static_cast<DeliveryNode*>(malloc(offsetof(DeliveryNode, text) + (size_t)length));
    if (node == nullptr) return nullptr;
    new (&node->next) std::atomic<DeliveryNode*>(nullptr);
    new (&node->state) std::atomic<int>(NODE_QUEUED);
    node->length = length;
    memcpy(node->text, text, length);
    return node;
}

void deliveryNodesFree(DeliveryNode* node) {
    while (node != nullptr) {
        DeliveryNode* next = node->next.load();
        free(node);
        node = next;
    }
}

void queueInit(DeliveryQueue* q) {
    q->head = q->tail = q->cursor = nullptr;
    q->queued = q->enqueued = q->retired = 0;
    q->garbage = nullptr;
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
    ++q->enqueued;
}

DeliveryNode* queueTake(DeliveryQueue* q, uint64_t maxBytes, unsigned* count) {
    DeliveryNode* first = q->cursor;
    *count = 0;
    uint64_t bytes = 0;
    for (DeliveryNode* n = first; n != nullptr; n = n->next.load()) {
        if (*count > 0 && bytes + n->length > maxBytes) break;
        bytes += n->length;
        n->state.store(NODE_TAKEN);
        ++*count;
        q->cursor = n->next.load();
    }
    return first;
}

uint64_t queueRetire(DeliveryQueue* q) {
    uint64_t before = q->queued;
    DeliveryNode* first = q->head;
    DeliveryNode* last = nullptr;
    while (q->head != nullptr && q->head->state.load() == NODE_FINISHED) {
        ++q->retired;
        q->queued -= q->head->length;
        last = q->head;
        q->head = q->head->next.load();
    }
    if (q->head == nullptr) q->tail = nullptr;
    if (last != nullptr) {
        // Nothing else holds the finished run (its last node, if it was the
        // tail, is no longer appended to).
        last->next.store(q->garbage);
        q->garbage = first;
    }
    return before - q->queued;
}

DeliveryNode* queueTakeGarbage(DeliveryQueue* q) {
    DeliveryNode* garbage = q->garbage;
    q->garbage = nullptr;
    return garbage;
}

void queueSetStates(DeliveryNode* node, unsigned count, int state) {
    for (; count > 0; --count, node = node->next.load()) node->state.store(state);
}
