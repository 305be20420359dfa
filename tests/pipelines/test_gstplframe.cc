// The sub-pipeline frame over a test chain (appsrc ! identity ! appsink, the
// identity standing for the chain's counter): timestamps, the key-frame
// prefix, when frames are dropped, one chain whatever the media information,
// alive reports, teardown.

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gst/common/oxugstplframe.h"
#include "gst/common/oxumessage.h"
#include "gst/common/tavplmgr.h"
#include "tests/common/buswarnings.h"
#include "tests/common/debuglog.h"
#include "tests/common/framebuilder.h"
#include "tests/common/outputcapture.h"
#include "tests/common/waituntil.h"

namespace {

// Reports come in on another thread than the one that reads them, hence the lock, and Reports()
// returns a copy so that the caller can compare it without holding that lock.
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

// What the test sub-pipelines made by one manager did, read by the test thread.
struct PlRecord {
    struct Init {
        int pipeline; // 1 = the first made
        uint32_t codec;
        uint32_t width;
    };
    std::mutex lock;
    int made = 0;
    int destroyed = 0;
    // One entry for each call of Init, including calls that refuse the codec.
    std::vector<Init> inits;
    std::vector<int> videoAccepted; // per pipeline

    int Made()
    {
        std::lock_guard<std::mutex> hold(lock);
        return made;
    }
    int Destroyed()
    {
        std::lock_guard<std::mutex> hold(lock);
        return destroyed;
    }
};

// With a null record a TestPl keeps no shared record. The defaults describe a chain that
// negotiates and runs; the fault tests change single fields to break it.
struct TestConf {
    PlRecord* record = nullptr;
    const char* middle = "identity"; // the element that stands for the counter
    const char* caps = nullptr;      // set as its "caps"
    bool viaMake = true;             // false: made without the frame's Make
    // The app source's, standing for what the parser made of the stream.
    const char* srcCaps = "video/x-h264,stream-format=byte-stream,alignment=au";
};

// Builds appsrc ! identity ! appsink for codecs 96 and 98, nothing for others.
class TestPl final : private OxuGstPlChain {
public:
    explicit TestPl(OxuOnlineCallback& cb) : TestPl(TestConf{}, cb) {}
    TestPl(TestConf conf, OxuOnlineCallback& cb)
        : conf_(conf), record_(conf.record),
          frame_({TAV_ENGINE_DEFAULT, "tests/pipelines/test_gstplframe.cc", 1, true, true, true}, cb, *this)
    {
        if (!record_)
            return;
        std::lock_guard<std::mutex> hold(record_->lock);
        // Number and counter slot are made under one lock, so the sub-pipeline with number id_
        // owns videoAccepted[id_ - 1] even if several are made at once.
        id_ = ++record_->made;
        record_->videoAccepted.push_back(0);
    }
    // This body runs before the member frame_ is destroyed, so a raised count says that teardown
    // has begun, not that the pipeline is gone already.
    ~TestPl()
    {
        if (!record_)
            return;
        std::lock_guard<std::mutex> hold(record_->lock);
        record_->destroyed++;
    }

    uint32_t PushFrame(__VideoFrame& f)
    {
        // The push comes before the lock is taken: a media information frame can call Init from
        // inside it, and Init locks the same mutex, which is not recursive.
        uint32_t r = frame_.PushFrame(f);
        if (record_ && f.type == OXU_FRAME_VIDEO && r == 1) {
            std::lock_guard<std::mutex> hold(record_->lock);
            record_->videoAccepted[id_ - 1]++;
        }
        return r;
    }
    TavGstPipeline& GetPipeline() { return frame_.GetPipeline(); }
    int Inits() const { return inits_; }
    GstElement* Sink(size_t i) const { return sinks_.at(i); }
    GstElement* Counter() const { return frame_.Counter(); }

private:
    uint32_t Init(const __OxuMediaInfo& info) override
    {
        // Counted ahead of the codec check, so a refused codec counts as well. The row that sends
        // VP9 and then H.264 relies on this for its two calls.
        inits_++;
        if (record_) {
            std::lock_guard<std::mutex> hold(record_->lock);
            record_->inits.push_back({id_, info.video.codec, info.video.word1});
        }
        if (info.video.codec != OXU_CODEC_H264 && info.video.codec != OXU_CODEC_H265)
            return 0;
        TavGstElem* src = frame_.Make("appsrc");
        // The caps created here are this function's own reference, given back once the property
        // has been set.
        GstCaps* h264 = gst_caps_from_string(conf_.srcCaps);
        src->SetProperty("caps", static_cast<void*>(h264));
        gst_caps_unref(h264);
        // The rows with an unknown factory name may leave counter null, so its caps are set behind
        // a check, while Start is still handed the list as it stands and has to cope with it.
        TavGstElem* counter = conf_.viaMake ? frame_.Make(conf_.middle) : TavGstElem::Create(conf_.middle);
        if (counter && conf_.caps) {
            GstCaps* caps = gst_caps_from_string(conf_.caps);
            counter->SetProperty("caps", static_cast<void*>(caps));
            gst_caps_unref(caps);
        }
        TavGstElem* sink = frame_.Make("appsink");
        // Without this the sink would hold back each buffer until the clock reached its
        // presentation time; the tests want buffers as soon as they arrive.
        sink->SetProperty("sync", false);
        // Borrowed pointers, one per chain built. Sink(i) uses at(), so asking for a chain that
        // was not built throws instead of reading past the end.
        sinks_.push_back(sink->GetGstElement());
        return frame_.Start({src, counter, sink}, src, counter) ? 1 : 0;
    }
    bool AcceptKeyCodec(uint32_t) override { return true; }

