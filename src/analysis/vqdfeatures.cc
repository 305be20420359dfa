/*
 * Finds corners in a grey image and prepares them for tracking. Harris fills a response map and
 * reports which rectangle of it is valid; the good-features functions take that map and rectangle,
 * collect local maxima, and thin them by strength and distance. Response position (y, x) stands
 * for pixel (y + 2, x + 2), a shift that Harris and FindCandidates must agree on. The remaining
 * functions encode the neighbourhood of a point on the next pyramid level and draw points as
 * squares.
 */
#include "analysis/vqdfeatures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "analysis/vqdimage.h"

namespace {

// Reported as the maximum when no window fits in the rectangle; it is small enough in magnitude to
// survive the cast to 32 bits.
constexpr int64_t kNoResponse = -(int64_t(1) << 30);

// The rectangle test of VqdValidRect against an integer image.
bool ValidIntRect(const VqdIntRect* rect, const VqdIntImage* image)
{
    // Bottom and right are exclusive, so they may equal the image size, and empty rectangles pass.
    // A null rectangle fails, but image must already be known to be non-null.
    return rect && rect->top <= rect->bottom && rect->left <= rect->right && rect->bottom <= image->height &&
           rect->right <= image->width;
}

// a - b, or 0 where that would go below 0.
uint32_t SubSat(uint32_t a, uint32_t b)
{
    return a > b ? a - b : 0;
}

// The gradient pair of one pixel, kept in the response element that a later window reads.
int32_t PackGradient(int32_t gy, int32_t gx)
{
    // Sobel sums of 8-bit pixels stay within -1020 to 1020, so each fits 16 bits. Going through
    // uint16_t stops a negative gx from spilling into the gy half: gy 1 and gx -1 give 0x0001ffff.
    return int32_t((uint32_t(uint16_t(int16_t(gy))) << 16) | uint16_t(int16_t(gx)));
}

int32_t UnpackGy(int32_t g)
{
    // The narrowing to int16_t brings the sign back: 0xffff becomes -1.
    return int16_t(uint32_t(g) >> 16);
}

int32_t UnpackGx(int32_t g)
{
    return int16_t(uint32_t(g) & 0xffff);
}

// Computes the corner response in one pass, using the response image itself as storage for the
// gradients, so no extra buffer is needed. Elements outside the reported rectangle are not
// responses and may still hold packed gradients.
bool Harris(const VqdByteImage* image, VqdIntImage* response, int k, const VqdIntRect* rect, VqdIntRect* outRect,
            int* max)
{
    if (!image || !response || !image->data || !response->data || image->channels != 1 || response->channels != 1 ||
        response->width != image->width || response->height != image->height)
        return false;
    const VqdIntRect r = rect ? *rect : VqdGetByteImageRect(image);
    if (!VqdValidRect(&r, image))
        return false;
    // Signed 64-bit bounds let B - 2 go negative for a tiny rectangle, so the loops simply do not
    // run; unsigned values would wrap.
    const int64_t T = r.top, L = r.left, B = r.bottom, R = r.right;
    int64_t best = kNoResponse;
    // Gradients of pixel row y go to element row y - 1; the window centred on (y - 1, x - 1)
    // needs gradient rows y - 2 to y, and its response goes to (y - 3, x - 3), an element whose
    // gradient no later window reads.
    for (int64_t y = T + 1; y <= B - 2; ++y) {
        const uint8_t* t = image->data + size_t(y - 1) * image->stride;
        const uint8_t* m = t + image->stride;
        const uint8_t* b = m + image->stride;
        int32_t* g = response->data + size_t(y - 1) * response->stride;
        for (int64_t x = L + 1; x <= R - 2; ++x) {
            const int32_t gy = (b[x - 1] + 2 * b[x] + b[x + 1]) - (t[x - 1] + 2 * t[x] + t[x + 1]);
            const int32_t gx = (t[x + 1] + 2 * m[x + 1] + b[x + 1]) - (t[x - 1] + 2 * m[x - 1] + b[x - 1]);
            g[x] = PackGradient(gy, gx);
            // A window needs three gradient rows and columns. With T and L at 0, the first
            // response comes at y = x = 3 and goes to element (0, 0), for pixel (2, 2).
            if (y < T + 3 || x < L + 3)
                continue;
            int64_t sxx = 0, syy = 0, sxy = 0;
            for (int64_t wy = y - 3; wy <= y - 1; ++wy) {
                const int32_t* wr = response->data + size_t(wy) * response->stride;
                for (int64_t wx = x - 2; wx <= x; ++wx) {
                    // The sums use absolute gradients instead of squares, and the smaller of the
                    // two as the mixed term, so the direction of a slope does not matter.
                    const int64_t ay = std::abs(UnpackGy(wr[wx]));
                    const int64_t ax = std::abs(UnpackGx(wr[wx]));
                    syy += ay;
                    sxx += ax;
                    sxy += std::min(ax, ay);
                }
            }
            const int64_t trace = sxx + syy;
            // k counts in 1/1024. With k 40, sxx and syy 1000 and sxy 0, the value is 1000000 - 40
            // * 3906 = 843760. A straight vertical edge, with syy and sxy 0, gives -40 * 976 =
            // -39040, so edges fall below zero and corners rise above it.
            const int64_t value = sxx * syy - sxy * sxy - int64_t(k) * ((trace * trace) >> 10);
            response->data[size_t(y - 3) * response->stride + size_t(x - 3)] = int32_t(value);
            best = std::max(best, value);
        }
    }
    if (outRect) {
        // A rectangle under 4 rows or columns holds no response: an empty one, not a wrapped one.
        *outRect =
            VqdIntRect{r.top, r.left, std::max(r.top, SubSat(r.bottom, 4)), std::max(r.left, SubSat(r.right, 4))};
    }
    if (max)
        *max = int32_t(best);
    return true;
}

// The steps both good-features generations share: the scanned area and the local maxima in it.
// Returns the number of candidates written to store (at most limit).
template <typename Point, typename Value>
int FindCandidates(const VqdIntImage* response, const VqdIntRect* rect, const VqdIntRect& validRect, Value threshold,
                   Point* store, int limit)
{
    VqdIntRect region{0, 0, response->height, response->width};
    if (rect) // pixel coordinates to response positions
        region =
            VqdIntRect{SubSat(rect->top, 2), SubSat(rect->left, 2), SubSat(rect->bottom, 2), SubSat(rect->right, 2)};
    // Drops the outer ring of the valid area, because each element is compared with all eight
    // neighbours. Beyond that ring lie leftover gradients or the end of the buffer; starting at
    // row 1 or later also keeps y - 1 from wrapping.
    const VqdIntRect inner{validRect.top + 1, validRect.left + 1, SubSat(validRect.bottom, 1),
                           SubSat(validRect.right, 1)};
    const VqdIntRect area = VqdClipRect(inner, region);
    int n = 0;
    for (uint32_t y = area.top; y < area.bottom && n < limit; ++y) {
        const int32_t* up = response->data + size_t(y - 1) * response->stride;
        const int32_t* row = up + response->stride;
        const int32_t* down = row + response->stride;
        for (uint32_t x = area.left; x < area.right; ++x) {
            const int32_t v = row[x];
            // Every comparison is strict, so a plateau of equal values yields no candidate, and a
            // response equal to the threshold is dropped.
            if (Value(v) <= threshold || v <= up[x - 1] || v <= up[x] || v <= up[x + 1] || v <= row[x - 1] ||
                v <= row[x + 1] || v <= down[x - 1] || v <= down[x] || v <= down[x + 1])
                continue;
            // Converts the response position back to pixel coordinates.
            store[n].y = int32_t(y + 2);
            store[n].x = int32_t(x + 2);
            store[n].value = v;
            // A full store ends the scan, so candidates further down are lost however strong they
            // are.
            if (++n == limit)
                break;
        }
    }
    return n;
}

// Tests a box, not a circle, with its limits included; distances of 0 match only the same
// position. Widening first keeps the differences from overflowing.
template <typename Point> bool Near(const Point& a, const Point& b, int64_t dy, int64_t dx)
{
    return std::abs(int64_t(a.y) - b.y) <= dy && std::abs(int64_t(a.x) - b.x) <= dx;
}

template <typename Point> int CompareValueDesc(const void* pa, const void* pb)
{
    const Point& a = *static_cast<const Point*>(pa);
    const Point& b = *static_cast<const Point*>(pb);
    if (a.value != b.value)
        return a.value > b.value ? -1 : 1;
    if (a.y != b.y)
        return a.y < b.y ? -1 : 1;
    return a.x < b.x ? -1 : (a.x > b.x ? 1 : 0);
}

// Sorts candidates, strongest first, with ties in scan order (the comparator makes the order
// total, so the unstable sort needs no buffer), then thins them greedily into out.
template <typename Point, typename OutPoint>
int Thin(Point* candidates, int n, OutPoint* out, int capacity, int64_t dy, int64_t dx,
         int (*compare)(const void*, const void*), bool copy_value)
{
    std::sort(candidates, candidates + n, [compare](const Point& a, const Point& b) { return compare(&a, &b) < 0; });
    int accepted = 0;
    for (int i = 0; i < n && accepted < capacity; ++i) {
        // Only accepted points block others. With a distance of 5 on one row, strengths 900, 800
        // and 700 at x = 10, 14 and 18 keep the first and last: the second is too near the first,
        // and once rejected it does not block the third.
        bool free = true;
        for (int j = 0; j < accepted && free; ++j)
            free = !Near(out[j], candidates[i], dy, dx);
        if (!free)
            continue;
        out[accepted].y = candidates[i].y;
        out[accepted].x = candidates[i].x;
        // VqdGoodFeaturesToTrack passes false, which leaves the value fields in the caller's array
        // as they were.
        if (copy_value)
            out[accepted].value = candidates[i].value;
        ++accepted;
    }
    return accepted;
}

} // namespace

