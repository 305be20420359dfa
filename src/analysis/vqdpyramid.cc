/*
 * Builds, fills and frees image pyramids, and supplies scalers that halve an image. Creation
 * allocates the levels, leaving out level 0 when the caller is to lend it; filling then copies or
 * borrows level 0 and runs the given scaler from each level to the next. The owner field, set at
 * creation, records which case holds, and both filling and freeing go by it. Without its own level
 * 0, a pyramid has a null images[0] until it is first filled.
 */
#include "analysis/vqdpyramid.h"

#include <cstddef>
#include <new>

#include "analysis/vqdimage.h"

namespace {

typedef VqdByteImage* (*ImageCreator)(uint32_t, uint32_t, uint32_t);

// Shared by both public creators, which differ only in the function that allocates a level. The
// caller gets a complete pyramid or null, never a partial one.
VqdBytePyramid* CreatePyramid(uint32_t width, uint32_t height, uint32_t channels, uint32_t levels, int own_level0,
                              ImageCreator create)
{
    if (width == 0 || height == 0 || channels == 0 || levels == 0)
        return nullptr;
    VqdBytePyramid* pyramid = new (std::nothrow) VqdBytePyramid();
    if (!pyramid)
        return nullptr;
    // The trailing parentheses set every pointer to null, so a pyramid given up halfway holds no
    // stray pointers when it is freed.
    pyramid->images = new (std::nothrow) VqdByteImage*[levels]();
    if (!pyramid->images) {
        delete pyramid;
        return nullptr;
    }
    // Both fields must be set before the loop, because VqdFreeBytePyramid reads them when a level
    // fails.
    pyramid->levels = levels;
    pyramid->owner = own_level0 ? pyramid : nullptr;
    // Sizes derive from level 0 rather than from the previous level: 640 x 480 gives 80 x 60 at
    // level 3.
    for (uint32_t i = own_level0 ? 0 : 1; i < levels; ++i) {
        // Shifting by 32 or more is undefined; such a level is empty anyway.
        pyramid->images[i] = i < 32 ? create(width >> i, height >> i, channels) : nullptr;
        if (!pyramid->images[i]) {
            VqdFreeBytePyramid(&pyramid);
            return nullptr;
        }
    }
    return pyramid;
}

// Destination pixel (x, y) of the first out_h rows and out_w columns is the rounded-down
// mean of source rows 2y, 2y + 1 and columns 2x, 2x + 1, channel by channel.
void Scale2x2(const VqdByteImage* src, VqdByteImage* dst, uint32_t out_w, uint32_t out_h)
{
    const uint32_t ch = src->channels;
    // Counts samples, not pixels, so one loop covers all channels of a row.
    const size_t n = size_t(out_w) * ch;
    for (uint32_t y = 0; y < out_h; ++y) {
        const uint8_t* a = src->data + size_t(2 * y) * src->stride;
        const uint8_t* b = a + src->stride;
        uint8_t* d = dst->data + size_t(y) * dst->stride;
        // Gives the same result as the general branch, without its division and remainder per
        // sample.
        if (ch == 1) {
            for (size_t x = 0; x < n; ++x)
                d[x] = uint8_t((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]) >> 2);
        } else {
            for (size_t i = 0; i < n; ++i) {
                // With 3 channels, i = 4 is channel 1 of pixel 1, so s = 1 * 2 * 3 + 1 = 7,
                // channel 1 of source pixel 2; s + ch = 10 is the same channel of pixel 3.
                const size_t s = (i / ch) * 2 * ch + i % ch;
                d[i] = uint8_t((a[s] + a[s + ch] + b[s] + b[s + ch]) >> 2);
            }
        }
    }
}

} // namespace

VqdBytePyramid* VqdCreateBytePyramid(uint32_t width, uint32_t height, uint32_t channels, uint32_t levels,
                                     int own_level0)
{
    return CreatePyramid(width, height, channels, levels, own_level0, VqdCreateByteImage);
}

VqdBytePyramid* VqdCreateBytePyramid2(uint32_t width, uint32_t height, uint32_t channels, uint32_t levels,
                                      int own_level0)
{
    return CreatePyramid(width, height, channels, levels, own_level0, VqdCreateByteImage2);
}

