// The filters and both measures against plain implementations written from their
// definitions: every result must match bit for bit, at any size and stride.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "analysis/vqdfilter.h"
#include "analysis/vqdimage.h"
#include "analysis/vqdmeasure.h"

namespace {

// The image header points into pixels, so what a filter writes through image is read back with
// at(). A plain copy would keep pointing at the source's storage, so pass a Picture by reference.
// Its pixels start at zero.
struct Picture {
    Picture(uint32_t w, uint32_t h, uint32_t pad = 0) : pixels(size_t(w + pad) * h)
    {
        VqdDefineByteImage(&image, w, h, w + pad, 1, nullptr, pixels.data());
    }
    // Rows are stride bytes apart, padding included: with w 7 and pad 3, pixel (2, 1) is byte 12.
    uint8_t& at(uint32_t x, uint32_t y) { return pixels[size_t(y) * image.stride + x]; }
    uint8_t at(uint32_t x, uint32_t y) const { return pixels[size_t(y) * image.stride + x]; }
    std::vector<uint8_t> pixels;
    VqdByteImage image{};
};

// Noise mixed with flat patches and edges, so every branch of the measures is taken.
Picture Scene(uint32_t w, uint32_t h, uint32_t pad, unsigned seed)
{
    Picture p(w, h, pad);
    // The standard fixes the output of mt19937, so a seed gives the same picture on every
    // platform. Library distributions would not promise that.
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int base = ((x / 13 + y / 9) & 1) ? 200 : 40;
            const int noise = int(rng() % 41) - 20;
            // Pixel (0, 0) falls in the patch part and becomes 40 plus noise; (6, 0) gives 42,
            // past the limit, and becomes plain noise.
            p.at(x, y) = uint8_t(std::clamp((x * 7 + y) % 97 < 40 ? base + noise : int(rng() % 256), 0, 255));
        }
    return p;
}

int Weighted(int a, int b, int c, int d, int e)
{
    // The weights add up to 256, so a flat area keeps its value (200 stays 200) and no result
    // passes 255. The shift drops the fraction.
    return (22 * a + 58 * b + 96 * c + 58 * d + 22 * e) >> 8;
}

// Filters columns first, then rows in place on that result. Each pass truncates, so swapping them
// could change bits. Needs at least two rows, since h - 2 is unsigned.
void ReferenceGaussian(const Picture& s, Picture& d)
{
    const uint32_t w = s.image.width, h = s.image.height;
    // Up to four rows, this copy covers the whole picture; repeated row numbers do no harm.
    for (uint32_t y : {0u, 1u, h - 2, h - 1})
        for (uint32_t x = 0; x < w; ++x)
            d.at(x, y) = s.at(x, y);
    if (h < 5)
        return;
    for (uint32_t x = 0; x < w; ++x)
        for (uint32_t y = 2; y + 2 < h; ++y)
            d.at(x, y) = uint8_t(Weighted(s.at(x, y - 2), s.at(x, y - 1), s.at(x, y), s.at(x, y + 1), s.at(x, y + 2)));
    if (w < 7)
        return;
    for (uint32_t y = 2; y + 2 < h; ++y) {
        // The window keeps column-pass values that the loop is about to overwrite in d; reading
        // them back from d would filter some twice.
        int win[5] = {d.at(0, y), d.at(1, y), d.at(2, y), d.at(3, y), d.at(4, y)};
        // Columns 0, 1 and the last four keep the column-pass value: at width 7 only column 2 is
        // filtered both ways.
        for (uint32_t x = 2; x + 5 <= w; ++x) {
            d.at(x, y) = uint8_t(Weighted(win[0], win[1], win[2], win[3], win[4]));
            std::copy(win + 1, win + 5, win);
            win[4] = d.at(x + 3, y);
        }
    }
}

