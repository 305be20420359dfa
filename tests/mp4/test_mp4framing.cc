// Access-unit framing of the MP4 reader, fed with hand-built access units.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gst/source/oxuveskmp4framing.h"
#include "tests/common/framelog.h"
#include "tests/common/mp4clip.h"
#include "tests/common/nalwriter.h"

using namespace oxutest;

namespace {

// Drives OxuVeskMP4Framing with access units and compares the frames it hands to a FrameLog. A
// test sets the codec, feeds access units in order, and passes the log to CheckFrames with the
// expected media information, key and other frames. The framing carries its parameter-set cache,
// picture size and started state from one feed to the next, so many cases turn on what an earlier
// access unit left behind. Later tests look at stamps, VP9 and AV1 samples, an unknown codec, and
// the growth of the frame buffer, including failed allocations.
Bytes Cat(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One unit behind its four-byte start code, the form in which single-slice frames are put together
// piece by piece.
Bytes Coded(const Bytes& unit)
{
    return AnnexB({unit});
}

// The access unit lives only for this call, so whatever the framing uses later, such as cached
// parameter sets, has to be its own copy. The default stamp matters to no table case, as
// CheckFrames does not compare stamps.
void Feed(OxuVeskMP4Framing& framing, const std::vector<Bytes>& units, unsigned long long seconds = 7,
          unsigned long long ms = 250)
{
    Bytes au = AnnexB(units);
    framing.ProcessFrame(au.data(), static_cast<int>(au.size()), seconds, ms);
}

// What a test expects of one frame: the media-information frame, or a video frame.
struct Expect {
    uint32_t type;
    uint32_t subtype;
    Bytes payload; // empty for the media-information frame: checked apart
};

Expect Info()
{
    return {OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, {}};
}
Expect Key(Bytes payload)
{
    return {OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, std::move(payload)};
}
Expect Other(Bytes payload)
{
    return {OXU_FRAME_VIDEO, OXU_SUBTYPE_OTHER, std::move(payload)};
}

// Compares count, kind and contents of the frames. `codec` is checked only in the media
// information; the codec of a key frame is covered by the prefix in its expected payload.
void CheckFrames(const std::vector<LoggedFrame>& got, const std::vector<Expect>& want, uint32_t codec)
{
    // Stops here on a wrong count, because the loop indexes `got` by the length of `want`.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].subtype, want[i].subtype);
        EXPECT_EQ(got[i].extra, 0u);
        EXPECT_EQ(got[i].extra2, 0u);
        if (want[i].type == OXU_FRAME_MEDIAINFO) {
            ASSERT_EQ(got[i].payload.size(), OXU_MEDIAINFO_SIZE);
            EXPECT_EQ(got[i].capacity, OXU_MEDIAINFO_SIZE);
            __OxuMediaInfo info;
            // Copied out because the payload is a plain byte array with no promise of the struct's
            // alignment.
            std::memcpy(&info, got[i].payload.data(), sizeof(info));
            EXPECT_EQ(info.video.codec, codec);
            EXPECT_EQ(info.audio.codec, static_cast<uint32_t>(OXU_CODEC_NONE));
        } else {
            EXPECT_EQ(got[i].payload, want[i].payload);
            // Only a lower bound: a frame may lie in the larger frame buffer or be the sample
            // itself. NonKeyWholeFrameIsTheSampleItself tells the two apart.
            EXPECT_GE(got[i].capacity, got[i].payload.size());
        }
    }
}

// 320 x 240 as H.264 macroblocks.
const Bytes kSps = H264Sps(0, 19, 14);
const Bytes kPps = H264Pps(0, 0);
// The slices are made with different numbers, so that a comparison shows which of them ended up in
// a frame.
const Bytes kIdr = H264Idr(0x11);
const Bytes kIdr2 = H264Idr(0x12);
const Bytes kSlice = H264Slice(0x21);
const Bytes kSlice2 = H264Slice(0x22);
const Bytes kSei = H264Sei();
const Bytes kAud = H264Delimiter();

struct H264Case {
    const char* name;
    std::vector<std::vector<Bytes>> units; // access units in order
    std::vector<Expect> frames;
};

// GoogleTest finds this overload by argument type and prints the case name instead of a dump of
// the struct's bytes.
void PrintTo(const H264Case& c, std::ostream* os)
{
    *os << c.name;
}

class H264Framing : public ::testing::TestWithParam<H264Case> {};

TEST_P(H264Framing, FramesAsExpected)
{
    FrameLog rec;
    OxuVeskMP4Framing framing(rec);
    // Has to come before the first feed, since a framing without a codec drops its input.
    framing.SetVideoCodec(OXU_CODEC_H264);
    for (const auto& au : GetParam().units)
        Feed(framing, au);
    CheckFrames(rec.Frames(), GetParam().frames, OXU_CODEC_H264);
}

// The prefix that opens each key frame's payload, holding codec and size. kSps gives (19 + 1) x 16
// = 320 and (14 + 1) x 16 = 240.
const Bytes kKey320 = KeyPrefix(OXU_CODEC_H264, 320, 240);

// A single-slice key frame is rebuilt as prefix, SPS, PPS and slice, without delimiter or SEI.
// With two slices the access unit is sent whole, losing only its delimiter, and the cached sets go
// in front if a key frame brought none. The cache cases sit on its limit: 4092 bytes plus a 4-byte
// start code fill 4096 exactly, while 4093 do not fit. The refused SPS describes (39 + 1) x 16 =
// 640 by (29 + 1) x 16 = 480, so a prefix still saying 320 x 240 proves that the size was left
// alone too.
INSTANTIATE_TEST_SUITE_P(
    Table, H264Framing,
    ::testing::Values(
        H264Case{"SingleSliceIdr",
                 {{kSps, kPps, kSei, kIdr}},
                 {Info(), Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr)}))}},
        H264Case{"UnitsBeforeFirstIdrDropped",
                 {{kSlice}, {kSps, kPps, kSlice2}, {kSps, kPps, kIdr}, {kSlice}},
                 {Info(), Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr)})), Other(Coded(kSlice))}},
        H264Case{"IdrWithoutParameterSetsUsesCache",
                 {{kSps, kPps, kIdr}, {kSlice}, {kIdr2}},
                 {Info(), Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr)})), Other(Coded(kSlice)),
                  Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr2)}))}},
        H264Case{"DelimiterAndSeiOfSingleSliceDropped",
                 {{kAud, kSps, kPps, kSei, kIdr}, {kAud, kSlice}},
                 {Info(), Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr)})), Other(Coded(kSlice))}},
        H264Case{"TwoSliceIdrSentWholeWithoutDelimiter",
                 {{kAud, kSps, kPps, kIdr, kIdr2}},
                 {Info(), Key(Cat({kKey320, AnnexB({kSps, kPps, kIdr, kIdr2})}))}},
        H264Case{"TwoSliceIdrWithoutParameterSetsTakesCache",
                 {{kSps, kPps, kIdr}, {kAud, kIdr, kIdr2}},
                 {Info(), Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr)})),
                  Key(Cat({kKey320, Coded(kSps), Coded(kPps), AnnexB({kIdr, kIdr2})}))}},
        H264Case{"TwoSliceNonIdrSentWholeMinusDelimiter",
                 {{kSps, kPps, kIdr}, {kAud, kSlice, kSlice2}, {kSlice, kSei, kSlice2}},
                 {Info(), Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr)})), Other(AnnexB({kSlice, kSlice2})),
                  Other(AnnexB({kSlice, kSei, kSlice2}))}},
        H264Case{"SizeFrom1920x1088Sps",
                 {{H264Sps(0, 119, 67), kPps, kIdr}},
                 {Info(), Key(Cat({KeyPrefix(OXU_CODEC_H264, 1920, 1088), Coded(H264Sps(0, 119, 67)), Coded(kPps),
                                   Coded(kIdr)}))}},
        H264Case{
            "SecondSpsUpdatesSizeWithoutSecondMediaInfo",
            {{kSps, kPps, kIdr}, {H264Sps(0, 39, 29), kPps, kIdr2}},
            {Info(), Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr)})),
             Key(Cat({KeyPrefix(OXU_CODEC_H264, 640, 480), Coded(H264Sps(0, 39, 29)), Coded(kPps), Coded(kIdr2)}))}},
        H264Case{"BrokenSpsLeavesCacheAndSize",
                 {{kSps, kPps, kIdr}, {H264Unit(7, {0xff}), kIdr2}},
                 {Info(), Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr)})),
                  Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr2)}))}},
        // A parameter set that cannot fit the 4096-byte cache with its start code.
        H264Case{"OversizedSpsLeavesCacheAndSize",
                 {{kSps, kPps, kIdr}, {Padded(H264Sps(0, 39, 29), 4093), kIdr2}},
                 {Info(), Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr)})),
                  Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr2)}))}},
        H264Case{"LargestSpsThatFitsIsCached",
                 {{Padded(kSps, 4092), kPps, kIdr}},
                 {Info(), Key(Cat({kKey320, Coded(Padded(kSps, 4092)), Coded(kPps), Coded(kIdr)}))}},
        H264Case{"OversizedPpsLeavesCache",
                 {{kSps, kPps, kIdr}, {kSps, Padded(H264Pps(0, 0), 5000), kIdr2}},
                 {Info(), Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr)})),
                  Key(Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr2)}))}},
        H264Case{"ParameterSetsOnlyGiveNothing", {{kSps, kPps}, {kSei}}, {}}),
    [](const ::testing::TestParamInfo<H264Case>& info) { return std::string(info.param.name); });

