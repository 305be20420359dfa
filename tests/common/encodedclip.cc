#include "tests/common/encodedclip.h"

#include <gst/app/gstappsink.h>

#include "tests/common/framebuilder.h"

namespace oxutest {

EncodedClip EncodeClip(const ClipSpec& spec)
{
    EncodedClip clip;
    clip.codec = spec.codec;
    clip.width = spec.width;
    clip.height = spec.height;
    const bool h265 = spec.codec == OXU_CODEC_H265;
    // config-interval=-1 puts the parameter sets in front of every key frame.
    gchar* desc = g_strdup_printf(
        "videotestsrc num-buffers=%d pattern=%s %s ! video/x-raw,format=I420,width=%d,height=%d,framerate=25/1 ! "
        "%s ! %s config-interval=-1 ! %s,stream-format=byte-stream,alignment=au ! appsink name=out sync=false",
        spec.frames, spec.pattern.c_str(), spec.extra.c_str(), spec.width, spec.height,
        h265 ? "x265enc key-int-max=25 speed-preset=ultrafast tune=zerolatency"
             : "x264enc key-int-max=25 speed-preset=ultrafast tune=zerolatency",
        h265 ? "h265parse" : "h264parse", h265 ? "video/x-h265" : "video/x-h264");
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(desc, &error);
    g_free(desc);
    if (!pipeline) {
        g_clear_error(&error);
        return clip;
    }
    g_clear_error(&error);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
    while (g_get_monotonic_time() < deadline) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
        if (!sample) {
            if (gst_app_sink_is_eos(GST_APP_SINK(sink)))
                break;
            continue;
        }
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            clip.units.push_back({std::vector<uint8_t>(map.data, map.data + map.size),
                                  !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)});
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return clip;
}

std::vector<GstBuffer*> FrameClip(const EncodedClip& clip, uint64_t seconds, uint32_t milliseconds, uint32_t stepMs)
{
    std::vector<GstBuffer*> out;
    FrameFields info;
    info.type = OXU_FRAME_MEDIAINFO;
    info.subtype = OXU_SUBTYPE_MEDIAINFO;
    info.seconds = seconds;
    info.milliseconds = milliseconds;
    out.push_back(MakeFrameBuffer(info, MakeMediaInfo(clip.codec, clip.width, clip.height)));

    uint64_t t = seconds * 1000 + milliseconds;
    for (const AccessUnit& au : clip.units) {
        FrameFields f;
        f.type = OXU_FRAME_VIDEO;
        f.subtype = au.key ? OXU_SUBTYPE_KEY : OXU_SUBTYPE_OTHER;
        f.seconds = t / 1000;
        f.milliseconds = static_cast<uint32_t>(t % 1000);
        out.push_back(MakeFrameBuffer(f, au.key ? MakeKeyPayload(clip.codec, clip.width, clip.height, au.data)
                                                : au.data));
        t += stepMs;
    }
    return out;
}

} // namespace oxutest
