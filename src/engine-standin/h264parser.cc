/*
 * Reads H.264 unit headers and checks parameter sets with GStreamer's codec parser. parseNalUnit
 * fills a NalUnit, and parseSps and parsePps test its type before they wrap the same bytes for
 * GStreamer. The GStreamer parser behind Get remembers the sets it has parsed, so both methods
 * must run on the same Parser, the SPS first.
 */
#include "engine-standin/h264parser.h"

#include <gst/codecparsers/gsth264parser.h>

#include <cstring>

namespace CodecParser {
namespace H264 {

namespace {

// GStreamer's view of a unit that starts at its one-byte header.
GstH264NalUnit ToGst(const NalUnit& unit)
{
    GstH264NalUnit nalu;
    // The offsets stay zero because the data begins at the header byte, with no start code before
    // it.
    std::memset(&nalu, 0, sizeof(nalu));
    nalu.type = static_cast<guint16>(unit.nal_unit_type);
    nalu.ref_idc = unit.size > 0 ? (unit.data[0] >> 5) & 0x3 : 0;
    nalu.idr_pic_flag = unit.nal_unit_type == GST_H264_NAL_SLICE_IDR;
    nalu.data = const_cast<guint8*>(unit.data);
    nalu.size = static_cast<guint>(unit.size);
    nalu.header_bytes = 1;
    nalu.valid = TRUE;
    return nalu;
}

} // namespace

void NalUnit::parseNalUnit(const unsigned char* nal, int nal_size)
{
    data = nal;
    size = nal && nal_size > 0 ? nal_size : 0;
    // A header byte of 0x67 gives 7, an SPS; an empty unit gets 0, which neither parse method
    // accepts.
    nal_unit_type = size > 0 ? nal[0] & 0x1f : 0;
}

Parser::~Parser()
{
    if (parser_)
        gst_h264_nal_parser_free(parser_);
}

_GstH264NalParser* Parser::Get()
{
    if (!parser_)
        parser_ = gst_h264_nal_parser_new();
    return parser_;
}

bool Parser::parseSps(std::shared_ptr<SPS>& sps, const NalUnit* nal)
{
    if (!sps || !nal || nal->size < 2 || nal->nal_unit_type != GST_H264_NAL_SPS)
        return false;
    GstH264NalUnit nalu = ToGst(*nal);
    GstH264SPS parsed;
    if (gst_h264_parser_parse_sps(Get(), &nalu, &parsed) != GST_H264_PARSER_OK)
        return false;
    sps->pic_width_in_mbs_minus1 = parsed.pic_width_in_mbs_minus1;
    sps->pic_height_in_map_units_minus1 = parsed.pic_height_in_map_units_minus1;
    // Frees what parsing allocated inside the struct, so the sizes are copied out first.
    gst_h264_sps_clear(&parsed);
    return true;
}

bool Parser::parsePps(std::shared_ptr<PPS>& pps, const NalUnit* nal)
{
    if (!pps || !nal || nal->size < 2 || nal->nal_unit_type != GST_H264_NAL_PPS)
        return false;
    GstH264NalUnit nalu = ToGst(*nal);
    GstH264PPS parsed;
    if (gst_h264_parser_parse_pps(Get(), &nalu, &parsed) != GST_H264_PARSER_OK)
        return false;
    gst_h264_pps_clear(&parsed);
    return true;
}

} // namespace H264
} // namespace CodecParser
