#include "tools/common/democlip.h"

#include "tools/common/drawnface.h"
#include "tools/common/drawnvideo.h"

namespace oxudraw {

bool MakeDemoClip(const std::string& path)
{
    DrawnVideo video;
    video.frames = kDemoClipFrames;
    video.fps = kDemoClipFps;
    video.draw = [](int i, GstVideoFrame* frame) {
        FillBackground(frame);
        if (i < kDemoFaceFrames)
            DrawFace(frame, 240 + 800 * i / (kDemoFaceFrames - 1), 360, 220);
    };
    return EncodeDrawnVideo(video, "x264enc speed-preset=ultrafast key-int-max=25 ! h264parse ! "
                                   "video/x-h264,stream-format=avc ! mp4mux ! filesink location=\"" +
                                       path + "\"");
}

} // namespace oxudraw
