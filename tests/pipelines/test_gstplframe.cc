// The sub-pipeline frame over a test chain (appsrc ! identity ! appsink, the
// identity standing for the chain's counter): timestamps, the key-frame
// prefix, when frames are dropped, repeated chains, alive reports, teardown.

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <mutex>
#include <vector>

#include "gst/common/oxugstplframe.h"
#include "gst/common/oxumessage.h"
#include "tests/common/framebuilder.h"
#include "tests/common/waituntil.h"

namespace {

class OnlineRecorder : public OxuOnlineCallback {
public:
    void Online(bool online) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        reports_.push_back(online);
    }
    std::vector<bool> Reports()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return reports_;
    }

private:
    std::mutex lock_;
    std::vector<bool> reports_;
};

// Builds appsrc ! identity ! appsink for codecs 96 and 98, nothing for others.
class TestPl final : private OxuGstPlChain {
public:
    explicit TestPl(OxuOnlineCallback& cb)
        : frame_({TAV_ENGINE_DEFAULT, "tests/pipelines/test_gstplframe.cc", 1, true, true, true}, cb, *this)
    {}

    uint32_t PushFrame(__VideoFrame& f) { return frame_.PushFrame(f); }
    int Inits() const { return inits_; }
    GstElement* Sink(size_t i) const { return sinks_.at(i); }
    GstElement* Counter() const { return frame_.Counter(); }

private:
    uint32_t Init(const __OxuMediaInfo& info) override
    {
        inits_++;
        if (info.video.codec != OXU_CODEC_H264 && info.video.codec != OXU_CODEC_H265)
            return 0;
        TavGstElem* src = TavGstElem::Create("appsrc");
        TavGstElem* counter = TavGstElem::Create("identity");
        TavGstElem* sink = TavGstElem::Create("appsink");
        sink->SetProperty("sync", false);
        sinks_.push_back(sink->GetGstElement());
        return frame_.Start({src, counter, sink}, src, counter) ? 1 : 0;
    }
    bool AcceptKeyCodec(uint32_t) override { return true; }

    int inits_ = 0;
    std::vector<GstElement*> sinks_;
    OxuGstPlFrame frame_; // last
};

struct Frame {
    uint32_t type;
    uint32_t subtype;
    uint64_t seconds;
    uint32_t milliseconds;
    std::vector<uint8_t> payload;
};

uint32_t Push(TestPl& pl, Frame f)
{
    __VideoFrame v{};
    v.type = f.type;
    v.subtype = f.subtype;
    v.seconds = f.seconds;
    v.milliseconds = f.milliseconds;
    v.data = f.payload.data();
    v.size = static_cast<uint32_t>(f.payload.size());
    return pl.PushFrame(v);
}

Frame MediaInfo(uint32_t codec)
{
    return {OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, 0, 0, oxutest::MakeMediaInfo(codec)};
}

Frame Video(uint64_t s, uint32_t ms, std::vector<uint8_t> payload = {1, 2, 3})
{
    return {OXU_FRAME_VIDEO, OXU_SUBTYPE_OTHER, s, ms, std::move(payload)};
}

// The next buffer at the sink, or null after a bounded wait.
GstBuffer* Pull(GstElement* sink, GstClockTime timeout = 5 * GST_SECOND)
{
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), timeout);
    if (!sample)
        return nullptr;
    GstBuffer* b = gst_buffer_ref(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    return b;
}

std::vector<uint8_t> Bytes(GstBuffer* b)
{
    std::vector<uint8_t> out(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, out.data(), out.size());
    return out;
}

class FrameTest : public ::testing::Test {
protected:
    OnlineRecorder cb;
};

TEST_F(FrameTest, PresentationTimesFromHeaderSecondsAndMilliseconds)
{
    struct Row {
        uint64_t s;
        uint32_t ms;
        GstClockTime pts;
    };
    const Row rows[] = {
        {1000, 0, 0},
        {1000, 40, 40000000},
        {1001, 0, 1000000000},
        {999, 960, static_cast<GstClockTime>(UINT64_C(0) - UINT64_C(40)) * 1000000}, // before the base: wraps
    };
    TestPl pl(cb);
    ASSERT_EQ(Push(pl, MediaInfo(OXU_CODEC_H264)), 1u);
    for (const Row& r : rows)
        ASSERT_EQ(Push(pl, Video(r.s, r.ms)), 1u);
    for (const Row& r : rows) {
        GstBuffer* b = Pull(pl.Sink(0));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(GST_BUFFER_PTS(b), r.pts) << r.s << "." << r.ms;
        EXPECT_FALSE(GST_BUFFER_DURATION_IS_VALID(b));
        gst_buffer_unref(b);
    }
}

