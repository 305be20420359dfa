#pragma once
// H.264 NAL-unit header and parameter-set parsers of the engine library's codec
// parsers. Units are given without their start code.

#include <memory>

struct _GstH264NalParser;

namespace CodecParser {
namespace H264 {

struct NalUnit {
    const unsigned char* data = nullptr;
    int size = 0;
    int nal_unit_type = 0;

    // Takes the unit's bytes and reads nal_unit_type from its one-byte header.
    void parseNalUnit(const unsigned char* nal, int size);
};

struct SPS {
    unsigned int pic_width_in_mbs_minus1;
    unsigned int pic_height_in_map_units_minus1;
};

// Nothing of a picture parameter set is read back; parsing it tells whether it is sound.
struct PPS {};

// A PPS parses once the SPS it refers to has parsed in the same parser.
class Parser {
public:
    Parser() = default;
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool parseSps(std::shared_ptr<SPS>& sps, const NalUnit* nal);
    bool parsePps(std::shared_ptr<PPS>& pps, const NalUnit* nal);

private:
    _GstH264NalParser* Get();

    _GstH264NalParser* parser_ = nullptr; // made at the first parameter set
};

} // namespace H264
} // namespace CodecParser