void ReferenceSobel(const Picture& s, Picture& d)
{
    const uint32_t w = s.image.width, h = s.image.height;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Border pixels lack a full 3 x 3 neighbourhood and are set to zero. Pictures under
            // three pixels wide or high are thus all zero.
            if (y == 0 || y == h - 1 || x == 0 || x == w - 1) {
                d.at(x, y) = 0;
                continue;
            }
            auto t = [&](int dx) { return int(s.at(x + dx, y - 1)); };
            auto m = [&](int dx) { return int(s.at(x + dx, y)); };
            auto b = [&](int dx) { return int(s.at(x + dx, y + 1)); };
            const int gy = (b(-1) + 2 * b(0) + b(1)) - (t(-1) + 2 * t(0) + t(1));
            const int gx = (t(1) + 2 * m(1) + b(1)) - (t(-1) + 2 * m(-1) + b(-1));
            const int sum = std::abs(gx) + std::abs(gy);
            // A vertical step of 20 gives a sum of 80 and a magnitude of 40; a step of 160 gives
            // 640, which saturates at 255.
            d.at(x, y) = uint8_t(sum >= 512 ? 255 : sum >> 1);
        }
}

// Scores how little smoothing alters the edges: a sharp edge loses magnitude, a blurred one hardly
// changes. Since sharp counts a subset of edges, the result stays within 0 to 100.
int ReferenceBlur(const Picture& in)
{
    const uint32_t w = in.image.width, h = in.image.height;
    Picture smooth(w, h), sharp_sobel(w, h), smooth_sobel(w, h);
    if (h >= 2)
        ReferenceGaussian(in, smooth);
    ReferenceSobel(smooth, smooth_sobel);
    ReferenceSobel(in, sharp_sobel);
    int64_t edges = 0, sharp = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int a = sharp_sobel.at(x, y), b = smooth_sobel.at(x, y);
            edges += a > 32;
            sharp += a > 32 && std::abs(a - b) > 10;
        }
    // A picture of under 12 pixels has neither edges nor a floor: it reads as blurred.
    const int64_t d = std::max<int64_t>({edges, int64_t(w) * h / 12, 1});
    // In a 50 x 40 picture with 100 edges, 83 of them sharp, the floor of 166 is the divisor and
    // the level is 50.
    return int(std::max<int64_t>(100 - 100 * sharp / d, 0));
}

// Compares the contrast of 16 x 16 blocks inside an 8-pixel margin; the more alike they are, the
// higher the level. Both sides must be at least 32, or some block gets no pixels and the division
// by n fails.
int ReferenceBlinding(const Picture& in)
{
    const int64_t w16 = in.image.width - 16, h16 = in.image.height - 16;
    int64_t n[256] = {}, s[256] = {}, q[256] = {};
    for (int64_t y = 0; y < h16; ++y)
        for (int64_t x = 0; x < w16; ++x) {
            // Column and row blocks round differently. Over 17 pixels, the last column block gets
            // the extra pixel, but the first row block does.
            int64_t k = 0;
            while ((k + 1) * w16 / 16 <= x)
                ++k;
            const int64_t i = 16 * y / h16 * 16 + k;
            const int64_t v = in.at(uint32_t(x + 8), uint32_t(y + 8));
            ++n[i];
            s[i] += v;
            q[i] += v * v;
        }
    int64_t r[256];
    for (int i = 0; i < 256; ++i) {
        // This is the variance times 256. Values 255 and 155 in equal parts give 640000, hence a
        // deviation of 50. Truncation can push it below zero, as for pixels 0 and 1 (-64), so it
        // is clamped before the root.
        const int64_t v = 256 * (q[i] / n[i]) - (16 * s[i] / n[i]) * (16 * s[i] / n[i]);
        r[i] = Vqdint_sqrt(std::max<int64_t>(v, 0) / 256);
    }
    // Zeroes the eight largest deviations, so a few contrasty blocks cannot hide that the rest are
    // alike. They then add nothing to the sums, which are divided by 248.
    for (int drop = 0; drop < 8; ++drop) {
        int64_t best = 0;
        int at = -1;
        for (int i = 0; i < 256; ++i)
            if (r[i] > best) {
                best = r[i];
                at = i;
            }
        if (at >= 0)
            r[at] = 0;
    }
    int64_t s1 = 0, s2 = 0;
    for (int64_t v : r) {
        s1 += v;
        s2 += v * v;
    }
    const int64_t m = 16 * s1 / 248;
    const int64_t v = std::max<int64_t>(256 * s2 / 248 - m * m, 0);
    // The root is 16 times the spread of the deviations: a spread of 4 gives 64 and level 50, and
    // 8 or more gives 0.
    return int(std::clamp<int64_t>(100 - 50 * Vqdint_sqrt(v) / 64, 0, 100));
}