    TestConf conf_;
    PlRecord* record_;
    int id_ = 0;
    int inits_ = 0;
    std::vector<GstElement*> sinks_;
    // Members are constructed in order and destroyed in reverse, so the frame, which calls back
    // into this object, is made after the members Init uses and goes before them.
    OxuGstPlFrame frame_; // last
};

struct Frame {
    uint32_t type;
    uint32_t subtype;
    uint64_t seconds;
    uint32_t milliseconds;
    std::vector<uint8_t> payload;
};

// The frame is taken by value, so v.data points into a payload that lives just until this call
// returns. The buffer field stays null, which marks the payload as borrowed and makes the
// sub-pipeline copy it.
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

Frame MediaInfo(uint32_t codec, uint32_t width = 320, uint32_t height = 240)
{
    return {OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, 0, 0, oxutest::MakeMediaInfo(codec, width, height)};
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
    // The sample owns the buffer, so an extra reference is taken before the sample is released.
    // The caller must unref what it gets.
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
    // As a fixture member it outlives the sub-pipelines that the test bodies create and that keep
    // reporting to it.
    OnlineRecorder cb;
};

TEST_F(FrameTest, PresentationTimesFromHeaderSecondsAndMilliseconds)
{
    struct Row {
        uint64_t s;
        uint32_t ms;
        GstClockTime pts;
        bool discont;
    };
    // Times count from the first frame: 1001.000 - 1000.000 gives 1000 ms. The jump to 4601.040
    // continues at 1000 + 40 = 1040 ms, using the 40 ms between the first two frames and not the
    // 960 ms gap just before it. The step back to 999.960 follows 1080 ms in the same way, at 1120
    // ms.
    const Row rows[] = {
        {1000, 0, 0, true}, // the app source marks the first buffer itself
        {1000, 40, 40000000, false},
        {1001, 0, 1000000000, false},
        {4601, 40, 1040000000, true}, // the camera's clock stepped an hour: a new start
        {4601, 80, 1080000000, false},
        {999, 960, 1120000000, true}, // and back before the first frame: no wrap
    };
    TestPl pl(cb);
    ASSERT_EQ(Push(pl, MediaInfo(OXU_CODEC_H264)), 1u);
    for (const Row& r : rows)
        ASSERT_EQ(Push(pl, Video(r.s, r.ms)), 1u);
    for (const Row& r : rows) {
        GstBuffer* b = Pull(pl.Sink(0));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(GST_BUFFER_PTS(b), r.pts) << r.s << "." << r.ms;
        EXPECT_EQ(GST_BUFFER_IS_DISCONT(b), r.discont) << r.s << "." << r.ms;
        // Frames carry a start time but no duration, since the time of the next frame is not known
        // when one is pushed.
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
        // Only the payload is written. The header bytes are left as allocated, because the fields
        // a header would supply are set directly on frame_ below.
        gst_buffer_fill(buffer_, OXU_FRAME_HEADER_SIZE, f.payload.data(), f.payload.size());
        // The mapping is held for the life of the object, since frame_.data and Payload() point
        // into it.
        gst_buffer_map(buffer_, &map_, GST_MAP_READ);
        frame_.type = f.type;
        frame_.subtype = f.subtype;
        frame_.seconds = f.seconds;
        frame_.milliseconds = f.milliseconds;
        frame_.data = map_.data + OXU_FRAME_HEADER_SIZE;
        frame_.size = static_cast<uint32_t>(f.payload.size());
        // With buffer and offset set, the sub-pipeline can share this memory instead of copying
        // it. The offset must name the same byte as data does, the first one after the header.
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
    // The address outlives the mapping and serves for comparison only, not for reading. A buffer
    // of several memories would be merged into a new block by the map, and its address would then
    // say nothing about sharing.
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
    // The helper puts the key prefix in front of the bytes 9, 8, 7, so exactly these three must
    // come out at the sink.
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
        // These stay alive until the end of the round, so the addresses compared below still
        // belong to the pushed payloads.
        FramedFrame keyIn(key), otherIn(other), tinyIn(tiny);
        ASSERT_EQ(framed ? pl.PushFrame(keyIn.Get()) : Push(pl, key), 1u);
        ASSERT_EQ(framed ? pl.PushFrame(otherIn.Get()) : Push(pl, other), 1u);
        EXPECT_EQ(framed ? pl.PushFrame(tinyIn.Get()) : Push(pl, tiny), 0u) << "a key frame shorter than its prefix";

        GstBuffer* b = Pull(pl.Sink(0));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{9, 8, 7}));
        // In the framed round the output must start at the very address behind the prefix, which
        // proves that the prefix was skipped by offset and the rest was not copied.
        EXPECT_EQ(framed, DataOf(b) == keyIn.Payload() + OXU_KEY_PREFIX_SIZE);
        gst_buffer_unref(b);
        b = Pull(pl.Sink(0));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{5, 6}));
        EXPECT_EQ(framed, DataOf(b) == otherIn.Payload());
        // The app source may mark the first buffer DISCONT by itself, so that one flag is masked
        // out before the comparison.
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
    // One byte short is the nearest size that must be refused. The video push that follows is
    // refused too, which shows that the short block has not set up a chain.
    shortInfo.payload.resize(OXU_MEDIAINFO_SIZE - 1);
    EXPECT_EQ(Push(pl, shortInfo), 0u) << "a block shorter than the record is ignored";
    EXPECT_EQ(pl.Inits(), 0);
    EXPECT_EQ(Push(pl, Video(1, 0)), 0u);

    EXPECT_EQ(Push(pl, MediaInfo(OXU_CODEC_H264)), 1u);
    // The return values differ, 0 for audio and 1 for muxed, though neither frame reaches the
    // chain. The first buffer pulled below is the video frame with payload 42, so nothing went in
    // ahead of it.
    EXPECT_EQ(Push(pl, {OXU_FRAME_AUDIO, OXU_SUBTYPE_OTHER, 1, 0, {1}}), 0u);
    EXPECT_EQ(Push(pl, {OXU_FRAME_MUXED, OXU_SUBTYPE_OTHER, 1, 0, {1}}), 1u);
    EXPECT_EQ(Push(pl, Video(2, 0, {42})), 1u);
    GstBuffer* b = Pull(pl.Sink(0));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{42})) << "audio and muxed frames reach nothing";
    gst_buffer_unref(b);
}

