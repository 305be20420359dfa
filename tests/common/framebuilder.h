#pragma once
// Builds header-framed buffers as the sources push them (host byte order).

#include <gst/gst.h>
#include <cstdint>
#include <vector>

#include "gst/common/oxuframe.h"

namespace oxutest {

struct FrameFields {
    uint32_t type = OXU_FRAME_VIDEO;
    uint32_t subtype = OXU_SUBTYPE_OTHER;
    uint64_t seconds = 0;
    uint32_t milliseconds = 0;
    uint32_t extra = 0;
};

// Header plus payload; the length word is the payload size.
GstBuffer* MakeFrameBuffer(const FrameFields& f, const std::vector<uint8_t>& payload);

// A media-information payload naming `video_codec` (audio codec none).
std::vector<uint8_t> MakeMediaInfo(uint32_t video_codec, uint32_t width = 0, uint32_t height = 0);

// A frame record over `payload` (borrowed), as a sink hands it to its front.
__VideoFrame MakeVideoFrame(uint32_t type, uint32_t subtype, std::vector<uint8_t>& payload);

// A key-frame payload: the {codec, width, height} prefix, then the coded bytes.
std::vector<uint8_t> MakeKeyPayload(uint32_t codec, uint32_t width, uint32_t height, const std::vector<uint8_t>& coded);

} // namespace oxutest