VqdError VqdHarrisCornerImage2(const VqdByteImage* image, VqdIntImage* response, int k, const VqdIntRect* rect,
                               VqdIntRect* outRect, int* max)
{
    return Harris(image, response, k, rect, outRect, max) ? VQD_OK : VQD_ERR_INVALID_ARG;
}

VqdErrorInter VqdHarrisCornerImage(const VqdByteImage* image, VqdIntImage* response, int k, const VqdIntRect* rect,
                                   VqdIntRect* outRect, int* max)
{
    return Harris(image, response, k, rect, outRect, max) ? VQD_INTER_OK : VQD_INTER_FAIL;
}

int VqdComparePt2ValueDesc(const void* a, const void* b)
{
    return CompareValueDesc<VqdPoint2D2>(a, b);
}

int VqdComparePtValueDesc(const void* a, const void* b)
{
    return CompareValueDesc<VqdPoint2D>(a, b);
}

VqdError VqdGoodFeaturesToTrack2(const VqdIntImage* response, VqdPoint2D2* out, int* count, VqdPoint2D2* candidates,
                                 int maxCandidates, int minResponse, VqdPoint2D2 minDistance, const VqdIntRect* rect,
                                 const VqdIntRect* validRect, int* candidateCount)
{
    if (!count)
        return VQD_ERR_INVALID_ARG;
    // count carries the capacity in and the number of points out. It is cleared before the other
    // checks so that a failure reports no points.
    const int capacity = *count;
    *count = 0;
    // validRect bounds every neighbour read, so it must lie inside the response image.
    if (!response || !response->data || !out || capacity < 1 || minDistance.y < 0 || minDistance.x < 0 ||
        minResponse < 0 || response->channels != 1 || (rect && !ValidIntRect(rect, response)) ||
        !ValidIntRect(validRect, response) || (maxCandidates > 0 && !candidates))
        return VQD_ERR_INVALID_ARG;
    // A candidate limit below 1 is accepted and gives an empty result; this is the one case where
    // candidates may be null.
    const int n =
        maxCandidates < 1 ? 0 : FindCandidates(response, rect, *validRect, minResponse, candidates, maxCandidates);
    *count = Thin(candidates, n, out, capacity, minDistance.y, minDistance.x, VqdComparePt2ValueDesc, true);
    // Counts the maxima before thinning, so it can exceed the number of points returned.
    if (candidateCount)
        *candidateCount = n;
    return VQD_OK;
}

