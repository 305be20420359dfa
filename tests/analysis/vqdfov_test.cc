// The field-of-view detector over synthetic scenes: learning until enough references are
// confirmed, the change level and alarm once running, the few-features flag and coverage.
#include <gtest/gtest.h>

#include <vector>

#include "analysis/vqdfov.h"
#include "analysis/vqdimage.h"

namespace {

constexpr uint32_t kW = 640, kH = 480;

// Bright 13 x 13 squares on a dark floor, one per 32 x 32 cell: four sharp corners each,
// at every pyramid level (odd sides keep the halved corners from forming plateaus).
struct Scene {
    explicit Scene(uint32_t offset = 0, uint32_t w = kW, uint32_t h = kH, bool flat = false) : pixels(size_t(w) * h, 30)
    {
        for (uint32_t y = 0; y < h && !flat; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t cx = (x + offset) % 32, cy = (y + offset) % 32;
                if (cx >= 7 && cx < 20 && cy >= 5 && cy < 18)
                    pixels[size_t(y) * w + x] = 220;
            }
        VqdDefineByteImage(&image, w, h, w, 1, nullptr, pixels.data());
    }
    std::vector<uint8_t> pixels;
    VqdByteImage image{};
};

Scene Flat()
{
    return Scene(0, kW, kH, true);
}

struct Frame {
    VqdError rc;
    int level;
    uint32_t alarm;
};

Frame Step(VqdFoV& fov, const Scene& s)
{
    Frame f{VQD_OK, -1, 99};
    f.rc = fov.Analyze(&s.image, f.level, f.alarm);
    return f;
}

// Number of the first frame (from 1) that leaves learning.
int FramesToRun(VqdFoV& fov, const Scene& s, int limit)
{
    for (int n = 1; n <= limit; ++n) {
        const Frame f = Step(fov, s);
        EXPECT_EQ(f.rc, VQD_OK);
        if ((f.alarm & 2) == 0)
            return n;
        EXPECT_EQ(f.level, 0);
        EXPECT_EQ(f.alarm, 2u);
    }
    return -1;
}

TEST(VqdFoV, InitializeRefusesMoreThanFourLevels)
{
    VqdFoV fov;
    EXPECT_EQ(fov.Initialize(1280, 720, 50, 4, 5, nullptr, 0, 1), VQD_ERR_INVALID_ARG);
    ASSERT_EQ(fov.Initialize(1280, 720, 50, 4, 4, nullptr, 0, 1), VQD_OK);
    EXPECT_EQ(fov.GetHarrisImage(3)->width, 160u);
    EXPECT_EQ(fov.GetHarrisImage(3)->height, 90u);
    EXPECT_EQ(fov.GetRefPts(1)->radius2, 6);
    EXPECT_EQ(fov.GetRefPts(3)->radius2, 1);
    EXPECT_EQ(fov.GetRefPts(4), nullptr);
    EXPECT_EQ(fov.GetHarrisImage(4), nullptr);
    // The census of level 3 reads the fifth pyramid image, 80 x 45: a frame runs.
    Scene big(0, 1280, 720);
    int level = -1;
    uint32_t alarm = 0;
    EXPECT_EQ(fov.Analyze(&big.image, level, alarm), VQD_OK);
    // Re-initialising at another size reallocates the responses.
    ASSERT_EQ(fov.Initialize(kW, kH, 50, 4, 2, nullptr, 0, 1), VQD_OK);
    EXPECT_EQ(fov.GetHarrisImage(1)->width, kW / 2);
}

TEST(VqdFoV, NotUsableBeforeInitializeNorWithAnotherSize)
{
    VqdFoV fov;
    Scene s;
    EXPECT_EQ(Step(fov, s).rc, VQD_ERR_NOT_INITIALIZED);
    EXPECT_EQ(fov.Initialize(kW, kH, 50), VQD_OK); // the frame-size form does nothing
    EXPECT_EQ(Step(fov, s).rc, VQD_ERR_NOT_INITIALIZED);
    int coverage = -1;
    EXPECT_EQ(fov.GetCoverage(&coverage), nullptr);
    ASSERT_EQ(fov.Initialize(kW, kH, 50, 4, 2, nullptr, 0, 1), VQD_OK);
    Scene small(0, kW / 2, kH / 2);
    const Frame f = Step(fov, small);
    EXPECT_EQ(f.rc, VQD_ERR_SUBSTEP);
    EXPECT_EQ(f.level, -1); // outputs unwritten
    EXPECT_EQ(f.alarm, 99u);
    const VqdIntRect outside{0, 0, kH + 1, kW};
    ASSERT_EQ(fov.Initialize(kW, kH, 50, 4, 2, &outside, 0, 1), VQD_OK);
    EXPECT_EQ(Step(fov, s).rc, VQD_ERR_SUBSTEP);
}

TEST(VqdFoV, LearningEndsWhenEnoughReferencesAreConfirmed)
{
    // Ten new references per level and update, confirmed ten updates later; more than 20
    // confirmed are needed, and at least five frames.
    const struct {
        uint32_t levels;
        int first;
    } cases[] = {{1, 13}, {3, 11}, {4, 11}};
    for (const auto& c : cases) {
        for (int contrast : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.levels << " levels, census " << contrast);
            VqdFoV fov;
            ASSERT_EQ(fov.Initialize(kW, kH, 50, 4, c.levels, nullptr, 0, contrast), VQD_OK);
            EXPECT_EQ(FramesToRun(fov, Scene(), 20), c.first);
            int found = 0, confirmed = 0, matched = 0, candidates = 0;
            fov.GetMatchStats(&found, &confirmed, &matched, &candidates);
            EXPECT_GT(confirmed, 20);
            EXPECT_EQ(matched, confirmed);
        }
    }
}

