/*
 * Smooths one-channel byte images, measures their edges and takes integer square roots. Both
 * filters check the image pair with one helper, fill the border rows themselves and hand each
 * inner row, with its source neighbours, to a row kernel. Output goes to a separate record because
 * later rows still read the source rows above.
 */
#include "analysis/vqdfilter.h"

#include <cstring>

#include "analysis/vqdrows.h"
#include "analysis/vqdtarget.h"

namespace {

bool SameOneChannelSize(const VqdByteImage* src, const VqdByteImage* dst)
{
    return src && dst && src != dst && src->width == dst->width && src->height == dst->height &&
           src->channels == 1 && dst->channels == 1;
}

} // namespace

VQD_VECTOR_CLONES VqdErrorInter VqdGaussianSmooth5x5(const VqdByteImage* src, VqdByteImage* dst)
{
    if (!SameOneChannelSize(src, dst) || src->height < 2)
        return VQD_INTER_FAIL;
    const size_t w = src->width, h = src->height;
    auto srow = [src](size_t y) { return src->data + y * src->stride; };
    auto drow = [dst](size_t y) { return dst->data + y * dst->stride; };
    // A height of 2 or 3 lists some rows twice, which only repeats the copy; below 2, h - 2 would
    // wrap.
    for (size_t y : {size_t(0), size_t(1), h - 2, h - 1})
        std::memcpy(drow(y), srow(y), w);
    if (h < 5)
        return VQD_INTER_OK;
    for (size_t y = 2; y + 2 < h; ++y) {
        const uint8_t* const r[5] = {srow(y - 2), srow(y - 1), srow(y), srow(y + 1), srow(y + 2)};
        VqdGaussRow(r, w, drow(y));
    }
    return VQD_INTER_OK;
}

VQD_VECTOR_CLONES VqdErrorInter VqdSobelFilter(const VqdByteImage* src, VqdByteImage* dst)
{
    if (!SameOneChannelSize(src, dst))
        return VQD_INTER_FAIL;
    const size_t w = src->width, h = src->height;
    if (w == 0 || h == 0)
        return VQD_INTER_OK;
    std::memset(dst->data, 0, w);
    std::memset(dst->data + (h - 1) * dst->stride, 0, w);
    for (size_t y = 1; y + 1 < h; ++y) {
        const uint8_t* m = src->data + y * src->stride;
        uint8_t* out = dst->data + y * dst->stride;
        out[0] = 0;
        out[w - 1] = 0;
        VqdSobelInner(m - src->stride, m, m + src->stride, out, w);
    }
    return VQD_INTER_OK;
}

int64_t Vqdint_sqrt(int64_t x)
{
    if (x < 2)
        return x;
    // Finds one bit of the root per pass, starting at 2^28 = (2^14)^2. For x = 10, bit 4 leaves
    // rest 6 and result 4, then bit 1 compares 5 with 6 and ends at result 3.
    int64_t result = 0, bit = int64_t(1) << 28, rest = x;
    for (int i = 0; i < 15; ++i) {
        const int64_t t = result + bit;
        result >>= 1;
        if (t <= rest) {
            rest -= t;
            result += bit;
        }
        bit >>= 2;
    }
    return result;
}