VqdErrorInter VqdGoodFeaturesToTrack(const VqdIntImage* response, int responseMax, VqdPoint2D* out, int* count,
                                     int quality, VqdPoint2D minDistance, const VqdIntRect* rect,
                                     const VqdIntRect* validRect, int* candidateCount, int* candidateLimit)
{
    if (!count)
        return VQD_INTER_FAIL;
    const int capacity = *count;
    *count = 0;
    if (!response || !response->data || !out || capacity < 1 || minDistance.y < 0 || minDistance.x < 0 || quality < 0 ||
        response->channels != 1 || (rect && !ValidIntRect(rect, response)) || !ValidIntRect(validRect, response))
        return VQD_INTER_FAIL;
    // quality is in 1/1024 of the strongest response, which is taken as at least 250000 so that a
    // flat picture does not turn noise into corners. Quality 10 gives 9765 for a maximum of
    // 1000000, but 2441 for a maximum of 1000.
    const int64_t threshold = (int64_t(quality) * std::max<int64_t>(responseMax, 250000)) >> 10;
    // Room for two candidates per element of the scanned rows.
    const VqdIntRect inner{validRect->top + 1, validRect->left + 1, SubSat(validRect->bottom, 1),
                           SubSat(validRect->right, 1)};
    const VqdIntRect area = VqdClipRect(inner, VqdIntRect{0, 0, response->height, response->width});
    // For 714 scanned rows and a stride of 1280 this is 1827840 points. The cap keeps the limit
    // within int.
    const int64_t limit = std::min<int64_t>(int64_t(area.bottom - area.top) * response->stride * 2, 1 << 30);
    if (candidateLimit)
        *candidateLimit = int(limit);
    int n = 0;
    VqdPoint2D* scratch = nullptr;
    // With nothing to scan, scratch stays null and n stays 0, which both Thin and free accept.
    if (limit > 0) {
        scratch = static_cast<VqdPoint2D*>(std::malloc(size_t(limit) * sizeof(VqdPoint2D)));
        if (!scratch)
            return VQD_INTER_FAIL;
        n = FindCandidates(response, rect, *validRect, threshold, scratch, int(limit));
    }
    *count = Thin(scratch, n, out, capacity, minDistance.y, minDistance.x, VqdComparePtValueDesc, false);
    std::free(scratch);
    if (candidateCount)
        *candidateCount = n;
    return VQD_INTER_OK;
}

