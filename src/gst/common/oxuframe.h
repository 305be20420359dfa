#pragma once
// The frame records that travel between the sources, the frame sinks and the
// sub-pipelines. On the WebSocket every u32/u64 word is big-endian; in the
// buffers between elements they are in host order.

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef struct _GstBuffer GstBuffer;

// Frame types (header word at offset 0).
enum : uint32_t {
    OXU_FRAME_VIDEO = 1,
    OXU_FRAME_AUDIO = 2,
    OXU_FRAME_MEDIAINFO = 3,
    OXU_FRAME_MUXED = 7,
};

// Frame subtypes (header word at offset 4).
enum : uint32_t {
    OXU_SUBTYPE_KEY = 1,
    OXU_SUBTYPE_OTHER = 2,
    OXU_SUBTYPE_MEDIAINFO = 4,
};

// Codec numbers of the key-frame prefix and of the media-information block.
enum __OxuCodecType : uint32_t {
    OXU_CODEC_H264 = 96,
    OXU_CODEC_H265 = 98,
    OXU_CODEC_VP9 = 99,
    OXU_CODEC_AV1 = 101,
    OXU_CODEC_NONE = 254,
};

//  0               4               8               12
// +---------------+---------------+---------------+-------------------------------+
// |     type      |    subtype    |   reserved    |   seconds (u64, unaligned)    |
// +---------------+---------------+---------------+---------------+---------------+
// 20              24              28              32
// | milliseconds  | payload length|  extra word   |  payload ...
#pragma pack(push, 1)
struct OxuFrameHeader {
    uint32_t type;
    uint32_t subtype;
    uint32_t reserved;
    uint64_t seconds;
    uint32_t milliseconds;
    uint32_t length;
    uint32_t extra;
};
#pragma pack(pop)
static_assert(sizeof(OxuFrameHeader) == 32, "frame header is 32 bytes");
static_assert(offsetof(OxuFrameHeader, seconds) == 12, "seconds at offset 12");
static_assert(offsetof(OxuFrameHeader, extra) == 28, "extra word at offset 28");

constexpr size_t OXU_FRAME_HEADER_SIZE = sizeof(OxuFrameHeader);

// Key frames (subtype 1) start with {codec, width, height}, then the coded data.
#pragma pack(push, 1)
struct OxuKeyFramePrefix {
    uint32_t codec;
    uint32_t width;
    uint32_t height;
};
#pragma pack(pop)
constexpr size_t OXU_KEY_PREFIX_SIZE = sizeof(OxuKeyFramePrefix);
static_assert(OXU_KEY_PREFIX_SIZE == 12, "key-frame prefix is 12 bytes");

// Payload of a media-information frame: a video and an audio half, then 32 bytes.
#pragma pack(push, 1)
struct __OxuMediaInfoHalf {
    uint32_t codec;
    uint32_t word1;
    uint32_t word2;
    uint32_t word3;
    uint8_t opaque[4096];
    uint32_t word4;
};
struct __OxuMediaInfo {
    __OxuMediaInfoHalf video;
    __OxuMediaInfoHalf audio;
    uint8_t trailing[32];
};
#pragma pack(pop)
static_assert(sizeof(__OxuMediaInfoHalf) == 4116, "media-information half is 4116 bytes");
static_assert(sizeof(__OxuMediaInfo) == 8264, "media-information block is 8264 bytes");
static_assert(offsetof(__OxuMediaInfo, audio) + offsetof(__OxuMediaInfoHalf, word4) == 8228, "audio word 4");

constexpr size_t OXU_MEDIAINFO_SIZE = sizeof(__OxuMediaInfo);

// Payload offsets of the ten u32 words of a media-information block.
constexpr size_t OXU_MEDIAINFO_WORD_OFFSETS[10] = {0, 4, 8, 12, 4112, 4116, 4120, 4124, 4128, 8228};

// Every holder of a block starts from zeros with both codecs set to none.
inline void OxuMediaInfoReset(__OxuMediaInfo& info)
{
    std::memset(&info, 0, sizeof(info));
    info.video.codec = OXU_CODEC_NONE;
    info.audio.codec = OXU_CODEC_NONE;
}

// One frame handed by reference; the payload is borrowed for the call only.
struct __VideoFrame {
    uint32_t type;
    uint32_t subtype;
    uint64_t seconds;
    uint32_t milliseconds;
    uint32_t size;
    uint8_t* data;
    uint32_t capacity;
    uint32_t extra;
    uint32_t extra2;
    // The buffer the payload lies in, at `bufferOffset`, when the frame came
    // in one (null otherwise): a consumer that keeps the payload past the call
    // shares that buffer's memory instead of copying the bytes.
    GstBuffer* buffer;
    uint32_t bufferOffset;
};

// The header's seconds field is not 8-byte aligned: copy it out byte-wise.
inline OxuFrameHeader OxuFrameHeaderRead(const uint8_t* bytes)
{
    OxuFrameHeader h;
    std::memcpy(&h, bytes, sizeof(h));
    return h;
}