TEST(H264FramingStamp, FramesCarryTheAccessUnitStamp)
{
    FrameLog rec;
    OxuVeskMP4Framing framing(rec);
    framing.SetVideoCodec(OXU_CODEC_H264);
    Feed(framing, {kSps, kPps, kIdr}, 1700000000ull, 999);
    // One access unit gives two frames, the media information and the key frame, and both must
    // carry its stamp.
    ASSERT_EQ(rec.Frames().size(), 2u);
    for (const LoggedFrame& f : rec.Frames()) {
        EXPECT_EQ(f.seconds, 1700000000ull);
        EXPECT_EQ(f.milliseconds, 999u);
    }
}

TEST(H264FramingStamp, NonKeyWholeFrameIsTheSampleItself)
{
    // No copy: the frame's capacity is its own size, not the frame buffer's.
    FrameLog rec;
    OxuVeskMP4Framing framing(rec);
    framing.SetVideoCodec(OXU_CODEC_H264);
    Feed(framing, {kSps, kPps, kIdr});
    // Two slices and no delimiter: nothing has to be removed or put in front, so the sample can go
    // out as it is.
    Feed(framing, {kSlice, kSlice2});
    ASSERT_EQ(rec.Frames().size(), 3u);
    EXPECT_EQ(rec.Frames()[2].capacity, rec.Frames()[2].payload.size());
    // The key frame is the contrast: it was assembled in the frame buffer, which is allocated
    // larger than the frame.
    EXPECT_GT(rec.Frames()[1].capacity, rec.Frames()[1].payload.size());
}

