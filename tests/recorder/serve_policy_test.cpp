// The recording agent's serving decisions, without sockets.
#include <gtest/gtest.h>

#include <vector>

#include "serve_policy.h"

namespace {

// Every peer time is kNow minus an offset, so kNow has to exceed the largest offset any case uses
// (60000).
const uint64_t kNow = 100000;

// A connection accepted `age` ms ago that got `received` bytes, the last
// `silent` ms ago, holding `held` bytes.
// The first byte came when it was accepted unless sinceFirst says otherwise.
PeerState peer(uint64_t age, uint64_t silent, size_t received, size_t held = 0,
               bool waiting = false, uint64_t sinceFirst = UINT64_MAX) {
    // With sinceFirst given, the first byte can come later than the accept: peer(1300, 200, 52,
    // 4096, false, 200) was accepted at 98700 but got its first byte at 99800.
    uint64_t first = kNow - (sinceFirst == UINT64_MAX ? age : sinceFirst);
    // Positional aggregate init in field order: accepted, first byte, last data, received, held,
    // waiting; fields after these, such as lines, keep their defaults.
    return PeerState{kNow - age, first, kNow - silent, received, held, waiting};
}

}  // namespace

// Third argument false asks for a slot, not memory; the last is the index of the asker, SIZE_MAX
// for none; SIZE_MAX returned means nobody yields.
TEST(ServePolicy, WhoYieldsASlot) {
    struct Case {
        const char* what;
        std::vector<PeerState> peers;
        size_t expected;
    };
    // The cases put the age limit between 999 ms, where nobody yields, and 1000 ms, where a silent
    // peer already does.
    const Case cases[] = {
        {"nobody: all young", {peer(499, 499, 0), peer(999, 999, 10), peer(10, 10, 0)}, SIZE_MAX},
        {"one that has sent nothing yet, soon", {peer(999, 10, 10), peer(500, 500, 0)}, 1},
        {"not one whose data waits for memory",
         {peer(5000, 5000, 0, 0, true), peer(1200, 1200, 0)},
         1},
        {"failing all else, the oldest still on its first element",
         {peer(3000, 500, 5000), peer(5000, 10, 100000), peer(999, 10, 100)},
         1},
        {"the silent one", {peer(5000, 10, 100000), peer(1000, 1000, 0)}, 1},
        {"the trickling one, though not silent", {peer(5000, 10, 100000), peer(20000, 100, 40)}, 1},
        {"the slowest of several",
         {peer(2000, 2000, 0), peer(4000, 3000, 10), peer(1500, 1500, 0)},
         0},
        {"on a tie, the one silent longest",
         {peer(2000, 1500, 0), peer(3000, 2500, 0), peer(9000, 1200, 0)},
         1},
        {"a small element waiting for its end of stream keeps its slot",
         {peer(1300, 200, 52, 4096, false, 200), peer(1200, 1200, 0)},
         1},
        {"a big element sent slowly but steadily keeps its slot",
         {peer(60000, 20, 60000 * 2), peer(1200, 1200, 0)},
         1},
    };
    // c.what is streamed on failure so the broken case is named.
    for (const Case& c : cases)
        EXPECT_EQ(pickVictim(c.peers.data(), c.peers.size(), kNow, false, SIZE_MAX), c.expected)
            << c.what;
}

TEST(ServePolicy, WhoYieldsMemory) {
    // Only holders yield memory, and never the one asking for it.
    std::vector<PeerState> peers = {peer(5000, 5000, 0, 0), peer(5000, 4000, 900, 4096),
                                    peer(8000, 7000, 5000, 8192)};
    // Peer 0 holds no bytes, so when memory is sought only peers 1 and 2 are candidates.
    EXPECT_EQ(pickVictim(peers.data(), peers.size(), kNow, true, SIZE_MAX), 1u);
    // With peer 1 as the asker it is skipped, which leaves peer 2.
    EXPECT_EQ(pickVictim(peers.data(), peers.size(), kNow, true, 1), 2u);
    // For a slot, holding bytes no longer matters and peer 0, silent 5000 ms and sent nothing, is
    // taken.
    EXPECT_EQ(pickVictim(peers.data(), peers.size(), kNow, false, SIZE_MAX), 0u);
    peers[2].lastDataAt = kNow;
    peers[2].received = 1 << 20;
    // Peer 2 now receives right up to kNow, so even as the only candidate it keeps its memory.
    EXPECT_EQ(pickVictim(peers.data(), peers.size(), kNow, true, 1), SIZE_MAX);
    // Unless it too waits for memory: then it yields, though not its slot.
    peers[2].waiting = true;
    EXPECT_EQ(pickVictim(peers.data(), peers.size(), kNow, true, 1), 2u);
    // The waiting peer 2 is passed over for a slot; with peer 0 asking, peer 1 goes.
    EXPECT_EQ(pickVictim(peers.data(), peers.size(), kNow, false, 0), 1u);
    // Nobody yields anything in its first moments.
    peers[2].acceptedAt = kNow - 999;
    // An age of 999 ms is below the limit, so even the waiting holder is spared.
    EXPECT_EQ(pickVictim(peers.data(), peers.size(), kNow, true, 1), SIZE_MAX);
}

