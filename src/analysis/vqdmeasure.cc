#include "analysis/vqdmeasure.h"

#include <algorithm>
#include <cstring>

#include "analysis/vqdfilter.h"
#include "analysis/vqdrows.h"
#include "analysis/vqdtarget.h"

namespace {

bool SameSize(const VqdByteImage* a, const VqdByteImage* b)
{
    return a->width == b->width && a->height == b->height;
}

constexpr int kEdgeMin = 33;  // Sobel value that counts as an edge
constexpr int kSharpMin = 11; // loss under smoothing that makes an edge sharp
constexpr size_t kCountRun = 1u << 15;

constexpr uint32_t kGrid = 16;   // blocks per side
constexpr uint32_t kMargin = 8;  // pixels left out on every side
constexpr uint32_t kDropped = 8; // largest deviations left out
constexpr size_t kStrip = 512;   // columns accumulated at a time
constexpr uint32_t kRowRun = 1u << 15; // rows per column sum, well inside 32 bits

} // namespace

VQD_VECTOR_CLONES VqdErrorInter VqdMeasureBlur(const VqdByteImage* image, VqdByteImage* scratch1, VqdByteImage* scratch2, int* level)
{
    if (!image || !scratch1 || !scratch2 || !level || scratch1 == image || scratch2 == image ||
        !SameSize(image, scratch1) || !SameSize(image, scratch2) || image->channels != 1 ||
        scratch1->channels != 1 || scratch2->channels != 1)
        return VQD_INTER_FAIL;
    const size_t w = image->width, h = image->height;

    // One pass down the picture, two rows apart: row k of the smoothed picture goes into
    // scratch1, row k-1 of its Sobel magnitude into scratch2, and then the smoothed row k-2,
    // which nothing needs any more, is overwritten with the input's Sobel row k-2 and counted
    // against scratch2. The work images end as the separate filters would leave them, while
    // the rows in use stay in cache. Border pixels are 0 and never count.
    auto in = [image](size_t y) { return image->data + y * image->stride; };
    auto s1 = [scratch1](size_t y) { return scratch1->data + y * scratch1->stride; };
    auto s2 = [scratch2](size_t y) { return scratch2->data + y * scratch2->stride; };
    uint64_t edges = 0, sharp = 0;
    for (size_t k = 0; k < h + 2 && w > 0; ++k) {
        if (k < h) {
            if (h < 5 || k < 2 || k + 2 >= h) {
                std::memcpy(s1(k), in(k), w);
            } else {
                const uint8_t* const r[5] = {in(k - 2), in(k - 1), in(k), in(k + 1), in(k + 2)};
                VqdGaussRow(r, w, s1(k));
            }
        }
        if (k >= 1 && k - 1 < h) {
            const size_t y = k - 1;
            uint8_t* out = s2(y);
            if (y == 0 || y + 1 == h) {
                std::memset(out, 0, w);
            } else {
                out[0] = 0;
                out[w - 1] = 0;
                VqdSobelInner(s1(y - 1), s1(y), s1(y + 1), out, w);
            }
        }
        if (k >= 2 && k - 2 < h) {
            const size_t y = k - 2;
            uint8_t* a = s1(y);
            if (y == 0 || y + 1 == h) {
                std::memset(a, 0, w);
                continue;
            }
            a[0] = 0;
            a[w - 1] = 0;
            VqdSobelInner(in(y - 1), in(y), in(y + 1), a, w);
            const uint8_t* b = s2(y);
            // 16-bit counters vectorise best; a run of kCountRun columns cannot overflow them.
            for (size_t x0 = 1; x0 + 1 < w; x0 += kCountRun) {
                const size_t x1 = std::min(w - 1, x0 + kCountRun);
                uint16_t run_edges = 0, run_sharp = 0;
                for (size_t x = x0; x < x1; ++x) {
                    const uint8_t diff = a[x] > b[x] ? uint8_t(a[x] - b[x]) : uint8_t(b[x] - a[x]);
                    const uint16_t edge = a[x] >= kEdgeMin;
                    run_edges += edge;
                    run_sharp += edge & uint16_t(diff >= kSharpMin);
                }
                edges += run_edges;
                sharp += run_sharp;
            }
        }
    }

    // Fewer edges than a twelfth of the area are judged against a twelfth of the area.
    const uint64_t floor_count = uint64_t(w) * h / 12;
    const uint64_t d = std::max<uint64_t>({edges, floor_count, 1});
    const int64_t l = 100 - int64_t(100 * sharp / d);
    *level = int(std::max<int64_t>(l, 0));
    return VQD_INTER_OK;
}