// 320 x 240 in luma samples.
const Bytes kVps = H265Vps(0);
const Bytes kSps5 = H265Sps(0, 320, 240);
const Bytes kPps5 = H265Pps(0, 0);
const Bytes kIdrW = H265Slice(19, 0x31); // IDR_W_RADL
const Bytes kIdrN = H265Slice(20, 0x32); // IDR_N_LP
const Bytes kBla = H265Slice(16, 0x33);  // BLA_W_LP
// An IRAP picture like the three above, but the framing does not treat it as a key frame: it
// cannot open a stream and later goes out as an ordinary frame.
const Bytes kCra = H265Slice(21, 0x34);
const Bytes kTrail = H265Slice(1, 0x35); // TRAIL_R
const Bytes kSei5 = H265Unit(39, {0x01, 0x01, 0x42, 0x80});
// Unlike the H.264 delimiter, this one stays in the output: an access unit that has it is sent
// whole from its first byte.
const Bytes kAud5 = H265Unit(35, {0x50});

struct H265Case {
    const char* name;
    std::vector<std::vector<Bytes>> units;
    std::vector<Expect> frames;
};

void PrintTo(const H265Case& c, std::ostream* os)
{
    *os << c.name;
}

class H265Framing : public ::testing::TestWithParam<H265Case> {};

