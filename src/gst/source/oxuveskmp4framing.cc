/*
 * Turns the samples of a media file into framed video messages for a callback. ProcessFrame picks
 * a routine by the codec in m_info; that routine parses the sample, decides whether it is a key
 * frame, reserves output space, lets PassGate send the pending media info, and then sends the
 * picture. Key frames get a prefix with codec and size, and for H.264 and H.265 the cached
 * parameter sets too. Caches, parsers, picture size and the output buffer persist between samples,
 * so samples have to arrive in stream order.
 */
#include "gst/source/oxuveskmp4framing.h"

#include <gst/codecparsers/gstav1parser.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine-standin/codecnalreader.h"
#include "engine-standin/vp9parser.h"

namespace {

// Annex B start code, put before each cached parameter set and each unit that is sent on its own.
constexpr uint8_t kStartCode[OxuVeskMP4Framing::kStartCodeSize] = {0, 0, 0, 1};

// nal_unit_type values that the framing tells apart.
enum : int {
    kH264Slice = 1,
    kH264Idr = 5,
    kH264Sei = 6,
    kH264Sps = 7,
    kH264Pps = 8,
    kH264Delimiter = 9,
};
enum : int {
    kH265FirstIrap = 16, // BLA_W_LP; IDR_N_LP (20) is the last one that makes a key frame
    kH265LastKey = 20,
    kH265Vps = 32,
    kH265Sps = 33,
    kH265Pps = 34,
    kH265PrefixSei = 39,
    kH265SuffixSei = 40,
};

// True for types 16 to 20, the BLA and IDR pictures. A CRA picture has type 21 and so falls
// outside.
bool H265Key(int type)
{
    return type >= kH265FirstIrap && type <= kH265LastKey;
}

// A parameter set fits its cache together with the start code.
bool Fits(int size)
{
    return size + OxuVeskMP4Framing::kStartCodeSize <= OxuVeskMP4Framing::kCacheSize;
}

void* DefaultAlloc(size_t size)
{
    return std::malloc(size);
}

} // namespace

// AV1 records are large: kept on the heap for the reader's life.
struct OxuAv1Scratch {
    GstAV1SequenceHeaderOBU sequence;
    GstAV1FrameHeaderOBU frame_header;
    GstAV1FrameOBU frame;
    GstAV1TileGroupOBU tile_group;
    GstAV1MetadataOBU metadata;
    GstAV1TileListOBU tile_list;
};

namespace {

// Keeps the parser's reference state in step with the stream, since later frame headers are read
// against it. Showing an existing frame again changes no references unless that frame is a key
// frame, which refreshes them.
void UpdateReferences(GstAV1Parser* parser, GstAV1FrameHeaderOBU& header)
{
    if (header.show_existing_frame && header.frame_type != GST_AV1_KEY_FRAME)
        return;
    gst_av1_parser_reference_frame_update(parser, &header);
}

} // namespace

OxuVeskMP4Framing::OxuVeskMP4Framing(TavTranscFrameCallback& callback, Allocator alloc)
    : m_callback(callback), m_alloc(alloc ? alloc : DefaultAlloc)
{
    OxuMediaInfoReset(m_info);
}

OxuVeskMP4Framing::~OxuVeskMP4Framing()
{
    std::free(m_buffer);
    // Each parser is created at the first sample of its codec, so either may be missing here.
    if (m_vp9)
        vp9_parser_free(m_vp9);
    if (m_av1)
        gst_av1_parser_free(m_av1);
}

void OxuVeskMP4Framing::ProcessFrame(unsigned char* data, int size, unsigned long long seconds,
                                     unsigned long long milliseconds)
{
    // An empty sample is let through, even with a null pointer, because the AV1 routine passes it
    // on as an empty frame.
    if (size < 0 || (!data && size > 0))
        return;
    const Stamp stamp{seconds, milliseconds};
    switch (m_info.video.codec) {
    case OXU_CODEC_H264:
        ProcessFrameH264(data, size, stamp);
        break;
    case OXU_CODEC_H265:
        ProcessFrameH265(data, size, stamp);
        break;
    case OXU_CODEC_VP9:
        ProcessFrameVP9(data, size, stamp);
        break;
    case OXU_CODEC_AV1:
        ProcessFrameAV1(data, size, stamp);
        break;
    default:
        break;
    }
}

