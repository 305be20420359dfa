/*
 * Builds H.264 and H.265 NAL units as byte vectors. Parameter sets go through a BitWriter, are
 * closed by Finish and passed to MakeNal, which puts the header in front and adds the emulation
 * prevention bytes. Slices, SEI and delimiters take a shorter path: H264Unit and H265Unit copy a
 * ready body behind the header without escaping it. No unit has a start code until AnnexB joins
 * them. In the parameter sets the order and width of the writes are the syntax itself, so a field
 * dropped or moved shifts everything after it.
 */
#include "tests/common/nalwriter.h"

#include <algorithm>

namespace oxutest {

// Appends the low `count` bits of `value`, highest first, and ignores the bits above them. A count
// of 0 writes nothing; more than 32 would shift past the width of the value. On an empty writer,
// Bits(5, 3) leaves one byte 0xa0 and used_ at 3.
void BitWriter::Bits(uint32_t value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        // used_ is 0 at the start and again after each full byte, so a byte is added only when
        // there is a bit to put in it.
        if (used_ == 0)
            bytes_.push_back(0);
        if ((value >> i) & 1)
            bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
        used_ = (used_ + 1) % 8;
    }
}

// Writes value + 1 in binary behind as many zeros as it has digits after its leading one. For 4
// the code is 5 (101), so two zeros come first: 00101. For 0 it is a single 1.
void BitWriter::Ue(uint32_t value)
{
    const uint64_t code = static_cast<uint64_t>(value) + 1;
    int bits = 0;
    // Ends with the position of the highest set bit: 5 >> 2 is 1, so `bits` is 2 for code 5.
    while ((code >> bits) > 1)
        ++bits;
    Bits(0, bits);
    Bits(static_cast<uint32_t>(code), bits + 1);
}

// Folds signed values into unsigned ones: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4. The doubling is
// done in int, so the value must stay within about half of its range.
void BitWriter::Se(int32_t value)
{
    Ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * value));
}

// The stop bit is written even on a byte boundary, which then adds a whole 0x80 byte. The writer
// is not reset, so this is the last call on it.
Bytes BitWriter::Finish()
{
    Bits(1, 1);
    while (used_ != 0)
        Bits(0, 1);
    return bytes_;
}