// Replaces each point's value with a 9-bit pattern of its 3 x 3 neighbourhood, one pyramid level
// up from the given one.
VqdError VqdMeasurePtContrast2(VqdPoint2D2* points, int count, uint32_t level, const VqdBytePyramid* pyramid)
{
    // The 64-bit sum keeps the largest level from wrapping to 0 and passing the check.
    if (!points || !pyramid || !pyramid->images || uint64_t(level) + 1 >= pyramid->levels)
        return VQD_ERR_INVALID_ARG;
    const VqdByteImage* img = pyramid->images[level + 1];
    if (!img || !img->data || img->width == 0 || img->height == 0)
        return VQD_ERR_INVALID_ARG;
    const int64_t h = img->height, w = img->width;
    for (int i = 0; i < count; ++i) {
        // Halves the coordinates to match the next level.
        const int64_t cy = points[i].y >> 1, cx = points[i].x >> 1;
        int32_t s[9];
        // Reads are held inside the level: a point at its edge sees the edge repeated.
        for (int dy = -1, n = 0; dy <= 1; ++dy) {
            const int64_t y = std::clamp<int64_t>(cy + dy, 0, h - 1);
            const uint8_t* row = img->data + size_t(y) * img->stride;
            for (int dx = -1; dx <= 1; ++dx, ++n)
                s[n] = row[size_t(std::clamp<int64_t>(cx + dx, 0, w - 1)) * img->channels];
        }
        // The mean leaves out the centre, s[4], so that eight samples can be averaged with a
        // shift.
        const int32_t mean = (s[0] + s[1] + s[2] + s[3] + s[5] + s[6] + s[7] + s[8]) >> 3;
        int32_t code = 0;
        // Bit n is set when sample n, in row order, reaches the mean. A flat patch gives 511; a
        // centre of 50 among neighbours of 100 clears only bit 4 and gives 495.
        for (int n = 0; n < 9; ++n)
            code |= (s[n] >= mean ? 1 : 0) << n;
        points[i].value = code;
    }
    return VQD_OK;
}

VqdError RenderCvgPt(const VqdPoint2D2* point, VqdByteImage* image, int shift, int size, uint8_t value)
{
    // Shifting a 32-bit coordinate by more than 31 would be undefined.
    if (!point || !image || !image->data || shift < 0 || shift > 31 || size < 0)
        return VQD_ERR_INVALID_ARG;
    const int64_t cy = point->y >> shift, cx = point->x >> shift;
    // The odd pixel goes to the bottom and right: size 5 covers cy - 2 to cy + 2, size 4 covers cy
    // - 2 to cy + 1.
    const int64_t half = size / 2, odd = size % 2;
    const int64_t y0 = std::max<int64_t>(cy - half, 0), y1 = std::min<int64_t>(cy + half + odd, image->height);
    const int64_t x0 = std::max<int64_t>(cx - half, 0), x1 = std::min<int64_t>(cx + half + odd, image->width);
    // A square wholly outside on any side leaves an empty range, whose end
    // may be negative: it must not reach the unsigned column loop.
    if (y0 >= y1 || x0 >= x1)
        return VQD_OK;
    for (int64_t y = y0; y < y1; ++y) {
        uint8_t* row = image->data + size_t(y) * image->stride;
        // Covers every channel of the square. Taking the maximum means drawing never darkens a
        // pixel, so overlapping squares give the same result in any order.
        for (size_t i = size_t(x0) * image->channels; i < size_t(x1) * image->channels; ++i)
            row[i] = std::max(row[i], value);
    }
    return VQD_OK;
}