// Makes room for `needed` bytes. The old content is not carried over, so this has to run before
// anything is written to the buffer. On false the buffer is unchanged and the caller drops the
// sample.
bool OxuVeskMP4Framing::Reserve(uint64_t needed)
{
    if (needed <= m_capacity)
        return true;
    if (needed > UINT32_MAX) {
        GST_WARNING("access unit of %" G_GUINT64_FORMAT " bytes dropped: too large", needed);
        return false;
    }
    // Doubling spares later allocations: a need of 300000 bytes gives 600000, enough for a
    // 500000-byte sample next. The cap keeps the result within the 32-bit capacity, so a need of
    // 3000000000 gives 4294967295.
    const uint64_t grown = std::min<uint64_t>(2 * needed, UINT32_MAX);
    // The old buffer goes only once the new one is there: a failed growth keeps it.
    void* buffer = m_alloc(grown);
    if (!buffer) {
        GST_WARNING("access unit dropped: no memory for %" G_GUINT64_FORMAT " bytes", grown);
        return false;
    }
    std::free(m_buffer);
    m_buffer = static_cast<uint8_t*>(buffer);
    m_capacity = static_cast<uint32_t>(grown);
    return true;
}

// Sends the media info once, just before the first key frame after it became pending. The callers
// have already returned for a non-key sample in that state, so they can ignore the result.
bool OxuVeskMP4Framing::PassGate(bool key, const Stamp& stamp)
{
    if (!m_infoPending)
        return true;
    if (!key)
        return false;
    __VideoFrame frame{};
    frame.type = OXU_FRAME_MEDIAINFO;
    frame.subtype = OXU_SUBTYPE_MEDIAINFO;
    frame.seconds = stamp.seconds;
    frame.milliseconds = static_cast<uint32_t>(stamp.milliseconds);
    frame.size = OXU_MEDIAINFO_SIZE;
    // Points at the member itself, so the receiver sees the values as they stand during the
    // callback.
    frame.data = reinterpret_cast<uint8_t*>(&m_info);
    frame.capacity = OXU_MEDIAINFO_SIZE;
    m_infoPending = false;
    m_callback.OnTranscFrame(frame);
    return true;
}

// Keeps a parameter set in start code form, ready to be copied into a key frame. A set that is too
// large leaves the previous one in place.
bool OxuVeskMP4Framing::Store(Cache& cache, const unsigned char* nal, int size)
{
    if (!Fits(size))
        return false;
    std::memcpy(cache.bytes, kStartCode, kStartCodeSize);
    std::memcpy(cache.bytes + kStartCodeSize, nal, static_cast<size_t>(size));
    cache.length = size + kStartCodeSize;
    return true;
}

// Appends bytes and returns the position behind them, so that calls can be chained. It does no
// bounds check: Reserve must have covered the sum. The size test avoids calling memcpy with a null
// source.
uint8_t* OxuVeskMP4Framing::Put(uint8_t* at, const void* bytes, size_t size)
{
    if (size > 0)
        std::memcpy(at, bytes, size);
    return at + size;
}

uint8_t* OxuVeskMP4Framing::PutPrefix(uint8_t* at, uint32_t width, uint32_t height)
{
    const OxuKeyFramePrefix prefix{m_info.video.codec, width, height};
    return Put(at, &prefix, sizeof(prefix));
}

uint8_t* OxuVeskMP4Framing::PutCache(uint8_t* at, const Cache& cache)
{
    return Put(at, cache.bytes, static_cast<size_t>(cache.length));
}