// Counts the "oxuidle" messages, the manager's cue for a rebuild, on a
// sub-pipeline's bus. It must outlive the sub-pipeline.
class IdleWatch : public TavGstBusMsgHandler {
public:
    // Delivered on another thread than the test's, hence the atomics. A message without a readable
    // type gives null here and is passed over.
    void OnHandleElement(GstBus*, TavGstMsg* msg) override
    {
        const char* type = OxuMessageType(msg->GetMessage());
        if (type && std::strcmp(type, OXU_MESSAGE_IDLE) == 0)
            idles++;
        else if (type && std::strcmp(type, "marker") == 0)
            marked = true;
    }
    // The "oxuidle" messages delivered before a marker posted now.
    int Idles(TavGstPipeline& pipeline)
    {
        marked = false;
        GstElement* p = GST_ELEMENT(pipeline.GetPipeline());
        gst_element_post_message(
            p, gst_message_new_element(GST_OBJECT(p),
                                       gst_structure_new(OXU_MESSAGE_NAME, "type", G_TYPE_STRING, "marker", nullptr)));
        EXPECT_TRUE(oxutest::WaitUntil([&] { return marked.load(); }, 5000));
        return idles;
    }

private:
    std::atomic<int> idles{0};
    std::atomic<bool> marked{false};
};

