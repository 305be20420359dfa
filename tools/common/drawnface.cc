/*
 * Paints a simple frontal face into a mapped BGRx or I420 frame out of filled ellipses. DrawFace
 * and FillBackground describe ellipses in frame pixels, Fill turns the colour into the bytes of
 * the frame's format, and FillPlane writes them into one plane, clipped to its edges. Nothing is
 * blended and no state is kept between calls: a later ellipse covers an earlier one, so the
 * background has to come first and the order inside DrawFace shapes the picture.
 */
#include "tools/common/drawnface.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace oxudraw {
namespace {

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb kBackground{96, 112, 128};
constexpr Rgb kSkin{226, 178, 146};
constexpr Rgb kHair{58, 40, 28};
constexpr Rgb kBrow{52, 36, 28};
constexpr Rgb kEye{32, 24, 24};
constexpr Rgb kNose{188, 138, 110};
constexpr Rgb kMouth{150, 56, 62};

// An ellipse in frame pixels: centre and radii.
struct Ellipse {
    double cx, cy, rx, ry;
};

// Rounds before it limits: 254.6 becomes 255, and 255.6 becomes 256 and then 255.
uint8_t Clamp(double v)
{
    return uint8_t(std::clamp(std::lround(v), 0l, 255l));
}

// In the frame's own colour matrix and range (BT.709 for HD sizes by default).
void ToYuv(const GstVideoColorimetry& colorimetry, Rgb c, uint8_t yuv[3])
{
    // These weights stay in use when the frame's matrix supplies none.
    gdouble kr = 0.299, kb = 0.114;
    gst_video_color_matrix_get_Kr_Kb(colorimetry.matrix, &kr, &kb);
    const double y = kr * c.r + (1 - kr - kb) * c.g + kb * c.b;
    // The divisors scale both differences to -127.5..127.5: for pure blue, (255 - 255 * kb) / (2 *
    // (1 - kb)) = 127.5.
    const double u = (c.b - y) / (2 * (1 - kb)), v = (c.r - y) / (2 * (1 - kr));
    const bool full = colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
    // Limited range maps 0..255 to 16..235 for luma, and chroma to 16..240 around 128.
    yuv[0] = Clamp(full ? y : 16 + y * 219 / 255);
    yuv[1] = Clamp(128 + (full ? u : u * 224 / 255));
    yuv[2] = Clamp(128 + (full ? v : v * 224 / 255));
}

// Sets every sample of one plane whose centre lies inside `e`. A plane sample covers
// `sub` x `sub` frame pixels; `bytes` is the sample's value, `size` bytes long.
void FillPlane(GstVideoFrame* frame, int plane, int sub, const Ellipse& e, const uint8_t* bytes, int size)
{
    const int width = GST_VIDEO_FRAME_COMP_WIDTH(frame, plane);
    const int height = GST_VIDEO_FRAME_COMP_HEIGHT(frame, plane);
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, plane);
    auto* data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, plane));
    // Row j belongs to the ellipse when its centre (j + 0.5) * sub does. With sub 2, cy 10 and ry
    // 4 the rows are 3 to 6, whose centres lie at 7 to 13.
    const int top = std::max(0, int(std::ceil((e.cy - e.ry) / sub - 0.5)));
    const int bottom = std::min(height - 1, int(std::floor((e.cy + e.ry) / sub - 0.5)));
    for (int j = top; j <= bottom; ++j) {
        const double dy = ((j + 0.5) * sub - e.cy) / e.ry;
        // Rounding can leave dy slightly beyond 1, and the square root below would then be NaN.
        if (dy * dy > 1.0)
            continue;
        const double half = e.rx * std::sqrt(1.0 - dy * dy);
        const int left = std::max(0, int(std::ceil((e.cx - half) / sub - 0.5)));
        const int right = std::min(width - 1, int(std::floor((e.cx + half) / sub - 0.5)));
        uint8_t* row = data + gsize(j) * stride;
        for (int i = left; i <= right; ++i)
            std::copy(bytes, bytes + size, row + gsize(i) * size);
    }
}

void Fill(GstVideoFrame* frame, const Ellipse& e, Rgb c)
{
    if (GST_VIDEO_FRAME_FORMAT(frame) == GST_VIDEO_FORMAT_I420) {
        uint8_t yuv[3];
        ToYuv(GST_VIDEO_INFO_COLORIMETRY(&frame->info), c, yuv);
        FillPlane(frame, 0, 1, e, &yuv[0], 1);
        FillPlane(frame, 1, 2, e, &yuv[1], 1);
        FillPlane(frame, 2, 2, e, &yuv[2], 1);
    } else {
        const uint8_t bgrx[4] = {c.b, c.g, c.r, 255};
        FillPlane(frame, 0, 1, e, bgrx, 4);
    }
}

} // namespace

void FillBackground(GstVideoFrame* frame)
{
    // Radii as long as the full sides reach the corners: there each term is 0.5 squared, and 0.25
    // + 0.25 is below 1.
    const double w = GST_VIDEO_FRAME_WIDTH(frame), h = GST_VIDEO_FRAME_HEIGHT(frame);
    // One ellipse that holds the whole frame.
    Fill(frame, {w / 2, h / 2, w, h}, kBackground);
}

FaceBox DrawFace(GstVideoFrame* frame, int cx, int cy, int height)
{
    const double x = cx, y = cy, h = height;
    const double rx = 0.38 * h, ry = 0.5 * h;
    // Hair goes first. It reaches 0.54 h above the centre and the skin 0.5 h, so a rim stays
    // visible at the top.
    Fill(frame, {x, y - 0.12 * h, 0.42 * h, 0.42 * h}, kHair);
    Fill(frame, {x, y, rx, ry}, kSkin);
    for (double side : {-1.0, 1.0}) {
        Fill(frame, {x + side * 0.17 * h, y - 0.19 * h, 0.11 * h, 0.03 * h}, kBrow);
        Fill(frame, {x + side * 0.17 * h, y - 0.09 * h, 0.075 * h, 0.04 * h}, kEye);
    }
    Fill(frame, {x, y + 0.07 * h, 0.045 * h, 0.1 * h}, kNose);
    Fill(frame, {x, y + 0.26 * h, 0.13 * h, 0.04 * h}, kMouth);
    // For a height of 220 the box is 167 by 220. It may start at negative coordinates when the
    // face crosses the left or top edge.
    return FaceBox{int(std::lround(x - rx)), int(std::lround(y - ry)), int(std::lround(2 * rx)),
                   int(std::lround(2 * ry))};
}

} // namespace oxudraw
