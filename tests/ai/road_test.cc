// Target detection end to end: a drawn face in header-framed H.264 at 25
// frames a second into oxutargetdetsink (faces, "fps" 2.0), with the DL
// Streamer stand-in and the model files of scripts/approot, observed as
// OxuAiEvent and OxuEvent signals on a private dbus-daemon.

#include <fcntl.h>
#include <glib/gstdio.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <string>

#include "gst/ai/oxutargetdetect.h"
#include "tests/ai/aiclip.h"
#include "tests/common/buswarnings.h"
#include "tests/common/clockjumps.h"
#include "tests/common/mediainfoflood.h"
#include "tests/common/approot.h"
#include "tests/common/mp4clip.h"
#include "tests/common/outputcapture.h"
#include "tests/common/oxuevents.h"
#include "tests/common/pacedfeeder.h"
#include "tests/common/privatebus.h"
#include "tests/common/waituntil.h"

namespace {

using namespace std::chrono_literals;

// appsrc ! oxutargetdetsink with every property set.
class DetectPipeline {
public:
    DetectPipeline(const std::string& approot, const std::string& address, const std::string& token)
    {
        pipeline_ = gst_pipeline_new(nullptr);
        src_ = gst_element_factory_make("appsrc", nullptr);
        GstElement* sink = gst_element_factory_make("oxutargetdetsink", nullptr);
        g_object_set(sink, "approot", approot.c_str(), "busaddr", address.c_str(), "token", token.c_str(), "fps", "2.0",
                     "target", 3, "display", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_), src_, sink, nullptr);
        gst_element_link(src_, sink);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~DetectPipeline()
    {
        feeder_.reset();
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_); // finalizes the sink and with it the front
    }
    void Feed(std::vector<GstBuffer*> buffers)
    {
        feeder_ = std::make_unique<oxutest::PacedFeeder>([this](GstBuffer* b) { Push(b); }, std::move(buffers));
    }
    // Hands one buffer to the sink, as its source would.
    void Push(GstBuffer* buffer) { gst_app_src_push_buffer(GST_APP_SRC(src_), buffer); }

private:
    GstElement* pipeline_;
    GstElement* src_;
    std::unique_ptr<oxutest::PacedFeeder> feeder_;
};

// A private bus with a client that watches the control services, and the
// model files.
template <class Base> class AiRoadFixture : public Base {
protected:
    oxutest::PrivateBus bus;
    oxutest::BusClient client{bus.Address()};
    oxutest::AppRoot root;
    void SetUp() override
    {
        ASSERT_TRUE(root.Ok());
        client.Watch("org.Vesk.OxuCtl.Gst");
    }
};

using AiRoad = AiRoadFixture<::testing::Test>;