TEST_F(FrameTest, AtMostOneChainWhateverTheMediaInformation)
{
    struct Block {
        uint32_t codec;
        uint32_t width;
        uint32_t height;
    };
    struct Row {
        const char* name;
        std::vector<Block> blocks;
        int inits;
        int rebuildsAsked;
        bool videoFlows;
    };
    const Block a{OXU_CODEC_H264, 320, 240};
    const Block wider{OXU_CODEC_H264, 640, 240};
    const Block taller{OXU_CODEC_H264, 320, 480};
    const Block h265{OXU_CODEC_H265, 320, 240};
    const Block vp9{OXU_CODEC_VP9, 320, 240};
    // The first usable block builds the chain. A block that differs from it asks for one rebuild
    // and stops the video; further changes, even back to the first block, neither ask again nor
    // let video through. A refused codec leaves no chain behind, so VP9 followed by H.264 calls
    // Init twice and asks for no rebuild.
    const Row rows[] = {
        {"the same block at every reconnect", {a, a, a, a}, 1, 0, true},
        {"another width", {a, wider}, 1, 1, false},
        {"another height", {a, taller}, 1, 1, false},
        {"another codec", {a, h265}, 1, 1, false},
        {"an unusable codec", {a, vp9}, 1, 1, false},
        {"unusable, then usable", {vp9, a, a}, 2, 0, true},
        {"several changes before the rebuild", {a, wider, h265, a}, 1, 1, false},
    };
    for (const Row& r : rows) {
        IdleWatch watch;
        TestPl pl(cb);
        // Added ahead of the first push, so that no idle message can slip by uncounted.
        pl.GetPipeline().GetBus().AddMessageHandler(&watch);
        for (const Block& b : r.blocks)
            EXPECT_EQ(Push(pl, MediaInfo(b.codec, b.width, b.height)), 1u) << r.name;
        EXPECT_EQ(pl.Inits(), r.inits) << r.name;
        EXPECT_EQ(watch.Idles(pl.GetPipeline()), r.rebuildsAsked) << r.name;
        EXPECT_EQ(Push(pl, Video(1, 0, {4})), r.videoFlows ? 1u : 0u) << r.name;
        if (r.videoFlows) {
            GstBuffer* b = Pull(pl.Sink(0));
            ASSERT_NE(b, nullptr) << r.name;
            EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{4})) << r.name;
            gst_buffer_unref(b);
        }
    }
}

// Under a manager the asked rebuild happens: a fresh sub-pipeline built from
// the newest block, the old one gone, and frames flowing into the new one.
TEST(FrameUnderManager, AChangedBlockReplacesTheSubPipeline)
{
    PlRecord record;
    OnlineRecorder cb;
    TavPlMgrWatch still; // no stall rebuilds: the test chain posts no counter messages
    // The watch sees a clock that stands still, so no amount of real waiting in this test looks
    // like a stall.
    still.now = [] { return time_t(1000); };
    {
        TestConf conf;
        conf.record = &record;
        TavPlMgr<TestPl, TestConf, OnlineRecorder> m(conf, cb, still);
        // The stamps are not copied, so these frames all go in with time 0; the test counts
        // accepted frames and looks at no times.
        auto push = [&](Frame f) {
            __VideoFrame v{};
            v.type = f.type;
            v.subtype = f.subtype;
            v.data = f.payload.data();
            v.size = static_cast<uint32_t>(f.payload.size());
            m.PushFrame(v);
        };
        for (int i = 0; i < 50; i++) {
            push(MediaInfo(OXU_CODEC_H264, 320, 240));
            push(Video(1, i));
        }
        push(MediaInfo(OXU_CODEC_H264, 640, 480));
        // The replacement happens on another thread. Waiting for both counts makes sure that the
        // following pushes meet the new sub-pipeline and not the old one.
        ASSERT_TRUE(oxutest::WaitUntil([&] { return record.Made() == 2 && record.Destroyed() == 1; }, 5000));
        // The manager has already replayed this block to the new sub-pipeline, so sending it again
        // must not lead to a third Init.
        push(MediaInfo(OXU_CODEC_H264, 640, 480));
        push(Video(2, 0));
        // Declared after the manager, so it is released first. The manager's end destroys the
        // remaining sub-pipeline, whose destructor takes this same lock and would otherwise wait
        // forever.
        std::lock_guard<std::mutex> hold(record.lock);
        ASSERT_EQ(record.inits.size(), 2u);
        EXPECT_EQ(record.inits[0].pipeline, 1);
        EXPECT_EQ(record.inits[0].width, 320u);
        EXPECT_EQ(record.inits[1].pipeline, 2);
        EXPECT_EQ(record.inits[1].width, 640u) << "the replay is the newest block";
        EXPECT_EQ(record.videoAccepted[0], 50);
        EXPECT_EQ(record.videoAccepted[1], 1);
    }
    // Checked after the manager has gone, so its shutdown must not have made another sub-pipeline
    // either.
    EXPECT_EQ(record.Made(), 2);
}