// A frame whose payload lies in a framed buffer, as the frame sinks hand them on.
class FramedFrame {
public:
    explicit FramedFrame(const Frame& f)
        : buffer_(gst_buffer_new_allocate(nullptr, OXU_FRAME_HEADER_SIZE + f.payload.size(), nullptr))
    {
        gst_buffer_fill(buffer_, OXU_FRAME_HEADER_SIZE, f.payload.data(), f.payload.size());
        gst_buffer_map(buffer_, &map_, GST_MAP_READ);
        frame_.type = f.type;
        frame_.subtype = f.subtype;
        frame_.seconds = f.seconds;
        frame_.milliseconds = f.milliseconds;
        frame_.data = map_.data + OXU_FRAME_HEADER_SIZE;
        frame_.size = static_cast<uint32_t>(f.payload.size());
        frame_.buffer = buffer_;
        frame_.bufferOffset = OXU_FRAME_HEADER_SIZE;
    }
    ~FramedFrame()
    {
        gst_buffer_unmap(buffer_, &map_);
        gst_buffer_unref(buffer_);
    }
    __VideoFrame& Get() { return frame_; }
    const uint8_t* Payload() const { return map_.data + OXU_FRAME_HEADER_SIZE; }

private:
    GstBuffer* buffer_;
    GstMapInfo map_{};
    __VideoFrame frame_{};
};

// Where the bytes of `b` lie (a single memory).
const uint8_t* DataOf(GstBuffer* b)
{
    GstMapInfo map;
    if (!gst_buffer_map(b, &map, GST_MAP_READ))
        return nullptr;
    const uint8_t* at = map.data;
    gst_buffer_unmap(b, &map);
    return at;
}

TEST_F(FrameTest, KeyFramePrefixIsStrippedOtherFramesPassWhole)
{
    Frame key = Video(1, 0);
    key.subtype = OXU_SUBTYPE_KEY;
    key.payload = oxutest::MakeKeyPayload(OXU_CODEC_H264, 640, 480, {9, 8, 7});
    const Frame other = Video(1, 40, {5, 6});
    Frame tiny = Video(1, 80, {1, 2, 3});
    tiny.subtype = OXU_SUBTYPE_KEY;

    // A borrowed payload is copied; one in a framed buffer is shared, from
    // behind the prefix on.
    for (bool framed : {false, true}) {
        SCOPED_TRACE(framed ? "payload in a framed buffer" : "borrowed payload");
        TestPl pl(cb);
        Push(pl, MediaInfo(OXU_CODEC_H264));
        FramedFrame keyIn(key), otherIn(other), tinyIn(tiny);
        ASSERT_EQ(framed ? pl.PushFrame(keyIn.Get()) : Push(pl, key), 1u);
        ASSERT_EQ(framed ? pl.PushFrame(otherIn.Get()) : Push(pl, other), 1u);
        EXPECT_EQ(framed ? pl.PushFrame(tinyIn.Get()) : Push(pl, tiny), 0u) << "a key frame shorter than its prefix";

        GstBuffer* b = Pull(pl.Sink(0));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{9, 8, 7}));
        EXPECT_EQ(framed, DataOf(b) == keyIn.Payload() + OXU_KEY_PREFIX_SIZE);
        gst_buffer_unref(b);
        b = Pull(pl.Sink(0));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{5, 6}));
        EXPECT_EQ(framed, DataOf(b) == otherIn.Payload());
        EXPECT_EQ(GST_BUFFER_FLAGS(b) & ~GST_BUFFER_FLAG_DISCONT, 0u) << "no flags beyond the app source's own";
        gst_buffer_unref(b);
    }
}

TEST_F(FrameTest, WhatIsDroppedAndWhatIsIgnored)
{
    TestPl pl(cb);
    EXPECT_EQ(Push(pl, Video(1, 0)), 0u) << "before any media information";
    EXPECT_EQ(pl.Inits(), 0);

    Frame shortInfo = MediaInfo(OXU_CODEC_H264);
    shortInfo.payload.resize(OXU_MEDIAINFO_SIZE - 1);
    EXPECT_EQ(Push(pl, shortInfo), 0u) << "a block shorter than the record is ignored";
    EXPECT_EQ(pl.Inits(), 0);
    EXPECT_EQ(Push(pl, Video(1, 0)), 0u);

    EXPECT_EQ(Push(pl, MediaInfo(OXU_CODEC_H264)), 1u);
    EXPECT_EQ(Push(pl, {OXU_FRAME_AUDIO, OXU_SUBTYPE_OTHER, 1, 0, {1}}), 0u);
    EXPECT_EQ(Push(pl, {OXU_FRAME_MUXED, OXU_SUBTYPE_OTHER, 1, 0, {1}}), 1u);
    EXPECT_EQ(Push(pl, Video(2, 0, {42})), 1u);
    GstBuffer* b = Pull(pl.Sink(0));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{42})) << "audio and muxed frames reach nothing";
    gst_buffer_unref(b);
}

TEST_F(FrameTest, UnusableCodecDropsFramesUntilAUsableBlock)
{
    TestPl pl(cb);
    Push(pl, MediaInfo(OXU_CODEC_H264));
    EXPECT_EQ(Push(pl, MediaInfo(OXU_CODEC_VP9)), 1u);
    EXPECT_EQ(Push(pl, Video(1, 0)), 0u) << "no chain to feed: dropped, not queued";
    EXPECT_EQ(Pull(pl.Sink(0), 200 * GST_MSECOND), nullptr);

    Push(pl, MediaInfo(OXU_CODEC_H265));
    EXPECT_EQ(Push(pl, Video(1, 40, {7})), 1u);
    GstBuffer* b = Pull(pl.Sink(1));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{7}));
    gst_buffer_unref(b);
}

