// The image library's records, buffers, pixel operations, rectangles, pyramids and scalers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "analysis/vqdfilter.h"
#include "analysis/vqdimage.h"
#include "analysis/vqdpyramid.h"

namespace {

// A one-channel picture held by the test, with an optional padded stride.
struct Picture {
    // The image record only points at the vector's memory, so pixels must not be resized and a
    // Picture must not be copied: the record would still refer to the old buffer. Pixels start at
    // zero, which several tests rely on as the untouched value.
    Picture(uint32_t w, uint32_t h, uint32_t pad = 0) : pixels(size_t(w + pad) * h)
    {
        VqdDefineByteImage(&image, w, h, w + pad, 1, nullptr, pixels.data());
    }
    // Rows are stepped by stride, not width, so padding is skipped: in a 5 wide picture padded by
    // 3, at(4, 2) is element 2 * 8 + 4 = 20. Nothing checks the range.
    uint8_t& at(uint32_t x, uint32_t y) { return pixels[size_t(y) * image.stride + x]; }
    std::vector<uint8_t> pixels;
    VqdByteImage image{};
};

// One row of the table below. The name becomes part of the generated test's name, so it must be
// unique and hold only letters, digits and underscores.
struct WorkedValue {
    const char* name;
    std::function<void()> check;
};

class VqdWorkedValues : public testing::TestWithParam<WorkedValue> {};

TEST_P(VqdWorkedValues, Hold)
{
    // A failed ASSERT inside a check returns from that lambda only, so nothing that depends on its
    // success should follow this call.
    GetParam().check();
}

const WorkedValue kWorkedValues[] = {
    {"int_sqrt",
     [] {
         // Roots are rounded down, a negative argument comes back unchanged, and results stop at
         // 32767: 1 << 30 has the exact root 32768 but gives 32767, as does 1 << 40.
         const std::pair<int64_t, int64_t> cases[] = {{0, 0},      {1, 1},          {2, 1},          {3, 1},
                                                      {4, 2},      {15, 3},         {16, 4},         {-5, -5},
                                                      {1 << 20, 1024}, {(1 << 30) - 1, 32767}, {1 << 30, 32767},
                                                      {int64_t(1) << 40, 32767}};
         for (auto [x, root] : cases)
             EXPECT_EQ(Vqdint_sqrt(x), root) << "x = " << x;
     }},
    {"create_strides",
     [] {
         struct Case {
             uint32_t w, h, ch, byte_stride, int_stride;
         };
         // Byte rows are padded to a multiple of 4, so 5 pixels of 3 channels take 15 bytes and a
         // stride of 16. Integer strides count elements and get no padding, hence 15.
         for (const Case& c : {Case{3, 2, 1, 4, 3}, Case{4, 2, 1, 4, 4}, Case{5, 1, 3, 16, 15}}) {
             VqdByteImage* b = VqdCreateByteImage(c.w, c.h, c.ch);
             VqdByteImage* b2 = VqdCreateByteImage2(c.w, c.h, c.ch);
             VqdIntImage* i = VqdCreateIntImage(c.w, c.h, c.ch);
             ASSERT_TRUE(b && b2 && i);
             EXPECT_EQ(b->stride, c.byte_stride);
             EXPECT_EQ(b2->stride, c.byte_stride);
             EXPECT_EQ(i->stride, c.int_stride);
             // A record that owns its pixels names itself as owner; FreeLeavesForeignPixelsAlone
             // shows what clearing that field changes.
             EXPECT_EQ(b->owner, b);
             EXPECT_EQ(i->owner, i);
             VqdFreeByteImage(&b);
             VqdFreeByteImage(&b2);
             VqdFreeIntImage(&i);
             EXPECT_EQ(b, nullptr);
             EXPECT_EQ(i, nullptr);
         }
     }},
    {"create_zero_argument",
     [] {
         // Each tuple zeroes a different argument, so every one of width, height and channels has
         // to be checked by the create functions.
         for (auto [w, h, ch] : {std::tuple{0u, 2u, 1u}, std::tuple{2u, 0u, 1u}, std::tuple{2u, 2u, 0u}}) {
             EXPECT_EQ(VqdCreateByteImage(w, h, ch), nullptr);
             EXPECT_EQ(VqdCreateIntImage(w, h, ch), nullptr);
             EXPECT_EQ(VqdCreateBytePyramid(w, h, ch, 1, 1), nullptr);
         }
         EXPECT_EQ(VqdCreateBytePyramid(8, 8, 1, 0, 1), nullptr);
     }},
    {"gaussian_columns_7_wide",
     [] {
         // Rows equal down each column, so the vertical pass changes nothing and only the
         // horizontal pass can; at 7 wide it reaches column 2 alone.
         for (uint32_t w : {7u, 6u}) {
             Picture src(w, 5), dst(w, 5);
             for (uint32_t y = 0; y < 5; ++y)
                 for (uint32_t x = 0; x < w; ++x)
                     src.at(x, y) = x == 2 ? 200 : 0;
             ASSERT_EQ(VqdGaussianSmooth5x5(&src.image, &dst.image), VQD_INTER_OK);
             for (uint32_t x = 0; x < w; ++x) {
                 // The neighbours of column 2 are zero, so only the centre weight counts: 96 * 200
                 // = 19200, shifted right by 8 gives 75. Everywhere else, and in the whole 6 wide
                 // picture, the source value must survive. Row 2 is the one row of five with two
                 // rows on either side.
                 const uint8_t want = (w == 7 && x == 2) ? (96 * 200) >> 8 : src.at(x, 2);
                 EXPECT_EQ(dst.at(x, 2), want) << "width " << w << " column " << x;
             }
         }
     }},
    {"sobel_step_edge",
     [] {
         Picture src(8, 5), dst(8, 5);
         for (uint32_t y = 0; y < 5; ++y)
             for (uint32_t x = 0; x < 8; ++x)
                 src.at(x, y) = x < 4 ? 0 : 255;
         ASSERT_EQ(VqdSobelFilter(&src.image, &dst.image), VQD_INTER_OK);
         for (uint32_t y = 0; y < 5; ++y)
             for (uint32_t x = 0; x < 8; ++x) {
                 // The step lies between columns 3 and 4, so only those two have it inside their 3
                 // x 3 neighbourhood. The outermost rows and columns stay zero even where the step
                 // crosses them.
                 const bool inner = y > 0 && y < 4 && x > 0 && x < 7;
                 EXPECT_EQ(dst.at(x, y), inner && (x == 3 || x == 4) ? 255 : 0) << x << "," << y;
             }
         // The destination is reused on purpose: it still holds 255 in columns 3 and 4, so zeros
         // there prove that the filter wrote them.
         Picture grey(8, 5);
         std::fill(grey.pixels.begin(), grey.pixels.end(), 77);
         ASSERT_EQ(VqdSobelFilter(&grey.image, &dst.image), VQD_INTER_OK);
         for (uint8_t v : dst.pixels)
             EXPECT_EQ(v, 0);
     }},
    {"clip_rect",
     [] {
         // Fields run top, left, bottom, right. Rectangles that do not meet must give equal edges
         // rather than crossed ones such as top 20 and bottom 10.
         const VqdIntRect disjoint = VqdClipRect({0, 0, 10, 10}, {20, 30, 40, 50});
         EXPECT_EQ(disjoint.top, disjoint.bottom);
         EXPECT_EQ(disjoint.left, disjoint.right);
         const VqdIntRect overlap = VqdClipRect({0, 0, 10, 10}, {5, 2, 40, 8});
         EXPECT_EQ(overlap.top, 5u);
         EXPECT_EQ(overlap.left, 2u);
         EXPECT_EQ(overlap.bottom, 10u);
         EXPECT_EQ(overlap.right, 8u);
     }},
    {"scale2x2_larger_destination",
     [] {
         // Halving 4 x 4 fills 2 x 2, one row and column short of this destination. VqdScale2x2
         // insists on the exact size, while VqdScale2x2Ver2 accepts the larger one and writes only
         // the part it can fill.
         Picture src(4, 4), dst(3, 3);
         for (uint32_t i = 0; i < 16; ++i)
             src.pixels[i] = uint8_t(i * 10);
         // The 7s are markers: the third row and column must still hold them after the call. The
         // block averages are 100 >> 2 = 25 and 500 >> 2 = 125.
         std::fill(dst.pixels.begin(), dst.pixels.end(), 7);
         EXPECT_EQ(VqdScale2x2(&src.image, &dst.image), VQD_INTER_FAIL);
         EXPECT_EQ(VqdScale2x2Ver2(&src.image, &dst.image), VQD_OK);
         EXPECT_EQ(dst.at(0, 0), (0 + 10 + 40 + 50) >> 2);
         EXPECT_EQ(dst.at(1, 1), (100 + 110 + 140 + 150) >> 2);
         for (uint32_t i = 0; i < 3; ++i) {
             EXPECT_EQ(dst.at(2, i), 7);
             EXPECT_EQ(dst.at(i, 2), 7);
         }
     }},
    {"pyramid_10x6_four_levels",
     [] {
         // The sizes halve as 10 x 6, 5 x 3, 2 x 1, and a fourth level would be 1 x 0, so four
         // levels are refused and three are the limit.
         EXPECT_EQ(VqdCreateBytePyramid(10, 6, 1, 4, 1), nullptr);
         EXPECT_EQ(VqdCreateBytePyramid2(10, 6, 1, 4, 1), nullptr);
         VqdBytePyramid* p = VqdCreateBytePyramid(10, 6, 1, 3, 1);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->images[2]->width, 2u);
         EXPECT_EQ(p->images[2]->height, 1u);
         VqdFreeBytePyramid(&p);
         EXPECT_EQ(p, nullptr);
     }},
};