TEST(VqdFoV, ChangedViewRaisesTheAlarmUntilTheViewReturns)
{
    VqdFoV fov;
    ASSERT_EQ(fov.Initialize(kW, kH, 50, 4, 2, nullptr, 0, 1), VQD_OK);
    ASSERT_GT(FramesToRun(fov, Scene(), 20), 0);
    Frame f = Step(fov, Scene());
    EXPECT_EQ(f.level, 0);
    EXPECT_EQ(f.alarm, 0u);
    // Turned by half a grid cell: no learned feature is where it was.
    for (int i = 0; i < 3; ++i) {
        f = Step(fov, Scene(16));
        EXPECT_EQ(f.level, 100);
        EXPECT_EQ(f.alarm, 1u);
    }
    // The references were frozen while the alarm was on, so the old view is recognised.
    f = Step(fov, Scene());
    EXPECT_EQ(f.level, 0);
    EXPECT_EQ(f.alarm, 0u);
}

TEST(VqdFoV, PictureWithoutCornersHasFewFeatures)
{
    VqdFoV fov;
    ASSERT_EQ(fov.Initialize(kW, kH, 50, 4, 2, nullptr, 0, 1), VQD_OK);
    for (int i = 0; i < 3; ++i) {
        const Frame f = Step(fov, Flat());
        EXPECT_EQ(f.level, 0);
        EXPECT_EQ(f.alarm, 2u + 4u);
    }
    int found = -1;
    fov.GetMatchStats(&found, nullptr, nullptr, nullptr);
    EXPECT_EQ(found, 0);
    // A rich picture clears the flag; learning goes on.
    EXPECT_EQ(Step(fov, Scene()).alarm, 2u);
}

TEST(VqdFoV, NoLevelsFindNothingAndDrawNothing)
{
    VqdFoV fov;
    ASSERT_EQ(fov.Initialize(kW, kH, 50, 4, 0, nullptr, 0, 1), VQD_OK);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(Step(fov, Scene()).alarm, 6u);
    int coverage = -1;
    EXPECT_EQ(fov.GetCoverage(&coverage), nullptr);
    EXPECT_EQ(coverage, -1);
    EXPECT_EQ(fov.GetNewPtsArray(0, nullptr, nullptr), nullptr);
}

TEST(VqdFoV, CoverageCountsWhatIsNotMatched)
{
    for (uint32_t levels : {1u, 2u}) {
        SCOPED_TRACE(levels);
        VqdFoV fov;
        ASSERT_EQ(fov.Initialize(kW, kH, 50, 4, levels, nullptr, 0, 1), VQD_OK);
        Scene s;
        ASSERT_GT(FramesToRun(fov, s, 20), 0);
        const std::vector<uint8_t> before = s.pixels;
        int coverage = -1;
        VqdByteImage* canvas = fov.GetCoverage(&coverage);
        ASSERT_NE(canvas, nullptr);
        EXPECT_EQ(canvas->width, kW >> (levels - 1));
        EXPECT_NE(canvas->data, s.image.data);
        EXPECT_EQ(s.pixels, before); // the caller's frame is not drawn on
        // Every confirmed reference reappeared: only new points outside them show.
        size_t matched = 0, unmatched = 0;
        for (uint32_t y = 0; y < canvas->height; ++y)
            for (uint32_t x = 0; x < canvas->width; ++x) {
                matched += canvas->data[size_t(y) * canvas->stride + x] == 255;
                unmatched += canvas->data[size_t(y) * canvas->stride + x] == 170;
            }
        EXPECT_GT(matched, 0u);
        EXPECT_EQ(unmatched, 0u);
        EXPECT_GE(coverage, 0);
        EXPECT_LE(coverage, 100);
        // After a change nothing matches: all of the canvas that is drawn counts as uncovered.
        Step(fov, Scene(16));
        fov.GetCoverage(&coverage);
        EXPECT_EQ(coverage, 100);
    }
}

TEST(VqdFoV, UpdateSkip)
{
    VqdFoV fov;
    ASSERT_EQ(fov.Initialize(kW, kH, 50, 4, 2, nullptr, 0, 1), VQD_OK);
    EXPECT_EQ(fov.SetUpdateSkip(-1), VQD_ERR_INVALID_ARG);
    ASSERT_EQ(fov.SetUpdateSkip(3), VQD_OK);
    EXPECT_EQ(fov.GetRefPts(0)->updateSkip, 3u);
    EXPECT_EQ(fov.GetRefPts(1)->updateSkip, 3u);
}

} // namespace
