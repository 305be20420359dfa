/*
 * Feeds raw I420 frames through a pipe to a gst-launch-1.0 child and reports whether the whole run
 * succeeded. The command is built as text, split by shell quoting rules without running a shell,
 * and started with its standard input piped. Frames are then drawn one at a time into a single
 * buffer and written out. Closing the pipe tells the child that the stream is over, so this must
 * come before the wait for its exit.
 */
#include "tools/common/drawnvideo.h"

#include <gio/gio.h>
#include <signal.h>

namespace oxudraw {

namespace {

constexpr int kRunLimitSeconds = 60;

} // namespace

bool EncodeDrawnVideo(const DrawnVideo& video, const std::string& tail, gchar** env)
{
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, video.width, video.height);
    // The block size equals one frame, 1382400 bytes at 1280x720. Since `tail` goes through the
    // same splitting, a path with spaces in it has to be quoted there.
    const std::string launch = "timeout " + std::to_string(kRunLimitSeconds) +
                               " gst-launch-1.0 -q fdsrc fd=0 blocksize=" + std::to_string(info.size) +
                               " ! rawvideoparse format=i420 width=" + std::to_string(video.width) +
                               " height=" + std::to_string(video.height) + " framerate=" + std::to_string(video.fps) +
                               "/1 ! " + tail;
    gchar** argv = nullptr;
    GError* err = nullptr;
    GSubprocess* child = nullptr;
    if (g_shell_parse_argv(launch.c_str(), nullptr, &argv, &err)) {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_PIPE);
        if (env)
            g_subprocess_launcher_set_environ(launcher, env);
        child = g_subprocess_launcher_spawnv(launcher, argv, &err);
        g_object_unref(launcher);
        g_strfreev(argv);
    }
    // Reached both when the command cannot be split and when the child cannot be started.
    if (!child) {
        g_printerr("drawn video: %s\n", err ? err->message : "cannot run gst-launch-1.0");
        g_clear_error(&err);
        return false;
    }
    // A child that ends early must not end this process with SIGPIPE; GIO's
    // sockets ignore the signal process-wide for the same reason.
    signal(SIGPIPE, SIG_IGN);
    GOutputStream* in = g_subprocess_get_stdin_pipe(child);
    // Reused for all frames, so whatever the callback leaves unpainted still shows the previous
    // picture.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, info.size, nullptr);
    bool fed = true;
    for (int i = 0; i < video.frames && fed; i++) {
        GstVideoFrame frame;
        fed = gst_video_frame_map(&frame, &info, buffer, GST_MAP_READWRITE);
        if (!fed)
            break;
        video.draw(i, &frame);
        gst_video_frame_unmap(&frame);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        // Blocks while the pipe is full, which lets the child set the pace. It fails once the
        // child has gone, and that ends the loop.
        fed = g_output_stream_write_all(in, map.data, map.size, nullptr, nullptr, nullptr);
        gst_buffer_unmap(buffer, &map);
    }
    gst_buffer_unref(buffer);
    // End of input becomes end of stream in the child; a muxer such as mp4mux needs that to
    // complete its file.
    g_output_stream_close(in, nullptr, nullptr);
    // Bounded by the child's own time limit.
    bool ok = g_subprocess_wait_check(child, nullptr, &err);
    if (!ok) {
        g_printerr("drawn video: %s: %s\n", tail.c_str(), err ? err->message : "failed");
        g_clear_error(&err);
    }
    g_object_unref(child);
    // A child may exit with success although not all frames reached it, so both results count.
    return ok && fed;
}

} // namespace oxudraw
