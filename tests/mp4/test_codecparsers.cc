// The engine stand-in's codec parsers: NAL reader, H.264/H.265 parameter sets, VP9 headers.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine-standin/codecnalreader.h"
#include "engine-standin/h264parser.h"
#include "engine-standin/h265parser.h"
#include "engine-standin/vp9parser.h"
#include "tests/common/nalwriter.h"
#include "tests/common/mp4clip.h"

using namespace oxutest;

namespace {

// Feeds the parsers small byte strings built by the test helpers, and VP9 frames from a real
// encoder. CodecNalReader is run over a table of start-code layouts. For H.264 and H.265, Unit264
// or Unit265 first reads the unit header, and the resulting unit then goes to a parser that
// remembers the parameter sets it accepted, so the order of the parse calls matters. The bytes
// behind a unit have to stay alive until the parser is done with it.
struct ReaderCase {
    const char* name;
    Bytes data;
    // Where reading begins, in bytes. In the 12-byte case, 6 is the first byte of the second start
    // code, so only the second unit comes out; 9 lies past the end of a 5-byte input and gives
    // nothing.
    int offset;
    // When set, each unit begins with its own start code, three or four bytes long as it stood in
    // the input.
    bool keepStartCode;
    std::vector<Bytes> units;
};

// Calls read until it returns false and copies each unit at once, so the result depends on neither
// the reader nor the input. Input without a start code gives an empty list.
std::vector<Bytes> ReadAll(const Bytes& data, int offset, bool keep)
{
    CodecParser::CodecNalReader reader(data.data(), static_cast<int>(data.size()), offset, keep);
    std::vector<Bytes> out;
    const unsigned char* nal;
    int size;
    while (reader.read(nal, size))
        out.emplace_back(nal, nal + size);
    return out;
}

class NalReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(NalReader, SplitsUnits)
{
    EXPECT_EQ(ReadAll(GetParam().data, GetParam().offset, GetParam().keepStartCode), GetParam().units);
}

// In TrailingZerosLeftOut, five zeros stand between 0xf0 and the next 1: two belong to the start
// code and three are padding, which must not end up in the first unit. In EscapedZerosStayInUnit,
// the 3 between the zeros and the 1 keeps them from reading as a start code, so the unit goes on.
INSTANTIATE_TEST_SUITE_P(
    Table, NalReader,
    ::testing::Values(
        ReaderCase{"FourByteStartCodes",
                   {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x68, 0xbb},
                   0,
                   false,
                   {{0x67, 0xaa}, {0x68, 0xbb}}},
        ReaderCase{"ThreeByteStartCodes",
                   {0, 0, 1, 0x65, 0x01, 0x02, 0, 0, 1, 0x41, 0x03},
                   0,
                   false,
                   {{0x65, 0x01, 0x02}, {0x41, 0x03}}},
        ReaderCase{"TrailingZerosLeftOut",
                   {0, 0, 1, 0x09, 0xf0, 0, 0, 0, 0, 0, 1, 0x41, 0x9a, 0, 0},
                   0,
                   false,
                   {{0x09, 0xf0}, {0x41, 0x9a}}},
        ReaderCase{"EmptyUnitsSkipped", {0, 0, 1, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1}, 0, false, {{0x06, 0x05}}},
        ReaderCase{"BytesBeforeFirstStartCodeIgnored", {0x12, 0x34, 0, 0, 1, 0x65, 0x88}, 0, false, {{0x65, 0x88}}},
        ReaderCase{
            "EscapedZerosStayInUnit", {0, 0, 0, 1, 0x65, 0, 0, 3, 1, 0x80}, 0, false, {{0x65, 0, 0, 3, 1, 0x80}}},
        ReaderCase{"NoStartCode", {0x65, 0x88, 0x84, 0x00}, 0, false, {}}, ReaderCase{"Empty", {}, 0, false, {}},
        ReaderCase{
            "OffsetSkipsEarlierUnits", {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x68, 0xbb}, 6, false, {{0x68, 0xbb}}},
        ReaderCase{"OffsetBeyondEnd", {0, 0, 0, 1, 0x67}, 9, false, {}},
        ReaderCase{"KeepStartCode",
                   {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 1, 0x68, 0xbb},
                   0,
                   true,
                   {{0, 0, 0, 1, 0x67, 0xaa}, {0, 0, 1, 0x68, 0xbb}}}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// The unit points into the given bytes and does not copy them, so callers keep them in a named
// variable; a temporary would leave the unit dangling.
CodecParser::H264::NalUnit Unit264(const Bytes& nal)
{
    CodecParser::H264::NalUnit unit;
    unit.parseNalUnit(nal.data(), static_cast<int>(nal.size()));
    return unit;
}

// Reads the header only. As with Unit264, callers hold the bytes in a variable until the parser
// has used the unit.
CodecParser::H265::NalUnit Unit265(const Bytes& nal)
{
    CodecParser::H265::NalUnit unit;
    unit.parseNaluHeader(nal.data(), static_cast<int>(nal.size()));
    return unit;
}

TEST(H264Parser, HeaderGivesTypeBytesAndSize)
{
    const Bytes idr = H264Idr();
    CodecParser::H264::NalUnit unit = Unit264(idr);
    // The type is the low five bits of the H.264 header byte; 5 is an IDR slice.
    EXPECT_EQ(unit.nal_unit_type, 5);
    // Compares addresses, not contents: the unit must refer to the caller's own bytes.
    EXPECT_EQ(unit.data, idr.data());
    EXPECT_EQ(unit.size, static_cast<int>(idr.size()));
}

TEST(H264Parser, SpsFieldsAndPpsAfterItsSps)
{
    CodecParser::H264::Parser parser;
    auto pps = std::make_shared<CodecParser::H264::PPS>();
    const Bytes ppsNal = H264Pps(0, 0);
    CodecParser::H264::NalUnit ppsUnit = Unit264(ppsNal);
    EXPECT_FALSE(parser.parsePps(pps, &ppsUnit)); // its SPS is unknown yet

    auto sps = std::make_shared<CodecParser::H264::SPS>();
    const Bytes spsNal = H264Sps(0, 119, 67);
    CodecParser::H264::NalUnit spsUnit = Unit264(spsNal);
    ASSERT_TRUE(parser.parseSps(sps, &spsUnit));
    // Sizes are stored as macroblock counts less one: (119 + 1) x 16 = 1920 wide and (67 + 1) x 16
    // = 1088 high.
    EXPECT_EQ(sps->pic_width_in_mbs_minus1, 119u);
    EXPECT_EQ(sps->pic_height_in_map_units_minus1, 67u);
    // The very same unit now parses, so the earlier refusal was due to the missing SPS and not to
    // the PPS itself.
    EXPECT_TRUE(parser.parsePps(pps, &ppsUnit));
}

TEST(H264Parser, BrokenOrMislabelledUnitsDoNotParse)
{
    CodecParser::H264::Parser parser;
    auto sps = std::make_shared<CodecParser::H264::SPS>();
    // An SPS with a single payload byte: the data runs out before the size fields.
    const Bytes cut = H264Unit(7, {0x42});
    CodecParser::H264::NalUnit cutUnit = Unit264(cut);
    EXPECT_FALSE(parser.parseSps(sps, &cutUnit));
    const Bytes pps = H264Pps(0, 0);
    CodecParser::H264::NalUnit ppsUnit = Unit264(pps);
    // The PPS is whole and well formed; parseSps must refuse it for its type alone.
    EXPECT_FALSE(parser.parseSps(sps, &ppsUnit));
}

TEST(H265Parser, ParameterSetsAndSpsById)
{
    CodecParser::H265::Parser parser;
    const Bytes vps = H265Vps(0), sps0 = H265Sps(0, 320, 240), sps3 = H265Sps(3, 64, 48), pps = H265Pps(2, 3);
    CodecParser::H265::NalUnit v = Unit265(vps), s0 = Unit265(sps0), s3 = Unit265(sps3), p = Unit265(pps);
    // H.265 keeps the type in six bits of its two-byte header; 32, 33 and 34 are VPS, SPS and PPS.
    EXPECT_EQ(v.nal_unit_type, 32);
    EXPECT_EQ(s0.nal_unit_type, 33);
    EXPECT_EQ(p.nal_unit_type, 34);
    EXPECT_TRUE(parser.parsePps(&p)); // before the SPS it names, unlike H.264
    EXPECT_TRUE(parser.parseVps(&v));
    EXPECT_TRUE(parser.parseSps(&s3));
    // Only SPS 3 has been parsed so far, so slot 0 must still be empty: sets are stored under
    // their own id, not in order of arrival.
    EXPECT_EQ(parser.getSps(0), nullptr);
    ASSERT_NE(parser.getSps(3), nullptr);
    EXPECT_EQ(parser.getSps(3)->pic_width_in_luma_samples, 64);
    EXPECT_TRUE(parser.parseSps(&s0));
    ASSERT_NE(parser.getSps(0), nullptr);
    EXPECT_EQ(parser.getSps(0)->pic_width_in_luma_samples, 320);
    EXPECT_EQ(parser.getSps(0)->pic_height_in_luma_samples, 240);
    // SPS ids run from 0 to 15, so 16 and -1 lie just outside either end and must give null.
    EXPECT_EQ(parser.getSps(16), nullptr);
    EXPECT_EQ(parser.getSps(-1), nullptr);
}

TEST(H265Parser, BrokenSpsDoesNotParse)
{
    CodecParser::H265::Parser parser;
    const Bytes cut = H265Unit(33, {0x01});
    CodecParser::H265::NalUnit unit = Unit265(cut);
    EXPECT_FALSE(parser.parseSps(&unit));
    // A failed parse must not leave a half-read SPS behind under id 0.
    EXPECT_EQ(parser.getSps(0), nullptr);
}

TEST(Vp9Parser, KeyAndInterFramesOfARealStream)
{
    // With a key frame distance of 30 and only three frames, the first is a key frame and the
    // second is not.
    const std::vector<Bytes> frames =
        EncodeFrames("videotestsrc num-buffers=3 ! video/x-raw,width=96,height=64 ! vp9enc keyframe-max-dist=30");
    ASSERT_EQ(frames.size(), 3u);
    Vp9Parser* parser = vp9_parser_new();
    Vp9FrameHeader header{};
    ASSERT_EQ(vp9_parse_frame_header(parser, &header, frames[0].data(), static_cast<int>(frames[0].size())), 0);
    // In VP9 a frame_type of 0 means a key frame.
    EXPECT_EQ(header.frame_type, 0u);
    EXPECT_EQ(header.width, 96u);
    EXPECT_EQ(header.height, 64u);
    // Goes through the same parser after the key frame, because an inter frame may take its size
    // from the frames it refers to.
    ASSERT_EQ(vp9_parse_frame_header(parser, &header, frames[1].data(), static_cast<int>(frames[1].size())), 0);
    EXPECT_NE(header.frame_type, 0u);
    // A VP9 header opens with the two bits 10; 0xff opens with 11, so it is refused at once.
    const Bytes junk{0xff, 0xff, 0xff};
    EXPECT_NE(vp9_parse_frame_header(parser, &header, junk.data(), static_cast<int>(junk.size())), 0);
    EXPECT_NE(vp9_parse_frame_header(parser, &header, nullptr, 0), 0);
    vp9_parser_free(parser);
}

} // namespace