TEST_P(H265Framing, FramesAsExpected)
{
    FrameLog rec;
    OxuVeskMP4Framing framing(rec);
    framing.SetVideoCodec(OXU_CODEC_H265);
    for (const auto& au : GetParam().units)
        Feed(framing, au);
    CheckFrames(rec.Frames(), GetParam().frames, OXU_CODEC_H265);
}

const Bytes kKey5 = KeyPrefix(OXU_CODEC_H265, 320, 240);
// Must stay below the three constants it joins, as objects at this level are initialised in the
// order they are written.
const Bytes kParams5 = AnnexB({kVps, kSps5, kPps5});

// Two rules differ from the H.264 table. A delimiter switches even a single-slice access unit to
// whole framing and is kept. The picture size is taken from SPS 0 only: with an SPS of id 1 the
// prefix says 0 x 0, yet the sets are cached and reused for the next key frame. The oversized SPS,
// 4100 bytes before its start code, again leaves both cache and size as they were.
INSTANTIATE_TEST_SUITE_P(
    Table, H265Framing,
    ::testing::Values(
        H265Case{
            "SingleUnitIdr", {{kVps, kSps5, kPps5, kSei5, kIdrW}}, {Info(), Key(Cat({kKey5, kParams5, Coded(kIdrW)}))}},
        H265Case{"EveryIrapButCraIsKey",
                 {{kVps, kSps5, kPps5, kIdrN}, {kBla}, {kTrail}},
                 {Info(), Key(Cat({kKey5, kParams5, Coded(kIdrN)})), Key(Cat({kKey5, kParams5, Coded(kBla)})),
                  Other(Coded(kTrail))}},
        H265Case{"StreamStartingWithCraSendsNothingUntilIdr",
                 {{kVps, kSps5, kPps5, kCra}, {kTrail}, {kIdrW}, {kCra}},
                 {Info(), Key(Cat({kKey5, kParams5, Coded(kIdrW)})), Other(Coded(kCra))}},
        H265Case{
            "DelimiterMakesWholeFramingFromFirstByte",
            {{kAud5, kVps, kSps5, kPps5, kIdrW}, {kAud5, kTrail}},
            {Info(), Key(Cat({kKey5, AnnexB({kAud5, kVps, kSps5, kPps5, kIdrW})})), Other(AnnexB({kAud5, kTrail}))}},
        H265Case{
            "WholeKeyWithoutSpsTakesCache",
            {{kVps, kSps5, kPps5, kIdrW}, {kIdrW, kIdrN}},
            {Info(), Key(Cat({kKey5, kParams5, Coded(kIdrW)})), Key(Cat({kKey5, kParams5, AnnexB({kIdrW, kIdrN})}))}},
        H265Case{"SpsWithOtherIdLeavesSizeZero",
                 {{kVps, H265Sps(1, 320, 240), H265Pps(0, 1), kIdrW}, {kIdrN}},
                 {Info(),
                  Key(Cat({KeyPrefix(OXU_CODEC_H265, 0, 0), AnnexB({kVps, H265Sps(1, 320, 240), H265Pps(0, 1)}),
                           Coded(kIdrW)})),
                  Key(Cat({KeyPrefix(OXU_CODEC_H265, 0, 0), AnnexB({kVps, H265Sps(1, 320, 240), H265Pps(0, 1)}),
                           Coded(kIdrN)}))}},
        H265Case{"SecondSpsUpdatesSizeWithoutSecondMediaInfo",
                 {{kVps, kSps5, kPps5, kIdrW}, {kVps, H265Sps(0, 640, 480), kPps5, kIdrN}},
                 {Info(), Key(Cat({kKey5, kParams5, Coded(kIdrW)})),
                  Key(Cat({KeyPrefix(OXU_CODEC_H265, 640, 480), AnnexB({kVps, H265Sps(0, 640, 480), kPps5}),
                           Coded(kIdrN)}))}},
        H265Case{"OversizedSpsLeavesCacheAndSize",
                 {{kVps, kSps5, kPps5, kIdrW}, {Padded(H265Sps(0, 640, 480), 4100), kIdrN}},
                 {Info(), Key(Cat({kKey5, kParams5, Coded(kIdrW)})), Key(Cat({kKey5, kParams5, Coded(kIdrN)}))}}),
    [](const ::testing::TestParamInfo<H265Case>& info) { return std::string(info.param.name); });

