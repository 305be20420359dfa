/*
 * Creates media for tests in two ways. MakeMp4 composes a gst-launch-1.0 description from the spec
 * and runs it in a child with an adjusted environment, leaving an MP4 file; EncodeFrames runs a
 * given pipeline inside this process and returns its buffers as byte vectors. TempDir provides a
 * directory that lasts as long as the object. MakeMp4 reports failure by its result and a message,
 * EncodeFrames by returning the frames it has, perhaps none, and TempDir by throwing.
 */
#include "tests/common/mp4clip.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <glib/gstdio.h>

#include <stdexcept>

namespace oxutest {

namespace {

// In nanoseconds, as GStreamer counts time; the `timeout` command gets it divided down to 120
// seconds.
constexpr GstClockTime kRunLimit = 120 * GST_SECOND;

std::string VideoBranch(const Mp4Spec& spec)
{
    const std::string raw = "videotestsrc num-buffers=" + std::to_string(spec.frames) +
                            " ! video/x-raw,format=I420,width=" + std::to_string(spec.width) +
                            ",height=" + std::to_string(spec.height) + ",framerate=" + std::to_string(spec.fps) +
                            "/1 ! ";
    // A key frame at least every `fps` frames, which is one second of video.
    const std::string gop = " key-int-max=" + std::to_string(spec.fps);
    if (spec.video == Mp4Video::H264)
        return raw + "x264enc speed-preset=ultrafast" + gop +
               " ! h264parse ! video/x-h264,stream-format=" + spec.format + " ! mux. ";
    // Closed GOPs: a key frame (IDR) every second, as with x264enc.
    return raw + "x265enc speed-preset=ultrafast option-string=open-gop=0" + gop +
           " ! h265parse ! video/x-h265,stream-format=" + spec.format + " ! mux. ";
}

// The test's environment minus the plug-ins built here (ours and the DL Streamer
// stand-in), which may be built with sanitizers that gst-launch-1.0 cannot load,
// and with a registry of its own.
gchar** MediaEnvironment()
{
    // This is a copy, so the changes don't touch the test process. g_environ_setenv may move the
    // array, hence the reassignment each time.
    gchar** env = g_get_environ();
    const gchar* path = g_environ_getenv(env, "GST_PLUGIN_PATH_1_0");
    std::string kept;
    if (path) {
        gchar** dirs = g_strsplit(path, G_SEARCHPATH_SEPARATOR_S, -1);
        for (gchar** d = dirs; *d; ++d) {
            // One of the two files is enough to drop the whole directory, along with any other
            // plug-ins in it.
            bool ours = false;
            for (const char* name : {"libgstoxu.so", "libgstoxudlstreamerstandin.so"}) {
                gchar* plugin = g_build_filename(*d, name, nullptr);
                ours = ours || g_file_test(plugin, G_FILE_TEST_EXISTS);
                g_free(plugin);
            }
            // The separator goes only between kept entries: if /b of "/a:/b:/c" is dropped,
            // "/a:/c" remains.
            if (!ours)
                kept += (kept.empty() ? "" : G_SEARCHPATH_SEPARATOR_S) + std::string(*d);
        }
        g_strfreev(dirs);
        env = g_environ_setenv(env, "GST_PLUGIN_PATH_1_0", kept.c_str(), TRUE);
    }
    if (const gchar* registry = g_environ_getenv(env, "GST_REGISTRY_1_0")) {
        // The name is copied out first, because `registry` points into the array that the next
        // call changes. A registry of /tmp/r becomes /tmp/r.media.
        const std::string own = std::string(registry) + ".media";
        env = g_environ_setenv(env, "GST_REGISTRY_1_0", own.c_str(), TRUE);
    }
    return env;
}

} // namespace

bool MakeMp4(const Mp4Spec& spec, const std::string& path)
{
    // The muxer is declared first and by name, so that each branch can end in "mux." to link to
    // it.
    std::string launch = "mp4mux name=mux ! filesink location=\"" + path + "\" ";
    if (spec.video != Mp4Video::None)
        launch += VideoBranch(spec);
    if (spec.audio) {
        // As long as the video, or one second when alone.
        const int seconds = spec.video == Mp4Video::None ? 1 : (spec.frames + spec.fps - 1) / spec.fps;
        // The seconds are rounded up: 51 frames at 25 a second give (51 + 24) / 25 = 3. That makes
        // 3 * 44100 / 1024 = 129 buffers, just under three seconds of sound.
        launch += "audiotestsrc num-buffers=" + std::to_string(seconds * 44100 / 1024) +
                  " samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=1 ! voaacenc ! mux. ";
    }
    // In a process of its own: the encoders keep memory to the end of their process.
    // gst-launch-1.0 takes the description one token per argument.
    const std::string command = "timeout " + std::to_string(kRunLimit / GST_SECOND) + " gst-launch-1.0 -q " + launch;
    gchar** argv = nullptr;
    GError* err = nullptr;
    // Splits by shell rules without running a shell, which also takes off the quotes put around
    // the path.
    if (!g_shell_parse_argv(command.c_str(), nullptr, &argv, &err)) {
        g_printerr("test media: %s\n", err ? err->message : "bad description");
        g_clear_error(&err);
        return false;
    }
    gint status = 0;
    gchar** env = MediaEnvironment();
    const bool ran =
        g_spawn_sync(nullptr, argv, env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status, &err);
    g_strfreev(env);
    g_strfreev(argv);
    // This covers only a child that couldn't be started; how it ended is in `status`, checked
    // next.
    if (!ran) {
        g_printerr("test media: %s\n", err ? err->message : "cannot run gst-launch-1.0");
        g_clear_error(&err);
        return false;
    }
    // Fails for a non-zero exit as well as for death by a signal, so a run cut off by `timeout`
    // counts as failed.
    if (!g_spawn_check_wait_status(status, &err)) {
        g_printerr("test media: %s: %s\n", launch.c_str(), err ? err->message : "failed");
        g_clear_error(&err);
        return false;
    }
    return true;
}

std::vector<std::vector<uint8_t>> EncodeFrames(const std::string& launch)
{
    std::vector<std::vector<uint8_t>> frames;
    // Without sync=false the sink would hold each buffer until its presentation time.
    const std::string full = launch + " ! appsink name=out sync=false";
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(full.c_str(), &err);
    // The parser can return a pipeline and still set an error; that counts as failure too, and the
    // partial pipeline is released.
    if (!pipeline || err) {
        g_clear_error(&err);
        if (pipeline)
            gst_object_unref(pipeline);
        return frames;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        // Null comes at end of stream or after kRunLimit without a sample. The limit applies to
        // each pull, not to the whole run.
        while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kRunLimit)) {
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                // Copied while mapped, since map.data is valid only until the unmap.
                frames.emplace_back(map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
        }
    }
    // An element must be back in the NULL state before its last reference goes.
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
        // The text is copied into `what` beforehand, as clearing the error frees it.
        throw std::runtime_error(what);
    }
    path_ = dir;
    g_free(dir);
}

// Removes `path` and, for a directory, everything under it (symbolic links are not followed).
static void RemoveTree(const std::string& path)
{
    // A link is not entered, only removed itself below. For a plain file g_dir_open gives null,
    // which also leads straight to the removal.
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK))
        if (GDir* dir = g_dir_open(path.c_str(), 0, nullptr)) {
            while (const gchar* name = g_dir_read_name(dir))
                RemoveTree(path + "/" + name);
            g_dir_close(dir);
        }
    // Comes after the contents, because a directory can be removed only when empty.
    g_remove(path.c_str());
}

TempDir::~TempDir()
{
    RemoveTree(path_);
}

} // namespace oxutest
