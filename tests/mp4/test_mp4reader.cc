// The MP4 reader pipeline on real files, with its clock and pause replaced.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gst/source/oxuveskmp4srcpl.h"
#include "tests/common/framelog.h"
#include "tests/common/mp4clip.h"
#include "tests/common/outputcapture.h"

using namespace oxutest;

namespace {

// Upper limit in milliseconds for a single wait on the reader, so a reader that delivers nothing
// fails the test instead of hanging it.
constexpr int kWaitMs = 30000;

// A wall clock that moves 40 ms at every pause, and a pause that does not wait.
struct FakePacing {
    // In microseconds, with a remainder below one millisecond: the expected stamp is 1700000000 s
    // and 123 ms, and the last 456 us must be dropped.
    static constexpr gint64 kStartUs = 1700000000123456;
    // Atomic, so the callbacks may run on a thread of the reader while the test uses the same
    // object.
    std::atomic<gint64> now{kStartUs};
    std::atomic<int> pauses{0};

    // Both callbacks capture this object, so it must outlive the reader they are given to.
    OxuVeskMP4SrcPl::Pacing Get()
    {
        return {[this] { return now.load(); },
                [this] {
                    // Time moves nowhere else, which makes each stamp exact: after n pauses the
                    // clock reads kStartUs + n * 40000.
                    ++pauses;
                    now += 40000;
                }};
    }
};

// The payload must hold at least a whole __OxuMediaInfo. It is copied out because the bytes need
// not be aligned for the struct.
uint32_t InfoCodec(const LoggedFrame& f)
{
    __OxuMediaInfo info;
    std::memcpy(&info, f.payload.data(), sizeof(info));
    return info.video.codec;
}

class Mp4Reader : public ::testing::Test {
protected:
    // A failed clip is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value; the test then goes on with the path.
    std::string Clip(const Mp4Spec& spec, const std::string& name)
    {
        const std::string path = dir_.File(name);
        EXPECT_TRUE(MakeMp4(spec, path));
        return path;
    }

    TempDir dir_;
};

struct TrackCase {
    const char* name;
    Mp4Spec spec;
    std::vector<std::string> lines; // "name %s encoding %s" lines, in any order
    uint32_t codec;                 // of the frames, OXU_CODEC_NONE when none come
    uint32_t width, height;         // of the key-frame prefix
};

// GoogleTest finds this by argument-dependent lookup and shows the case name instead of the raw
// bytes of the struct.
void PrintTo(const TrackCase& c, std::ostream* os)
{
    *os << c.name;
}

class Mp4ReaderTracks : public Mp4Reader, public ::testing::WithParamInterface<TrackCase> {};

TEST_P(Mp4ReaderTracks, PrintsEachPadAndFramesAcceptedTrack)
{
    const TrackCase& c = GetParam();
    const std::string path = Clip(c.spec, "clip.mp4");
    // Capturing starts before the reader exists, so its earliest lines are not missed.
    StdoutCapture tap;
    FrameLog log;
    FakePacing pacing;
    {
        // The inner block destroys the reader before the lines, frames and pauses are counted, so
        // the exact counts below are taken from a finished run.
        OxuVeskMP4SrcPl reader(path, log, pacing.Get());
        // The added newline anchors the end of the line: without it, "encoding avc" would also
        // match "encoding avc3".
        for (const std::string& line : c.lines)
            EXPECT_TRUE(tap.WaitFor(line + "\n", kWaitMs)) << line;
        if (c.codec != OXU_CODEC_NONE) {
            // One media-information frame comes on top of one frame for each access unit.
            ASSERT_TRUE(log.WaitForCount(1 + c.spec.frames, kWaitMs));
        }
    }
    const std::string text = tap.Text();
    // With every expected line already found, an equal count rules out a line for an additional
    // pad.
    EXPECT_EQ(CountLines(text, "name "), static_cast<int>(c.lines.size()));
    const std::vector<LoggedFrame> frames = log.Frames();
    if (c.codec == OXU_CODEC_NONE) {
        // Nothing was linked, so nothing can have been framed by now.
        EXPECT_TRUE(frames.empty());
        return;
    }
    ASSERT_EQ(frames.size(), static_cast<size_t>(1 + c.spec.frames));
    EXPECT_EQ(frames[0].type, static_cast<uint32_t>(OXU_FRAME_MEDIAINFO));
    EXPECT_EQ(InfoCodec(frames[0]), c.codec);
    EXPECT_EQ(frames[1].subtype, static_cast<uint32_t>(OXU_SUBTYPE_KEY));
    // Keeps the prefix copy and the start code comparison below inside the payload.
    ASSERT_GT(frames[1].payload.size(), OXU_KEY_PREFIX_SIZE + 4);
    OxuKeyFramePrefix prefix;
    std::memcpy(&prefix, frames[1].payload.data(), sizeof(prefix));
    EXPECT_EQ(prefix.codec, c.codec);
    EXPECT_EQ(prefix.width, c.width);
    EXPECT_EQ(prefix.height, c.height);
    // Annex B parameter sets follow the prefix.
    const uint8_t startCode[4] = {0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(frames[1].payload.data() + OXU_KEY_PREFIX_SIZE, startCode, 4), 0);
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].type, static_cast<uint32_t>(OXU_FRAME_VIDEO));
    // The media-information frame adds no pause of its own.
    EXPECT_EQ(pacing.pauses.load(), c.spec.frames);
}

