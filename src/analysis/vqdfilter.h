#pragma once
// Filters of the blur measure and the library's integer square root.

#include "analysis/vqdtypes.h"

// 5x5 binomial-like smoothing (weights 22 58 96 58 22 / 256 each way); one channel, equal sizes,
// distinct records. Rows 0, 1, H-2, H-1 are copied; columns 0, 1 and W-4 to W-1 of the other rows
// are smoothed vertically only; widths below 7 get no horizontal pass, heights below 5 neither.
VQD_API VqdErrorInter VqdGaussianSmooth5x5(const VqdByteImage* src, VqdByteImage* dst);

// Sobel magnitude |Gx| + |Gy|, halved and saturated at 255; the one-pixel border is 0.
VQD_API VqdErrorInter VqdSobelFilter(const VqdByteImage* src, VqdByteImage* dst);

// Floor of the square root for 0 <= x < 2^30; 32767 above; x itself below 2.
VQD_API int64_t Vqdint_sqrt(int64_t x);