VQD_VECTOR_CLONES VqdErrorInter VqdMeasureBlinding(const VqdByteImage* image, int* level)
{
    // Under 32 rows or columns some blocks would be empty.
    if (!image || !level || !image->data || image->channels != 1 || image->width < 2 * kGrid ||
        image->height < 2 * kGrid)
        return VQD_INTER_FAIL;
    const uint64_t w16 = image->width - 2 * kMargin, h16 = image->height - 2 * kMargin;

    // Block column k spans area columns [k * w16 / 16, (k + 1) * w16 / 16); area row y lies
    // in block row 16 * y / h16, so block row j spans [ceil(j * h16 / 16), ceil((j + 1) * h16 / 16)).
    uint32_t col_bound[kGrid + 1];
    uint32_t row_bound[kGrid + 1];
    for (uint32_t k = 0; k <= kGrid; ++k) {
        col_bound[k] = uint32_t(k * w16 / kGrid);
        row_bound[k] = uint32_t((k * h16 + kGrid - 1) / kGrid);
    }

    // Per block: pixel count, sum and sum of squares. 64-bit, so no frame size overflows them.
    uint64_t count[kGrid * kGrid], sum[kGrid * kGrid] = {}, squares[kGrid * kGrid] = {};
    for (uint32_t j = 0; j < kGrid; ++j)
        for (uint32_t k = 0; k < kGrid; ++k)
            count[j * kGrid + k] = uint64_t(row_bound[j + 1] - row_bound[j]) * (col_bound[k + 1] - col_bound[k]);

    // Column sums over a run of rows, then folded into the blocks: the inner loop is a plain
    // vertical accumulation that vectorises, and the fold costs one add per column and run.
    uint32_t col_sum[kStrip], col_squares[kStrip];
    for (uint32_t j = 0; j < kGrid; ++j) {
        uint64_t* block_sum = sum + j * kGrid;
        uint64_t* block_squares = squares + j * kGrid;
        for (uint32_t y0 = row_bound[j]; y0 < row_bound[j + 1]; y0 += kRowRun) {
            const uint32_t y1 = std::min(row_bound[j + 1], y0 + kRowRun);
            for (size_t x0 = 0; x0 < w16; x0 += kStrip) {
                const size_t n = std::min<size_t>(kStrip, w16 - x0);
                std::memset(col_sum, 0, n * sizeof(uint32_t));
                std::memset(col_squares, 0, n * sizeof(uint32_t));
                for (uint32_t y = y0; y < y1; ++y) {
                    const uint8_t* p = image->data + size_t(y + kMargin) * image->stride + kMargin + x0;
                    for (size_t i = 0; i < n; ++i) {
                        col_sum[i] += p[i];
                        col_squares[i] += uint32_t(p[i]) * p[i];
                    }
                }
                uint32_t k = 0;
                for (size_t i = 0; i < n; ++i) {
                    while (x0 + i >= col_bound[k + 1])
                        ++k;
                    block_sum[k] += col_sum[i];
                    block_squares[k] += col_squares[i];
                }
            }
        }
    }

    // Deviation of each block in grey levels.
    int64_t dev[kGrid * kGrid];
    for (uint32_t i = 0; i < kGrid * kGrid; ++i) {
        const int64_t n = int64_t(count[i]);
        const int64_t mean16 = int64_t(16 * sum[i]) / n;
        const int64_t v = 256 * (int64_t(squares[i]) / n) - mean16 * mean16;
        dev[i] = Vqdint_sqrt(std::max<int64_t>(v, 0) / 256);
    }

    // Leave out the largest deviations, first occurrence first.
    for (uint32_t drop = 0; drop < kDropped; ++drop) {
        int64_t best = 0;
        int64_t* at = nullptr;
        for (int64_t& r : dev) {
            if (r > best) {
                best = r;
                at = &r;
            }
        }
        if (at)
            *at = 0;
    }

    int64_t s1 = 0, s2 = 0;
    for (int64_t r : dev) {
        s1 += r;
        s2 += r * r;
    }
    const int64_t kept = kGrid * kGrid - kDropped;
    const int64_t m = 16 * s1 / kept;
    const int64_t v = std::max<int64_t>(256 * s2 / kept - m * m, 0);
    const int64_t l = 100 - 50 * Vqdint_sqrt(v) / 64;
    *level = int(std::clamp<int64_t>(l, 0, 100));
    return VQD_INTER_OK;
}
