#pragma once
// Hand-built H.264 and H.265 NAL units for the framing tests: parameter sets
// written field by field, slices with made-up bodies, Annex B joining.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxutest {

using Bytes = std::vector<uint8_t>;

// RBSP writer: fixed-width fields and Exp-Golomb codes, most significant bit first.
class BitWriter {
public:
    void Bits(uint32_t value, int count);
    void Ue(uint32_t value);
    void Se(int32_t value);
    // rbsp_trailing_bits: a one, then zeros up to the byte boundary.
    Bytes Finish();

private:
    Bytes bytes_;
    int used_ = 0; // bits used in the last byte
};

// A NAL unit (no start code) from its header bytes and RBSP, with emulation prevention.
Bytes MakeNal(const Bytes& header, const Bytes& rbsp);

// H.264 units; the header byte carries nal_ref_idc 3 (0 for SEI and delimiter).
Bytes H264Sps(uint32_t id, uint32_t width_mbs_minus1, uint32_t height_map_units_minus1);
Bytes H264Pps(uint32_t id, uint32_t sps_id);
Bytes H264Unit(int type, const Bytes& body);
Bytes H264Idr(uint8_t tag = 0x11);   // an IDR slice (type 5) with a made-up body
Bytes H264Slice(uint8_t tag = 0x22); // a non-IDR slice (type 1)
Bytes H264Sei();
Bytes H264Delimiter();

// H.265 units (layer 0, temporal id 0).
Bytes H265Vps(uint32_t id);
Bytes H265Sps(uint32_t id, uint32_t width, uint32_t height);
Bytes H265Pps(uint32_t id, uint32_t sps_id);
Bytes H265Unit(int type, const Bytes& body);
Bytes H265Slice(int type, uint8_t tag = 0x33);

// Grows a unit past the end of its RBSP with bytes that parsers do not read.
Bytes Padded(Bytes unit, size_t size);

// Joins units behind 4-byte start codes.
Bytes AnnexB(const std::vector<Bytes>& units);

} // namespace oxutest