// Posts an "oxu" message from `poster` onto the sub-pipeline's bus.
void Post(GstElement* poster, const char* type, const char* fps)
{
    // The poster becomes the message's source, by which the frame tells its counter from other
    // elements. With a null fps the rate fields are missing altogether, which differs from a rate
    // of "0".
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
    // Three counter messages make one report, true if all three rates are positive: 25, 0, 25
    // gives false. Messages from other elements or of other types must not count towards the
    // three; if they did, the closing group would yield a different list from the one expected.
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
        // Waiting for at least the expected number, then comparing whole lists, also catches
        // surplus reports that have arrived by then.
        ASSERT_TRUE(oxutest::WaitUntil([&] { return rec.Reports().size() >= expected.size(); }, 5000)) << row.name;
        EXPECT_EQ(rec.Reports(), expected) << row.name;
    }
}

// Posts an ERROR from `element` onto its sub-pipeline's bus.
void PostError(GstElement* element, const char* text, const char* debug)
{
    // The message keeps its own copy of the error, so this one is freed here.
    GError* e = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, text);
    gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), e, debug));
    g_error_free(e);
}

TEST_F(FrameTest, WhatGoesWrongIsWarnedOfOnce)
{
    struct Row {
        const char* name;
        TestConf conf;
        bool postError; // from the middle element, twice
        GQuark domain;
        int code;
        std::vector<std::string> textHas;
        const char* stderrHas; // once
    };
    auto conf = [](const char* middle, const char* caps, bool viaMake) {
        TestConf c;
        c.middle = middle;
        c.caps = caps;
        c.viaMake = viaMake;
        return c;
    };
    TestConf beyond = conf("capsfilter", "video/x-raw", true);
    // The same capsfilter refuses this stream too, but the source caps now describe video the
    // chain cannot take. The warning must name that as the cause, with the code FORMAT instead of
    // the general FAILED.
    beyond.srcCaps = "video/x-h264,stream-format=byte-stream,alignment=au,profile=high-4:4:4,chroma-format=4:4:4,"
                     "bit-depth-luma=(uint)10,bit-depth-chroma=(uint)10";
    const Row rows[] = {
        {"caps not negotiated",
         conf("capsfilter", "video/x-raw", true),
         false,
         GST_STREAM_ERROR,
         GST_STREAM_ERROR_FAILED,
         {"appsrc", "not-negotiated"},
         "not-negotiated"},
        {"a stream beyond the chain's 8-bit 4:2:0 not negotiated",
         beyond,
         false,
         GST_STREAM_ERROR,
         GST_STREAM_ERROR_FORMAT,
         {"H.264 High 4:4:4 profile, 4:4:4 chroma, 10-bit", "it takes 8-bit 4:2:0 video"},
         "it takes 8-bit 4:2:0 video"},
        {"an element posts an error",
         conf("identity", nullptr, true),
         true,
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_WRITE,
         {"identity", "cannot write (the detail)"},
         "cannot write (the detail)"},
        {"a missing factory",
         conf("oxu-frame-test-missing", nullptr, true),
         false,
         GST_CORE_ERROR,
         GST_CORE_ERROR_MISSING_PLUGIN,
         {"\"oxu-frame-test-missing\""},
         "\"oxu-frame-test-missing\""},
        {"an element made without Make",
         conf("oxu-frame-test-unnamed", nullptr, false),
         false,
         GST_CORE_ERROR,
         GST_CORE_ERROR_MISSING_PLUGIN,
         {"cannot be made"},
         nullptr},
    };
    for (const Row& r : rows) {
        OnlineRecorder rec;
        oxutest::WarningPoster sink;
        oxutest::StderrCapture err;
        {
            TestPl pl(r.conf, rec);
            Push(pl, MediaInfo(OXU_CODEC_H264));
            Push(pl, Video(1, 0));
            if (r.postError) {
                // Of the debug text, the first line with the source location is left out and the
                // second is added in brackets, giving "cannot write (the detail)".
                PostError(pl.Counter(), "cannot write", "somewhere.c(1): fn ():\nthe detail");
                // A second error from the same sub-pipeline must not bring a second warning.
                PostError(pl.Sink(0), "a consequence", nullptr);
            }
            // Take returns the warnings gathered so far, not just the new ones, so the size check
            // after the block covers this one as well as later ones.
            ASSERT_TRUE(oxutest::WaitUntil([&] { return !sink.Take(rec.Warnings()).empty(); }, 5000)) << r.name;
            // A second object failing the same way belongs to the same outage.
            TestPl again(r.conf, rec);
            // It shares rec with the first sub-pipeline, so the outage belongs to the callback and
            // not to one sub-pipeline, and a rebuild during a fault does not repeat the warning.
            Push(again, MediaInfo(OXU_CODEC_H264));
            Push(again, Video(1, 0));
            if (r.postError)
                PostError(again.Counter(), "cannot write", nullptr);
        }
        const std::vector<oxutest::BusWarning>& w = sink.Take(rec.Warnings());
        ASSERT_EQ(w.size(), 1u) << r.name;
        EXPECT_EQ(w[0].domain, r.domain) << r.name;
        EXPECT_EQ(w[0].code, r.code) << r.name;
        for (const std::string& part : r.textHas)
            EXPECT_NE(w[0].text.find(part), std::string::npos) << r.name << ": " << w[0].text;
        std::string printed = err.Text();
        if (r.stderrHas) {
            // The second search starts one character past the first hit and must find nothing,
            // which is how "once" is checked. A row with a null stderrHas skips this part.
            size_t at = printed.find(r.stderrHas);
            EXPECT_NE(at, std::string::npos) << r.name << ": " << printed;
            EXPECT_EQ(printed.find(r.stderrHas, at + 1), std::string::npos) << r.name << ": " << printed;
        }
    }
}