struct Size {
    uint32_t w, h, pad;
};

// Widths around the filters' internal chunk sizes, tiny widths and padded strides.
const Size kSizes[] = {{1, 1, 0},   {2, 2, 0},    {6, 9, 0},     {7, 5, 3},     {8, 4, 0},   {33, 32, 1},
                       {144, 112, 0}, {263, 40, 5}, {517, 37, 11}, {1030, 20, 2}, {32, 300, 0}};

class VqdAgainstReference : public testing::TestWithParam<Size> {};

TEST_P(VqdAgainstReference, FiltersAreBitExact)
{
    const Size sz = GetParam();
    const Picture in = Scene(sz.w, sz.h, sz.pad, sz.w * 31 + sz.h);
    // The outputs have their own padding, so a filter that applied the input's stride to both
    // images would be caught.
    Picture got(sz.w, sz.h, 4), want(sz.w, sz.h, 4);
    if (sz.h >= 2) {
        ASSERT_EQ(VqdGaussianSmooth5x5(&in.image, &got.image), VQD_INTER_OK);
        ReferenceGaussian(in, want);
        for (uint32_t y = 0; y < sz.h; ++y)
            for (uint32_t x = 0; x < sz.w; ++x)
                ASSERT_EQ(got.at(x, y), want.at(x, y)) << "gaussian at " << x << "," << y;
    }
    // got still holds the smoothed picture, so Sobel must write its zero border too.
    ASSERT_EQ(VqdSobelFilter(&in.image, &got.image), VQD_INTER_OK);
    ReferenceSobel(in, want);
    for (uint32_t y = 0; y < sz.h; ++y)
        for (uint32_t x = 0; x < sz.w; ++x)
            ASSERT_EQ(got.at(x, y), want.at(x, y)) << "sobel at " << x << "," << y;
}