INSTANTIATE_TEST_SUITE_P(Library, VqdWorkedValues, testing::ValuesIn(kWorkedValues),
                         [](const testing::TestParamInfo<WorkedValue>& info) { return info.param.name; });

TEST(VqdImage, FreeLeavesForeignPixelsAlone)
{
    VqdByteImage* image = VqdCreateByteImage(4, 4, 1);
    ASSERT_NE(image, nullptr);
    uint8_t* pixels = image->data;
    // Without an owner the record no longer claims its pixels, so freeing it leaves them to the
    // test. The pointer was saved above because the record is gone afterwards.
    image->owner = nullptr;
    VqdFreeByteImage(&image);
    EXPECT_EQ(image, nullptr);
    std::free(pixels); // a double free here would mean the library freed them too

    // The pointer is null by now, so this covers a repeated free; the next call covers a null
    // address.
    VqdFreeByteImage(&image);
    VqdFreeByteImage(nullptr);
}

TEST(VqdImage, ResizeKeepsBufferOfSameSize)
{
    // The record must start zeroed, since the resize looks at what it already holds to decide
    // whether the buffer can stay.
    VqdByteImage image{};
    ASSERT_EQ(ResizeByteImageBuffer(image, 16, 8), VQD_INTER_OK);
    uint8_t* first = image.data;
    EXPECT_EQ(image.stride, 16u);
    EXPECT_EQ(image.channels, 1u);
    EXPECT_EQ(ResizeByteImageBuffer(image, 16, 8), VQD_INTER_OK);
    EXPECT_EQ(image.data, first);
    // A zero dimension is not an error: it releases the buffer and leaves the record ready for
    // another resize.
    EXPECT_EQ(ResizeByteImageBuffer(image, 0, 8), VQD_INTER_OK);
    EXPECT_EQ(image.data, nullptr);
    EXPECT_EQ(ResizeByteImageBuffer(image, 20, 4), VQD_INTER_OK);
    EXPECT_EQ(image.width, 20u);
    FreeByteImageBuffer(image);
    EXPECT_EQ(image.data, nullptr);
    EXPECT_EQ(image.width, 0u);

    VqdIntImage ints{};
    // This record lives on the stack, so it is marked as owner by hand and only its buffer is
    // released at the end, never the record itself.
    ints.owner = &ints;
    EXPECT_EQ(ResizeIntImageBuffer2(nullptr, 1, 1, 1), VQD_ERR_INVALID_ARG);
    ASSERT_EQ(ResizeIntImageBuffer2(&ints, 5, 3, 2), VQD_OK);
    EXPECT_EQ(ints.stride, 10u);
    EXPECT_EQ(ResizeIntImageBuffer2(&ints, 0, 3, 2), VQD_OK);
    EXPECT_EQ(ints.stride, 0u);
    EXPECT_EQ(ints.data, nullptr);
    VqdFreeIntImageBuffer(&ints);
}

