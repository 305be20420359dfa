#include "tests/common/mp4clip.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <glib/gstdio.h>

#include <stdexcept>

namespace oxutest {

namespace {

constexpr GstClockTime kRunLimit = 120 * GST_SECOND;

// Plays `pipeline` to its end; false on an error, a timeout or a failed start.
bool RunToEnd(GstElement* pipeline)
{
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return false;
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg =
        gst_bus_timed_pop_filtered(bus, kRunLimit, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
    if (msg && !ok) {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        g_printerr("test media: %s\n", err ? err->message : "error");
        g_clear_error(&err);
    }
    if (msg)
        gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return ok;
}

std::string VideoBranch(const Mp4Spec& spec)
{
    const std::string raw = "videotestsrc num-buffers=" + std::to_string(spec.frames) + " ! video/x-raw,width=" +
                            std::to_string(spec.width) + ",height=" + std::to_string(spec.height) +
                            ",framerate=" + std::to_string(spec.fps) + "/1 ! ";
    const std::string gop = " key-int-max=" + std::to_string(spec.fps);
    if (spec.video == Mp4Video::H264)
        return raw + "x264enc speed-preset=ultrafast" + gop + " ! h264parse ! video/x-h264,stream-format=" +
               spec.format + " ! mux. ";
    return raw + "x265enc speed-preset=ultrafast" + gop + " ! h265parse ! video/x-h265,stream-format=" + spec.format +
           " ! mux. ";
}

} // namespace

bool MakeMp4(const Mp4Spec& spec, const std::string& path)
{
    std::string launch = "mp4mux name=mux ! filesink location=\"" + path + "\" ";
    if (spec.video != Mp4Video::None)
        launch += VideoBranch(spec);
    if (spec.audio) {
        // As long as the video, or one second when alone.
        const int seconds = spec.video == Mp4Video::None ? 1 : (spec.frames + spec.fps - 1) / spec.fps;
        launch += "audiotestsrc num-buffers=" + std::to_string(seconds * 44100 / 1024) +
                  " samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=1 ! avenc_aac ! mux. ";
    }
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &err);
    if (!pipeline || err) {
        g_printerr("test media: %s\n", err ? err->message : "no pipeline");
        g_clear_error(&err);
        if (pipeline)
            gst_object_unref(pipeline);
        return false;
    }
    const bool ok = RunToEnd(pipeline);
    gst_object_unref(pipeline);
    return ok;
}

std::vector<std::vector<uint8_t>> EncodeFrames(const std::string& launch)
{
    std::vector<std::vector<uint8_t>> frames;
    const std::string full = launch + " ! appsink name=out sync=false";
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(full.c_str(), &err);
    if (!pipeline || err) {
        g_clear_error(&err);
        if (pipeline)
            gst_object_unref(pipeline);
        return frames;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kRunLimit)) {
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                frames.emplace_back(map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
        }
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return frames;
}

TempDir::TempDir()
{
    GError* err = nullptr;
    gchar* dir = g_dir_make_tmp("oxutest-XXXXXX", &err);
    if (!dir) {
        std::string what = err ? err->message : "no temporary directory";
        g_clear_error(&err);
        throw std::runtime_error(what);
    }
    path_ = dir;
    g_free(dir);
}

TempDir::~TempDir()
{
    if (GDir* dir = g_dir_open(path_.c_str(), 0, nullptr)) {
        while (const gchar* name = g_dir_read_name(dir))
            g_remove(File(name).c_str());
        g_dir_close(dir);
    }
    g_rmdir(path_.c_str());
}

} // namespace oxutest
