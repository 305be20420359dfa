// The oxuveskmp4src element on real MP4 files.

#include <gst/app/gstappsink.h>
#include <gst/base/gstbasesrc.h>
#include <gst/base/gstpushsrc.h>
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gst/common/oxuframe.h"
#include "tests/common/mp4clip.h"
#include "tests/common/outputcapture.h"
#include "tests/common/waituntil.h"

using namespace oxutest;

namespace {

constexpr int kWaitMs = 30000;
constexpr GstClockTime kPullTimeout = 30 * GST_SECOND;

struct Pulled {
    OxuFrameHeader header;
    std::vector<uint8_t> payload;
};

// Pulls one buffer from the app sink; false when none came in time.
bool Pull(GstElement* sink, Pulled& out)
{
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kPullTimeout);
    if (!sample)
        return false;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    bool ok = buffer && gst_buffer_map(buffer, &map, GST_MAP_READ);
    if (ok) {
        ok = map.size >= OXU_FRAME_HEADER_SIZE;
        if (ok) {
            out.header = OxuFrameHeaderRead(map.data);
            out.payload.assign(map.data + OXU_FRAME_HEADER_SIZE, map.data + map.size);
        }
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return ok;
}

uint32_t InfoCodec(const Pulled& p)
{
    __OxuMediaInfo info;
    std::memcpy(&info, p.payload.data(), sizeof(info));
    return info.video.codec;
}

uint32_t PrefixCodec(const Pulled& p)
{
    uint32_t codec;
    std::memcpy(&codec, p.payload.data(), sizeof(codec));
    return codec;
}

// oxuveskmp4src ! appsink, with a handle on each.
class SourcePipeline {
public:
    explicit SourcePipeline(const std::string& path)
    {
        pipeline_ = gst_pipeline_new(nullptr);
        src_ = gst_element_factory_make("oxuveskmp4src", nullptr);
        sink_ = gst_element_factory_make("appsink", nullptr);
        g_object_set(sink_, "sync", FALSE, nullptr);
        if (!path.empty())
            g_object_set(src_, "path", path.c_str(), nullptr);
        gst_bin_add_many(GST_BIN(pipeline_), src_, sink_, nullptr);
        gst_element_link(src_, sink_);
    }
    ~SourcePipeline()
    {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    SourcePipeline(const SourcePipeline&) = delete;
    SourcePipeline& operator=(const SourcePipeline&) = delete;

    GstStateChangeReturn Play() { return gst_element_set_state(pipeline_, GST_STATE_PLAYING); }
    GstElement* pipeline() const { return pipeline_; }
    GstElement* src() const { return src_; }
    GstElement* sink() const { return sink_; }

    // True once the source's streaming task has paused: create gave up.
    bool TaskPaused()
    {
        GstPad* pad = gst_element_get_static_pad(src_, "src");
        const bool paused = gst_pad_get_task_state(pad) == GST_TASK_PAUSED;
        gst_object_unref(pad);
        return paused;
    }

    // The next ERROR of the source within `timeout`.
    bool NextError(GError** error, GstClockTime timeout)
    {
        GstBus* bus = gst_element_get_bus(pipeline_);
        GstMessage* msg = gst_bus_timed_pop_filtered(bus, timeout, GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        if (!msg)
            return false;
        EXPECT_EQ(GST_MESSAGE_SRC(msg), GST_OBJECT(src_));
        gst_message_parse_error(msg, error, nullptr);
        gst_message_unref(msg);
        return true;
    }

    // An end-of-stream or an error on the bus, without waiting.
    bool BusHasEndOrError()
    {
        GstBus* bus = gst_element_get_bus(pipeline_);
        GstMessage* msg = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        gst_object_unref(bus);
        if (msg)
            gst_message_unref(msg);
        return msg != nullptr;
    }

private:
    GstElement* pipeline_;
    GstElement* src_;
    GstElement* sink_;
};

class Mp4Src : public ::testing::Test {
protected:
    std::string Clip(const Mp4Spec& spec, const std::string& name)
    {
        const std::string path = dir_.File(name);
        EXPECT_TRUE(MakeMp4(spec, path));
        return path;
    }

    TempDir dir_;
};

TEST_F(Mp4Src, StartNeedsPath)
{
    // Never started: disposing frees only the path.
    GstElement* idle = gst_element_factory_make("oxuveskmp4src", nullptr);
    g_object_set(idle, "path", "/nowhere.mp4", nullptr);
    gst_object_unref(idle);

    SourcePipeline p("");
    EXPECT_EQ(p.Play(), GST_STATE_CHANGE_FAILURE);
    GError* err = nullptr;
    ASSERT_TRUE(p.NextError(&err, 0));
    EXPECT_TRUE(g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS));
    EXPECT_STREQ(err->message, "\"path\" is not set");
    g_clear_error(&err);
    gst_element_set_state(p.pipeline(), GST_STATE_NULL);

    const std::string path = Clip(Mp4Spec{}, "a.mp4");
    g_object_set(p.src(), "path", path.c_str(), nullptr);
    gchar* stored = nullptr;
    g_object_get(p.src(), "path", &stored, nullptr);
    EXPECT_STREQ(stored, path.c_str());
    g_free(stored);
    EXPECT_NE(p.Play(), GST_STATE_CHANGE_FAILURE);
    Pulled first;
    ASSERT_TRUE(Pull(p.sink(), first));
    EXPECT_EQ(first.header.type, static_cast<uint32_t>(OXU_FRAME_MEDIAINFO));
}

TEST_F(Mp4Src, PlaysTheFileThenGivesUpWithoutEndOfStream)
{
    Mp4Spec spec;
    spec.frames = 8;
    SourcePipeline p(Clip(spec, "h264.mp4"));
    ASSERT_NE(p.Play(), GST_STATE_CHANGE_FAILURE);

    std::vector<Pulled> frames(1 + spec.frames);
    for (Pulled& f : frames)
        ASSERT_TRUE(Pull(p.sink(), f));
    EXPECT_EQ(frames[0].header.type, static_cast<uint32_t>(OXU_FRAME_MEDIAINFO));
    EXPECT_EQ(frames[0].header.length, OXU_MEDIAINFO_SIZE);
    EXPECT_EQ(InfoCodec(frames[0]), static_cast<uint32_t>(OXU_CODEC_H264));
    EXPECT_EQ(frames[1].header.subtype, static_cast<uint32_t>(OXU_SUBTYPE_KEY));
    EXPECT_EQ(PrefixCodec(frames[1]), static_cast<uint32_t>(OXU_CODEC_H264));
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].header.type, static_cast<uint32_t>(OXU_FRAME_VIDEO));
        EXPECT_EQ(frames[i].header.length, frames[i].payload.size());
        EXPECT_EQ(frames[i].header.reserved, 0u);
        if (i < 2)
            continue;
        // Consecutive access units leave the reader at least one pause apart.
        const uint64_t before = frames[i - 1].header.seconds * 1000 + frames[i - 1].header.milliseconds;
        const uint64_t after = frames[i].header.seconds * 1000 + frames[i].header.milliseconds;
        EXPECT_GE(after, before + 40) << i;
    }

    // Not seekable, no size and no duration.
    GstQuery* seeking = gst_query_new_seeking(GST_FORMAT_BYTES);
    gboolean seekable = TRUE;
    ASSERT_TRUE(gst_element_query(p.src(), seeking));
    gst_query_parse_seeking(seeking, nullptr, &seekable, nullptr, nullptr);
    EXPECT_FALSE(seekable);
    gst_query_unref(seeking);
    for (GstFormat format : {GST_FORMAT_BYTES, GST_FORMAT_TIME}) {
        gint64 duration = 0;
        if (gst_element_query_duration(p.src(), format, &duration)) {
            EXPECT_EQ(duration, -1) << gst_format_get_name(format);
        }
    }

    // The file has ended: create gives up after its empty-queue limit and the
    // task pauses, with nothing more pushed and no end-of-stream.
    EXPECT_TRUE(WaitUntil([&] { return p.TaskPaused(); }, kWaitMs));
    EXPECT_EQ(gst_app_sink_try_pull_sample(GST_APP_SINK(p.sink()), 0), nullptr);
    EXPECT_FALSE(gst_app_sink_is_eos(GST_APP_SINK(p.sink())));
    EXPECT_FALSE(p.BusHasEndOrError());
}

