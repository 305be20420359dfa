#pragma once
// Corner features for tracking: a Harris-style response, good-features selection, a census
// code of a point's neighbourhood and a square renderer. Version-2 functions return VqdError,
// version-1 functions 0 or 1.

#include "analysis/vqdtypes.h"

// Corner response of every pixel of rect (the whole image when null) at least two pixels inside
// it, k in 1/1024 units. The response of pixel (y, x) lands at (y - 2, x - 2); outRect receives
// the elements that hold responses and max the largest one (-2^30 when there is none). The
// response image, one channel and of the image's size, doubles as gradient storage.
VQD_API VqdError VqdHarrisCornerImage2(const VqdByteImage* image, VqdIntImage* response, int k, const VqdIntRect* rect,
                                       VqdIntRect* outRect, int* max);
VQD_API VqdErrorInter VqdHarrisCornerImage(const VqdByteImage* image, VqdIntImage* response, int k,
                                           const VqdIntRect* rect, VqdIntRect* outRect, int* max);

// Local maxima above minResponse inside validRect (and rect, in pixel coordinates, when given),
// strongest first, thinned so that no two lie within minDistance of each other. On entry count
// holds the capacity of out; on return, the number of points written. Points are pixel positions.
VQD_API VqdError VqdGoodFeaturesToTrack2(const VqdIntImage* response, VqdPoint2D2* out, int* count,
                                         VqdPoint2D2* candidates, int maxCandidates, int minResponse,
                                         VqdPoint2D2 minDistance, const VqdIntRect* rect, const VqdIntRect* validRect,
                                         int* candidateCount);
// The same with a threshold of quality / 1024 of max(responseMax, 250000) and a scratch list of
// at most candidateLimit candidates; accepted points get y and x only.
VQD_API VqdErrorInter VqdGoodFeaturesToTrack(const VqdIntImage* response, int responseMax, VqdPoint2D* out, int* count,
                                             int quality, VqdPoint2D minDistance, const VqdIntRect* rect,
                                             const VqdIntRect* validRect, int* candidateCount, int* candidateLimit);

// qsort-style orders: larger value first, equal values in scan order (row, then column).
VQD_API int VqdComparePt2ValueDesc(const void* a, const void* b);
VQD_API int VqdComparePtValueDesc(const void* a, const void* b);

// Replaces each point's value by the 9-bit census code of the 3x3 block of pyramid level
// level + 1 around (y >> 1, x >> 1): bit i (top-left to bottom-right) is set when that sample
// is at least the mean of the eight around the centre.
VQD_API VqdError VqdMeasurePtContrast2(VqdPoint2D2* points, int count, uint32_t level, const VqdBytePyramid* pyramid);

// Raises the samples of a size x size square at the point shifted down by shift to value.
VQD_API VqdError RenderCvgPt(const VqdPoint2D2* point, VqdByteImage* image, int shift, int size, uint8_t value);