// Nulls the caller's handle at the end, so a second call through the same handle returns at once.
void VqdFreeBytePyramid(VqdBytePyramid** handle)
{
    if (!handle || !*handle)
        return;
    VqdBytePyramid* pyramid = *handle;
    if (pyramid->images) {
        // A lent level 0 belongs to the caller.
        for (uint32_t i = pyramid->owner == pyramid ? 0 : 1; i < pyramid->levels; ++i)
            VqdFreeByteImage(&pyramid->images[i]);
        delete[] pyramid->images;
    }
    delete pyramid;
    *handle = nullptr;
}

void VqdClearBytePyramid(VqdBytePyramid* pyramid, uint8_t value)
{
    if (!pyramid || !pyramid->images)
        return;
    for (uint32_t i = 0; i < pyramid->levels; ++i)
        VqdClearByteImage(pyramid->images[i], value);
}

VqdErrorInter VqdFillBytePyramid(VqdBytePyramid* pyramid, VqdByteImage* src, VqdScaler scaler)
{
    if (!pyramid || !pyramid->images || !src || !scaler)
        return VQD_INTER_FAIL;
    if (pyramid->owner) {
        const VqdErrorInter rc = VqdCopyByteImage(src, pyramid->images[0]);
        if (rc != VQD_INTER_OK)
            return rc;
    } else {
        // Only the pointer is kept, so the source must stay alive while the pyramid is in use or
        // until another fill replaces it.
        pyramid->images[0] = src;
    }
    // Each pass reads what the pass before wrote, so the levels must go upwards. A failure stops
    // the fill, and the levels above are not refreshed.
    for (uint32_t i = 1; i < pyramid->levels; ++i) {
        const VqdErrorInter rc = scaler(pyramid->images[i - 1], pyramid->images[i]);
        if (rc != VQD_INTER_OK)
            return rc;
    }
    return VQD_INTER_OK;
}

// Works as VqdFillBytePyramid does, but a failed copy is reported as VQD_ERR_SUBSTEP, while a
// scaler's own code is passed on unchanged.
VqdError VqdFillBytePyramid2(VqdBytePyramid* pyramid, const VqdByteImage* src, VqdScaler2 scaler)
{
    if (!pyramid || !pyramid->images || !src || !scaler)
        return VQD_ERR_INVALID_ARG;
    if (pyramid->owner) {
        if (VqdCopyByteImage(src, pyramid->images[0]) != VQD_INTER_OK)
            return VQD_ERR_SUBSTEP;
    } else {
        // The pyramid only reads a lent level 0.
        pyramid->images[0] = const_cast<VqdByteImage*>(src);
    }
    for (uint32_t i = 1; i < pyramid->levels; ++i) {
        const VqdError rc = scaler(pyramid->images[i - 1], pyramid->images[i]);
        if (rc != VQD_OK)
            return rc;
    }
    return VQD_OK;
}

// Halves the width only and rounds down: samples 9 and 4 give 13 >> 1 = 6. With an odd width the
// last source column is not read.
VqdErrorInter VqdScaleHorizX2(const VqdByteImage* src, VqdByteImage* dst)
{
    if (!src || !dst || src->channels > 1 || src->height != dst->height || dst->width != (src->width >> 1) ||
        dst->channels > 1)
        return VQD_INTER_FAIL;
    for (uint32_t y = 0; y < src->height; ++y) {
        const uint8_t* s = src->data + size_t(y) * src->stride;
        uint8_t* d = dst->data + size_t(y) * dst->stride;
        for (uint32_t x = 0; x < dst->width; ++x)
            d[x] = uint8_t((s[2 * x] + s[2 * x + 1]) >> 1);
    }
    return VQD_INTER_OK;
}

VqdErrorInter VqdScale2x2(const VqdByteImage* src, VqdByteImage* dst)
{
    if (!src || !dst || dst->height != (src->height >> 1) || dst->width != (src->width >> 1) ||
        src->channels != dst->channels)
        return VQD_INTER_FAIL;
    // The check above makes the destination size the halved source size. An odd last row or column
    // is dropped: 5 columns give 2, read from source columns 0 to 3.
    Scale2x2(src, dst, dst->width, dst->height);
    return VQD_INTER_OK;
}

VqdError VqdScale2x2Ver2(const VqdByteImage* src, VqdByteImage* dst)
{
    if (!src || !dst || dst->height < (src->height >> 1) || dst->width < (src->width >> 1) ||
        src->channels != dst->channels)
        return VQD_ERR_INVALID_ARG;
    // The extent comes from the source, as the destination may be larger; its pixels beyond that
    // corner keep their old values.
    Scale2x2(src, dst, src->width >> 1, src->height >> 1);
    return VQD_OK;
}