// Puts a 3 before any byte of 0 to 3 that follows two zeros, so that no start code can appear
// inside the payload: 00 00 01 becomes 00 00 03 01. The header is copied as it is, and its bytes
// do not count towards a run of zeros.
Bytes MakeNal(const Bytes& header, const Bytes& rbsp)
{
    Bytes out = header;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            // The inserted 3 breaks the run, so counting starts afresh: 00 00 00 00 becomes 00 00
            // 03 00 00.
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

namespace {

// The type fills the low five bits and nal_ref_idc the two above: type 7 gives 0x67, type 6 gives
// 0x06. A type over 31 would spill into nal_ref_idc.
uint8_t H264Header(int type)
{
    const int refIdc = type == 6 || type == 9 ? 0 : 3;
    return static_cast<uint8_t>((refIdc << 5) | type);
}

// The type sits one bit up in the first byte, so 32 gives 0x40. The 1 in the second byte is the
// temporal id plus one.
Bytes H265Header(int type)
{
    return {static_cast<uint8_t>(type << 1), 0x01};
}

// general profile Main, level 3.1, one layer.
void H265ProfileTierLevel(BitWriter& w)
{
    w.Bits(0, 2);           // general_profile_space
    w.Bits(0, 1);           // general_tier_flag
    w.Bits(1, 5);           // general_profile_idc
    // Flag 0 is sent first, as the top bit, so flags 1 and 2 are 0x40000000 and 0x20000000.
    w.Bits(0x60000000, 32); // general_profile_compatibility_flag[1..2]
    w.Bits(1, 1);           // progressive_source
    w.Bits(0, 1);           // interlaced_source
    w.Bits(0, 1);           // non_packed_constraint
    w.Bits(1, 1);           // frame_only_constraint
    w.Bits(0, 22);          // 43 reserved bits and general_inbld_flag
    w.Bits(0, 22);
    // The level is stored times 30: 3.1 * 30 = 93.
    w.Bits(93, 8); // general_level_idc
}

} // namespace

// Sizes count 16-pixel macroblocks, less one: 9 and 7 describe 160x128. Cropping is off, so only
// multiples of 16 can be expressed.
Bytes H264Sps(uint32_t id, uint32_t width_mbs_minus1, uint32_t height_map_units_minus1)
{
    BitWriter w;
    // Baseline has no chroma format or bit depth fields; a High profile value here would need them
    // after the id.
    w.Bits(66, 8); // profile_idc: baseline
    w.Bits(0, 8);  // constraint flags
    w.Bits(40, 8); // level_idc
    w.Ue(id);
    w.Ue(0);      // log2_max_frame_num_minus4
    // Type 2 brings no fields of its own, while 0 and 1 would need more right here.
    w.Ue(2);      // pic_order_cnt_type
    w.Ue(1);      // max_num_ref_frames
    w.Bits(0, 1); // gaps_in_frame_num_value_allowed_flag
    w.Ue(width_mbs_minus1);
    w.Ue(height_map_units_minus1);
    w.Bits(1, 1); // frame_mbs_only_flag
    w.Bits(1, 1); // direct_8x8_inference_flag
    w.Bits(0, 1); // frame_cropping_flag
    w.Bits(0, 1); // vui_parameters_present_flag
    return MakeNal({H264Header(7)}, w.Finish());
}

Bytes H264Pps(uint32_t id, uint32_t sps_id)
{
    BitWriter w;
    w.Ue(id);
    w.Ue(sps_id);
    w.Bits(0, 1); // entropy_coding_mode_flag
    w.Bits(0, 1); // bottom_field_pic_order_in_frame_present_flag
    w.Ue(0);      // num_slice_groups_minus1
    w.Ue(0);      // num_ref_idx_l0_default_active_minus1
    w.Ue(0);      // num_ref_idx_l1_default_active_minus1
    w.Bits(0, 1); // weighted_pred_flag
    w.Bits(0, 2); // weighted_bipred_idc
    w.Se(0);      // pic_init_qp_minus26
    w.Se(0);      // pic_init_qs_minus26
    w.Se(0);      // chroma_qp_index_offset
    w.Bits(1, 1); // deblocking_filter_control_present_flag
    w.Bits(0, 1); // constrained_intra_pred_flag
    w.Bits(0, 1); // redundant_pic_cnt_present_flag
    return MakeNal({H264Header(8)}, w.Finish());
}

// Sized at once, then filled: growing a one-byte vector by insert makes
// GCC 12 at -O3 report a false out-of-bounds copy.
Bytes H264Unit(int type, const Bytes& body)
{
    Bytes unit(1 + body.size());
    unit[0] = H264Header(type);
    std::copy(body.begin(), body.end(), unit.begin() + 1);
    return unit;
}

// The two tag bytes are kept apart, so even tag 0 makes no run of zeros that would need escaping.
Bytes H264Idr(uint8_t tag)
{
    return H264Unit(5, {0x88, 0x84, tag, 0x7c, tag, 0x41});
}

Bytes H264Slice(uint8_t tag)
{
    return H264Unit(1, {0x9a, 0x02, tag, 0x5e, tag});
}

Bytes H264Sei()
{
    return H264Unit(6, {0x05, 0x01, 0x42, 0x80});
}

Bytes H264Delimiter()
{
    return H264Unit(9, {0xf0});
}

// The id has four bits here, so only 0 to 15 survive; the SPS and PPS ids are Exp-Golomb codes.
Bytes H265Vps(uint32_t id)
{
    BitWriter w;
    w.Bits(id, 4);      // vps_video_parameter_set_id
    w.Bits(1, 1);       // vps_base_layer_internal_flag
    w.Bits(1, 1);       // vps_base_layer_available_flag
    w.Bits(0, 6);       // vps_max_layers_minus1
    w.Bits(0, 3);       // vps_max_sub_layers_minus1
    w.Bits(1, 1);       // vps_temporal_id_nesting_flag
    w.Bits(0xffff, 16); // vps_reserved_0xffff_16bits
    H265ProfileTierLevel(w);
    w.Bits(1, 1); // vps_sub_layer_ordering_info_present_flag
    w.Ue(4);      // vps_max_dec_pic_buffering_minus1
    w.Ue(0);      // vps_max_num_reorder_pics
    w.Ue(0);      // vps_max_latency_increase_plus1
    w.Bits(0, 6); // vps_max_layer_id
    w.Ue(0);      // vps_num_layer_sets_minus1
    w.Bits(0, 1); // vps_timing_info_present_flag
    w.Bits(0, 1); // vps_extension_flag
    return MakeNal(H265Header(32), w.Finish());
}

// Width and height go in as plain luma samples, unlike the macroblock counts of H264Sps. The set
// refers to VPS 0 whatever its own id.
Bytes H265Sps(uint32_t id, uint32_t width, uint32_t height)
{
    BitWriter w;
    w.Bits(0, 4); // sps_video_parameter_set_id
    w.Bits(0, 3); // sps_max_sub_layers_minus1
    w.Bits(1, 1); // sps_temporal_id_nesting_flag
    H265ProfileTierLevel(w);
    w.Ue(id);
    w.Ue(1); // chroma_format_idc
    w.Ue(width);
    w.Ue(height);
    w.Bits(0, 1); // conformance_window_flag
    w.Ue(0);      // bit_depth_luma_minus8
    w.Ue(0);      // bit_depth_chroma_minus8
    w.Ue(4);      // log2_max_pic_order_cnt_lsb_minus4
    w.Bits(1, 1); // sps_sub_layer_ordering_info_present_flag
    w.Ue(4);      // sps_max_dec_pic_buffering_minus1
    w.Ue(0);      // sps_max_num_reorder_pics
    w.Ue(0);      // sps_max_latency_increase_plus1
    // Block sizes are powers of two: coding blocks run from 2^3 = 8 to 2^(3+3) = 64, so width and
    // height should be multiples of 8.
    w.Ue(0);      // log2_min_luma_coding_block_size_minus3
    w.Ue(3);      // log2_diff_max_min_luma_coding_block_size
    w.Ue(0);      // log2_min_luma_transform_block_size_minus2
    w.Ue(3);      // log2_diff_max_min_luma_transform_block_size
    w.Ue(0);      // max_transform_hierarchy_depth_inter
    w.Ue(0);      // max_transform_hierarchy_depth_intra
    w.Bits(0, 1); // scaling_list_enabled_flag
    w.Bits(0, 1); // amp_enabled_flag
    w.Bits(0, 1); // sample_adaptive_offset_enabled_flag
    w.Bits(0, 1); // pcm_enabled_flag
    w.Ue(0);      // num_short_term_ref_pic_sets
    w.Bits(0, 1); // long_term_ref_pics_present_flag
    w.Bits(0, 1); // sps_temporal_mvp_enabled_flag
    w.Bits(0, 1); // strong_intra_smoothing_enabled_flag
    w.Bits(0, 1); // vui_parameters_present_flag
    w.Bits(0, 1); // sps_extension_present_flag
    return MakeNal(H265Header(33), w.Finish());
}

Bytes H265Pps(uint32_t id, uint32_t sps_id)
{
    BitWriter w;
    w.Ue(id);
    w.Ue(sps_id);
    w.Bits(0, 1); // dependent_slice_segments_enabled_flag
    w.Bits(0, 1); // output_flag_present_flag
    w.Bits(0, 3); // num_extra_slice_header_bits
    w.Bits(0, 1); // sign_data_hiding_enabled_flag
    w.Bits(0, 1); // cabac_init_present_flag
    w.Ue(0);      // num_ref_idx_l0_default_active_minus1
    w.Ue(0);      // num_ref_idx_l1_default_active_minus1
    w.Se(0);      // init_qp_minus26
    w.Bits(0, 1); // constrained_intra_pred_flag
    w.Bits(0, 1); // transform_skip_enabled_flag
    // Flags that open further fields, such as this one and tiles_enabled_flag, stay 0, so nothing
    // has to be written after them.
    w.Bits(0, 1); // cu_qp_delta_enabled_flag
    w.Se(0);      // pps_cb_qp_offset
    w.Se(0);      // pps_cr_qp_offset
    w.Bits(0, 1); // pps_slice_chroma_qp_offsets_present_flag
    w.Bits(0, 1); // weighted_pred_flag
    w.Bits(0, 1); // weighted_bipred_flag
    w.Bits(0, 1); // transquant_bypass_enabled_flag
    w.Bits(0, 1); // tiles_enabled_flag
    w.Bits(0, 1); // entropy_coding_sync_enabled_flag
    w.Bits(0, 1); // pps_loop_filter_across_slices_enabled_flag
    w.Bits(0, 1); // deblocking_filter_control_present_flag
    w.Bits(0, 1); // pps_scaling_list_data_present_flag
    w.Bits(0, 1); // lists_modification_present_flag
    w.Ue(0);      // log2_parallel_merge_level_minus2
    w.Bits(0, 1); // slice_segment_header_extension_present_flag
    w.Bits(0, 1); // pps_extension_present_flag
    return MakeNal(H265Header(34), w.Finish());
}

Bytes H265Unit(int type, const Bytes& body)
{
    const Bytes header = H265Header(type);
    Bytes unit(header.size() + body.size());
    std::copy(header.begin(), header.end(), unit.begin());
    std::copy(body.begin(), body.end(), unit.begin() + header.size());
    return unit;
}

Bytes H265Slice(int type, uint8_t tag)
{
    return H265Unit(type, {0xaf, 0x09, tag, 0x40, tag});
}

// Only grows: a unit already at `size` or longer comes back unchanged. The filler is not zero, so
// it cannot form a start code.
Bytes Padded(Bytes unit, size_t size)
{
    while (unit.size() < size)
        unit.push_back(0x5a);
    return unit;
}

Bytes AnnexB(const std::vector<Bytes>& units)
{
    Bytes out;
    for (const Bytes& unit : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

} // namespace oxutest