TEST_F(AiRoad, TwoEventsPerSecondOfVideoWithTheFaceWhereItWasDrawn)
{
    // Long enough for two rounds of three alive reports: on a loaded machine
    // the first round may hold a report from before the first frame.
    oxutest::FaceMotion motion;
    motion.frames = 400;
    oxutest::EncodedClip clip = oxutest::FaceClip(motion);
    ASSERT_EQ(clip.units.size(), size_t(motion.frames));
    const double seconds = motion.frames / 25.0;
    {
        DetectPipeline pipeline(root.Path(), bus.Address(), "ai_road");
        pipeline.Feed(oxutest::FrameClip(clip, 1700000000, 0));
        EXPECT_TRUE(oxutest::WaitForEvents(
            client, [](const auto& docs) { return oxutest::CountDocs(docs, "status", "{\"online\":true}") > 0; }, 30s));
        // Two a second: one for each half second that a later frame has passed.
        EXPECT_TRUE(oxutest::WaitForEvents(
            client, [&](const auto&) { return oxutest::AiEvents(client).size() >= size_t(2 * seconds); }, 60s));
        client.Sync();
    }
    client.Sync();
    std::vector<oxutest::AiEvent> events = oxutest::AiEvents(client);
    EXPECT_GE(events.size(), size_t(2 * seconds));
    EXPECT_LE(events.size(), size_t(2 * seconds + 1));
    int withFace = 0, without = 0;
    for (const oxutest::AiEvent& e : events) {
        ASSERT_TRUE(e.parsed) << e.json;
        EXPECT_EQ(e.width, 1280);
        EXPECT_EQ(e.height, 720);
        ASSERT_GE(e.timestamp, 0) << e.json;
        int w = 0, h = 0;
        EXPECT_TRUE(oxutest::DecodeJpeg(e.jpg, w, h)) << "picture at " << e.timestamp;
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(h, 720);

        // The analysed frame is one of the two camera frames nearest the slot.
        const double frame = e.timestamp / 40e6;
        if (motion.HasFace(frame + 1)) {
            ASSERT_EQ(e.objects.size(), 1u) << e.json;
            const oxutest::AiObject& o = e.objects[0];
            EXPECT_EQ(o.label, "face");
            EXPECT_GT(o.confidence, 0.0);
            EXPECT_LE(o.confidence, 1.0);
            const double step = std::fabs(motion.X(1) - motion.X(0));
            EXPECT_NEAR(o.x + o.w / 2.0, motion.X(frame), step + 6) << e.json;
            EXPECT_NEAR(o.y + o.h / 2.0, motion.y, 6) << e.json;
            withFace++;
        } else if (!motion.HasFace(frame - 1)) {
            EXPECT_TRUE(e.objects.empty()) << e.json;
            without++;
        }
    }
    EXPECT_GE(withFace, 11);
    EXPECT_GE(without, 3);
}

// The picture of an event has the frame's levels: a camera's true black and
// white, given to the encoder as limited-range video, come out of the JPEG as
// 0 and 255, which is what JFIF means by them.
TEST_F(AiRoad, EventPictureKeepsTheFramesBlackAndWhite)
{
    oxutest::ClipSpec spec;
    spec.frames = 50;
    spec.width = 1280;
    spec.height = 720;
    // Black left half, white right half, in the limited range of the camera's video.
    spec.draw = [](int, GstVideoFrame* frame) {
        const int width = GST_VIDEO_FRAME_WIDTH(frame);
        for (int plane = 0; plane < 3; plane++) {
            guint8* data = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, plane));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, plane);
            const int w = plane ? (width + 1) / 2 : width;
            const int h = GST_VIDEO_FRAME_COMP_HEIGHT(frame, plane);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    data[y * stride + x] = plane ? 128 : (x < w / 2 ? 16 : 235);
        }
    };
    oxutest::EncodedClip clip = oxutest::EncodeClip(spec);
    ASSERT_EQ(clip.units.size(), size_t(spec.frames));
    {
        DetectPipeline pipeline(root.Path(), bus.Address(), "ai_levels");
        for (GstBuffer* b : oxutest::FrameClip(clip, 1700000000, 0))
            pipeline.Push(b);
        ASSERT_TRUE(oxutest::WaitForEvents(
            client, [&](const auto&) { return !oxutest::AiEvents(client).empty(); }, 30s));
    }
    const oxutest::AiEvent e = oxutest::AiEvents(client).front();
    int w = 0, h = 0;
    std::vector<uint8_t> luma;
    ASSERT_TRUE(oxutest::DecodeJpeg(e.jpg, w, h, &luma));
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 720);
    // The middle of each half, away from the edge between them.
    auto level = [&](int x0) {
        double sum = 0;
        int n = 0;
        for (int y = 260; y < 460; y++)
            for (int x = x0; x < x0 + 200; x++, n++)
                sum += luma[size_t(y) * size_t(w) + size_t(x)];
        return sum / n;
    };
    EXPECT_NEAR(level(220), 0, 3) << "black";
    EXPECT_NEAR(level(860), 255, 3) << "white";
}