// After three seconds of flow the outage is over: the next fault is warned of
// again, while faults during an outage are only logged.
TEST_F(FrameTest, FlowEndsTheOutage)
{
    OnlineRecorder rec;
    oxutest::WarningPoster sink;
    oxutest::DebugLog log("oxusubpl", GST_LEVEL_DEBUG);
    {
        TestPl first(rec);
        Push(first, MediaInfo(OXU_CODEC_H264));
        PostError(first.Counter(), "first outage", nullptr);
        ASSERT_TRUE(oxutest::WaitUntil([&] { return sink.Take(rec.Warnings()).size() == 1; }, 5000));
    }
    TestPl second(rec);
    Push(second, MediaInfo(OXU_CODEC_H264));
    // The first sub-pipeline is already destroyed here, yet its outage goes on, because nothing
    // has flowed since.
    PostError(second.Counter(), "still the first outage", nullptr);
    // The log entry shows that the second fault has been handled. Without this wait the size check
    // could pass merely because the message was still on its way.
    ASSERT_TRUE(oxutest::WaitUntil([&] { return !log.Messages().empty(); }, 5000));
    EXPECT_EQ(sink.Take(rec.Warnings()).size(), 1u);

    TestPl third(rec);
    Push(third, MediaInfo(OXU_CODEC_H264));
    // Three positive counter messages stand in for three seconds of flow and yield one report. The
    // next fault is posted after that report has been seen, so it cannot be handled while the
    // outage still lasts.
    for (int i = 0; i < 3; i++)
        Post(third.Counter(), OXU_MESSAGE_COUNTER, "25");
    ASSERT_TRUE(oxutest::WaitUntil([&] { return !rec.Reports().empty(); }, 5000));
    PostError(third.Counter(), "second outage", nullptr);
    ASSERT_TRUE(oxutest::WaitUntil([&] { return sink.Take(rec.Warnings()).size() == 2; }, 5000));
    EXPECT_NE(sink.Take(rec.Warnings())[1].text.find("second outage"), std::string::npos);
}

TEST_F(FrameTest, TeardownWaitsForNullAndLogsIt)
{
    // The line is printed while the sub-pipeline is being destroyed, so the inner block has to end
    // before the captured text is read.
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
    // The first number counts the waits and the second says whether NULL was reached. A full wait
    // counts 21, as the next test shows, so a smaller number means that the loop ended early.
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
        // No media information is pushed, so Init is not called and the pipeline is never started.
        TestPl pl(cb);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[tav] pipeline set to destroy 21 0"), std::string::npos) << out;
}

} // namespace
