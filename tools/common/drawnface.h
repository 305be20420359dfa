#pragma once
// A frontal face drawn from filled ellipses on a flat background: a picture that
// OpenCV's frontal-face cascade finds. Shared by the tests and the demo, which
// must not build on the test fixtures.

#include <gst/video/video.h>

namespace oxudraw {

struct FaceBox {
    int x, y, w, h; // the skin oval's bounding box, in frame pixels, unclipped
};

// Fills a mapped BGRx or I420 frame with the flat background the faces stand on.
void FillBackground(GstVideoFrame* frame);

// Draws a face `height` pixels tall centred at (cx, cy) into a mapped BGRx or I420
// frame; parts outside the frame are cut off.
FaceBox DrawFace(GstVideoFrame* frame, int cx, int cy, int height);

} // namespace oxudraw
