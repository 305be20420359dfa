/*
 * Encodes a short clip in a child process, reads it back as one access unit per file, and wraps
 * those units in header-framed buffers. EncodeClip marks each unit as key or not, and FrameClip
 * relies on that mark to choose the subtype and payload layout. An encoding failure shows only as
 * a clip without units, its codec and size still filled in.
 */
#include "tests/common/encodedclip.h"

#include <glib/gstdio.h>

#include "tests/common/framebuilder.h"
#include "tools/common/drawnvideo.h"

namespace oxutest {

namespace {

// Whether an Annex B access unit holds an IDR/IRAP picture.
bool IsKeyUnit(const std::vector<uint8_t>& au, bool h265)
{
    // Matches the three-byte start code, which also finds the four-byte form one byte later. The
    // bound keeps the header byte in range, so a unit under four bytes is never key.
    for (size_t i = 0; i + 3 < au.size(); i++) {
        if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1)
            continue;
        uint8_t header = au[i + 3];
        // The H.264 type is the low five bits (0x65 gives 5, an IDR slice); the H.265 type sits
        // one bit higher (0x26 gives 19, within the IRAP range 16 to 21). Parameter sets ahead of
        // the slice match neither test and are passed over.
        int type = h265 ? (header >> 1) & 0x3f : header & 0x1f;
        if (h265 ? (type >= 16 && type <= 21) : type == 5)
            return true;
    }
    return false;
}

} // namespace

// The encoder runs in a gst-launch-1.0 child: loading the encoders here would
// leave their one-time allocations (and x265's leaks) in the test process.
EncodedClip EncodeClip(const ClipSpec& spec)
{
    EncodedClip clip;
    clip.codec = spec.codec;
    clip.width = spec.width;
    clip.height = spec.height;
    const bool h265 = spec.codec == OXU_CODEC_H265;
    gchar* dir = g_dir_make_tmp("oxu-clip-XXXXXX", nullptr);
    if (!dir)
        return clip;
    // config-interval=-1 puts the parameter sets in front of every key frame;
    // multifilesink writes one file per access unit.
    gchar* tail = g_strdup_printf("%s key-int-max=25 speed-preset=ultrafast tune=zerolatency ! %s config-interval=-1 ! "
                                  "%s,stream-format=byte-stream,alignment=au ! multifilesink location=%s/au%%05d",
                                  h265 ? "x265enc" : "x264enc", h265 ? "h265parse" : "h264parse",
                                  h265 ? "video/x-h265" : "video/x-h264", dir);
    bool ran;
    // Stays nonzero when the child cannot be started, so the reading loop below is skipped.
    gint status = -1;
    if (spec.draw) {
        oxudraw::DrawnVideo video;
        video.width = spec.width;
        video.height = spec.height;
        video.frames = spec.frames;
        video.draw = spec.draw;
        ran = oxudraw::EncodeDrawnVideo(video, tail);
        status = ran ? 0 : -1;
    } else {
        // No shell is involved, so each "!" reaches gst-launch-1.0 as a plain argument. When the
        // 60 seconds run out, timeout exits nonzero and the clip stays without units.
        gchar* cmd = g_strdup_printf("timeout 60 gst-launch-1.0 -q videotestsrc num-buffers=%d pattern=%s %s ! "
                                     "video/x-raw,format=%s,width=%d,height=%d,framerate=25/1 ! %s",
                                     spec.frames, spec.pattern.c_str(), spec.extra.c_str(), spec.format.c_str(),
                                     spec.width, spec.height, tail);
        ran = g_spawn_command_line_sync(cmd, nullptr, nullptr, &status, nullptr);
        g_free(cmd);
    }
    g_free(tail);
    // Reads au00000, au00001 and so on until the first missing number, deleting each file on the
    // way because g_rmdir removes only an empty directory.
    for (int i = 0; ran && status == 0; i++) {
        gchar* path = g_strdup_printf("%s/au%05d", dir, i);
        gchar* data = nullptr;
        gsize size = 0;
        bool read = g_file_get_contents(path, &data, &size, nullptr);
        g_unlink(path);
        g_free(path);
        if (!read)
            break;
        std::vector<uint8_t> au(data, data + size);
        g_free(data);
        // Must come before the push, which moves the bytes out of au.
        bool key = IsKeyUnit(au, h265);
        clip.units.push_back({std::move(au), key});
    }
    g_rmdir(dir);
    g_free(dir);
    return clip;
}

std::vector<GstBuffer*> FrameClip(const EncodedClip& clip, uint64_t seconds, uint32_t milliseconds, uint32_t stepMs)
{
    std::vector<uint64_t> stamps;
    uint64_t t = seconds * 1000 + milliseconds;
    for (size_t i = 0; i < clip.units.size(); i++, t += stepMs)
        stamps.push_back(t);
    // A clip without units still yields its media-information frame, stamped with the requested
    // start instead of 0.
    if (stamps.empty())
        stamps.push_back(t);
    return FrameClip(clip, stamps);
}

std::vector<GstBuffer*> FrameClip(const EncodedClip& clip, const std::vector<uint64_t>& stampsMs)
{
    std::vector<GstBuffer*> out;
    FrameFields info;
    info.type = OXU_FRAME_MEDIAINFO;
    info.subtype = OXU_SUBTYPE_MEDIAINFO;
    info.seconds = stampsMs.empty() ? 0 : stampsMs[0] / 1000;
    info.milliseconds = stampsMs.empty() ? 0 : static_cast<uint32_t>(stampsMs[0] % 1000);
    out.push_back(MakeFrameBuffer(info, MakeMediaInfo(clip.codec, clip.width, clip.height)));

    // The shorter of the two lists ends the loop, so units without a stamp are left out.
    for (size_t i = 0; i < clip.units.size() && i < stampsMs.size(); i++) {
        const AccessUnit& au = clip.units[i];
        FrameFields f;
        f.type = OXU_FRAME_VIDEO;
        f.subtype = au.key ? OXU_SUBTYPE_KEY : OXU_SUBTYPE_OTHER;
        // A stamp of 61040 ms becomes 61 seconds and 40 milliseconds.
        f.seconds = stampsMs[i] / 1000;
        f.milliseconds = static_cast<uint32_t>(stampsMs[i] % 1000);
        out.push_back(
            MakeFrameBuffer(f, au.key ? MakeKeyPayload(clip.codec, clip.width, clip.height, au.data) : au.data));
    }
    return out;
}

} // namespace oxutest
