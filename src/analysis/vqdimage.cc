/*
 * Creates, resizes, copies and releases byte and int images, and checks and clips rectangles. Heap
 * records are made and destroyed whole, while records embedded in other objects only have their
 * buffer exchanged. The owner field links the two: a record that names itself as owner has its
 * pixels freed with it, except in the reference-taking buffer functions, which free regardless.
 * Strides count samples and may include padding, so pixel loops step row by row. Rectangles
 * exclude their bottom and right edges.
 */
#include "analysis/vqdimage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "analysis/vqdsize.h"

namespace {

// Returns a record that owns its pixels, or null with nothing left allocated.
template <typename Image, typename Sample>
Image* CreateImage(uint32_t width, uint32_t height, uint32_t channels, uint32_t stride_align)
{
    if (width == 0 || height == 0 || channels == 0)
        return nullptr;
    uint32_t stride, count;
    // Each product is checked before it is used, so an oversized request fails instead of wrapping
    // to a small buffer. Five pixels of three channels need 15 samples; alignment 4 makes the
    // stride 16, alignment 1 keeps 15.
    if (!VqdMul32(width, channels, stride) || !VqdAlignUp32(stride, stride_align, stride) ||
        !VqdMul32(stride, height, count))
        return nullptr;
    Image* image = new (std::nothrow) Image();
    if (!image)
        return nullptr;
    image->data = static_cast<Sample*>(std::malloc(size_t(count) * sizeof(Sample)));
    if (!image->data) {
        delete image;
        return nullptr;
    }
    image->width = width;
    image->height = height;
    image->stride = stride;
    image->channels = channels;
    // Self-ownership is what tells the release functions to free the pixels.
    image->owner = image;
    return image;
}

// The record itself is deleted whoever owns the pixels, so it must come from new; a caller's local
// record filled by VqdDefineByteImage must not be passed.
template <typename Image>
void FreeImage(Image** handle)
{
    if (!handle || !*handle)
        return;
    Image* image = *handle;
    if (image->owner == image)
        std::free(image->data);
    delete image;
    *handle = nullptr;
}

// Frees without looking at owner, so data must be null or come from malloc, never from a borrowed
// buffer. Stride and channels keep their old values.
template <typename Image>
void FreeBuffer(Image& image)
{
    std::free(image.data);
    image.data = nullptr;
    image.width = 0;
    image.height = 0;
}

// Old pixels are not carried over and new ones are not initialised.
template <typename Image, typename Sample>
VqdErrorInter ResizeBuffer(Image& image, uint32_t width, uint32_t height)
{
    if (image.data && image.width == width && image.height == height)
        return VQD_INTER_OK;
    // Released before the new size is checked, so a failure leaves an empty 0 x 0 image rather
    // than the previous one.
    FreeBuffer(image);
    uint32_t count;
    if (!VqdMul32(width, height, count))
        return VQD_INTER_FAIL;
    // A zero dimension succeeds without a buffer, and both dimensions stay 0 even if one of those
    // requested was not.
    if (count == 0)
        return VQD_INTER_OK;
    image.data = static_cast<Sample*>(std::malloc(size_t(count) * sizeof(Sample)));
    if (!image.data)
        return VQD_INTER_FAIL;
    // Set only once the allocation has succeeded, so non-zero dimensions never accompany a missing
    // buffer here.
    image.height = height;
    image.width = width;
    image.stride = width;
    image.channels = 1;
    return VQD_INTER_OK;
}

} // namespace

VqdByteImage* VqdCreateByteImage(uint32_t width, uint32_t height, uint32_t channels)
{
    return CreateImage<VqdByteImage, uint8_t>(width, height, channels, 4);
}

VqdByteImage* VqdCreateByteImage2(uint32_t width, uint32_t height, uint32_t channels)
{
    return CreateImage<VqdByteImage, uint8_t>(width, height, channels, 4);
}

VqdIntImage* VqdCreateIntImage(uint32_t width, uint32_t height, uint32_t channels)
{
    return CreateImage<VqdIntImage, int32_t>(width, height, channels, 1);
}

// Takes over the shape only: pixels are not copied, and the stride is computed afresh and may
// differ from the example's.
VqdByteImage* VqdCreateByteImageByExample(const VqdByteImage* image)
{
    return image ? VqdCreateByteImage(image->width, image->height, image->channels) : nullptr;
}

VqdIntImage* VqdCreateIntImageByExample(const VqdIntImage* image)
{
    return image ? VqdCreateIntImage(image->width, image->height, image->channels) : nullptr;
}

void VqdFreeByteImage(VqdByteImage** image)
{
    FreeImage(image);
}

