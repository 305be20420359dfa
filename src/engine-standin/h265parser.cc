/*
 * Reads H.265 unit headers and checks parameter sets with GStreamer's codec parser. Each parse
 * method takes a NalUnit filled by parseNaluHeader, tests its type and size, wraps its bytes and
 * reports whether GStreamer accepted them. Only an SPS leaves a result in this class: its picture
 * size is stored in sps_ under its id, for getSps to return.
 */
#include "engine-standin/h265parser.h"

#include <gst/codecparsers/gsth265parser.h>

#include <cstring>

namespace CodecParser {
namespace H265 {

namespace {

constexpr int kHeaderBytes = 2;

// GStreamer's view of a unit that starts at its two-byte header.
GstH265NalUnit ToGst(const NalUnit& unit)
{
    GstH265NalUnit nalu;
    std::memset(&nalu, 0, sizeof(nalu));
    nalu.type = static_cast<guint8>(unit.nal_unit_type);
    // The six-bit layer id straddles the header: its top bit is the lowest bit of byte 0, the rest
    // the upper five bits of byte 1. Both bytes exist because callers run Usable first.
    nalu.layer_id = static_cast<guint8>(((unit.data[0] & 0x1) << 5) | (unit.data[1] >> 3));
    nalu.temporal_id_plus1 = unit.data[1] & 0x7;
    nalu.data = const_cast<guint8*>(unit.data);
    nalu.size = static_cast<guint>(unit.size);
    nalu.header_bytes = kHeaderBytes;
    nalu.valid = TRUE;
    return nalu;
}

bool Usable(const NalUnit* nal, int type)
{
    return nal && nal->size > kHeaderBytes && nal->nal_unit_type == type;
}

} // namespace

void NalUnit::parseNaluHeader(const unsigned char* nal, int nal_size)
{
    data = nal;
    size = nal && nal_size > 0 ? nal_size : 0;
    // A first byte of 0x42 gives 33, an SPS; a unit shorter than its header gets 0.
    nal_unit_type = size >= kHeaderBytes ? (nal[0] >> 1) & 0x3f : 0;
}

Parser::~Parser()
{
    if (parser_)
        gst_h265_parser_free(parser_);
}

_GstH265Parser* Parser::Get()
{
    if (!parser_)
        parser_ = gst_h265_parser_new();
    return parser_;
}

bool Parser::parseVps(const NalUnit* nal)
{
    if (!Usable(nal, GST_H265_NAL_VPS))
        return false;
    GstH265NalUnit nalu = ToGst(*nal);
    GstH265VPS vps;
    return gst_h265_parser_parse_vps(Get(), &nalu, &vps) == GST_H265_PARSER_OK;
}

bool Parser::parseSps(const NalUnit* nal)
{
    if (!Usable(nal, GST_H265_NAL_SPS))
        return false;
    GstH265NalUnit nalu = ToGst(*nal);
    GstH265SPS parsed;
    // The id is read only after a successful parse, and its bound keeps the index below inside
    // sps_.
    if (gst_h265_parser_parse_sps(Get(), &nalu, &parsed, TRUE) != GST_H265_PARSER_OK || parsed.id >= kMaxSps)
        return false;
    // A repeated id gets a new object, so pointers that getSps returned earlier keep the old size.
    sps_[parsed.id] = std::make_shared<SPS>(SPS{parsed.pic_width_in_luma_samples, parsed.pic_height_in_luma_samples});
    return true;
}

bool Parser::parsePps(const NalUnit* nal)
{
    if (!Usable(nal, GST_H265_NAL_PPS))
        return false;
    GstH265NalUnit nalu = ToGst(*nal);
    GstH265PPS pps;
    return gst_h265_parser_parse_pps(Get(), &nalu, &pps) == GST_H265_PARSER_OK;
}

std::shared_ptr<SPS> Parser::getSps(int id) const
{
    return id >= 0 && id < kMaxSps ? sps_[id] : nullptr;
}

} // namespace H265
} // namespace CodecParser
