#include "tests/ai/aiclip.h"

#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <json-glib/json-glib.h>

#include "tools/common/drawnface.h"

namespace oxutest {

EncodedClip FaceClip(const FaceMotion& motion)
{
    ClipSpec spec;
    spec.frames = motion.frames;
    spec.width = 1280;
    spec.height = 720;
    // The motion is captured by value, so the function does not depend on the caller's object.
    // Adding 0.5 rounds the centre to the nearest pixel: with the default motion, frame 2 lies at
    // 328.59 and is drawn at 329, not 328.
    spec.draw = [motion](int i, GstVideoFrame* frame) {
        oxudraw::FillBackground(frame);
        if (motion.HasFace(i))
            oxudraw::DrawFace(frame, int(motion.X(i) + 0.5), int(motion.y), motion.height);
    };
    return EncodeClip(spec);
}

namespace {

// A missing resolution, timestamp or objects member leaves the defaults of AiEvent in place. The
// box lies on the object itself, while label and confidence lie in its "detection" member.
void ReadObjects(JsonObject* root, AiEvent& e)
{
    if (json_object_has_member(root, "resolution")) {
        JsonObject* r = json_object_get_object_member(root, "resolution");
        e.width = int(json_object_get_int_member(r, "width"));
        e.height = int(json_object_get_int_member(r, "height"));
    }
    if (json_object_has_member(root, "timestamp"))
        e.timestamp = json_object_get_int_member(root, "timestamp");
    if (!json_object_has_member(root, "objects"))
        return;
    JsonArray* objects = json_object_get_array_member(root, "objects");
    for (guint i = 0; i < json_array_get_length(objects); i++) {
        JsonObject* o = json_array_get_object_element(objects, i);
        JsonObject* d = json_object_get_object_member(o, "detection");
        AiObject obj;
        obj.label = json_object_get_string_member(d, "label");
        obj.confidence = json_object_get_double_member(d, "confidence");
        obj.x = int(json_object_get_int_member(o, "x"));
        obj.y = int(json_object_get_int_member(o, "y"));
        obj.w = int(json_object_get_int_member(o, "w"));
        obj.h = int(json_object_get_int_member(o, "h"));
        e.objects.push_back(obj);
    }
}

} // namespace

std::vector<AiEvent> AiEvents(const BusClient& client)
{
    std::vector<AiEvent> out;
    for (const BusSignal& s : client.Signals()) {
        // The count is tested before the first string is read, so a signal without strings is
        // skipped.
        if (s.member != "OxuAiEvent" || s.strings.size() != 3 || s.strings[0] != "ai")
            continue;
        AiEvent e;
        e.json = s.strings[1];
        e.jpg = s.strings[2];
        JsonParser* parser = json_parser_new();
        // Empty text can load without a root, and a root such as an array is no object; both leave
        // parsed false.
        if (json_parser_load_from_data(parser, e.json.c_str(), -1, nullptr) && json_parser_get_root(parser) &&
            JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser))) {
            e.parsed = true;
            ReadObjects(json_node_get_object(json_parser_get_root(parser)), e);
        }
        // The JSON objects belong to the parser; the event already holds its own copies of the
        // strings.
        g_object_unref(parser);
        out.push_back(std::move(e));
    }
    return out;
}

bool DecodeJpeg(const std::string& base64, int& width, int& height, std::vector<uint8_t>* luma)
{
    gsize size = 0;
    guchar* bytes = g_base64_decode(base64.c_str(), &size);
    if (!bytes || size == 0) {
        g_free(bytes);
        return false;
    }
    GstHarness* h = gst_harness_new("jpegdec");
    gst_harness_set_src_caps_str(h, "image/jpeg");
    GstBuffer* in = gst_buffer_new_wrapped(bytes, size);
    bool ok = gst_harness_push(h, in) == GST_FLOW_OK;
    GstBuffer* out = ok ? gst_harness_try_pull(h) : nullptr;
    GstCaps* caps = out ? gst_pad_get_current_caps(h->sinkpad) : nullptr;
    ok = caps != nullptr;
    if (caps) {
        GstStructure* s = gst_caps_get_structure(caps, 0);
        ok = gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height);
        GstVideoInfo info;
        GstVideoFrame frame;
        if (ok && luma) {
            // jpegdec gives planar YUV, or GRAY8 for a grey picture: plane 0 is the luma either way.
            ok = gst_video_info_from_caps(&info, caps) &&
                 (GST_VIDEO_INFO_IS_YUV(&info) || GST_VIDEO_INFO_IS_GRAY(&info)) &&
                 gst_video_frame_map(&frame, &info, out, GST_MAP_READ);
            if (ok) {
                const guint8* y = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
                const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
                luma->clear();
                for (int row = 0; row < height; row++)
                    luma->insert(luma->end(), y + row * stride, y + row * stride + width);
                gst_video_frame_unmap(&frame);
            }
        }
        gst_caps_unref(caps);
    }
    if (out)
        gst_buffer_unref(out);
    gst_harness_teardown(h);
    return ok;
}

} // namespace oxutest