TEST(ServePolicy, BuffersGrowByDoublingUpToTheCap) {
    struct Case {
        size_t capacity, maxElement, expected;
    };
    // Below 4096 the next size is 4096, above it the size doubles, and either way it is capped at
    // maxElement: 3000 of 5000 gives 4096, then 4096 gives 5000, not 8192.
    const Case cases[] = {
        {0, 1 << 20, 4096},          {4096, 1 << 20, 8192}, {600000, 1 << 20, 1 << 20},
        {1 << 20, 1 << 20, 1 << 20}, {0, 100, 100},         {100, 100, 100},
        {3000, 5000, 4096},          {4096, 5000, 5000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(grownCapacity(c.capacity, c.maxElement), c.expected)
            << c.capacity << " of " << c.maxElement;
}

TEST(ServePolicy, BudgetRefusesWhatWouldExceedIt) {
    MemoryBudget b = {1000, 0};
    EXPECT_TRUE(budgetTake(&b, 600));
    // 600 + 401 = 1001 exceeds 1000, so it is refused and used stays at 600.
    EXPECT_FALSE(budgetTake(&b, 401));
    EXPECT_EQ(b.used, 600u);
    EXPECT_TRUE(budgetTake(&b, 400));
    EXPECT_FALSE(budgetTake(&b, 1));
    budgetGive(&b, 1000);
    EXPECT_EQ(b.used, 0u);
    // Refused even with used at 0: a sum that wrapped around would slip under the limit.
    EXPECT_FALSE(budgetTake(&b, SIZE_MAX));
}

TEST(ServePolicy, TimeOnTheOutputIsLeftOut) {
    // serviceTime is the clock minus every excluded stretch: 20001 − (20000 − 5000) = 5001.
    ServiceClock c = {0};
    EXPECT_EQ(serviceTime(c, 5000), 5000u);
    excludeFromService(&c, 5000, 20000);  // blocked for 15 s
    EXPECT_EQ(serviceTime(c, 20001), 5001u);
    excludeFromService(&c, 30000, 29000);  // a clock that went backwards counts nothing
    EXPECT_EQ(serviceTime(c, 30000), 15000u);
}

TEST(ServePolicy, ElementDeadlines) {
    struct Case {
        const char* what;
        PeerState peer;
        uint64_t elementMillis, expected;
    };
    // Lines counted and nothing received: it sits between lines, so no deadline runs.
    PeerState streamed = peer(60000, 100, 0);
    streamed.lines = 7;
    // 40 bytes of a new line, the first of them 250 ms ago, so its deadline counts from kNow −
    // 250.
    PeerState streamedInLine = peer(60000, 100, 40, 0, false, 250);
    streamedInLine.lines = 7;
    const Case cases[] = {
        {"a first element gets a short deadline", peer(0, 0, 0), 30000, kNow + kFirstLineMillis},
        {"unless it is large and on its way", peer(0, 0, kFirstLineBytes), 30000, kNow + 30000},
        {"or the element timeout is shorter", peer(0, 0, 0), 2000, kNow + 2000},
        {"a streamed connection between lines has none", streamed, 30000, UINT64_MAX},
        {"a later line's runs from its first byte", streamedInLine, 30000, kNow - 250 + 30000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(elementDeadline(c.peer, c.elementMillis), c.expected) << c.what;
}

TEST(ServePolicy, StreamedConnectionsYieldOnlyWhenSilent) {
    PeerState busy = peer(60000, 200, 0);  // between lines, sent 200 ms ago
    busy.lines = 1000;
    PeerState quiet = busy;
    quiet.lastDataAt = kNow - kIdleGraceMillis;
    std::vector<PeerState> peers = {busy, quiet};
    // A count of 1 lets only busy be seen: 200 ms of silence is not enough to yield.
    EXPECT_EQ(pickVictim(peers.data(), 1, kNow, false, SIZE_MAX), SIZE_MAX);
    // Quiet has been silent exactly kIdleGraceMillis, and that is already enough.
    EXPECT_EQ(pickVictim(peers.data(), 2, kNow, false, SIZE_MAX), 1u);
}

// The address is the peer string without its port, and a window runs 1000 ms from the message that
// was shown.
TEST(ServePolicy, OneMessageLineAPeerAddressASecond) {
    EXPECT_EQ(messageAddress("127.0.0.1:5555"), "127.0.0.1");
    MessageThrottle t;
    EXPECT_TRUE(throttleAllow(&t, "10.0.0.1", 1000));
    EXPECT_TRUE(throttleAllow(&t, "10.0.0.2", 1001));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(throttleAllow(&t, "10.0.0.1", 1500));
    EXPECT_TRUE(throttleExpired(&t, 1999, false).empty());
    auto told = throttleExpired(&t, 2000, false);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, "10.0.0.1");
    EXPECT_EQ(told[0].second, 5u);
    // After the count is told, the next message is shown again.
    EXPECT_TRUE(throttleAllow(&t, "10.0.0.1", 2001));
    EXPECT_FALSE(throttleAllow(&t, "10.0.0.1", 2002));
    // With true, the window opened at 2001 is told at 2003 though not yet 1000 ms old, and
    // afterwards no window is left.
    told = throttleExpired(&t, 2003, true);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].second, 1u);
    EXPECT_TRUE(t.windows.empty());
}
