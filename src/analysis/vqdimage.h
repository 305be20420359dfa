#pragma once
// Vqd images: creation and release, buffers of embedded images, pixel operations, rectangles.

#include "analysis/vqdtypes.h"

// Created images own a heap pixel buffer (not initialised); null on any zero argument or failure.
// A byte image's stride is width * channels raised to a multiple of 4; an int image's is exact.
VQD_API VqdByteImage* VqdCreateByteImage(uint32_t width, uint32_t height, uint32_t channels);
VQD_API VqdByteImage* VqdCreateByteImage2(uint32_t width, uint32_t height, uint32_t channels);
VQD_API VqdIntImage* VqdCreateIntImage(uint32_t width, uint32_t height, uint32_t channels);
VQD_API VqdByteImage* VqdCreateByteImageByExample(const VqdByteImage* image);
VQD_API VqdIntImage* VqdCreateIntImageByExample(const VqdIntImage* image);

// Release the record, and its pixels when it owns them; the caller's pointer becomes null.
VQD_API void VqdFreeByteImage(VqdByteImage** image);
VQD_API void VqdFreeIntImage(VqdIntImage** image);

// Fill a caller's record; nothing is allocated or checked.
VQD_API void VqdDefineByteImage(VqdByteImage* image, uint32_t width, uint32_t height, uint32_t stride,
                                uint32_t channels, void* owner, uint8_t* data);
VQD_API void VqdDefineIntImage(VqdIntImage* image, uint32_t width, uint32_t height, uint32_t stride,
                               uint32_t channels, void* owner, int32_t* data);

// One-channel buffers of images embedded in other objects (stride = width, owner untouched).
// Nothing is reallocated when the size is unchanged.
VQD_API VqdErrorInter ResizeByteImageBuffer(VqdByteImage& image, uint32_t width, uint32_t height);
VQD_API VqdErrorInter ResizeIntImageBuffer(VqdIntImage& image, uint32_t width, uint32_t height);
// Release the buffer whoever owns it.
VQD_API void FreeByteImageBuffer(VqdByteImage& image);
VQD_API void FreeIntImageBuffer(VqdIntImage& image);
VQD_API VqdError ResizeIntImageBuffer2(VqdIntImage* image, uint32_t width, uint32_t height, uint32_t channels);
// Release the buffer only when the record owns it.
VQD_API void VqdFreeIntImageBuffer(VqdIntImage* image);

VQD_API void VqdClearByteImage(VqdByteImage* image, uint8_t value);
VQD_API void VqdClearIntImage(VqdIntImage* image, int32_t value);
// Equal channel counts, or one channel spread into three.
VQD_API VqdErrorInter VqdCopyByteImage(const VqdByteImage* src, VqdByteImage* dst);
VQD_API VqdErrorInter VqdCopyChannel(const VqdByteImage* src, VqdByteImage* dst, uint32_t src_channel,
                                     uint32_t dst_channel);
// Copies the rectangle; with an offset the source is read that many rows and columns further on.
VQD_API VqdErrorInter VqdRectCopyByteImage(const VqdByteImage* src, VqdByteImage* dst, VqdIntRect rect,
                                           const VqdPoint2D* offset);
// First occurrence of the largest element of a one-channel image.
VQD_API VqdErrorInter VqdFindMaxPtIntImage(const VqdIntImage* image, VqdPoint2D* out);

VQD_API VqdIntRect VqdGetByteImageRect(const VqdByteImage* image);
// Non-zero when the rectangle is ordered and, with an image, lies inside it.
VQD_API int VqdValidRect(const VqdIntRect* rect, const VqdByteImage* image);
// Intersection; disjoint rectangles give a zero-area rectangle.
VQD_API VqdIntRect VqdClipRect(VqdIntRect a, VqdIntRect b);