// The events whose picture is not of the frame that their time names: the
// face of the motion's frame `first` + i is in the picture of time pts[i].
// Empty when every picture is right, else the count and the first of them.
std::string PicturesElsewhere(const std::vector<oxutest::AiEvent>& events, const std::vector<GstClockTime>& pts,
                              const oxutest::FaceMotion& motion, size_t first)
{
    const double step = std::fabs(motion.X(1) - motion.X(0));
    size_t elsewhere = 0;
    std::string text;
    for (const oxutest::AiEvent& e : events) {
        size_t i = 0;
        while (i + 1 < pts.size() && gint64(pts[i + 1]) <= e.timestamp)
            i++;
        const double frame = first + i + double(e.timestamp - gint64(pts[i])) / (40 * GST_MSECOND);
        bool right = e.parsed;
        if (motion.HasFace(frame + 1))
            right = right && e.objects.size() == 1 &&
                    std::fabs(e.objects[0].x + e.objects[0].w / 2.0 - motion.X(frame)) <= step + 6;
        else if (!motion.HasFace(frame - 1))
            right = right && e.objects.empty();
        if (!right && elsewhere++ == 0)
            text = "event at " + std::to_string(e.timestamp) + ": " + e.json;
    }
    return elsewhere ? std::to_string(elsewhere) + " pictures elsewhere, the first " + text : "";
}

// A chain rebuilt while the camera streams gets its first frames between key
// frames: nothing decodes before the next one, and no picture stands for that
// time.
TEST_F(AiRoad, AStartBetweenKeyFramesGivesNoPictureBeforeTheFirstKeyFrame)
{
    oxutest::FaceMotion motion;
    motion.frames = motion.faceFrames = 125;
    oxutest::EncodedClip clip = oxutest::FaceClip(motion);
    ASSERT_EQ(clip.units.size(), size_t(motion.frames));
    const size_t skipped = 10; // the key frames are units 0, 25, ...
    ASSERT_FALSE(clip.units[skipped].key);
    clip.units.erase(clip.units.begin(), clip.units.begin() + long(skipped));
    std::vector<GstClockTime> pts;
    for (size_t i = 0; i < clip.units.size(); i++)
        pts.push_back(i * 40 * GST_MSECOND);
    const gint64 firstKey = gint64(pts[25 - skipped]);
    const gint64 last = gint64(pts.back());
    {
        DetectPipeline pipeline(root.Path(), bus.Address(), "ai_between_keys");
        for (GstBuffer* b : oxutest::FrameClip(clip, 1700000000, 0))
            pipeline.Push(b);
        ASSERT_TRUE(oxutest::WaitForEvents(
            client,
            [&](const auto&) {
                std::vector<oxutest::AiEvent> e = oxutest::AiEvents(client);
                return !e.empty() && e.back().timestamp >= last - gint64(GST_SECOND);
            },
            60s));
    }
    client.Sync();
    std::vector<oxutest::AiEvent> events = oxutest::AiEvents(client);
    ASSERT_FALSE(events.empty());
    for (const oxutest::AiEvent& e : events)
        EXPECT_GE(e.timestamp, firstKey);
    EXPECT_EQ(PicturesElsewhere(events, pts, motion, skipped), "");
}

// A camera whose clock jumps: fifteen seconds of video, fed as fast as the
// chain takes them, give two events a second of video whatever the stamps do.
using AiClock = AiRoadFixture<::testing::TestWithParam<oxutest::ClockCase>>;