TEST_F(Mp4Src, FilesWithoutAcceptedTrackProduceNothing)
{
    Mp4Spec avc3;
    avc3.format = "avc3";
    Mp4Spec audio;
    audio.video = Mp4Video::None;
    audio.audio = true;
    SourcePipeline a(Clip(avc3, "avc3.mp4"));
    SourcePipeline b(Clip(audio, "audio.mp4"));
    ASSERT_NE(a.Play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_NE(b.Play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(WaitUntil([&] { return a.TaskPaused() && b.TaskPaused(); }, kWaitMs));
    EXPECT_EQ(gst_app_sink_try_pull_sample(GST_APP_SINK(a.sink()), 0), nullptr);
    EXPECT_EQ(gst_app_sink_try_pull_sample(GST_APP_SINK(b.sink()), 0), nullptr);
}

// A path that cannot be played posts one ERROR naming the path and the cause.
// A file that cannot be opened as a regular file fails the start, as filesrc
// does; a file that the reader cannot play ends the streaming task with a flow
// error after the reader's own ERROR. Either way the pipeline goes down at once.
TEST_F(Mp4Src, UnplayablePathPostsOneError)
{
    const std::string text = dir_.File("notes.mp4");
    ASSERT_TRUE(g_file_set_contents(text.c_str(), "not a movie\n", -1, nullptr));
    const std::string dir = dir_.File("dir.mp4");
    ASSERT_EQ(g_mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = dir_.File("fifo.mp4");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Mp4Spec avc3;
    avc3.format = "avc3";
    Mp4Spec audio;
    audio.video = Mp4Video::None;
    audio.audio = true;
    // Root reads files whatever their mode; a write-only sysfs file stays unreadable.
    std::string unreadable = dir_.File("locked.mp4");
    ASSERT_TRUE(g_file_set_contents(unreadable.c_str(), "x", -1, nullptr));
    g_chmod(unreadable.c_str(), 0);
    for (const std::string& candidate : {unreadable, std::string("/sys/bus/pci/rescan"), std::string()}) {
        unreadable = candidate;
        const int fd = candidate.empty() ? -1 : g_open(candidate.c_str(), O_RDONLY, 0);
        if (fd >= 0)
            close(fd);
        else if (candidate.empty() || errno == EACCES)
            break;
    }

    struct Case {
        const char* label;
        std::string path;
        bool atStart; // the start fails
        GQuark domain;
        int code;
        const char* cause;
    };
    const Case cases[] = {
        {"missing", dir_.File("missing.mp4"), true, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "not found"},
        {"a directory", dir, true, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "is a directory"},
        {"a FIFO", fifo, true, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "is not a regular file"},
        {"unreadable", unreadable, true, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "for reading"},
        {"not an MP4", text, false, GST_STREAM_ERROR, GST_STREAM_ERROR_WRONG_TYPE, "is not an MP4 file"},
        {"audio only", Clip(audio, "audio.mp4"), false, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND, "no H.264"},
        {"H.264 as avc3", Clip(avc3, "avc3.mp4"), false, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND,
         "no H.264"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.path.empty()) {
            std::printf("no unreadable file here: \"%s\" not tried\n", c.label);
            continue;
        }
        SourcePipeline p(c.path);
        if (c.atStart)
            ASSERT_EQ(p.Play(), GST_STATE_CHANGE_FAILURE);
        else
            ASSERT_NE(p.Play(), GST_STATE_CHANGE_FAILURE);
        GError* err = nullptr;
        ASSERT_TRUE(p.NextError(&err, c.atStart ? 0 : kPullTimeout));
        EXPECT_TRUE(g_error_matches(err, c.domain, c.code)) << g_quark_to_string(err->domain) << " " << err->code;
        const std::string message = err->message;
        g_clear_error(&err);
        EXPECT_NE(message.find("\"" + c.path + "\""), std::string::npos) << message;
        EXPECT_NE(message.find(c.cause), std::string::npos) << message;
        // The base class follows up as it does for filesrc: with its own failed
        // start, or with the flow error that ends the streaming task.
        ASSERT_TRUE(p.NextError(&err, kPullTimeout));
        if (c.atStart) {
            EXPECT_TRUE(g_error_matches(err, GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE)) << err->message;
        } else {
            EXPECT_TRUE(g_error_matches(err, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED)) << err->message;
            EXPECT_TRUE(WaitUntil([&] { return p.TaskPaused(); }, kWaitMs));
            EXPECT_TRUE(WaitUntil([&] { return gst_app_sink_is_eos(GST_APP_SINK(p.sink())); }, kWaitMs));
        }
        g_clear_error(&err);
        // The reader's later errors follow from the first: none reaches the application.
        EXPECT_FALSE(p.NextError(&err, GST_SECOND / 2));
        EXPECT_EQ(gst_element_set_state(p.pipeline(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    }
}

TEST_F(Mp4Src, RestartReadsTheNewPathBehindTheFramesStillQueued)
{
    Mp4Spec first;
    first.frames = 30;
    Mp4Spec second;
    second.width = 320;
    second.height = 240;
    second.frames = 60; // key frames at 0, 25 and 50
    const std::string pathA = Clip(first, "first.mp4");
    const std::string pathB = Clip(second, "second.mp4");

    StdoutCapture tap;
    SourcePipeline p(pathA);
    // One buffer waits in the sink, the streaming thread waits behind it, and
    // the reader fills the queue's ten buffers.
    g_object_set(p.sink(), "max-buffers", 1, nullptr);
    ASSERT_NE(p.Play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(tap.WaitFor("[PostFrame] data buff free none video " + pathA + " queue:10\n", kWaitMs));

    // A new path changes nothing until the next start.
    g_object_set(p.src(), "path", pathB.c_str(), nullptr);
    ASSERT_NE(gst_element_set_state(p.pipeline(), GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    const uint64_t stoppedMs = static_cast<uint64_t>(g_get_real_time() / 1000);
    ASSERT_NE(p.Play(), GST_STATE_CHANGE_FAILURE);

    // The ten frames queued from the first file come first; then the second
    // file's frames, from a key frame on (its first ones find the pool empty).
    auto stamp = [](const Pulled& f) { return f.header.seconds * 1000 + f.header.milliseconds; };
    std::vector<Pulled> got;
    Pulled f;
    bool secondKey = false;
    while (!secondKey && got.size() < 200 && Pull(p.sink(), f)) {
        got.push_back(f);
        secondKey = f.header.subtype == OXU_SUBTYPE_KEY && stamp(f) > stoppedMs;
    }
    ASSERT_TRUE(secondKey);
    ASSERT_GE(got.size(), 11u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_LE(stamp(got[i]), stoppedMs) << i;
    OxuKeyFramePrefix prefix;
    std::memcpy(&prefix, got.back().payload.data(), sizeof(prefix));
    EXPECT_EQ(prefix.width, 320u);
    // The queue kept its first name: what it still drops is reported under it.
    EXPECT_EQ(tap.Text().find("data buff free none video " + pathB), std::string::npos);
}

TEST_F(Mp4Src, UnlockEndsCreateAndUnlockStopLetsItDeliver)
{
    Mp4Spec video;
    video.frames = 5;
    const std::string clip = Clip(video, "video.mp4");

    GstElement* src = gst_element_factory_make("oxuveskmp4src", nullptr);
    gst_object_ref_sink(src);
    GstBaseSrcClass* base = GST_BASE_SRC_GET_CLASS(src);
    GstPushSrcClass* push = GST_PUSH_SRC_GET_CLASS(src);
    auto create = [&](GstBuffer** out) { return push->create(GST_PUSH_SRC(src), out); };

    // After the last frame of a file nothing more comes: create waits until unlocked.
    g_object_set(src, "path", clip.c_str(), nullptr);
    ASSERT_TRUE(base->start(GST_BASE_SRC(src)));
    for (int i = 0; i < 1 + video.frames; ++i) {
        GstBuffer* frame = nullptr;
        ASSERT_EQ(create(&frame), GST_FLOW_OK) << i;
        gst_buffer_unref(frame);
    }
    std::atomic<int> result{-1000};
    std::thread waiter([&] {
        GstBuffer* out = nullptr;
        result = create(&out);
    });
    ASSERT_TRUE(base->unlock(GST_BASE_SRC(src)));
    // Well inside the 6 s the empty queue would take.
    EXPECT_TRUE(WaitUntil([&] { return result != -1000; }, 4000));
    waiter.join();
    EXPECT_EQ(result.load(), GST_FLOW_FLUSHING);
    GstBuffer* none = nullptr;
    EXPECT_EQ(create(&none), GST_FLOW_FLUSHING); // still unlocked
    ASSERT_TRUE(base->stop(GST_BASE_SRC(src)));

    // A new start, then unlock_stop: the file is delivered again from its start.
    ASSERT_TRUE(base->start(GST_BASE_SRC(src)));
    ASSERT_TRUE(base->unlock(GST_BASE_SRC(src)));
    EXPECT_EQ(create(&none), GST_FLOW_FLUSHING);
    ASSERT_TRUE(base->unlock_stop(GST_BASE_SRC(src)));
    GstBuffer* out = nullptr;
    ASSERT_EQ(create(&out), GST_FLOW_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gst_buffer_get_size(out), OXU_FRAME_HEADER_SIZE + OXU_MEDIAINFO_SIZE);
    EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(out));
    gst_buffer_unref(out);
    ASSERT_TRUE(base->stop(GST_BASE_SRC(src)));
    gst_object_unref(src);
}

} // namespace
