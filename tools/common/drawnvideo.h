#pragma once
// Encodes pictures drawn in this process with GStreamer's encoders in a
// gst-launch-1.0 child, so that the encoders' memory never lives here: the
// child reads raw I420 frames from its standard input. Shared by the tests and
// the demo, which must not build on the test fixtures.

#include <gst/video/video.h>

#include <functional>
#include <string>

namespace oxudraw {

struct DrawnVideo {
    int width = 1280;
    int height = 720;
    int fps = 25;
    int frames = 25;
    // Fills frame `index` (a mapped I420 frame) completely.
    std::function<void(int index, GstVideoFrame* frame)> draw;
};

// Runs "fdsrc ! rawvideoparse ! <tail>" (tail: the rest of a gst-launch-1.0
// description, e.g. "x264enc ! h264parse ! mp4mux ! filesink location=a.mp4")
// in a child with the environment `env` (null: this process's), feeds it the
// drawn frames and waits for it, at most a minute. False when it fails.
bool EncodeDrawnVideo(const DrawnVideo& video, const std::string& tail, gchar** env = nullptr);

} // namespace oxudraw