void VqdFreeIntImage(VqdIntImage** image)
{
    FreeImage(image);
}

void VqdDefineByteImage(VqdByteImage* image, uint32_t width, uint32_t height, uint32_t stride, uint32_t channels,
                        void* owner, uint8_t* data)
{
    if (image)
        *image = VqdByteImage{width, height, stride, channels, owner, data};
}

void VqdDefineIntImage(VqdIntImage* image, uint32_t width, uint32_t height, uint32_t stride, uint32_t channels,
                       void* owner, int32_t* data)
{
    if (image)
        *image = VqdIntImage{width, height, stride, channels, owner, data};
}

VqdErrorInter ResizeByteImageBuffer(VqdByteImage& image, uint32_t width, uint32_t height)
{
    return ResizeBuffer<VqdByteImage, uint8_t>(image, width, height);
}

VqdErrorInter ResizeIntImageBuffer(VqdIntImage& image, uint32_t width, uint32_t height)
{
    return ResizeBuffer<VqdIntImage, int32_t>(image, width, height);
}

void FreeByteImageBuffer(VqdByteImage& image)
{
    FreeBuffer(image);
}

void FreeIntImageBuffer(VqdIntImage& image)
{
    FreeBuffer(image);
}

// Does not set owner. A caller embedding the record must make it its own owner first, as VqdFoV
// does, or the buffer allocated here will not be released by VqdFreeIntImageBuffer.
VqdError ResizeIntImageBuffer2(VqdIntImage* image, uint32_t width, uint32_t height, uint32_t channels)
{
    if (!image)
        return VQD_ERR_INVALID_ARG;
    if (image->data && image->width == width && image->height == height && image->channels == channels)
        return VQD_OK;
    // A buffer owned elsewhere is merely detached. If a later step fails, the record stays at 0 x
    // 0 with null data.
    VqdFreeIntImageBuffer(image);
    uint32_t stride, count;
    if (!VqdMul32(width, channels, stride) || !VqdMul32(stride, height, count))
        return VQD_ERR_NO_MEMORY;
    // Unlike ResizeBuffer, an empty image keeps the requested dimensions. This lets a pyramid
    // level that has shrunk to nothing succeed: a width of 7 shifted by 3 is 0.
    if (count == 0) {
        image->stride = 0;
        image->data = nullptr;
        image->width = width;
        image->height = height;
        image->channels = channels;
        return VQD_OK;
    }
    image->stride = stride;
    image->data = static_cast<int32_t*>(std::malloc(size_t(count) * sizeof(int32_t)));
    if (!image->data)
        return VQD_ERR_NO_MEMORY;
    image->height = height;
    image->width = width;
    image->channels = channels;
    return VQD_OK;
}

// The pointer is dropped even when the pixels belong to someone else, so a borrowed view ends up
// empty without freeing them.
void VqdFreeIntImageBuffer(VqdIntImage* image)
{
    if (!image)
        return;
    if (image->owner == image)
        std::free(image->data);
    image->data = nullptr;
    image->width = 0;
    image->height = 0;
}

void VqdClearByteImage(VqdByteImage* image, uint8_t value)
{
    if (!image || !image->data)
        return;
    // Covers the samples of a row without its padding, which keeps its old content.
    const size_t row = size_t(image->width) * image->channels;
    for (uint32_t y = 0; y < image->height; ++y)
        std::memset(image->data + size_t(y) * image->stride, value, row);
}

void VqdClearIntImage(VqdIntImage* image, int32_t value)
{
    if (!image || !image->data)
        return;
    for (uint32_t y = 0; y < image->height; ++y)
        std::fill_n(image->data + size_t(y) * image->stride, image->width, value);
}

// Sizes must match but strides may differ, hence the copy row by row.
VqdErrorInter VqdCopyByteImage(const VqdByteImage* src, VqdByteImage* dst)
{
    if (!src || !dst || src->width != dst->width || src->height != dst->height)
        return VQD_INTER_FAIL;
    if (src->channels == dst->channels) {
        const size_t row = size_t(src->width) * src->channels;
        for (uint32_t y = 0; y < src->height; ++y)
            std::memcpy(dst->data + size_t(y) * dst->stride, src->data + size_t(y) * src->stride, row);
        return VQD_INTER_OK;
    }
    if (src->channels == 1 && dst->channels == 3) {
        for (uint32_t y = 0; y < src->height; ++y) {
            const uint8_t* s = src->data + size_t(y) * src->stride;
            uint8_t* d = dst->data + size_t(y) * dst->stride;
            for (uint32_t x = 0; x < src->width; ++x)
                d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
        }
        return VQD_INTER_OK;
    }
    return VQD_INTER_FAIL;
}