// VP9 and AV1 samples have no start codes, so the bytes go in unchanged. Taken by value because
// ProcessFrame is given a writable pointer, and the caller's frames are compared afterwards.
void FeedRaw(OxuVeskMP4Framing& framing, Bytes au)
{
    framing.ProcessFrame(au.data(), static_cast<int>(au.size()), 7, 250);
}

TEST(Vp9Framing, KeyFramesCarryHeaderSizeOthersAreCopied)
{
    const std::vector<Bytes> frames =
        EncodeFrames("videotestsrc num-buffers=3 ! video/x-raw,width=96,height=64 ! vp9enc keyframe-max-dist=30");
    ASSERT_EQ(frames.size(), 3u);
    FrameLog rec;
    OxuVeskMP4Framing framing(rec);
    framing.SetVideoCodec(OXU_CODEC_VP9);
    FeedRaw(framing, frames[1]);    // not a key frame: nothing before the first one
    FeedRaw(framing, {0xff, 0xff}); // no frame header: dropped
    FeedRaw(framing, frames[0]);
    // The same frame that was dropped at the start now passes, because a key frame has gone before
    // it.
    FeedRaw(framing, frames[1]);
    FeedRaw(framing, {0xff, 0xff});
    // Five samples went in and three frames come out: the early inter frame and both pieces of
    // junk leave no trace, even once the stream has started.
    CheckFrames(rec.Frames(), {Info(), Key(Cat({KeyPrefix(OXU_CODEC_VP9, 96, 64), frames[0]})), Other(frames[1])},
                OXU_CODEC_VP9);
}

TEST(Av1Framing, SequenceHeaderMakesKeyFrameWithItsSize)
{
    // The tu alignment makes each buffer one whole temporal unit, which is what the framing gets
    // as a sample.
    const std::vector<Bytes> units = EncodeFrames(
        "videotestsrc num-buffers=3 ! video/x-raw,width=64,height=48 ! av1enc cpu-used=8 usage-profile=realtime ! "
        "av1parse ! video/x-av1,stream-format=obu-stream,alignment=tu");
    ASSERT_EQ(units.size(), 3u);
    FrameLog rec;
    OxuVeskMP4Framing framing(rec);
    framing.SetVideoCodec(OXU_CODEC_AV1);
    FeedRaw(framing, {}); // empty, and nothing sent yet: dropped
    FeedRaw(framing, units[0]);
    FeedRaw(framing, units[1]);
    // After the key frame an empty sample is no longer dropped: it goes out as an ordinary frame
    // with an empty payload.
    FeedRaw(framing, {});
    CheckFrames(rec.Frames(),
                {Info(), Key(Cat({KeyPrefix(OXU_CODEC_AV1, 64, 48), units[0]})), Other(units[1]), Other({})},
                OXU_CODEC_AV1);
    __OxuMediaInfo info;
    std::memcpy(&info, rec.Frames()[0].payload.data(), sizeof(info));
    // For AV1 these two words hold width and height, taken from the sequence header in the first
    // unit.
    EXPECT_EQ(info.video.word1, 64u);
    EXPECT_EQ(info.video.word2, 48u);
}

TEST(CodecWord, UnknownCodecDropsEverything)
{
    FrameLog rec;
    OxuVeskMP4Framing framing(rec);
    EXPECT_EQ(framing.VideoCodec(), static_cast<uint32_t>(OXU_CODEC_NONE));
    // Fed before a codec is set, then again with a number the framing does not know; neither may
    // produce even the media information.
    Feed(framing, {kSps, kPps, kIdr});
    framing.SetVideoCodec(7);
    Feed(framing, {kSps, kPps, kIdr});
    EXPECT_TRUE(rec.Frames().empty());
}

// Hands out memory until told to fail.
bool gFailAlloc = false;
// Passed to the framing as its allocator. The switch is a global, so the test that uses it sets it
// to false both at its start and at its end.
void* FlakyAlloc(size_t size)
{
    return gFailAlloc ? nullptr : std::malloc(size);
}

