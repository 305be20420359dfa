/*
 * Assembles frames in memory for tests by copying plain structs byte for byte in front of their
 * payload. MakeMediaInfo and MakeKeyPayload produce payloads, which MakeFrameBuffer puts behind a
 * header.
 */
#include "tests/common/framebuilder.h"

#include <cstring>

namespace oxutest {

GstBuffer* MakeFrameBuffer(const FrameFields& f, const std::vector<uint8_t>& payload)
{
    OxuFrameHeader h{};
    h.type = f.type;
    h.subtype = f.subtype;
    h.seconds = f.seconds;
    h.milliseconds = f.milliseconds;
    h.length = static_cast<uint32_t>(payload.size());
    h.extra = f.extra;
    // One allocation holds both parts, and the fills copy into it, so `payload` may go away after
    // the call. The caller owns the returned buffer.
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, sizeof(h) + payload.size(), nullptr);
    gst_buffer_fill(buf, 0, &h, sizeof(h));
    // An empty vector may have a null data pointer, so the copy is skipped.
    if (!payload.empty())
        gst_buffer_fill(buf, sizeof(h), payload.data(), payload.size());
    return buf;
}

std::vector<uint8_t> MakeMediaInfo(uint32_t video_codec, uint32_t width, uint32_t height)
{
    __OxuMediaInfo info;
    OxuMediaInfoReset(info);
    // For video, word1 carries the width and word2 the height.
    info.video.codec = video_codec;
    info.video.word1 = width;
    info.video.word2 = height;
    std::vector<uint8_t> out(sizeof(info));
    std::memcpy(out.data(), &info, sizeof(info));
    return out;
}

__VideoFrame MakeVideoFrame(uint32_t type, uint32_t subtype, std::vector<uint8_t>& payload)
{
    __VideoFrame f{};
    f.type = type;
    f.subtype = subtype;
    f.size = static_cast<uint32_t>(payload.size());
    f.capacity = f.size;
    // The record points into `payload`, which must outlive it and must not be resized meanwhile.
    f.data = payload.data();
    return f;
}

std::vector<uint8_t> MakeKeyPayload(uint32_t codec, uint32_t width, uint32_t height, const std::vector<uint8_t>& coded)
{
    OxuKeyFramePrefix p{codec, width, height};
    std::vector<uint8_t> out(sizeof(p) + coded.size());
    std::memcpy(out.data(), &p, sizeof(p));
    if (!coded.empty())
        std::memcpy(out.data() + sizeof(p), coded.data(), coded.size());
    return out;
}

} // namespace oxutest
