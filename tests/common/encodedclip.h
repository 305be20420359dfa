#pragma once
// Test video from GStreamer's own encoders, cut into header-framed buffers as
// the sources push them: one media-information frame first, then one frame
// per access unit; key frames carry the {codec, width, height} prefix and
// start with their parameter sets.

#include <gst/gst.h>
#include <gst/video/video.h>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gst/common/oxuframe.h"

namespace oxutest {

struct AccessUnit {
    std::vector<uint8_t> data; // Annex B
    bool key;
};

struct EncodedClip {
    uint32_t codec = OXU_CODEC_H264; // OXU_CODEC_H264 (x264enc) or OXU_CODEC_H265 (x265enc)
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<AccessUnit> units; // 25 a second, a key frame every second
};

struct ClipSpec {
    uint32_t codec = OXU_CODEC_H264;
    int frames = 50;
    int width = 320;
    int height = 240;
    std::string format = "I420"; // of the raw video the encoder is given
    // videotestsrc's "pattern" nick, plus any further videotestsrc settings.
    std::string pattern = "smpte";
    std::string extra;
    // In place of videotestsrc: fills each mapped I420 frame (index from 0).
    std::function<void(int index, GstVideoFrame* frame)> draw;
};

// Encodes the clip with x264enc or x265enc in a child process (bounded wait);
// an empty clip when the encoder is missing or fails.
EncodedClip EncodeClip(const ClipSpec& spec);

// Header-framed buffers of the clip: the media-information frame, then every
// access unit, stamped from `seconds`/`milliseconds` on in steps of `stepMs`.
std::vector<GstBuffer*> FrameClip(const EncodedClip& clip, uint64_t seconds, uint32_t milliseconds,
                                  uint32_t stepMs = 40);
// The same with a stamp of its own (milliseconds) for each access unit; the
// media-information frame carries the first.
std::vector<GstBuffer*> FrameClip(const EncodedClip& clip, const std::vector<uint64_t>& stampsMs);

} // namespace oxutest