TEST_P(AiClock, TwoEventsPerSecondOfVideoWhateverTheCameraClockDoes)
{
    const oxutest::ClockCase& c = GetParam();
    const oxutest::FaceMotion motion = [] {
        oxutest::FaceMotion m;
        m.frames = int(oxutest::kClockUnits);
        m.faceFrames = 300;
        return m;
    }();
    static const oxutest::EncodedClip clip = oxutest::FaceClip(motion);
    ASSERT_EQ(clip.units.size(), oxutest::kClockUnits);
    const double seconds = clip.units.size() / 25.0;
    const size_t most = size_t(2 * seconds + 1);
    const std::vector<GstClockTime> pts = oxutest::ExpectedTimes(c, clip.units.size());
    const gint64 last = gint64(pts.back());
    auto events = [&] { return oxutest::AiEvents(client); };
    {
        DetectPipeline pipeline(root.Path(), bus.Address(), std::string("ai_clock_") + c.name);
        for (GstBuffer* b : oxutest::FrameClip(clip, oxutest::JumpingStamps(1700000000000, clip.units.size(), c.jumps)))
            pipeline.Push(b);
        // Until the last half second of video has its event; a flood ends the wait early.
        EXPECT_TRUE(oxutest::WaitForEvents(
            client,
            [&](const auto&) {
                std::vector<oxutest::AiEvent> e = events();
                return e.size() > most || (!e.empty() && e.back().timestamp >= last - gint64(GST_SECOND));
            },
            90s));
        client.Sync();
    }
    client.Sync();
    std::vector<oxutest::AiEvent> all = events();
    EXPECT_GE(all.size(), size_t(2 * seconds - 2));
    ASSERT_LE(all.size(), most);
    // Each stretch between jumps has its share, in the time of the video.
    std::vector<size_t> starts = {0};
    for (const oxutest::StampJump& j : c.jumps)
        starts.push_back(j.at);
    starts.push_back(clip.units.size());
    for (size_t s = 0; s + 1 < starts.size(); s++) {
        const gint64 from = gint64(pts[starts[s]]);
        const gint64 to = gint64(pts[starts[s + 1] - 1]);
        size_t n = 0;
        for (const oxutest::AiEvent& e : all)
            n += e.timestamp >= from && e.timestamp <= to;
        const double stretch = double(to - from) / GST_SECOND;
        EXPECT_GE(n, size_t(2 * stretch - 1)) << "stretch " << s << " of " << stretch << " s";
        EXPECT_LE(n, size_t(2 * stretch + 2)) << "stretch " << s << " of " << stretch << " s";
    }
    // Each picture is of a frame its time names, not a copy of one from before a jump.
    EXPECT_EQ(PicturesElsewhere(all, pts, motion, 0), "");
    // No picture stands for the time the camera sent none.
    if (c.kept) {
        const gint64 before = gint64(pts[c.jumps[0].at - 1]);
        const gint64 after = gint64(pts[c.jumps[0].at]);
        for (const oxutest::AiEvent& e : all)
            EXPECT_FALSE(e.timestamp > before && e.timestamp < after) << "event at " << e.timestamp;
    }
}

INSTANTIATE_TEST_SUITE_P(Jumps, AiClock, ::testing::ValuesIn(oxutest::kClockCases),
                         [](const testing::TestParamInfo<oxutest::ClockCase>& i) { return std::string(i.param.name); });

// A server that reconnects at every frame repeats its media information 200
// times while the video flows: the sub-pipeline keeps its one chain, so heap
// and threads stay flat and the ai events keep coming.
TEST_F(AiRoad, TwoHundredMediaInformationFramesKeepOneChain)
{
    oxutest::FaceMotion motion;
    motion.frames = motion.faceFrames = 350;
    oxutest::EncodedClip clip = oxutest::FaceClip(motion);
    ASSERT_EQ(clip.units.size(), size_t(motion.frames));
    auto aiCount = [&] { return oxutest::AiEvents(client).size(); };

    DetectPipeline pipeline(root.Path(), bus.Address(), "ai_reconnects");
    std::vector<GstBuffer*> buffers = oxutest::FrameClip(clip, 1700000000, 0);
    oxutest::MediaInfoFlood flood([&pipeline](GstBuffer* b) { pipeline.Push(b); }, gst_buffer_ref(buffers[0]), 200);
    oxutest::PacedFeeder feeder([&flood](GstBuffer* b) { flood.Push(b); }, std::move(buffers));

    // The first event shows the chain running: what the process holds then is
    // the baseline. It must come while the server still repeats its block.
    ASSERT_TRUE(oxutest::WaitForEvents(
        client, [&](const auto&) { return aiCount() > 0; }, 20s));
    ASSERT_LT(flood.Sent(), 200) << "no event while the media information kept coming";
    oxutest::ProcessUsage before = oxutest::ProcessUsage::Now();
    ASSERT_TRUE(oxutest::WaitForEvents(
        client, [&](const auto&) { return flood.Sent() == 200; }, 30s));
    oxutest::ProcessUsage after = oxutest::ProcessUsage::Now();
    size_t atFloodEnd = aiCount();
    EXPECT_TRUE(oxutest::WaitForEvents(
        client, [&](const auto&) { return aiCount() >= atFloodEnd + 2; }, 20s));
    EXPECT_TRUE(oxutest::Flat(before, after));
}