// Wraps a payload in a frame record and hands it over synchronously. The payload lies in the
// reused buffer or in the caller's sample, so the receiver must copy what it wants to keep. The
// cast to 32 bits loses nothing, because Reserve refuses larger needs and samples sent directly
// have an int size.
void OxuVeskMP4Framing::Send(uint32_t subtype, const Stamp& stamp, const uint8_t* payload, uint64_t size,
                             uint32_t capacity)
{
    __VideoFrame frame{};
    frame.type = OXU_FRAME_VIDEO;
    frame.subtype = subtype;
    frame.seconds = stamp.seconds;
    frame.milliseconds = static_cast<uint32_t>(stamp.milliseconds);
    frame.size = static_cast<uint32_t>(size);
    frame.data = const_cast<uint8_t*>(payload);
    frame.capacity = capacity;
    m_callback.OnTranscFrame(frame);
}

// Works in two passes. The first walks the units, refreshes the cached parameter sets and counts
// the units that are neither parameter sets, SEI nor delimiters; the second sends either the
// single picture unit or the sample as a whole.
void OxuVeskMP4Framing::ProcessFrameH264(unsigned char* data, int size, const Stamp& stamp)
{
    CodecParser::CodecNalReader reader(data, size, 0, false);
    CodecParser::H264::Parser parser;
    bool key = false;
    int counted = 0;
    bool spsSeen = false;
    int skip = 0;
    m_units264.clear();

    const unsigned char* nal;
    int nalSize;
    while (reader.read(nal, nalSize)) {
        CodecParser::H264::NalUnit unit;
        unit.parseNalUnit(nal, nalSize);
        switch (unit.nal_unit_type) {
        case kH264Idr:
            ++counted;
            key = true;
            break;
        case kH264Sei:
            break;
        case kH264Sps: {
            auto sps = std::make_shared<CodecParser::H264::SPS>();
            // The cache and the picture size change only after a successful parse, so a broken set
            // does not displace a good one.
            if (Fits(nalSize) && parser.parseSps(sps, &unit)) {
                Store(m_sps, nal, nalSize);
                // The size is counted in 16-sample macroblocks: 119 + 1 across gives 1920, and 67
                // + 1 down gives 1088.
                m_width = 16 * (sps->pic_width_in_mbs_minus1 + 1);
                m_height = 16 * (sps->pic_height_in_map_units_minus1 + 1);
                spsSeen = true;
            }
            break;
        }
        case kH264Pps: {
            auto pps = std::make_shared<CodecParser::H264::PPS>();
            if (Fits(nalSize) && parser.parsePps(pps, &unit))
                Store(m_pps, nal, nalSize);
            break;
        }
        case kH264Delimiter:
            // A leading delimiter is left out, with the start code before it.
            if (m_units264.empty())
                skip = static_cast<int>(nal + nalSize - data);
            break;
        default:
            ++counted;
            break;
        }
        m_units264.push_back(unit);
    }

    // Nothing is sent before the first key frame, but parameter sets found in this sample have
    // already been cached for it.
    if (m_infoPending && !key)
        return;

    // SPS, PPS, SEI and one IDR slice count as 1, so the slice goes out alone behind the cached
    // sets. A picture of two slices counts as 2 and is sent whole, which keeps its slices in one
    // frame.
    const bool byUnit = counted <= 1;
    const uint64_t params = static_cast<uint64_t>(m_sps.length) + static_cast<uint64_t>(m_pps.length);
    uint64_t needed = 0;
    if (byUnit) {
        for (const CodecParser::H264::NalUnit& unit : m_units264) {
            // Each unit is built at the start of the same buffer, so the largest one decides the
            // size, not the sum.
            if (unit.nal_unit_type == kH264Idr)
                needed = std::max<uint64_t>(needed, OXU_KEY_PREFIX_SIZE + params + kStartCodeSize + unit.size);
            else if (unit.nal_unit_type == kH264Slice)
                needed = std::max<uint64_t>(needed, kStartCodeSize + unit.size);
        }
    } else if (key) {
        // An upper bound: the cached sets are included even if the sample turns out to carry its
        // own. For a non-key sample the need stays 0, since it is not copied here.
        needed = params + static_cast<uint64_t>(size) + OXU_KEY_PREFIX_SIZE;
    }
    if (!Reserve(needed))
        return;
    // Comes after Reserve on purpose: if memory runs out, the media info stays pending and goes
    // out with a later key frame.
    PassGate(key, stamp);

    if (byUnit) {
        for (const CodecParser::H264::NalUnit& unit : m_units264) {
            if (unit.nal_unit_type == kH264Idr) {
                uint8_t* at = PutPrefix(m_buffer, m_width, m_height);
                at = PutCache(at, m_sps);
                at = PutCache(at, m_pps);
                at = Put(at, kStartCode, kStartCodeSize);
                at = Put(at, unit.data, static_cast<size_t>(unit.size));
                Send(OXU_SUBTYPE_KEY, stamp, m_buffer, at - m_buffer, m_capacity);
            } else if (unit.nal_unit_type == kH264Slice) {
                uint8_t* at = Put(m_buffer, kStartCode, kStartCodeSize);
                at = Put(at, unit.data, static_cast<size_t>(unit.size));
                Send(OXU_SUBTYPE_OTHER, stamp, m_buffer, at - m_buffer, m_capacity);
            }
        }
        return;
    }

    const uint8_t* body = data + skip;
    const size_t bodySize = static_cast<size_t>(size - skip);
    if (!key) {
        // Passed on from the sample itself: the queue makes the one copy.
        Send(OXU_SUBTYPE_OTHER, stamp, body, bodySize, static_cast<uint32_t>(bodySize));
        return;
    }
    uint8_t* at = PutPrefix(m_buffer, m_width, m_height);
    // A sample with a usable SPS already brings its parameter sets, so the cached ones would only
    // repeat them.
    if (!spsSeen) {
        at = PutCache(at, m_sps);
        at = PutCache(at, m_pps);
    }
    at = Put(at, body, bodySize);
    Send(OXU_SUBTYPE_KEY, stamp, m_buffer, at - m_buffer, m_capacity);
}