// Frame count and picture size keep the Mp4Spec defaults, on which the sizes expected in the table
// below depend.
Mp4Spec Spec(Mp4Video video, const char* format, bool audio = false)
{
    Mp4Spec s;
    s.video = video;
    s.format = format;
    s.audio = audio;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Mp4ReaderTracks,
    ::testing::Values(
        // 160 x 120 is 10 x 8 macroblocks: the H.264 prefix carries the coded height.
        TrackCase{"H264Avc", Spec(Mp4Video::H264, "avc"), {"name video/x-h264 encoding avc"}, OXU_CODEC_H264, 160, 128},
        // x265 codes 160 x 128 and crops: the prefix carries the coded size.
        TrackCase{
            "H265Hvc1", Spec(Mp4Video::H265, "hvc1"), {"name video/x-h265 encoding hvc1"}, OXU_CODEC_H265, 160, 128},
        TrackCase{
            "H265Hev1", Spec(Mp4Video::H265, "hev1"), {"name video/x-h265 encoding hev1"}, OXU_CODEC_H265, 160, 128},
        TrackCase{"H264WithAudio",
                  Spec(Mp4Video::H264, "avc", true),
                  {"name video/x-h264 encoding avc", "name audio/mpeg encoding raw"},
                  OXU_CODEC_H264,
                  160,
                  128},
        TrackCase{
            "H264Avc3Ignored", Spec(Mp4Video::H264, "avc3"), {"name video/x-h264 encoding avc3"}, OXU_CODEC_NONE, 0, 0},
        TrackCase{"AudioOnlyIgnored",
                  Spec(Mp4Video::None, "", true),
                  {"name audio/mpeg encoding raw"},
                  OXU_CODEC_NONE,
                  0,
                  0}),
    [](const ::testing::TestParamInfo<TrackCase>& info) { return std::string(info.param.name); });

TEST_F(Mp4Reader, StampsComeFromTheWallClockAndEveryUnitPauses)
{
    Mp4Spec spec;
    spec.frames = 6;
    const std::string path = Clip(spec, "stamps.mp4");
    FrameLog log;
    FakePacing pacing;
    {
        OxuVeskMP4SrcPl reader(path, log, pacing.Get());
        ASSERT_TRUE(log.WaitForCount(1 + spec.frames, kWaitMs));
    }
    const std::vector<LoggedFrame> frames = log.Frames();
    ASSERT_EQ(frames.size(), 7u);
    // The media-information frame shares the stamp of its key frame.
    EXPECT_EQ(frames[0].seconds, 1700000000u);
    EXPECT_EQ(frames[0].milliseconds, 123u);
    for (size_t i = 1; i < frames.size(); ++i) {
        // Frame 1 is the first access unit, stamped before any pause: 123 ms. Frame 6 follows five
        // pauses: 123 + 40 * 5 = 323 ms, still in the same second.
        const uint64_t ms = (FakePacing::kStartUs / 1000) + 40 * (i - 1);
        EXPECT_EQ(frames[i].seconds, ms / 1000) << i;
        EXPECT_EQ(frames[i].milliseconds, ms % 1000) << i;
        EXPECT_EQ(frames[i].extra, 0u);
        EXPECT_EQ(frames[i].extra2, 0u);
    }
    EXPECT_EQ(pacing.pauses.load(), spec.frames);
}

TEST_F(Mp4Reader, UnreadableFileProducesNothingAndTearsDown)
{
    const std::string path = dir_.File("missing.mp4");
    StdoutCapture tap;
    FrameLog log;
    FakePacing pacing;
    {
        // Destroyed as soon as it is built, so teardown has to work without any frame having
        // arrived.
        OxuVeskMP4SrcPl reader(path, log, pacing.Get());
    }
    EXPECT_TRUE(log.Frames().empty());
    EXPECT_EQ(pacing.pauses.load(), 0);
    // Read once, right after the state change: 0 or 1 depending on the bus thread.
    EXPECT_NE(tap.Text().find("[tav] pipeline set to destroy 0 "), std::string::npos);
}

} // namespace