TEST(VqdImage, SizesThatWrap32BitsAreRefused)
{
    // 65536 * 65536 is 2^32, which becomes 0 in 32 bits; an unchecked product would ask for far
    // too small a buffer.
    EXPECT_EQ(VqdCreateByteImage(1u << 16, 1u << 16, 1), nullptr);
    VqdByteImage image{};
    EXPECT_EQ(ResizeByteImageBuffer(image, 1u << 16, 1u << 16), VQD_INTER_FAIL);
    EXPECT_EQ(image.data, nullptr);
}

TEST(VqdImage, CopyAcrossStridesAndChannels)
{
    Picture src(5, 3, 3);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 5; ++x)
            src.at(x, y) = uint8_t(10 * y + x);
    VqdByteImage* rgb = VqdCreateByteImage(5, 3, 3);
    ASSERT_NE(rgb, nullptr);
    ASSERT_EQ(VqdCopyByteImage(&src.image, rgb), VQD_INTER_OK);
    // Pixel (4, 2) holds 10 * 2 + 4 = 24, and a one-channel source is repeated into the colour
    // channels. The reverse copy, three channels into one, is refused below; VqdCopyChannel does
    // that by picking a channel.
    EXPECT_EQ(rgb->data[rgb->stride * 2 + 3 * 4 + 0], 24);
    EXPECT_EQ(rgb->data[rgb->stride * 2 + 3 * 4 + 2], 24);
    EXPECT_EQ(VqdCopyByteImage(rgb, &src.image), VQD_INTER_FAIL);

    Picture grey(5, 3);
    // Channel indices start at 0, so 3 is already outside a three-channel image.
    EXPECT_EQ(VqdCopyChannel(rgb, &grey.image, 3, 0), VQD_INTER_FAIL);
    ASSERT_EQ(VqdCopyChannel(rgb, &grey.image, 1, 0), VQD_INTER_OK);
    EXPECT_EQ(grey.at(4, 2), 24);
    VqdFreeByteImage(&rgb);
}