// Follows the same two passes as the H.264 routine, with a VPS cache added. Parameter sets and SEI
// are kept out of the unit list, so the second pass can send each listed unit without looking at
// its type again, except to tell key units.
void OxuVeskMP4Framing::ProcessFrameH265(unsigned char* data, int size, const Stamp& stamp)
{
    CodecParser::CodecNalReader reader(data, size, 0, false);
    CodecParser::H265::Parser parser;
    bool key = false;
    int counted = 0;
    bool spsSeen = false;
    m_units265.clear();

    const unsigned char* nal;
    int nalSize;
    while (reader.read(nal, nalSize)) {
        CodecParser::H265::NalUnit unit;
        unit.parseNaluHeader(nal, nalSize);
        const int type = unit.nal_unit_type;
        if (H265Key(type)) {
            ++counted;
            key = true;
            m_units265.push_back(unit);
        } else if (type == kH265Vps) {
            if (Fits(nalSize) && parser.parseVps(&unit))
                Store(m_vps, nal, nalSize);
        } else if (type == kH265Sps) {
            // Set on sight, before the parse, unlike in the H.264 routine: the sample sent whole
            // contains this SPS whether or not it could be cached.
            spsSeen = true;
            if (Fits(nalSize) && parser.parseSps(&unit)) {
                // The size is given in luma samples and needs no scaling. If the lookup yields
                // nothing, the earlier size stays while the set is still cached.
                if (std::shared_ptr<CodecParser::H265::SPS> sps = parser.getSps(0)) {
                    m_width = sps->pic_width_in_luma_samples;
                    m_height = sps->pic_height_in_luma_samples;
                }
                Store(m_sps, nal, nalSize);
            }
        } else if (type == kH265Pps) {
            if (Fits(nalSize) && parser.parsePps(&unit))
                Store(m_pps, nal, nalSize);
        } else if (type != kH265PrefixSei && type != kH265SuffixSei) {
            // CRA pictures and delimiters too: counted, never a key frame.
            ++counted;
            m_units265.push_back(unit);
        }
    }

    if (m_infoPending && !key)
        return;

    // Delimiters count here, so a delimiter followed by one slice makes 2 and the sample is sent
    // whole, delimiter included.
    const bool byUnit = counted <= 1;
    const uint64_t params =
        static_cast<uint64_t>(m_vps.length) + static_cast<uint64_t>(m_sps.length) + static_cast<uint64_t>(m_pps.length);
    uint64_t needed = 0;
    if (byUnit) {
        for (const CodecParser::H265::NalUnit& unit : m_units265) {
            // Only key units carry the prefix and the parameter sets, so only they need room for
            // them.
            const uint64_t head = H265Key(unit.nal_unit_type) ? OXU_KEY_PREFIX_SIZE + params : 0;
            needed = std::max<uint64_t>(needed, head + kStartCodeSize + unit.size);
        }
    } else if (key) {
        needed = params + static_cast<uint64_t>(size) + OXU_KEY_PREFIX_SIZE;
    }
    if (!Reserve(needed))
        return;
    PassGate(key, stamp);

    if (byUnit) {
        for (const CodecParser::H265::NalUnit& unit : m_units265) {
            uint8_t* at = m_buffer;
            const bool keyUnit = H265Key(unit.nal_unit_type);
            if (keyUnit) {
                at = PutPrefix(at, m_width, m_height);
                at = PutCache(at, m_vps);
                at = PutCache(at, m_sps);
                at = PutCache(at, m_pps);
            }
            at = Put(at, kStartCode, kStartCodeSize);
            at = Put(at, unit.data, static_cast<size_t>(unit.size));
            Send(keyUnit ? OXU_SUBTYPE_KEY : OXU_SUBTYPE_OTHER, stamp, m_buffer, at - m_buffer, m_capacity);
        }
        return;
    }

    if (!key) {
        Send(OXU_SUBTYPE_OTHER, stamp, data, static_cast<size_t>(size), static_cast<uint32_t>(size));
        return;
    }
    uint8_t* at = PutPrefix(m_buffer, m_width, m_height);
    if (!spsSeen) {
        at = PutCache(at, m_vps);
        at = PutCache(at, m_sps);
        at = PutCache(at, m_pps);
    }
    at = Put(at, data, static_cast<size_t>(size));
    Send(OXU_SUBTYPE_KEY, stamp, m_buffer, at - m_buffer, m_capacity);
}

