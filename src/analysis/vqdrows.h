#pragma once
// Row kernels shared by the filters and the blur measure. Each walks plain row
// pointers with no branches in the inner loop, so the compiler vectorises it in
// 16-bit lanes: every intermediate fits (the Gaussian weights add up to 256, a
// Sobel sum is at most 2040).

#include <algorithm>
#include <cstddef>
#include <cstdint>

// out[i] = vertical 5-tap smoothing of column first + i of rows r[0..4].
template <typename Out>
[[gnu::always_inline]] inline void VqdGaussColumns(const uint8_t* const r[5], size_t first, size_t n, Out* out)
{
    const uint8_t* a = r[0] + first;
    const uint8_t* b = r[1] + first;
    const uint8_t* c = r[2] + first;
    const uint8_t* d = r[3] + first;
    const uint8_t* e = r[4] + first;
    for (size_t i = 0; i < n; ++i)
        out[i] = Out(uint16_t(22 * (a[i] + e[i]) + 58 * (b[i] + d[i]) + 96 * c[i]) >> 8);
}

// out[i] = horizontal 5-tap smoothing centred on in[i + 2].
[[gnu::always_inline]] inline void VqdGaussTaps(const uint16_t* in, size_t n, uint8_t* out)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(uint16_t(22 * (in[i] + in[i + 4]) + 58 * (in[i + 1] + in[i + 3]) + 96 * in[i + 2]) >> 8);
}

// One smoothed row from source rows r[0..4] (centred on r[2]). Columns 0, 1 and w-4 to w-1
// are smoothed vertically only, and rows under 7 wide get no horizontal pass. The horizontal
// pass reads a window of vertically smoothed values from the stack, so the output row is
// written once and never read back. Inlined so that each build of a caller gets its own copy.
[[gnu::always_inline]] inline void VqdGaussRow(const uint8_t* const r[5], size_t w, uint8_t* out)
{
    constexpr size_t kChunk = 256;
    if (w < 7) {
        VqdGaussColumns(r, 0, w, out);
        return;
    }
    VqdGaussColumns(r, 0, 2, out);
    VqdGaussColumns(r, w - 4, 4, out + w - 4);
    uint16_t window[kChunk + 4];
    for (size_t x0 = 2; x0 < w - 4; x0 += kChunk) {
        const size_t n = std::min(kChunk, w - 4 - x0);
        VqdGaussColumns(r, x0 - 2, n + 4, window);
        VqdGaussTaps(window, n, out + x0);
    }
}

// Columns 1 to w-2 of one Sobel output row from the rows above (t), at (m) and below (b):
// |Gx| + |Gy| halved, 255 from a sum of 512 on.
[[gnu::always_inline]] inline void VqdSobelInner(const uint8_t* t, const uint8_t* m, const uint8_t* b, uint8_t* out,
                                                 size_t w)
{
    for (size_t x = 1; x + 1 < w; ++x) {
        const int16_t gy = int16_t((b[x - 1] + 2 * b[x] + b[x + 1]) - (t[x - 1] + 2 * t[x] + t[x + 1]));
        const int16_t gx = int16_t((t[x + 1] + 2 * m[x + 1] + b[x + 1]) - (t[x - 1] + 2 * m[x - 1] + b[x - 1]));
        const uint16_t half = uint16_t((gx < 0 ? -gx : gx) + (gy < 0 ? -gy : gy)) >> 1;
        out[x] = uint8_t(half > 255 ? 255 : half);
    }
}
