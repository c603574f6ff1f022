// The pending table on its own: claims, routines, closes, its bound, and many
// threads adding and claiming at once. Keys are addresses of our own slots.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>
#include <vector>

#include "pending_table.h"

namespace {

char keys[1 << 16];
const void* key(unsigned i) { return &keys[i]; }
void* detail(int tag) {
    int* d = (int*)malloc(sizeof(int));
    *d = tag;
    return d;
}
void* routine = reinterpret_cast<void*>(&detail);  // any non-null address

class Pending : public ::testing::Test {
protected:
    void SetUp() override { pendingInit(&table, 8); }
    void TearDown() override { pendingDestroy(&table); }
    PendingTable table;
};

TEST_F(Pending, NothingIsAllocatedUntilTheFirstOperation) {
    PendingClaim c;
    EXPECT_FALSE(pendingClaim(&table, key(1), &c));
    pendingForgetSocket(&table, 3);
    EXPECT_EQ(pendingFinishRoutine(&table, key(1), &c), nullptr);
    EXPECT_EQ(table.slots, nullptr);
    EXPECT_EQ(pendingCount(&table), 0u);
}

TEST_F(Pending, AClaimHandsBackTheDetailOnce) {
    ASSERT_TRUE(pendingAdd(&table, key(1), 3, 7, nullptr, detail(11)));
    PendingClaim c;
    ASSERT_TRUE(pendingClaim(&table, key(1), &c));
    EXPECT_EQ(c.socket, 3u);
    EXPECT_EQ(c.kind, 7u);
    EXPECT_EQ(*(int*)c.detail, 11);
    free(c.detail);
    EXPECT_FALSE(pendingClaim(&table, key(1), &c));
    EXPECT_EQ(pendingCount(&table), 0u);
}

TEST_F(Pending, AnEntryWithARoutineStaysUntilTheRoutineRuns) {
    ASSERT_TRUE(pendingAdd(&table, key(1), 3, 7, routine, detail(11)));
    // Another operation may not take its key while the routine is owed.
    void* other = detail(12);
    EXPECT_FALSE(pendingAdd(&table, key(1), 3, 7, nullptr, other));
    free(other);
    PendingClaim c;
    ASSERT_TRUE(pendingClaim(&table, key(1), &c));
    free(c.detail);
    EXPECT_FALSE(pendingClaim(&table, key(1), &c));
    EXPECT_EQ(pendingCount(&table), 1u);
    EXPECT_EQ(pendingFinishRoutine(&table, key(1), &c), routine);
    EXPECT_EQ(c.kind, 0u);  // already recorded
    EXPECT_EQ(c.detail, nullptr);
    EXPECT_EQ(pendingCount(&table), 0u);
}

TEST_F(Pending, AnOperationEndedUnseenGivesWayToTheNextOnItsKey) {
    ASSERT_TRUE(pendingAdd(&table, key(1), 3, 7, nullptr, detail(11)));
    ASSERT_TRUE(pendingAdd(&table, key(1), 4, 8, nullptr, detail(12)));
    PendingClaim c;
    ASSERT_TRUE(pendingClaim(&table, key(1), &c));
    EXPECT_EQ(*(int*)c.detail, 12);
    free(c.detail);
}

TEST_F(Pending, WhenFullTheOldestWithoutRoutineGoesAndRoutinesNeverDo) {
    for (unsigned i = 0; i < 8; ++i)
        ASSERT_TRUE(pendingAdd(&table, key(i), 3, 7, i < 4 ? routine : nullptr, detail((int)i)));
    ASSERT_TRUE(pendingAdd(&table, key(100), 3, 7, nullptr, detail(100)));
    PendingClaim c;
    EXPECT_FALSE(pendingClaim(&table, key(4), &c));  // the oldest without routine
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_TRUE(pendingClaim(&table, key(i), &c)) << i;
        free(c.detail);
    }
    EXPECT_EQ(pendingCount(&table), 8u);
    // Only routines left once the others are claimed: the next add fails.
    for (unsigned i : {5u, 6u, 7u, 100u}) {
        ASSERT_TRUE(pendingClaim(&table, key(i), &c));
        free(c.detail);
    }
    for (unsigned i = 200; i < 204; ++i) ASSERT_TRUE(pendingAdd(&table, key(i), 3, 7, routine, detail(1)));
    void* extra = detail(2);
    EXPECT_FALSE(pendingAdd(&table, key(300), 3, 7, nullptr, extra));
    free(extra);
    EXPECT_GT(table.dropped, 0u);
}

TEST_F(Pending, ClosingForgetsOneSocketsOperationsAmongMany) {
    PendingTable big;
    pendingInit(&big, 4096);
    // Many entries, so that removals shift runs of collided keys.
    for (unsigned i = 0; i < 3000; ++i)
        ASSERT_TRUE(pendingAdd(&big, key(i * 8), i % 3, 7, i % 10 == 0 ? routine : nullptr, detail((int)i)));
    pendingForgetSocket(&big, 1);
    PendingClaim c;
    unsigned routinesLeft = 0;
    for (unsigned i = 0; i < 3000; ++i) {
        bool claimed = pendingClaim(&big, key(i * 8), &c);
        EXPECT_EQ(claimed, i % 3 != 1) << i;
        if (claimed) free(c.detail);
        if (i % 3 == 1 && i % 10 == 0) {
            EXPECT_EQ(pendingFinishRoutine(&big, key(i * 8), &c), routine);
            EXPECT_EQ(c.kind, 0u);
            ++routinesLeft;
        }
    }
    EXPECT_GT(routinesLeft, 0u);
    // What is left: the routines of the other sockets' claimed entries.
    EXPECT_EQ(pendingCount(&big), 300u - routinesLeft);
    pendingDestroy(&big);
}

TEST_F(Pending, ManyThreadsAddAndClaimTheirOwnOperations) {
    PendingTable shared;
    pendingInit(&shared, 65536);
    const unsigned threads = 8, perThread = 4000;
    std::vector<std::thread> workers;
    std::vector<unsigned> claimed(threads);
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (unsigned round = 0; round < 4; ++round) {
                for (unsigned i = 0; i < perThread / 4; ++i) {
                    unsigned k = t * (perThread / 4) + i;
                    pendingAdd(&shared, key(k), t, 1 + round, (k & 1) ? routine : nullptr, detail((int)k));
                }
                for (unsigned i = 0; i < perThread / 4; ++i) {
                    unsigned k = t * (perThread / 4) + i;
                    PendingClaim c;
                    if (pendingClaim(&shared, key(k), &c)) {
                        if (c.kind == 1 + round && *(int*)c.detail == (int)k) ++claimed[t];
                        free(c.detail);
                    }
                    if (k & 1) {
                        EXPECT_EQ(pendingFinishRoutine(&shared, key(k), &c), routine);
                    }
                }
            }
        });
    for (std::thread& w : workers) w.join();
    for (unsigned t = 0; t < threads; ++t) {
        EXPECT_EQ(claimed[t], perThread) << t;
    }
    EXPECT_EQ(pendingCount(&shared), 0u);
    pendingDestroy(&shared);
}

}  // namespace