TEST(VqdImage, RectCopyWithOffset)
{
    Picture src(6, 6), dst(6, 6);
    for (uint32_t i = 0; i < 36; ++i)
        src.pixels[i] = uint8_t(i);
    // The rectangle is in destination coordinates with exclusive ends: rows 1 to 2, columns 1 to
    // 3. The offset, ordered y, x, value, moves the place read from, so destination x 1, y 1 takes
    // source x 2, y 3.
    const VqdIntRect rect{1, 1, 3, 4};
    const VqdPoint2D offset{2, 1, 0};
    ASSERT_EQ(VqdRectCopyByteImage(&src.image, &dst.image, rect, &offset), VQD_INTER_OK);
    EXPECT_EQ(dst.at(1, 1), src.at(2, 3));
    EXPECT_EQ(dst.at(3, 2), src.at(4, 4));
    EXPECT_EQ(dst.at(0, 0), 0);

    // Both shifts push the source rows out of the picture: rows 1 to 2 become 5 to 6 of a 6 row
    // image, or -1 to 0.
    const VqdPoint2D too_far{4, 0, 0}, before_start{-2, 0, 0};
    EXPECT_EQ(VqdRectCopyByteImage(&src.image, &dst.image, rect, &too_far), VQD_INTER_FAIL);
    EXPECT_EQ(VqdRectCopyByteImage(&src.image, &dst.image, rect, &before_start), VQD_INTER_FAIL);
    EXPECT_EQ(VqdRectCopyByteImage(&src.image, &dst.image, VqdIntRect{0, 0, 7, 1}, nullptr), VQD_INTER_FAIL);
    // An empty rectangle succeeds with nothing to copy, and a null offset is accepted.
    EXPECT_EQ(VqdRectCopyByteImage(&src.image, &dst.image, VqdIntRect{2, 2, 2, 2}, nullptr), VQD_INTER_OK);
}

