// The passive port range: every port given lies in the range, the ports
// follow each other across callers (from the low end of an owner's range,
// from a clock-chosen port otherwise), and no caller ever gets a port
// twice in a row of one round.
#include "engine/passive_port_range.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

TEST(PassivePortRange, WithoutOwnersRangeRotatesThroughTheDesignsPorts) {
    PassivePortRange range;
    range.Set(50000, 50002);
    EXPECT_TRUE(range.Active());
    range.Set(0, 0);
    EXPECT_FALSE(range.Active());
    // From where the clock put it, one port after the other, round from
    // 32000 to 10000.
    const int first = range.Next();
    EXPECT_GE(first, 10000);
    EXPECT_LE(first, 32000);
    EXPECT_EQ(range.Next(), first == 32000 ? 10000 : first + 1);
    range.RotateFrom(31999);
    EXPECT_EQ(range.Next(), 31999);
    EXPECT_EQ(range.Next(), 32000);
    EXPECT_EQ(range.Next(), 10000);
}

TEST(PassivePortRange, GoesRoundFromLowAndStartsAgainAtEachSet) {
    PassivePortRange range;
    range.Set(50000, 50002);
    std::vector<int> given;
    for (int i = 0; i < 7; ++i) given.push_back(range.Next());
    EXPECT_EQ(given, (std::vector<int>{50000, 50001, 50002, 50000, 50001, 50002, 50000}));
    range.Set(65535, 65535);
    EXPECT_EQ(range.Next(), 65535);
    EXPECT_EQ(range.Next(), 65535);
    range.Set(1024, 1025);
    EXPECT_EQ(range.Next(), 1024);
}

// The ports four threads draw at once, `each` calls apiece.
std::set<int> PortsDrawnAtOnce(PassivePortRange& range, int each) {
    constexpr int kThreads = 4;
    std::vector<std::vector<int>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) got[t].push_back(range.Next());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<int> all;
    for (const auto& ports : got) all.insert(ports.begin(), ports.end());
    return all;
}

TEST(PassivePortRange, CallersOnManyThreadsShareOneRound) {
    PassivePortRange range;
    range.Set(40000, 40399);
    const std::set<int> all = PortsDrawnAtOnce(range, 100);
    // 400 calls over a range of 400: each port exactly once.
    EXPECT_EQ(all.size(), 400u);
    EXPECT_EQ(*all.begin(), 40000);
    EXPECT_EQ(*all.rbegin(), 40399);
}

TEST(PassivePortRange, SessionsAskingAtOnceWithoutARangeNeverShareAPort) {
    PassivePortRange range;
    range.Set(0, 0);
    EXPECT_EQ(PortsDrawnAtOnce(range, 1000).size(), 4000u);
}
