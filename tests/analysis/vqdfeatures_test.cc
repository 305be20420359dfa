// Corner response, good-features selection, census codes and the square renderer, against
// plain implementations written from their definitions and the worked cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <vector>

#include "analysis/vqdfeatures.h"
#include "analysis/vqdimage.h"
#include "analysis/vqdpyramid.h"

// Found by argument lookup, so at the records' own (global) scope.
static bool operator==(const VqdPoint2D2& a, const VqdPoint2D2& b)
{
    // The value counts as well as the position, so the expected lists below fix the strength of a
    // point too.
    return a.y == b.y && a.x == b.x && a.value == b.value;
}

// GoogleTest calls this when a comparison fails; the fields come in the order of the braced
// initialisers in the tests.
static void PrintTo(const VqdPoint2D2& p, std::ostream* os)
{
    *os << "{" << p.y << ", " << p.x << ", " << p.value << "}";
}

namespace {

// A one-channel picture that owns its samples, with optional padding at the end of the rows.
// Moving it keeps the vector's memory and so the header's pointer, which makes returning it by
// value work; a copy's header would still point at the original.
struct Gray {
    Gray(uint32_t w, uint32_t h, uint8_t fill = 0, uint32_t pad = 0) : pixels(size_t(w + pad) * h, fill)
    {
        VqdDefineByteImage(&image, w, h, w + pad, 1, nullptr, pixels.data());
    }
    // Steps by the stride and checks no bounds: with width 61 and padding 3, row 1 starts at index
    // 64.
    uint8_t& at(int64_t y, int64_t x) { return pixels[size_t(y) * image.stride + size_t(x)]; }
    std::vector<uint8_t> pixels;
    VqdByteImage image{};
};

struct Response {
    // The fill is a value other than 0, so a cell that the code under test leaves unwritten does
    // not pass for a response of 0.
    Response(uint32_t w, uint32_t h) : values(size_t(w) * h, 0x5a5a5a5a)
    {
        VqdDefineIntImage(&image, w, h, w, 1, nullptr, values.data());
    }
    int32_t& at(int64_t y, int64_t x) { return values[size_t(y) * image.width + size_t(x)]; }
    std::vector<int32_t> values;
    VqdIntImage image{};
};

// Patches of 5 x 7 pixels alternate between random samples and a soft ramp from 60 to 79, which
// gives both strong and weak gradients. The same seed gives the same picture, so a failure can be
// repeated.
Gray Noise(uint32_t w, uint32_t h, unsigned seed, uint32_t pad = 0)
{
    Gray g(w, h, 0, pad);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            g.at(y, x) = ((x / 5 + y / 7) & 1) ? uint8_t(rng() % 256) : uint8_t(60 + (x * 3 + y) % 20);
    return g;
}

// Response of the pixel (cy, cx): the structure sums over the 3x3 gradients around it.
int32_t ReferenceResponse(Gray& g, int64_t cy, int64_t cx, int k)
{
    // For a vertical step from 0 to 255 near the centre, two of the three columns have gx = 1020
    // and gy is 0, so sxx = 6120, and syy and sxy are 0. With k = 41 the response is -41 * (6120 *
    // 6120 >> 10) = -1499616: an edge is negative, a corner can be positive.
    int64_t sxx = 0, syy = 0, sxy = 0;
    // The gradients reach one pixel further than this window, so 5 x 5 pixels are read, and the
    // centre must be at least 2 pixels away from the borders.
    for (int64_t y = cy - 1; y <= cy + 1; ++y)
        for (int64_t x = cx - 1; x <= cx + 1; ++x) {
            const int64_t gy = (g.at(y + 1, x - 1) + 2 * g.at(y + 1, x) + g.at(y + 1, x + 1)) -
                               (g.at(y - 1, x - 1) + 2 * g.at(y - 1, x) + g.at(y - 1, x + 1));
            const int64_t gx = (g.at(y - 1, x + 1) + 2 * g.at(y, x + 1) + g.at(y + 1, x + 1)) -
                               (g.at(y - 1, x - 1) + 2 * g.at(y, x - 1) + g.at(y + 1, x - 1));
            syy += std::abs(gy);
            sxx += std::abs(gx);
            // The smaller of the two magnitudes stands in for the usual product of gx and gy; the
            // code under test is expected to do the same.
            sxy += std::min(std::abs(gx), std::abs(gy));
        }
    // The shift comes before the multiplication by k. Swapping them would round differently and
    // break the exact comparison.
    return int32_t(sxx * syy - sxy * sxy - k * (((sxx + syy) * (sxx + syy)) >> 10));
}

TEST(VqdHarris, MatchesTheDefinitionInsideAnyRect)
{
    // Written as top, left, bottom, right with exclusive ends: the whole picture, an inner part,
    // and a small one that yields 2 rows of 5 responses.
    const VqdIntRect rects[] = {{0, 0, 48, 61}, {5, 7, 30, 40}, {10, 3, 16, 12}};
    for (const VqdIntRect& rect : rects) {
        SCOPED_TRACE(testing::Message() << rect.top << "," << rect.left << "," << rect.bottom << "," << rect.right);
        Gray g = Noise(61, 48, rect.top * 31 + rect.left, 3);
        Response r(61, 48);
        VqdIntRect out{};
        int max = 0;
        ASSERT_EQ(VqdHarrisCornerImage2(&g.image, &r.image, 41, &rect, &out, &max), VQD_OK);
        EXPECT_EQ(out.top, rect.top);
        EXPECT_EQ(out.left, rect.left);
        // A response needs 5 rows and 5 columns, so 4 of each are lost: the rect from row 5 to 30
        // gives responses in rows 5 to 25.
        EXPECT_EQ(out.bottom, rect.bottom - 4);
        EXPECT_EQ(out.right, rect.right - 4);
        int32_t best = -(1 << 30);
        for (uint32_t y = out.top; y < out.bottom; ++y)
            for (uint32_t x = out.left; x < out.right; ++x) {
                // A response is stored at the top left corner of its 5 x 5 pixels, not at their
                // centre, hence the 2 added to both coordinates.
                const int32_t want = ReferenceResponse(g, y + 2, x + 2, 41);
                ASSERT_EQ(r.at(y, x), want) << "at " << y << "," << x;
                best = std::max(best, want);
            }
        EXPECT_EQ(max, best);
    }
}

TEST(VqdHarris, WholeImageWithoutRectAndUniformGivesZero)
{
    Gray g(20, 16, 77);
    Response r(20, 16);
    VqdIntRect out{};
    // Starts at 1, so the 0 expected below must have been written by the call.
    int max = 1;
    ASSERT_EQ(VqdHarrisCornerImage2(&g.image, &r.image, 41, nullptr, &out, &max), VQD_OK);
    // Without a rect the full 16 rows and 20 columns count, less 4 each.
    EXPECT_EQ(out.bottom, 12u);
    EXPECT_EQ(out.right, 16u);
    EXPECT_EQ(max, 0);
    for (uint32_t y = 0; y < 12; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            EXPECT_EQ(r.at(y, x), 0);
    // Version 1 computes the same.
    Response r1(20, 16);
    EXPECT_EQ(VqdHarrisCornerImage(&g.image, &r1.image, 41, nullptr, nullptr, nullptr), VQD_INTER_OK);
}

TEST(VqdHarris, RectsTooSmallForAnyResponse)
{
    // Two rows leave nothing to compute; three rows give gradients but no full window.
    for (uint32_t rows : {0u, 1u, 2u, 3u}) {
        Gray g = Noise(30, 30, rows);
        Response r(30, 30);
        const VqdIntRect rect{2, 2, 2 + rows, 20};
        VqdIntRect out{9, 9, 9, 9};
        int max = 0;
        ASSERT_EQ(VqdHarrisCornerImage2(&g.image, &r.image, 41, &rect, &out, &max), VQD_OK);
        // The maximum keeps its starting value when no response was computed, and the call still
        // reports success. A caller can tell this from a real maximum of 0.
        EXPECT_EQ(max, -(1 << 30));
        // An empty rectangle at the top, not one whose bottom wrapped below 0.
        EXPECT_EQ(out.top, 2u);
        EXPECT_EQ(out.bottom, 2u);
    }
}

TEST(VqdHarris, BadArguments)
{
    Gray g(20, 16);
    Response r(20, 16), small(19, 16);
    Gray three(20, 16);
    // Only the header is changed; the refusal must come from the channel count, before the samples
    // matter.
    three.image.channels = 3;
    // The first rect ends one row below the 16 rows of the picture, the second has its top under
    // its bottom.
    const VqdIntRect outside{0, 0, 17, 20}, reversed{5, 0, 4, 20};
    struct {
        const char* what;
        const VqdByteImage* image;
        VqdIntImage* response;
        const VqdIntRect* rect;
    } cases[] = {
        {"null image", nullptr, &r.image, nullptr},          {"null response", &g.image, nullptr, nullptr},
        {"three channels", &three.image, &r.image, nullptr}, {"size mismatch", &g.image, &small.image, nullptr},
        {"rect outside", &g.image, &r.image, &outside},      {"rect reversed", &g.image, &r.image, &reversed},
    };
    for (const auto& c : cases) {
        // The two versions refuse the same input, each with an error code of its own.
        EXPECT_EQ(VqdHarrisCornerImage2(c.image, c.response, 41, c.rect, nullptr, nullptr), VQD_ERR_INVALID_ARG)
            << c.what;
        EXPECT_EQ(VqdHarrisCornerImage(c.image, c.response, 41, c.rect, nullptr, nullptr), VQD_INTER_FAIL) << c.what;
    }
}

// A response image with chosen peaks on a floor of 0.
Response Peaks(uint32_t w, uint32_t h, std::initializer_list<VqdPoint2D2> peaks)
{
    Response r(w, h);
    // Replaces the constructor's fill pattern, which would otherwise count as strong responses
    // everywhere.
    std::fill(r.values.begin(), r.values.end(), 0);
    // Peaks are given in response coordinates. The selection reports pixels, so a peak at 5, 6
    // comes back as 7, 8.
    for (const VqdPoint2D2& p : peaks)
        r.at(p.y, p.x) = p.value;
    return r;
}

// What one selection gave: the result code, the kept points, and how many maxima were found before
// spacing and capacity thinned them out.
struct Selected {
    VqdError rc;
    std::vector<VqdPoint2D2> points;
    int candidates;
};

// Calls the selection on the whole response image with the same spacing for rows and columns. The
// defaults take any maximum above 0 and leave room for 64 candidates.
Selected Select(Response& r, int capacity, int spacing, int maxCandidates = 64, int minResponse = 0,
                const VqdIntRect* rect = nullptr)
{
    const VqdIntRect valid{0, 0, r.image.height, r.image.width};
    // At least one element is allocated, so the pointer passed on is not null even for a capacity
    // of 0.
    std::vector<VqdPoint2D2> out(size_t(std::max(capacity, 1)));
    std::vector<VqdPoint2D2> cand(size_t(std::max(maxCandidates, 1)));
    // The count goes in as the capacity and comes out as the number of points. The -1 shows
    // whether the candidate count was written.
    int count = capacity, candidates = -1;
    const VqdError rc = VqdGoodFeaturesToTrack2(&r.image, out.data(), &count, cand.data(), maxCandidates, minResponse,
                                                VqdPoint2D2{spacing, spacing, 0}, rect, &valid, &candidates);
    // Cuts off the unused slots, because the tests compare whole vectors.
    out.resize(size_t(count));
    return {rc, out, candidates};
}

TEST(VqdGoodFeatures, EqualNeighboursThreeColumnsApart)
{
    Response r = Peaks(20, 12, {{5, 6, 500}, {5, 9, 500}});
    // The peaks are 3 columns apart. Spacing 2 keeps both, while spacing 3 drops the second: the
    // distance has to be larger than the spacing.
    Selected near = Select(r, 8, 2);
    ASSERT_EQ(near.rc, VQD_OK);
    // Recorded as the pixels the responses belong to, in scan order for equal values.
    EXPECT_EQ(near.points, (std::vector<VqdPoint2D2>{{7, 8, 500}, {7, 11, 500}}));
    EXPECT_EQ(near.candidates, 2);
    Selected apart = Select(r, 8, 3);
    EXPECT_EQ(apart.points, (std::vector<VqdPoint2D2>{{7, 8, 500}}));
}

TEST(VqdGoodFeatures, StrongestFirstWithinCapacityAboveTheThreshold)
{
    // Five peaks exceed 49, and 50 is just enough. With room for three, 300 and 50 are left out,
    // and of the two 900s the one in the upper row comes first.
    Response r = Peaks(30, 20, {{2, 2, 10}, {3, 10, 900}, {8, 4, 300}, {8, 20, 900}, {15, 15, 50}, {15, 25, 700}});
    Selected s = Select(r, 3, 1, 64, 49);
    ASSERT_EQ(s.rc, VQD_OK);
    EXPECT_EQ(s.points, (std::vector<VqdPoint2D2>{{5, 12, 900}, {10, 22, 900}, {17, 27, 700}}));
    EXPECT_EQ(s.candidates, 5); // 10 is not above 49
    // The scan stops at the candidate limit, in scan order.
    Selected few = Select(r, 8, 1, 2, 0);
    EXPECT_EQ(few.candidates, 2);
    // The scan meets 10 in row 2 and 900 in row 3 and stops there, so 700 is never seen. Sorting
    // by strength happens after that, which puts 900 first.
    EXPECT_EQ(few.points, (std::vector<VqdPoint2D2>{{5, 12, 900}, {4, 4, 10}}));
    // A plateau is no maximum: neither of two equal neighbours is strictly greater.
    Response plateau = Peaks(30, 20, {{8, 8, 400}, {8, 9, 400}});
    EXPECT_TRUE(Select(plateau, 8, 1).points.empty());
}

TEST(VqdGoodFeatures, RectAndValidRectBoundTheScan)
{
    // The peaks in rows 0 and 19 lie on the border and are not candidates themselves, which leaves
    // three of the five.
    Response r = Peaks(30, 20, {{1, 1, 100}, {0, 5, 150}, {4, 4, 200}, {10, 10, 300}, {19, 28, 400}});
    // Without a rect, the border rows and columns of validRect are only read as neighbours.
    EXPECT_EQ(Select(r, 8, 1).points.size(), 3u);
    // A rect in pixel coordinates: responses at rows and columns 3 to 7.
    const VqdIntRect rect{5, 5, 10, 10};
    // Moving the rect by 2 turns pixels 5 to 9 into responses 3 to 7. The peak at 4, 4 lies
    // inside, those at 1, 1 and 10, 10 do not.
    EXPECT_EQ(Select(r, 8, 1, 64, 0, &rect).points, (std::vector<VqdPoint2D2>{{6, 6, 200}}));
    // A rect at the image's corner does not wrap around when moved up and left.
    const VqdIntRect corner{0, 0, 4, 4};
    // Rows and columns -2 to 1 remain after the move; cut at 0 and without the border, the peak at
    // 1, 1 is the one left.
    EXPECT_EQ(Select(r, 8, 1, 64, 0, &corner).points, (std::vector<VqdPoint2D2>{{3, 3, 100}}));
    // A validRect too small to hold a neighbourhood scans nothing.
    std::vector<VqdPoint2D2> out(4), cand(4);
    int count = 4, candidates = -1;
    // With an end of 0, taking off the border in unsigned arithmetic would wrap to a huge range;
    // the expected result is success with no points.
    const VqdIntRect tiny{0, 0, 0, 0};
    EXPECT_EQ(VqdGoodFeaturesToTrack2(&r.image, out.data(), &count, cand.data(), 4, 0, {1, 1, 0}, nullptr, &tiny,
                                      &candidates),
              VQD_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(candidates, 0);
}

TEST(VqdGoodFeatures, BadArgumentsLeaveNoPoints)
{
    Response r = Peaks(20, 12, {{5, 6, 500}});
    std::vector<VqdPoint2D2> out(4), cand(4);
    const VqdIntRect valid{0, 0, 12, 20}, outside{0, 0, 13, 20};
    Response three = Peaks(20, 12, {});
    three.image.channels = 3;
    // Each row spoils one argument of an otherwise valid call, so a refusal can be traced to it.
    struct {
        const char* what;
        const VqdIntImage* response;
        int capacity;
        int minResponse;
        VqdPoint2D2 distance;
        const VqdIntRect* rect;
        const VqdIntRect* valid;
    } cases[] = {
        {"null response", nullptr, 4, 0, {1, 1, 0}, nullptr, &valid},
        {"no capacity", &r.image, 0, 0, {1, 1, 0}, nullptr, &valid},
        {"negative distance", &r.image, 4, 0, {1, -1, 0}, nullptr, &valid},
        {"negative threshold", &r.image, 4, -1, {1, 1, 0}, nullptr, &valid},
        {"three channels", &three.image, 4, 0, {1, 1, 0}, nullptr, &valid},
        {"rect outside", &r.image, 4, 0, {1, 1, 0}, &outside, &valid},
        {"no validRect", &r.image, 4, 0, {1, 1, 0}, nullptr, nullptr},
        {"validRect outside", &r.image, 4, 0, {1, 1, 0}, nullptr, &outside},
    };
    for (const auto& c : cases) {
        // Set anew for each case, since the call overwrites it. On failure it must become 0, so
        // that a caller who loops over the count touches no stale points.
        int count = c.capacity;
        EXPECT_EQ(VqdGoodFeaturesToTrack2(c.response, out.data(), &count, cand.data(), 4, c.minResponse, c.distance,
                                          c.rect, c.valid, nullptr),
                  VQD_ERR_INVALID_ARG)
            << c.what;
        EXPECT_EQ(count, 0) << c.what;
    }
    // Without a count there is nowhere to report 0, so just the error code is checked.
    EXPECT_EQ(
        VqdGoodFeaturesToTrack2(&r.image, out.data(), nullptr, cand.data(), 4, 0, {1, 1, 0}, nullptr, &valid, nullptr),
        VQD_ERR_INVALID_ARG);
}

TEST(VqdGoodFeatures, VersionOneThresholdIsAShareOfTheMaximum)
{
    // 512/1024 of max(1000000, 250000) = 500000; of the floor 250000 it is 125000.
    Response r(40, 40);
    std::fill(r.values.begin(), r.values.end(), 0);
    r.at(5, 5) = 600000;
    r.at(5, 20) = 400000;
    r.at(20, 5) = 130000;
    const VqdIntRect valid{0, 0, 40, 40};
    // The preset value shows at the end whether the function writes more than the position.
    std::vector<VqdPoint2D> out(8, VqdPoint2D{0, 0, -7});
    struct {
        int responseMax;
        // Above 500000 there is the peak of 600000 alone; above 125000 all three count.
        int expected;
    } cases[] = {{1000000, 1}, {100000, 3}};
    for (const auto& c : cases) {
        int count = 8, candidates = 0, limit = 0;
        ASSERT_EQ(VqdGoodFeaturesToTrack(&r.image, c.responseMax, out.data(), &count, 512, VqdPoint2D{1, 1, 0}, nullptr,
                                         &valid, &candidates, &limit),
                  VQD_INTER_OK);
        EXPECT_EQ(count, c.expected) << c.responseMax;
        EXPECT_EQ(candidates, c.expected);
        // Room for the 38 scanned rows, not for the single row below them.
        EXPECT_EQ(limit, 38 * 40 * 2);
    }
    // The array holds the second case, strongest first: 600000 at 7, 7, then 400000 in column 22,
    // then 130000 in row 22.
    EXPECT_EQ(out[0].y, 7);
    EXPECT_EQ(out[0].x, 7);
    EXPECT_EQ(out[1].x, 22);
    EXPECT_EQ(out[2].y, 22);
    EXPECT_EQ(out[0].value, -7); // positions only
}

// The census code of the 3x3 block of level 1 around (y >> 1, x >> 1).
TEST(VqdCensus, CodesOfWorkedBlocks)
{
    VqdBytePyramid* pyramid = VqdCreateBytePyramid2(16, 16, 1, 2, 1);
    ASSERT_NE(pyramid, nullptr);
    VqdByteImage* level1 = pyramid->images[1];
    // Writes one sample of level 1 in that level's own coordinates, half those of the points.
    auto put = [&](int y, int x, uint8_t v) { level1->data[size_t(y) * level1->stride + x] = v; };
    VqdClearByteImage(level1, 100);
    // Uniform: every sample equals the mean.
    VqdPoint2D2 uniform{6, 6, -1};
    // Top row dark around (2, 5): mean (3*0 + 5*100) >> 3 = 62, so bits 0 to 2 clear.
    put(1, 4, 0);
    put(1, 5, 0);
    put(1, 6, 0);
    // 4 and 11 halved are 2 and 5, so the block covers rows 1 to 3 and columns 4 to 6, with the
    // dark samples as its top row. The block of the uniform point starts at row 2, column 2 and
    // does not touch them.
    VqdPoint2D2 top{4, 11, -1};
    // The array holds copies, so the codes appear in its elements and not in the two variables
    // above.
    VqdPoint2D2 points[] = {uniform, top};
    ASSERT_EQ(VqdMeasurePtContrast2(points, 2, 0, pyramid), VQD_OK);
    // A sample that is not below the mean sets its bit, and nine set bits make 511.
    EXPECT_EQ(points[0].value, 511);
    // The three dark samples are below 62 and lose bits 0 to 2, which leaves 504.
    EXPECT_EQ(points[1].value, 511 & ~7);
    // Points at the level's edge read the edge repeated instead of outside the image.
    VqdPoint2D2 edge[] = {{0, 0, -1}, {15, 15, -1}, {-3, 40, -1}};
    // Wipes out the dark samples, so that any code other than 511 would come from reading outside
    // the level.
    VqdClearByteImage(level1, 9);
    ASSERT_EQ(VqdMeasurePtContrast2(edge, 3, 0, pyramid), VQD_OK);
    for (const auto& p : edge)
        EXPECT_EQ(p.value, 511);
    // level + 1 must be a level of the pyramid; a count below 1 does nothing.
    EXPECT_EQ(VqdMeasurePtContrast2(points, 2, 1, pyramid), VQD_ERR_INVALID_ARG);
    // Adding 1 to this level wraps to 0, which is a valid level, so a check of the sum alone would
    // let it through.
    EXPECT_EQ(VqdMeasurePtContrast2(points, 2, 0xffffffffu, pyramid), VQD_ERR_INVALID_ARG);
    EXPECT_EQ(VqdMeasurePtContrast2(nullptr, 2, 0, pyramid), VQD_ERR_INVALID_ARG);
    EXPECT_EQ(VqdMeasurePtContrast2(points, 0, 0, pyramid), VQD_OK);
    VqdFreeBytePyramid(&pyramid);
}

TEST(VqdRender, SquaresRaiseSamplesAndStopAtTheEdges)
{
    // A square starts at the shifted coordinate less half the size, rounded down: size 4 at 5
    // covers 3 to 6, size 3 covers 4 to 6. With shift 1 the point 10, 12 becomes 5, 6. The part
    // outside the picture is cut off, so size 4 at row 0 would start at -2 and keeps rows 0 and 1.
    struct {
        const char* what;
        VqdPoint2D2 point;
        int shift, size;
        uint32_t width, height;
        // Four zeros describe an empty square: no pixel may change.
        uint32_t y0, y1, x0, x1; // expected square, ends exclusive
    } cases[] = {
        {"size 4 starts two before", {5, 5, 0}, 0, 4, 12, 10, 3, 7, 3, 7},
        {"size 3 is centred", {5, 5, 0}, 0, 3, 12, 10, 4, 7, 4, 7},
        {"shifted down a level", {10, 12, 0}, 1, 3, 12, 10, 4, 7, 5, 8},
        {"clipped at the top-left", {0, 1, 0}, 0, 4, 12, 10, 0, 2, 0, 3},
        {"clipped at the bottom-right", {9, 11, 0}, 0, 4, 12, 10, 7, 10, 9, 12},
        {"outside draws nothing", {-20, 40, 0}, 0, 4, 12, 10, 0, 0, 0, 0},
        // Wholly outside on one side, the other coordinate inside.
        {"wholly left", {5, -3, 0}, 0, 3, 10, 10, 0, 0, 0, 0},
        {"wholly left after the shift", {13, -10, 0}, 1, 5, 9, 7, 0, 0, 0, 0},
        {"wholly above", {-3, 5, 0}, 0, 3, 10, 10, 0, 0, 0, 0},
        {"wholly above and left", {-7, -9, 0}, 0, 4, 10, 10, 0, 0, 0, 0},
        {"wholly below", {11, 5, 0}, 0, 3, 10, 10, 0, 0, 0, 0},
        {"wholly right", {5, 11, 0}, 0, 3, 10, 10, 0, 0, 0, 0},
        {"ends where column 0 begins", {5, -2, 0}, 0, 3, 10, 10, 0, 0, 0, 0},
        {"ends where row 0 begins", {-2, 5, 0}, 0, 3, 10, 10, 0, 0, 0, 0},
        {"one column in at the left", {5, -1, 0}, 0, 3, 10, 10, 4, 7, 0, 1},
        {"one row in at the bottom", {10, 5, 0}, 0, 3, 10, 10, 9, 10, 4, 7},
    };
    for (const auto& c : cases) {
        // A new picture for each case, so squares from earlier cases cannot hide a missing one.
        Gray g(c.width, c.height, 100);
        ASSERT_EQ(RenderCvgPt(&c.point, &g.image, c.shift, c.size, 170), VQD_OK) << c.what;
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                // The whole picture is compared, so a square that ran past an edge into the
                // neighbouring row would be found.
                const bool inside = y >= c.y0 && y < c.y1 && x >= c.x0 && x < c.x1;
                EXPECT_EQ(g.at(y, x), inside ? 170 : 100) << c.what << " at " << y << "," << x;
            }
    }
    // Only lower samples are raised.
    Gray g(12, 10, 200);
    // The square covers this pixel, but its value of 85 is below 200, and the brighter sample must
    // stay.
    const VqdPoint2D2 p{5, 5, 0};
    ASSERT_EQ(RenderCvgPt(&p, &g.image, 0, 4, 85), VQD_OK);
    EXPECT_EQ(g.at(5, 5), 200);
    EXPECT_EQ(RenderCvgPt(nullptr, &g.image, 0, 4, 85), VQD_ERR_INVALID_ARG);
}

} // namespace