TEST_F(FrameTest, EveryMediaInformationBuildsAChainAndFramesFollowTheNewest)
{
    TestPl pl(cb);
    Push(pl, MediaInfo(OXU_CODEC_H264));
    Push(pl, MediaInfo(OXU_CODEC_H264));
    EXPECT_EQ(pl.Inits(), 2);
    Push(pl, Video(1, 0, {3}));
    GstBuffer* b = Pull(pl.Sink(1));
    ASSERT_NE(b, nullptr);
    gst_buffer_unref(b);
    EXPECT_EQ(Pull(pl.Sink(0), 200 * GST_MSECOND), nullptr);
}

// Posts an "oxu" message from `poster` onto the sub-pipeline's bus.
void Post(GstElement* poster, const char* type, const char* fps)
{
    GstStructure* s = gst_structure_new(OXU_MESSAGE_NAME, "type", G_TYPE_STRING, type, nullptr);
    if (fps)
        gst_structure_set(s, "oxufps", G_TYPE_STRING, fps, "oxubitrate", G_TYPE_STRING, "1000", nullptr);
    gst_element_post_message(poster, gst_message_new_element(GST_OBJECT(poster), s));
}

TEST_F(FrameTest, AliveReportEveryThirdCounterMessage)
{
    struct Message {
        bool fromCounter;
        const char* type;
        const char* fps;
    };
    struct Row {
        const char* name;
        std::vector<Message> messages;
        std::vector<bool> reports;
    };
    const Message pos{true, OXU_MESSAGE_COUNTER, "25"};
    const std::vector<Row> rows = {
        {"25, 0, 25", {{true, OXU_MESSAGE_COUNTER, "25"}, {true, OXU_MESSAGE_COUNTER, "0"}, pos}, {false}},
        {"three positive", {pos, {true, OXU_MESSAGE_COUNTER, "1"}, {true, OXU_MESSAGE_COUNTER, "30"}}, {true}},
        {"no rate or not a number",
         {pos, {true, OXU_MESSAGE_COUNTER, nullptr}, {true, OXU_MESSAGE_COUNTER, "x"}},
         {false}},
        {"other element",
         {{false, OXU_MESSAGE_COUNTER, "25"}, {false, OXU_MESSAGE_COUNTER, "25"}, {false, OXU_MESSAGE_COUNTER, "25"}},
         {}},
        {"other type",
         {{true, OXU_MESSAGE_IDLE, nullptr}, {true, OXU_MESSAGE_PBEVENT, "25"}, {true, OXU_MESSAGE_IDLE, "25"}},
         {}},
        {"six positive", {pos, pos, pos, pos, pos, pos}, {true, true}},
    };
    for (const Row& row : rows) {
        OnlineRecorder rec;
        TestPl pl(rec);
        Push(pl, MediaInfo(OXU_CODEC_H264));
        GstElement* counter = pl.Counter();
        GstElement* other = pl.Sink(0);
        for (const Message& m : row.messages)
            Post(m.fromCounter ? counter : other, m.type, m.fps);
        // Three positive reports close the row: exactly one more `true` must follow.
        for (int i = 0; i < 3; i++)
            Post(counter, OXU_MESSAGE_COUNTER, "25");
        std::vector<bool> expected = row.reports;
        expected.push_back(true);
        ASSERT_TRUE(oxutest::WaitUntil([&] { return rec.Reports().size() >= expected.size(); }, 5000)) << row.name;
        EXPECT_EQ(rec.Reports(), expected) << row.name;
    }
}

TEST_F(FrameTest, TeardownWaitsForNullAndLogsIt)
{
    testing::internal::CaptureStdout();
    {
        TestPl pl(cb);
        Push(pl, MediaInfo(OXU_CODEC_H264));
        Push(pl, Video(1, 0));
    }
    std::string out = testing::internal::GetCapturedStdout();
    // NULL is normally seen before the first 50-ms sleep ends (tries 0); a
    // loaded machine may need a sleep or two more, but never the whole wait.
    size_t at = out.find("[tav] pipeline set to destroy ");
    ASSERT_NE(at, std::string::npos) << out;
    int tries = -1, reached = -1;
    ASSERT_EQ(sscanf(out.c_str() + at, "[tav] pipeline set to destroy %d %d", &tries, &reached), 2) << out;
    EXPECT_EQ(reached, 1);
    EXPECT_LT(tries, 21);
}

// A sub-pipeline with no chain never reports NULL (its pipeline never left
// it): the whole wait runs and is logged as such.
TEST_F(FrameTest, TeardownWithoutAStateChangeWaitsItAllOut)
{
    testing::internal::CaptureStdout();
    {
        TestPl pl(cb);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[tav] pipeline set to destroy 21 0"), std::string::npos) << out;
}

} // namespace