TEST(VqdImage, FindMaxTakesFirstOccurrence)
{
    VqdIntImage* image = VqdCreateIntImage(4, 3, 1);
    ASSERT_NE(image, nullptr);
    VqdClearIntImage(image, -3);
    // The two equal peaks are placed so that the scan order shows: row by row meets x 2, y 1
    // first, column by column would meet x 0, y 2.
    image->data[1 * image->stride + 2] = 9;
    image->data[2 * image->stride + 0] = 9;
    VqdPoint2D best{};
    ASSERT_EQ(VqdFindMaxPtIntImage(image, &best), VQD_INTER_OK);
    EXPECT_EQ(best.y, 1);
    EXPECT_EQ(best.x, 2);
    EXPECT_EQ(best.value, 9);
    VqdFreeIntImage(&image);
}

TEST(VqdPyramid, FillsLentAndOwnedLevels)
{
    Picture src(8, 4);
    for (uint32_t i = 0; i < 32; ++i)
        src.pixels[i] = uint8_t(8 * i);

    // The last argument 0 leaves level 0 unallocated; filling then stores the caller's image
    // itself there, so src must outlive the pyramid's use.
    VqdBytePyramid* lent = VqdCreateBytePyramid(8, 4, 1, 3, 0);
    ASSERT_NE(lent, nullptr);
    ASSERT_EQ(VqdFillBytePyramid(lent, &src.image, VqdScale2x2), VQD_INTER_OK);
    EXPECT_EQ(lent->images[0], &src.image);
    EXPECT_EQ(lent->images[2]->width, 2u);
    EXPECT_EQ(lent->images[1]->data[0], (0 + 8 + 64 + 72) >> 2);
    VqdFreeBytePyramid(&lent); // must not free the lent level 0

    // With 1 the pyramid has its own level 0, and filling copies the pixels into it.
    VqdBytePyramid* owned = VqdCreateBytePyramid2(8, 4, 1, 2, 1);
    ASSERT_NE(owned, nullptr);
    ASSERT_EQ(VqdFillBytePyramid2(owned, &src.image, VqdScale2x2Ver2), VQD_OK);
    EXPECT_NE(owned->images[0]->data, src.image.data);
    EXPECT_EQ(owned->images[0]->data[9], src.pixels[9]);
    Picture wrong(7, 4);
    // Both fill functions refuse a source of another size, but they report it with different codes
    // that callers must not mix up.
    EXPECT_EQ(VqdFillBytePyramid2(owned, &wrong.image, VqdScale2x2Ver2), VQD_ERR_SUBSTEP);
    EXPECT_EQ(VqdFillBytePyramid(owned, &wrong.image, VqdScale2x2), VQD_INTER_FAIL);
    VqdClearBytePyramid(owned, 5);
    EXPECT_EQ(owned->images[1]->data[0], 5);
    VqdFreeBytePyramid(&owned);
}

TEST(VqdScale, HorizontalPairs)
{
    // Five columns make two pairs and the fifth is dropped. Output (1, 1) averages 21 and 24, and
    // 45 >> 1 gives 22. A 3 wide destination is refused.
    Picture src(5, 2), dst(2, 2);
    for (uint32_t i = 0; i < 10; ++i)
        src.pixels[i] = uint8_t(i * 3);
    ASSERT_EQ(VqdScaleHorizX2(&src.image, &dst.image), VQD_INTER_OK);
    EXPECT_EQ(dst.at(1, 1), (src.at(2, 1) + src.at(3, 1)) >> 1);
    Picture wide(3, 2);
    EXPECT_EQ(VqdScaleHorizX2(&src.image, &wide.image), VQD_INTER_FAIL);
}

TEST(VqdFilter, RefusesMismatchedImages)
{
    Picture a(8, 8), b(8, 7);
    // Source and destination must be separate images.
    EXPECT_EQ(VqdGaussianSmooth5x5(&a.image, &a.image), VQD_INTER_FAIL);
    EXPECT_EQ(VqdGaussianSmooth5x5(&a.image, &b.image), VQD_INTER_FAIL);
    EXPECT_EQ(VqdSobelFilter(&a.image, &a.image), VQD_INTER_FAIL);
    EXPECT_EQ(VqdSobelFilter(&a.image, &b.image), VQD_INTER_FAIL);
    // The sizes match here, so the refusal can only come from the single row being too low for the
    // filter.
    Picture one_row(8, 1), one_row_out(8, 1);
    EXPECT_EQ(VqdGaussianSmooth5x5(&one_row.image, &one_row_out.image), VQD_INTER_FAIL);
}

} // namespace
