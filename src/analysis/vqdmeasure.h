#pragma once
// The blur and blinding measures: a level from 0 (good) to 100 (fully blurred or blinded).
// Both return 0 and write the level on success, 1 and write nothing on failure.

#include "analysis/vqdtypes.h"

// Share of edges that a light smoothing removes. scratch1 and scratch2 are one-channel work
// images of the input's size, distinct from it; on return they hold the Sobel magnitudes of the
// input and of the smoothed input.
VQD_API VqdErrorInter VqdMeasureBlur(const VqdByteImage* image, VqdByteImage* scratch1, VqdByteImage* scratch2,
                                     int* level);

// Uniformity of the local contrast over a 16 x 16 grid inside an 8-pixel margin; one channel,
// at least 32 rows and 32 columns.
VQD_API VqdErrorInter VqdMeasureBlinding(const VqdByteImage* image, int* level);
