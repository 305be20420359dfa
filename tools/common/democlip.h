#pragma once
// The demo's clip: twelve seconds at 25 frames a second of a drawn face that
// crosses a 1280x720 picture in the first nine and is gone after, H.264 in MP4
// (x264enc in a gst-launch-1.0 child). tools/oxu-demo plays it, and so does
// the test of the event listener.

#include <string>

namespace oxudraw {

constexpr int kDemoClipFrames = 300;
constexpr int kDemoClipFps = 25;
constexpr int kDemoFaceFrames = 225;

// Writes the clip to `path`; false when the encoding fails (it said why on standard error).
bool MakeDemoClip(const std::string& path);

} // namespace oxudraw