// The front alone, its watchdog on a clock the test moves: each stall limit
// passed rebuilds the sub-pipeline, which fails again on the missing network.
TEST_F(AiRoad, MissingModelFilesGiveNoEventsTheDetectorsErrorOnceAndRebuilds)
{
    oxutest::TempDir empty;
    const std::string approot = empty.File("app");
    const std::string network = approot + "/modules/ai/model/0002/FP16/model.xml";
    oxutest::FaceMotion motion;
    motion.frames = motion.faceFrames = 100;
    oxutest::EncodedClip clip = oxutest::FaceClip(motion);
    ASSERT_EQ(clip.units.size(), size_t(motion.frames));

    std::atomic<time_t> now{1000};
    OxuFrontTiming timing;
    timing.watch.now = [&now] { return now.load(); };
    oxutest::StderrCapture err;
    oxutest::StdoutCapture out;
    {
        OxuTargetDetect front(approot, bus.Address(), "ai_nomodel", OXU_TARGET_FACE, false, "2.0", timing);
        oxutest::PacedFeeder feeder([&front](GstBuffer* b) { oxutest::PushFramed(front, b); },
                                    oxutest::FrameClip(clip, 1700000000, 0));
        EXPECT_TRUE(err.WaitFor(network, 20000)) << "the detector's error names the file";
        for (int rebuilds = 1; rebuilds <= 2; rebuilds++) {
            now += 7;
            EXPECT_TRUE(oxutest::WaitUntil(
                [&] { return oxutest::CountLines(out.Text(), "[tav] pipeline set to destroy") >= rebuilds; }, 20000))
                << "rebuild " << rebuilds;
        }
    }
    // The rebuilt sub-pipelines fail alike within the same outage: one line.
    EXPECT_EQ(oxutest::CountText(err.Text(), network), 1) << err.Text();
    client.Sync();
    EXPECT_EQ(oxutest::AiEvents(client).size(), 0u);
}

// A FIFO in place of the model-proc: the detector refuses it at once instead
// of blocking its start in open(), and with it the sink's streaming thread
// under the manager's lock, so the pipeline still reaches NULL.
TEST_F(AiRoad, FifoInPlaceOfTheModelProcIsRefusedAndThePipelineStops)
{
    const std::string proc = root.ModelProc("0002");
    ASSERT_EQ(g_unlink(proc.c_str()), 0);
    ASSERT_EQ(mkfifo(proc.c_str(), 0600), 0);
    oxutest::FaceMotion motion;
    motion.frames = motion.faceFrames = 50;
    oxutest::EncodedClip clip = oxutest::FaceClip(motion);
    oxutest::StderrCapture err;
    std::atomic<bool> refused{false};
    std::future<void> run = std::async(std::launch::async, [&] {
        DetectPipeline pipeline(root.Path(), bus.Address(), "ai_fifo");
        pipeline.Feed(oxutest::FrameClip(clip, 1700000000, 0));
        refused = err.WaitFor(proc, 20000);
    }); // the pipeline's destructor sets it to NULL
    const bool stopped = run.wait_for(60s) == std::future_status::ready;
    // A start blocked on the FIFO is released by opening its other end, so
    // that a regression fails the test instead of hanging the suite.
    while (run.wait_for(100ms) != std::future_status::ready) {
        const int fd = open(proc.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    EXPECT_TRUE(stopped) << "the pipeline did not reach NULL";
    EXPECT_TRUE(refused) << "the detector's error names the file: " << err.Text();
}

} // namespace