TEST(FrameBuffer, GrowsToTwiceTheNeedAndNeverShrinks)
{
    FrameLog rec;
    OxuVeskMP4Framing framing(rec);
    framing.SetVideoCodec(OXU_CODEC_H264);
    // Nothing is allocated until the first frame needs the buffer.
    EXPECT_EQ(framing.Capacity(), 0u);
    Feed(framing, {kSps, kPps, kIdr});
    // The prefix, then each unit with 4 bytes of start code; the buffer is made twice this sum.
    const uint64_t needed = OXU_KEY_PREFIX_SIZE + 4 + kSps.size() + 4 + kPps.size() + 4 + kIdr.size();
    EXPECT_EQ(framing.Capacity(), 2 * needed);
    // Brings no parameter sets of its own, so the cached ones count towards the need below.
    const Bytes big = H264Unit(5, Bytes(3000, 0x77));
    Feed(framing, {big});
    const uint64_t bigNeeded = OXU_KEY_PREFIX_SIZE + 4 + kSps.size() + 4 + kPps.size() + 4 + big.size();
    EXPECT_EQ(framing.Capacity(), 2 * bigNeeded);
    Feed(framing, {kSlice});
    // A lone slice needs far less, and the larger buffer is kept.
    EXPECT_EQ(framing.Capacity(), 2 * bigNeeded);
}

TEST(FrameBuffer, FailedGrowthDropsTheAccessUnitAndKeepsGoing)
{
    gFailAlloc = false;
    FrameLog rec;
    OxuVeskMP4Framing framing(rec, FlakyAlloc);
    framing.SetVideoCodec(OXU_CODEC_H264);

    gFailAlloc = true;
    Feed(framing, {kSps, kPps, kIdr}); // dropped whole: no media information either
    EXPECT_TRUE(rec.Frames().empty());
    EXPECT_EQ(framing.Capacity(), 0u);

    gFailAlloc = false;
    // An IDR on its own: it can become a complete key frame only from the cached sets.
    Feed(framing, {kIdr});
    const uint32_t capacity = framing.Capacity();
    // Media information and key frame. The media information was not marked as sent during the
    // failure, or it would be missing here.
    ASSERT_EQ(rec.Frames().size(), 2u);
    EXPECT_EQ(rec.Frames()[0].type, static_cast<uint32_t>(OXU_FRAME_MEDIAINFO));
    // The SPS and PPS of the dropped access unit were cached all the same.
    EXPECT_EQ(rec.Frames()[1].payload, Cat({kKey320, Coded(kSps), Coded(kPps), Coded(kIdr)}));

    gFailAlloc = true;
    // The payload alone is as large as the whole buffer, so with prefix, parameter sets and start
    // codes the frame cannot fit and growth is forced.
    const Bytes big = H264Unit(5, Bytes(capacity, 0x77));
    Feed(framing, {big});
    EXPECT_EQ(rec.Frames().size(), 2u);
    // A failed growth must leave the old buffer in place, not freed or resized.
    EXPECT_EQ(framing.Capacity(), capacity);
    Feed(framing, {kSlice}); // still fits the buffer it kept
    ASSERT_EQ(rec.Frames().size(), 3u);
    EXPECT_EQ(rec.Frames()[2].payload, Coded(kSlice));
    gFailAlloc = false;
}

TEST(FrameBuffer, NeedBeyond32BitsIsRefused)
{
    FrameLog rec;
    OxuVeskMP4Framing framing(rec);
    ASSERT_TRUE(framing.Reserve(100));
    EXPECT_EQ(framing.Capacity(), 200u);
    // 2^32 is one more than a 32-bit capacity can hold. The refusal must leave the 200 bytes alone
    // and not wrap round to a tiny buffer.
    EXPECT_FALSE(framing.Reserve(uint64_t{1} << 32));
    EXPECT_EQ(framing.Capacity(), 200u);
    // 150 fits in the 200 already there, so nothing is allocated; a fresh allocation would have
    // made it 300.
    EXPECT_TRUE(framing.Reserve(150));
    EXPECT_EQ(framing.Capacity(), 200u);
}

} // namespace
