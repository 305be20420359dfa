#pragma once
// H.265 NAL-unit header and parameter-set parsers of the engine library's codec
// parsers. Units are given without their start code.

#include <cstdint>
#include <memory>

struct _GstH265Parser;

namespace CodecParser {
namespace H265 {

struct NalUnit {
    const unsigned char* data = nullptr;
    int size = 0;
    int nal_unit_type = 0;

    // Takes the unit's bytes and reads nal_unit_type from its two-byte header.
    void parseNaluHeader(const unsigned char* nal, int size);
};

struct SPS {
    uint16_t pic_width_in_luma_samples;
    uint16_t pic_height_in_luma_samples;
};

// Parameter sets parse on their own, without the sets they refer to.
class Parser {
public:
    static constexpr int kMaxSps = 16;

    Parser() = default;
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool parseVps(const NalUnit* nal);
    bool parseSps(const NalUnit* nal);
    bool parsePps(const NalUnit* nal);
    // The SPS with this id that parsed last, or none.
    std::shared_ptr<SPS> getSps(int id) const;

private:
    _GstH265Parser* Get();

    _GstH265Parser* parser_ = nullptr; // made at the first parameter set
    std::shared_ptr<SPS> sps_[kMaxSps];
};

} // namespace H265
} // namespace CodecParser