VqdErrorInter VqdCopyChannel(const VqdByteImage* src, VqdByteImage* dst, uint32_t src_channel, uint32_t dst_channel)
{
    if (!src || !dst || src->width != dst->width || src->height != dst->height || src_channel >= src->channels ||
        dst_channel >= dst->channels)
        return VQD_INTER_FAIL;
    for (uint32_t y = 0; y < src->height; ++y) {
        const uint8_t* s = src->data + size_t(y) * src->stride + src_channel;
        uint8_t* d = dst->data + size_t(y) * dst->stride + dst_channel;
        // Each side steps by its own channel count: channel 2 of a three-channel source reads
        // samples 2, 5, 8 of the row.
        for (uint32_t x = 0; x < src->width; ++x)
            d[size_t(x) * dst->channels] = s[size_t(x) * src->channels];
    }
    return VQD_INTER_OK;
}

VqdErrorInter VqdRectCopyByteImage(const VqdByteImage* src, VqdByteImage* dst, VqdIntRect rect,
                                   const VqdPoint2D* offset)
{
    // The rectangle must fit both images even when an offset moves the area read from the source.
    if (!src || !dst || !VqdValidRect(&rect, src) || !VqdValidRect(&rect, dst) || src->channels != dst->channels)
        return VQD_INTER_FAIL;
    // Signed 64-bit sums keep a negative offset from wrapping against the unsigned edges: top 4
    // with offset -3 reads from source row 1.
    int64_t dy = 0, dx = 0;
    if (offset) {
        dy = offset->y;
        dx = offset->x;
        // A negative offset must not reach before the source's first row or column either.
        if (dy + rect.bottom > src->height || dx + rect.right > src->width || dy + rect.top < 0 ||
            dx + rect.left < 0)
            return VQD_INTER_FAIL;
    }
    // Equal channel counts, checked above, make this length right for both images. The rows copied
    // must not overlap in memory.
    const size_t bytes = size_t(rect.right - rect.left) * src->channels;
    for (uint32_t r = rect.top; r < rect.bottom; ++r) {
        const uint8_t* s = src->data + size_t(dy + r) * src->stride + size_t(dx + rect.left) * src->channels;
        uint8_t* d = dst->data + size_t(r) * dst->stride + size_t(rect.left) * dst->channels;
        std::memcpy(d, s, bytes);
    }
    return VQD_INTER_OK;
}

VqdErrorInter VqdFindMaxPtIntImage(const VqdIntImage* image, VqdPoint2D* out)
{
    if (!image || !out || !image->data || image->channels > 1 || image->width == 0 || image->height == 0)
        return VQD_INTER_FAIL;
    // Starting from the first element rather than 0 keeps an image of negative values correct.
    int32_t best = image->data[0];
    uint32_t by = 0, bx = 0;
    for (uint32_t y = 0; y < image->height; ++y) {
        const int32_t* row = image->data + size_t(y) * image->stride;
        for (uint32_t x = 0; x < image->width; ++x) {
            // Strictly greater, so ties keep the earlier position: 3, 9, 9 reports x = 1.
            if (row[x] > best) {
                best = row[x];
                by = y;
                bx = x;
            }
        }
    }
    out->y = int32_t(by);
    out->x = int32_t(bx);
    out->value = best;
    return VQD_INTER_OK;
}

VqdIntRect VqdGetByteImageRect(const VqdByteImage* image)
{
    if (!image)
        return VqdIntRect{0, 0, 0, 0};
    return VqdIntRect{0, 0, image->height, image->width};
}

// Empty rectangles count as valid, and a null image limits the check to the order of the edges.
int VqdValidRect(const VqdIntRect* rect, const VqdByteImage* image)
{
    if (!rect || rect->top > rect->bottom || rect->left > rect->right)
        return 0;
    if (image && (rect->bottom > image->height || rect->right > image->width))
        return 0;
    return 1;
}

VqdIntRect VqdClipRect(VqdIntRect a, VqdIntRect b)
{
    VqdIntRect r{std::max(a.top, b.top), std::max(a.left, b.left), std::min(a.bottom, b.bottom),
                 std::min(a.right, b.right)};
    // Collapses a negative extent so that the result stays ordered and its size cannot wrap. Rows
    // 0 to 10 against rows 20 to 30, both with columns 0 to 10, give top and bottom 20, left and
    // right 10.
    if (r.bottom < r.top || r.left > r.right)
        return VqdIntRect{r.top, r.right, r.top, r.right};
    return r;
}
