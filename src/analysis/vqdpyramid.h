#pragma once
// Vqd pyramids (each level half the one below) and the scalers that fill them.

#include "analysis/vqdtypes.h"

typedef VqdErrorInter (*VqdScaler)(const VqdByteImage* src, VqdByteImage* dst);
typedef VqdError (*VqdScaler2)(const VqdByteImage* src, VqdByteImage* dst);

// Null on a zero argument or when a level cannot be made (one halving to 0 included).
// Without own_level0, level 0 is left for the image given at fill time.
VQD_API VqdBytePyramid* VqdCreateBytePyramid(uint32_t width, uint32_t height, uint32_t channels, uint32_t levels,
                                             int own_level0);
VQD_API VqdBytePyramid* VqdCreateBytePyramid2(uint32_t width, uint32_t height, uint32_t channels,
                                              uint32_t levels, int own_level0);
VQD_API void VqdFreeBytePyramid(VqdBytePyramid** pyramid);
VQD_API void VqdClearBytePyramid(VqdBytePyramid* pyramid, uint8_t value);
// Level 0 from src (copied when the pyramid owns it, else lent), then each level scaled from the one below.
VQD_API VqdErrorInter VqdFillBytePyramid(VqdBytePyramid* pyramid, VqdByteImage* src, VqdScaler scaler);
VQD_API VqdError VqdFillBytePyramid2(VqdBytePyramid* pyramid, const VqdByteImage* src, VqdScaler2 scaler);

// Averages of horizontal pairs; one channel only.
VQD_API VqdErrorInter VqdScaleHorizX2(const VqdByteImage* src, VqdByteImage* dst);
// Averages of 2x2 blocks into a destination of exactly half size.
VQD_API VqdErrorInter VqdScale2x2(const VqdByteImage* src, VqdByteImage* dst);
// The same into the top-left half-size corner of a destination at least that large.
VQD_API VqdError VqdScale2x2Ver2(const VqdByteImage* src, VqdByteImage* dst);
