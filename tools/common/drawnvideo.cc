#include "tools/common/drawnvideo.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace oxudraw {

namespace {

constexpr int kRunLimitSeconds = 60;

bool WriteAll(int fd, const guint8* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool EncodeDrawnVideo(const DrawnVideo& video, const std::string& tail, gchar** env)
{
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, video.width, video.height);
    const std::string launch = "timeout " + std::to_string(kRunLimitSeconds) +
                               " gst-launch-1.0 -q fdsrc fd=0 blocksize=" + std::to_string(info.size) +
                               " ! rawvideoparse format=i420 width=" + std::to_string(video.width) +
                               " height=" + std::to_string(video.height) + " framerate=" + std::to_string(video.fps) +
                               "/1 ! " + tail;
    gchar** argv = nullptr;
    GError* err = nullptr;
    if (!g_shell_parse_argv(launch.c_str(), nullptr, &argv, &err)) {
        g_printerr("drawn video: %s\n", err ? err->message : "bad description");
        g_clear_error(&err);
        return false;
    }
    GPid pid = 0;
    gint in = -1;
    bool spawned =
        g_spawn_async_with_pipes(nullptr, argv, env, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                 nullptr, nullptr, &pid, &in, nullptr, nullptr, &err);
    g_strfreev(argv);
    if (!spawned) {
        g_printerr("drawn video: %s\n", err ? err->message : "cannot run gst-launch-1.0");
        g_clear_error(&err);
        return false;
    }
    // A child that ends early must not end this process with SIGPIPE; GIO
    // ignores the signal process-wide for the same reason.
    signal(SIGPIPE, SIG_IGN);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, info.size, nullptr);
    bool fed = true;
    for (int i = 0; i < video.frames && fed; i++) {
        GstVideoFrame frame;
        if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READWRITE)) {
            fed = false;
            break;
        }
        video.draw(i, &frame);
        gst_video_frame_unmap(&frame);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        fed = WriteAll(in, map.data, map.size);
        gst_buffer_unmap(buffer, &map);
    }
    gst_buffer_unref(buffer);
    close(in);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_spawn_close_pid(pid);
    if (!g_spawn_check_wait_status(status, &err)) {
        g_printerr("drawn video: %s: %s\n", tail.c_str(), err ? err->message : "failed");
        g_clear_error(&err);
        return false;
    }
    return fed;
}

} // namespace oxudraw
