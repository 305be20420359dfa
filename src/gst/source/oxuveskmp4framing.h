#pragma once
// Access-unit framing of the MP4 reader: every access unit of the video track
// becomes frames for the source's queue.
//   - one media-information frame (type 3), just before the first key frame;
//   - key frames (type 1, subtype 1): {codec, width, height} in host order,
//     then for H.264/H.265 the parameter sets in Annex B form unless the access
//     unit carries its own, then the coded data;
//   - other frames (type 1, subtype 2): the coded data alone.
// Access units before the first key frame are dropped. All state is used on the
// one streaming thread that feeds the reader's app sink.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine-standin/h264parser.h"
#include "engine-standin/h265parser.h"
#include "gst/common/oxuframe.h"
#include "gst/source/tavtranscframecallback.h"

struct _GstAV1Parser;
struct Vp9Parser;
struct OxuAv1Scratch;

class OxuVeskMP4Framing {
public:
    // Frame-buffer memory, released with free(); tests inject failures.
    using Allocator = void* (*)(size_t);

    static constexpr int kCacheSize = 4096;
    static constexpr int kStartCodeSize = 4;

    explicit OxuVeskMP4Framing(TavTranscFrameCallback& callback, Allocator alloc = nullptr);
    ~OxuVeskMP4Framing();
    OxuVeskMP4Framing(const OxuVeskMP4Framing&) = delete;
    OxuVeskMP4Framing& operator=(const OxuVeskMP4Framing&) = delete;

    // The video codec word of the media information: selects the framing.
    void SetVideoCodec(uint32_t codec) { m_info.video.codec = codec; }
    uint32_t VideoCodec() const { return m_info.video.codec; }

    void ProcessFrame(unsigned char* data, int size, unsigned long long seconds, unsigned long long milliseconds);

    // Makes the frame buffer hold at least `needed` bytes, growing it to twice
    // that. False, with the buffer left as it was, when the memory cannot be had
    // or `needed` does not fit the 32-bit capacity.
    bool Reserve(uint64_t needed);
    uint32_t Capacity() const { return m_capacity; }

private:
    // A parameter-set cache: 00 00 00 01 and the latest unit that parsed.
    struct Cache {
        uint8_t bytes[kCacheSize];
        int length = 0;
    };

    struct Stamp {
        unsigned long long seconds;
        unsigned long long milliseconds;
    };

    void ProcessFrameH264(unsigned char* data, int size, const Stamp& stamp);
    void ProcessFrameH265(unsigned char* data, int size, const Stamp& stamp);
    void ProcessFrameVP9(unsigned char* data, int size, const Stamp& stamp);
    void ProcessFrameAV1(unsigned char* data, int size, const Stamp& stamp);

    // The media-information gate: false when the access unit must be dropped.
    bool PassGate(bool key, const Stamp& stamp);
    static bool Store(Cache& cache, const unsigned char* nal, int size);
    // Appends bytes to the frame being built; the buffer has been reserved.
    uint8_t* Put(uint8_t* at, const void* bytes, size_t size);
    uint8_t* PutPrefix(uint8_t* at, uint32_t width, uint32_t height);
    uint8_t* PutCache(uint8_t* at, const Cache& cache);
    void Send(uint32_t subtype, const Stamp& stamp, const uint8_t* payload, uint64_t size, uint32_t capacity);

    TavTranscFrameCallback& m_callback;
    Allocator m_alloc;
    __OxuMediaInfo m_info;
    Cache m_sps, m_pps, m_vps;
    uint8_t* m_buffer = nullptr;
    uint32_t m_capacity = 0;
    bool m_infoPending = true;
    uint32_t m_width = 0, m_height = 0;
    Vp9Parser* m_vp9 = nullptr;
    _GstAV1Parser* m_av1 = nullptr;
    std::unique_ptr<OxuAv1Scratch> m_av1Records; // parse targets, made with the AV1 parser
    // Reused from one access unit to the next, so framing allocates nothing.
    std::vector<CodecParser::H264::NalUnit> m_units264;
    std::vector<CodecParser::H265::NalUnit> m_units265;
};