TEST_P(VqdAgainstReference, MeasuresAreBitExact)
{
    const Size sz = GetParam();
    const Picture in = Scene(sz.w, sz.h, sz.pad, sz.w + sz.h * 17);
    Picture s1(sz.w, sz.h), s2(sz.w, sz.h);
    int level = -1;
    ASSERT_EQ(VqdMeasureBlur(&in.image, &s1.image, &s2.image, &level), VQD_INTER_OK);
    EXPECT_EQ(level, ReferenceBlur(in));

    level = -1;
    if (sz.w < 32 || sz.h < 32) {
        EXPECT_EQ(VqdMeasureBlinding(&in.image, &level), VQD_INTER_FAIL);
        EXPECT_EQ(level, -1);
    } else {
        ASSERT_EQ(VqdMeasureBlinding(&in.image, &level), VQD_INTER_OK);
        EXPECT_EQ(level, ReferenceBlinding(in));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VqdAgainstReference, testing::ValuesIn(kSizes),
                         [](const testing::TestParamInfo<Size>& info) {
                             // Yields names such as 263x40_pad5; gtest accepts only letters,
                             // digits and underscores here, and names must differ.
                             return std::to_string(info.param.w) + "x" + std::to_string(info.param.h) + "_pad" +
                                    std::to_string(info.param.pad);
                         });

TEST(VqdMeasure, BlurWorkImagesHoldBothSobelMagnitudes)
{
    const Picture in = Scene(50, 40, 2, 7);
    Picture s1(50, 40), s2(50, 40), smooth(50, 40), want1(50, 40), want2(50, 40);
    int level;
    ASSERT_EQ(VqdMeasureBlur(&in.image, &s1.image, &s2.image, &level), VQD_INTER_OK);
    ReferenceSobel(in, want1);
    ReferenceGaussian(in, smooth);
    ReferenceSobel(smooth, want2);
    // Whole buffers can be compared because these pictures have no padding.
    EXPECT_EQ(s1.pixels, want1.pixels);
    EXPECT_EQ(s2.pixels, want2.pixels);
}

TEST(VqdMeasure, BlurRefusesBadWorkImages)
{
    Picture in(144, 112), s1(144, 112), s2(144, 112), small(144, 111);
    int level = -7;
    EXPECT_EQ(VqdMeasureBlur(&in.image, &in.image, &s2.image, &level), VQD_INTER_FAIL);
    EXPECT_EQ(VqdMeasureBlur(&in.image, &s1.image, &in.image, &level), VQD_INTER_FAIL);
    EXPECT_EQ(VqdMeasureBlur(&in.image, &small.image, &s2.image, &level), VQD_INTER_FAIL);
    // Copies only the header; the pixels are still those of in.
    VqdByteImage three = in.image;
    three.channels = 3;
    EXPECT_EQ(VqdMeasureBlur(&three, &s1.image, &s2.image, &level), VQD_INTER_FAIL);
    EXPECT_EQ(VqdMeasureBlinding(&three, &level), VQD_INTER_FAIL);
    // One check covers all five refusals: none may touch the level.
    EXPECT_EQ(level, -7);
}

TEST(VqdMeasure, BlindingUnder32RowsOrColumnsWritesNothing)
{
    for (auto [w, h] : {std::pair{31u, 100u}, std::pair{100u, 31u}, std::pair{16u, 16u}, std::pair{1u, 1u}}) {
        Picture p(w, h);
        int level = -7;
        EXPECT_EQ(VqdMeasureBlinding(&p.image, &level), VQD_INTER_FAIL) << w << "x" << h;
        EXPECT_EQ(level, -7);
    }
    Picture p(32, 32);
    int level = -7;
    EXPECT_EQ(VqdMeasureBlinding(&p.image, &level), VQD_INTER_OK);
    // 32 x 32 leaves one pixel per block, so no block has contrast and all are alike.
    EXPECT_EQ(level, 100);
}

// At 7680 x 4320 a block holds about 129,000 pixels, so its sum of squares passes 2^32
// for bright blocks: every block here has the same contrast, bright or dark, and only
// sums that do not wrap see them all alike.
TEST(VqdMeasure, BlindingBlockSumsDoNotOverflowAbove4K)
{
    const uint32_t w = 7680, h = 4320, h16 = h - 16;
    Picture p(w, h);
    for (uint32_t y = 0; y < h; ++y) {
        // Follows the row blocks of the measure, with the margins joined to the nearest block, so
        // brightness changes only between blocks.
        const uint32_t block_row = y < 8 ? 0 : std::min(16 * (y - 8) / h16, 15u);
        const int high = block_row % 2 ? 100 : 255;
        for (uint32_t x = 0; x < w; ++x)
            p.at(x, y) = uint8_t((x + y) % 2 ? high : high - 100);
    }
    int level = -1;
    ASSERT_EQ(VqdMeasureBlinding(&p.image, &level), VQD_INTER_OK);
    EXPECT_EQ(level, ReferenceBlinding(p));
    // A bound apart from the reference, in case both went wrong the same way.
    EXPECT_GE(level, 90);
}

} // namespace
