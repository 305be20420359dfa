// Reference rings: matching by radius and census code, life and confirmation, the skip
// counter and the limit on new entries.
#include <gtest/gtest.h>

#include <vector>

#include "analysis/vqdmatch.h"

namespace {

// A ring set up as the field-of-view detector sets its level-0 ring.
struct Ring {
    explicit Ring(uint32_t updateSkip = 0, int32_t capacity = 256) : entries(size_t(capacity))
    {
        ring = VqdRefPtArray2{capacity, 0, 0, -1, 25, 10, 4, 12, 10, 0, updateSkip, entries.data()};
    }
    std::vector<VqdRefPt> entries;
    VqdRefPtArray2 ring{};
};

int Match(Ring& r, const std::vector<VqdPoint2D2>& points, int learning = 1, int freeze = 0, int census = 0)
{
    int matched = 0;
    EXPECT_EQ(VqdMatchPts2(&r.ring, points.data(), int(points.size()), &matched, learning, freeze, census), VQD_OK);
    return matched;
}

TEST(VqdBitcount, CountsSetBits)
{
    const struct {
        uint32_t value, bits;
    } cases[] = {{0, 0}, {1, 1}, {511, 9}, {0x80000001u, 2}, {0xffffffffu, 32}};
    for (const auto& c : cases)
        EXPECT_EQ(bitcount(c.value), c.bits) << c.value;
}

TEST(VqdMatch, PointThatReappearsIsConfirmedAfterConfirmFramesUpdates)
{
    Ring r;
    const std::vector<VqdPoint2D2> p{{20, 30, 0}};
    EXPECT_EQ(Match(r, p), 0); // a new candidate
    EXPECT_EQ(r.ring.active, 1);
    EXPECT_EQ(r.ring.lastSlot, 0);
    EXPECT_EQ(r.entries[0].state, VQD_REF_CANDIDATE);
    EXPECT_EQ(r.entries[0].life, 4);
    for (int update = 1; update < 10; ++update)
        EXPECT_EQ(Match(r, p), 0) << update;
    EXPECT_EQ(r.ring.confirmed, 0);
    // The tenth update confirms it before matching, so the match counts.
    EXPECT_EQ(Match(r, p), 1);
    EXPECT_EQ(r.ring.confirmed, 1);
    EXPECT_EQ(r.ring.active, 1);
    EXPECT_EQ(r.entries[0].life, 12); // capped at maxLife
}

TEST(VqdMatch, LifeGainDependsOnDistance)
{
    // radius2 25: full gain up to d2 6, half up to 12, a quarter up to 25, none beyond.
    const struct {
        VqdPoint2D2 moved;
        int32_t life;
        int32_t active;
    } cases[] = {
        {{22, 31, 0}, 3 + 4, 1}, // d2 5
        {{23, 31, 0}, 3 + 2, 1}, // d2 10
        {{24, 32, 0}, 3 + 1, 1}, // d2 20
        {{25, 31, 0}, 3, 2},     // d2 26: no match, a new entry beside the old one
    };
    for (const auto& c : cases) {
        Ring r;
        Match(r, {{20, 30, 0}});
        Match(r, {c.moved});
        EXPECT_EQ(r.entries[0].life, c.life) << c.moved.y << "," << c.moved.x;
        EXPECT_EQ(r.ring.active, c.active);
    }
}

TEST(VqdMatch, UnmatchedEntriesDieAndFreeTheirSlot)
{
    Ring r;
    Match(r, {{20, 30, 0}});
    for (int i = 0; i < 3; ++i)
        Match(r, {});
    EXPECT_EQ(r.ring.active, 1);
    Match(r, {});
    EXPECT_EQ(r.ring.active, 0);
    EXPECT_EQ(r.entries[0].state, VQD_REF_FREE);
    // The next new entry goes to the first free slot after the last one used.
    Match(r, {{50, 50, 0}});
    EXPECT_EQ(r.ring.lastSlot, 1);
}

TEST(VqdMatch, CensusCodesMustAgreeInAllButTwoBits)
{
    const struct {
        int32_t code;
        bool matches;
    } cases[] = {{0b101010101, true}, {0b101010110, true}, {0b101010010, false}, {0b010101010, false}};
    for (const auto& c : cases) {
        Ring r;
        Match(r, {{20, 30, 0b101010101}}, 1, 0, 1);
        Match(r, {{20, 30, c.code}}, 1, 0, 1);
        EXPECT_EQ(r.ring.active, c.matches ? 1 : 2) << c.code;
        EXPECT_EQ(r.entries[0].matched, c.matches ? 1 : 0) << c.code;
    }
    // Without census the same points match by distance alone.
    Ring r;
    Match(r, {{20, 30, 0b101010101}});
    Match(r, {{20, 30, 0b010101010}});
    EXPECT_EQ(r.ring.active, 1);
}

TEST(VqdMatch, AtMostNewPerFrameEntriesAndOnePointPerEntry)
{
    Ring r;
    std::vector<VqdPoint2D2> many;
    for (int i = 0; i < 15; ++i)
        many.push_back({10 * i, 10 * i, 0});
    Match(r, many);
    EXPECT_EQ(r.ring.active, 10);
    // Two points on one entry: the second cannot take it again.
    Ring one;
    Match(one, {{5, 5, 0}});
    Match(one, {{5, 5, 0}, {5, 6, 0}});
    EXPECT_EQ(one.ring.active, 2);
    // A full ring takes none.
    Ring full(0, 4);
    Match(full, {{0, 0, 0}, {0, 10, 0}, {0, 20, 0}, {0, 30, 0}});
    Match(full, {{50, 50, 0}});
    EXPECT_EQ(full.ring.active, 4);
}

TEST(VqdMatch, RunningRingsUpdateEverySkipPlusOneCallsAndFreezeStopsThem)
{
    Ring r(2);
    Match(r, {{20, 30, 0}}, 1); // learning: updated, skipCounter 0 -> 1
    EXPECT_EQ(r.ring.skipCounter, 1);
    const std::vector<VqdPoint2D2> none;
    std::vector<int32_t> lives;
    for (int i = 0; i < 6; ++i) {
        Match(r, none, 0);
        lives.push_back(r.entries[0].life);
    }
    // Calls with skipCounter 1, 2 (update), 0, 1, 2 (update), 0.
    EXPECT_EQ(lives, (std::vector<int32_t>{4, 3, 3, 3, 2, 2}));
    // Frozen: nothing ages, nothing is added, yet matches are still seen and the counter moves.
    Ring f;
    Match(f, {{20, 30, 0}});
    const int32_t life = f.entries[0].life;
    Match(f, {{20, 30, 0}, {90, 90, 0}}, 1, 1);
    EXPECT_EQ(f.entries[0].life, life);
    EXPECT_EQ(f.entries[0].matched, 1);
    EXPECT_EQ(f.ring.active, 1);
}

TEST(VqdMatch, BadRingsAreRefused)
{
    int matched = 0;
    const VqdPoint2D2 p{0, 0, 0};
    Ring r;
    EXPECT_EQ(VqdMatchPts2(nullptr, &p, 1, &matched, 1, 0, 0), VQD_ERR_INVALID_ARG);
    EXPECT_EQ(VqdMatchPts2(&r.ring, &p, 1, nullptr, 1, 0, 0), VQD_ERR_INVALID_ARG);
    r.ring.entries = nullptr;
    EXPECT_EQ(VqdMatchPts2(&r.ring, &p, 1, &matched, 1, 0, 0), VQD_ERR_INVALID_ARG);
}

TEST(VqdMatch, VersionOneUpdatesOnEveryCallWithoutFreeze)
{
    std::vector<VqdRefPtVer1> entries(8);
    VqdRefPtArray ring{8, 0, 0, -1, 25, 10, 4, 12, 10, entries.data()};
    const VqdPoint2D p{20, 30, 123456789012LL};
    int matched = 0;
    ASSERT_EQ(VqdMatchPts(&ring, &p, 1, &matched, 0), VQD_INTER_OK);
    EXPECT_EQ(entries[0].point.value, 123456789012LL);
    ASSERT_EQ(VqdMatchPts(&ring, nullptr, 0, &matched, 0), VQD_INTER_OK);
    EXPECT_EQ(entries[0].life, 3);
    ASSERT_EQ(VqdMatchPts(&ring, nullptr, 0, &matched, 1), VQD_INTER_OK);
    EXPECT_EQ(entries[0].life, 3);
    EXPECT_EQ(VqdMatchPts(nullptr, &p, 1, &matched, 0), VQD_INTER_FAIL);
}

} // namespace