// A VP9 sample has no separate parameter sets, so type and size come from its own frame header. A
// sample whose header does not parse is dropped.
void OxuVeskMP4Framing::ProcessFrameVP9(unsigned char* data, int size, const Stamp& stamp)
{
    if (!m_vp9)
        m_vp9 = vp9_parser_new();
    Vp9FrameHeader header;
    if (vp9_parse_frame_header(m_vp9, &header, data, size) != 0)
        return;
    // In VP9 a frame_type of 0 means a key frame.
    const bool key = header.frame_type == 0;
    if (m_infoPending && !key)
        return;
    if (!Reserve(static_cast<uint64_t>(size) + (key ? OXU_KEY_PREFIX_SIZE : 0)))
        return;
    PassGate(key, stamp);
    uint8_t* at = m_buffer;
    if (key)
        at = PutPrefix(at, header.width, header.height);
    at = Put(at, data, static_cast<size_t>(size));
    Send(key ? OXU_SUBTYPE_KEY : OXU_SUBTYPE_OTHER, stamp, m_buffer, at - m_buffer, m_capacity);
}

// Walks the OBUs to find out whether the sample is a key frame and to keep the parser's state
// current, then sends the sample whole and unchanged.
void OxuVeskMP4Framing::ProcessFrameAV1(unsigned char* data, int size, const Stamp& stamp)
{
    if (!m_av1) {
        m_av1 = gst_av1_parser_new();
        gst_av1_parser_reset(m_av1, FALSE);
        m_av1Records = std::make_unique<OxuAv1Scratch>();
    }
    if (size == 0) {
        // There is nothing to parse, so an empty frame is passed on, but not before the media info
        // has gone out.
        if (!m_infoPending)
            Send(OXU_SUBTYPE_OTHER, stamp, m_buffer, 0, m_capacity);
        return;
    }

    OxuAv1Scratch* scratch = m_av1Records.get();
    bool key = false;
    uint32_t offset = 0;
    const uint32_t total = static_cast<uint32_t>(size);
    GstAV1OBU obu;
    guint32 consumed = 0;
    // The walk ends at the first OBU that cannot be identified; what was learned up to there still
    // counts and the sample is sent in full. The test on consumed guards against looping in place.
    while (offset < total &&
           gst_av1_parser_identify_one_obu(m_av1, data + offset, total - offset, &obu, &consumed) ==
               GST_AV1_PARSER_OK &&
           consumed > 0) {
        offset += consumed;
        // Parsed values are read only where they parsed: a failed parse leaves
        // its record undefined.
        switch (obu.obu_type) {
        case GST_AV1_OBU_SEQUENCE_HEADER:
            // A sequence header marks the sample as key even if its parse fails; the size then
            // stays as it was.
            key = true;
            if (gst_av1_parser_parse_sequence_header_obu(m_av1, &obu, &scratch->sequence) == GST_AV1_PARSER_OK) {
                // The fields hold the size minus one, so 1919 gives 1920. Writing into m_info puts
                // the size both into the media info that PassGate may send below and into the key
                // frame prefix.
                m_info.video.word1 = scratch->sequence.max_frame_width_minus_1 + 1u;
                m_info.video.word2 = scratch->sequence.max_frame_height_minus_1 + 1u;
            }
            break;
        case GST_AV1_OBU_TEMPORAL_DELIMITER:
            gst_av1_parser_parse_temporal_delimiter_obu(m_av1, &obu);
            break;
        case GST_AV1_OBU_FRAME_HEADER:
        case GST_AV1_OBU_REDUNDANT_FRAME_HEADER:
            if (gst_av1_parser_parse_frame_header_obu(m_av1, &obu, &scratch->frame_header) == GST_AV1_PARSER_OK)
                UpdateReferences(m_av1, scratch->frame_header);
            break;
        case GST_AV1_OBU_TILE_GROUP:
            gst_av1_parser_parse_tile_group_obu(m_av1, &obu, &scratch->tile_group);
            break;
        case GST_AV1_OBU_METADATA:
            gst_av1_parser_parse_metadata_obu(m_av1, &obu, &scratch->metadata);
            break;
        case GST_AV1_OBU_FRAME:
            if (gst_av1_parser_parse_frame_obu(m_av1, &obu, &scratch->frame) == GST_AV1_PARSER_OK) {
                if (scratch->frame.frame_header.frame_type == GST_AV1_KEY_FRAME)
                    key = true;
                UpdateReferences(m_av1, scratch->frame.frame_header);
            }
            break;
        case GST_AV1_OBU_TILE_LIST:
            gst_av1_parser_parse_tile_list_obu(m_av1, &obu, &scratch->tile_list);
            break;
        case GST_AV1_OBU_PADDING:
            break;
        default:
            printf("av2 parser an unrecognized obu type %d", static_cast<int>(obu.obu_type));
            break;
        }
    }

    if (m_infoPending && !key)
        return;
    // Unlike multi-unit H.264 and H.265 samples, non-key samples are copied too, so room for the
    // full size is needed either way.
    if (!Reserve(static_cast<uint64_t>(size) + (key ? OXU_KEY_PREFIX_SIZE : 0)))
        return;
    PassGate(key, stamp);
    uint8_t* at = m_buffer;
    if (key)
        at = PutPrefix(at, m_info.video.word1, m_info.video.word2);
    at = Put(at, data, static_cast<size_t>(size));
    Send(key ? OXU_SUBTYPE_KEY : OXU_SUBTYPE_OTHER, stamp, m_buffer, at - m_buffer, m_capacity);
}
