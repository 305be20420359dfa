// gvametaconvert: the JSON meta in DL Streamer's layout, found by API name as
// consumers find it, and its way through videoconvert ! avenc_mjpeg.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmath>

#include "tests/dlstreamer/gvafixture.h"

namespace {

// The parsed document; null (and a test failure) when the text is not a JSON object.
JsonObject* Parse(const std::string& text, JsonParser** parser)
{
    *parser = json_parser_new();
    GError* err = nullptr;
    if (!json_parser_load_from_data(*parser, text.c_str(), -1, &err)) {
        // Parse returns a value, so the fatal ASSERT macros cannot be used in it. The failure is
        // recorded here and the caller's own null check ends the test.
        ADD_FAILURE() << "not JSON: " << text << ": " << err->message;
        g_error_free(err);
        return nullptr;
    }
    JsonNode* root = json_parser_get_root(*parser);
    // An array or a bare value is valid JSON too, but has no members for the callers to read.
    if (!JSON_NODE_HOLDS_OBJECT(root)) {
        ADD_FAILURE() << "not a JSON object: " << text;
        return nullptr;
    }
    // The object is borrowed from the parser's tree. Callers must keep the parser alive until
    // their last read and then unref it; the objects, arrays and strings taken from the document
    // go with it.
    return json_node_get_object(root);
}

// A region as detect, track and classify leave it.
void AddDetectedRegion(GstBuffer* buffer)
{
    // The pixel box agrees with the normalised corners given below for a 1280x720 frame: 256 /
    // 1280 = 0.2, 216 / 720 = 0.3, (256 + 128) / 1280 = 0.3 and (216 + 144) / 720 = 0.5. Change
    // one and the other has to follow.
    GstVideoRegionOfInterestMeta* roi =
        gst_buffer_add_video_region_of_interest_meta(buffer, "face", 256, 216, 128, 144);
    // The add call takes no id, so it is set on the meta afterwards.
    roi->id = 3;
    // The region takes ownership of the structure, so it is not freed here. The confidences 0.875
    // and 0.75 are exact in binary, which lets the test compare them strictly.
    gst_video_region_of_interest_meta_add_param(
        roi, gst_structure_new("detection", "confidence", G_TYPE_DOUBLE, 0.875, "label_id", G_TYPE_INT, 0, "x_min",
                               G_TYPE_DOUBLE, 0.2, "y_min", G_TYPE_DOUBLE, 0.3, "x_max", G_TYPE_DOUBLE, 0.3, "y_max",
                               G_TYPE_DOUBLE, 0.5, nullptr));
    // The structure's name, "color", is the key under which the test later looks for this
    // attribute in the JSON object.
    gst_video_region_of_interest_meta_add_param(roi, gst_structure_new("color", "label", G_TYPE_STRING, "red",
                                                                       "label_id", G_TYPE_INT, 3, "confidence",
                                                                       G_TYPE_DOUBLE, 0.75, nullptr));
}

TEST(GvaMetaConvert, WritesDlStreamerLayout)
{
    // One harness serves both frames of this test, so the second also shows that nothing of the
    // first frame's regions is left in the element.
    GstHarness* h = gvatest::StartHarness("gvametaconvert");
    ASSERT_NE(h, nullptr);
    GstBuffer* in = gvatest::BlockFrame({}, 40 * GST_MSECOND);
    AddDetectedRegion(in);
    gst_buffer_add_video_region_of_interest_meta(in, "person", 0, 0, 1280, 720); // untracked, no params
    GstBuffer* out = gvatest::PushPull(h, in);
    ASSERT_NE(out, nullptr);
    const auto texts = gvatest::JsonTexts(out);
    // One meta per buffer is expected, however many regions the buffer carries; here two regions
    // share one document.
    ASSERT_EQ(texts.size(), 1u);
    JsonParser* parser = nullptr;
    JsonObject* doc = Parse(texts[0], &parser);
    ASSERT_NE(doc, nullptr);

    JsonObject* resolution = json_object_get_object_member(doc, "resolution");
    ASSERT_NE(resolution, nullptr);
    EXPECT_EQ(json_object_get_int_member(resolution, "width"), 1280);
    EXPECT_EQ(json_object_get_int_member(resolution, "height"), 720);
    // The timestamp is the buffer's PTS in plain nanoseconds: 40 ms is written as 40000000.
    EXPECT_EQ(json_object_get_int_member(doc, "timestamp"), gint64(40 * GST_MSECOND));

    JsonArray* objects = json_object_get_array_member(doc, "objects");
    ASSERT_NE(objects, nullptr);
    ASSERT_EQ(json_array_get_length(objects), 2u);
    // The objects are expected in the order in which the regions were added: the face at index 0,
    // the person at index 1.
    JsonObject* face = json_array_get_object_element(objects, 0);
    EXPECT_EQ(json_object_get_int_member(face, "x"), 256);
    EXPECT_EQ(json_object_get_int_member(face, "y"), 216);
    EXPECT_EQ(json_object_get_int_member(face, "w"), 128);
    EXPECT_EQ(json_object_get_int_member(face, "h"), 144);
    EXPECT_EQ(json_object_get_int_member(face, "id"), 3);
    JsonObject* detection = json_object_get_object_member(face, "detection");
    ASSERT_NE(detection, nullptr);
    // The "detection" structure added above has no label field, so this text has to come from the
    // region's type.
    EXPECT_STREQ(json_object_get_string_member(detection, "label"), "face");
    EXPECT_EQ(json_object_get_int_member(detection, "label_id"), 0);
    EXPECT_DOUBLE_EQ(json_object_get_double_member(detection, "confidence"), 0.875);
    JsonObject* box = json_object_get_object_member(detection, "bounding_box");
    ASSERT_NE(box, nullptr);
    // These values have no exact binary form and pass through JSON text, so a small tolerance is
    // allowed.
    EXPECT_NEAR(json_object_get_double_member(box, "x_min"), 0.2, 1e-9);
    EXPECT_NEAR(json_object_get_double_member(box, "y_min"), 0.3, 1e-9);
    EXPECT_NEAR(json_object_get_double_member(box, "x_max"), 0.3, 1e-9);
    EXPECT_NEAR(json_object_get_double_member(box, "y_max"), 0.5, 1e-9);
    JsonObject* colour = json_object_get_object_member(face, "color");
    ASSERT_NE(colour, nullptr);
    EXPECT_STREQ(json_object_get_string_member(colour, "label"), "red");
    EXPECT_EQ(json_object_get_int_member(colour, "label_id"), 3);
    EXPECT_DOUBLE_EQ(json_object_get_double_member(colour, "confidence"), 0.75);

    // A region of another producer: box and label, no id, no confidence.
    JsonObject* person = json_array_get_object_element(objects, 1);
    // The id of this region was never set and is 0, which is to be left out of the JSON and not
    // written as a number.
    EXPECT_FALSE(json_object_has_member(person, "id"));
    JsonObject* personDetection = json_object_get_object_member(person, "detection");
    EXPECT_STREQ(json_object_get_string_member(personDetection, "label"), "person");
    EXPECT_FALSE(json_object_has_member(personDetection, "confidence"));
    // This region carries no normalised corners, so they have to be worked out from the pixel box:
    // (0 + 1280) / 1280 = 1.0.
    EXPECT_DOUBLE_EQ(
        json_object_get_double_member(json_object_get_object_member(personDetection, "bounding_box"), "x_max"), 1.0);
    // Has to follow the last read from doc, face or person, which point into the parser's tree.
    // The variable is reused for the second document.
    g_object_unref(parser);
    gst_buffer_unref(out);

    // No regions: still a meta, without "objects"; no PTS: no "timestamp".
    GstBuffer* empty = gvatest::BlockFrame({}, GST_CLOCK_TIME_NONE);
    out = gvatest::PushPull(h, empty);
    ASSERT_NE(out, nullptr);
    const auto emptyTexts = gvatest::JsonTexts(out);
    ASSERT_EQ(emptyTexts.size(), 1u);
    doc = Parse(emptyTexts[0], &parser);
    ASSERT_NE(doc, nullptr);
    EXPECT_FALSE(json_object_has_member(doc, "objects"));
    EXPECT_FALSE(json_object_has_member(doc, "timestamp"));
    EXPECT_TRUE(json_object_has_member(doc, "resolution"));
    g_object_unref(parser);
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}

// A region of another producer may have no type (quark 0): written with an empty label.
TEST(GvaMetaConvert, RegionWithoutTypeHasEmptyLabel)
{
    GstHarness* h = gvatest::StartHarness("gvametaconvert");
    ASSERT_NE(h, nullptr);
    GstBuffer* in = gvatest::BlockFrame({});
    // The first number is the type quark, followed by x, y, width and height. Quark 0 has no
    // string, so the element must not treat the type's name as present.
    gst_buffer_add_video_region_of_interest_meta_id(in, 0, 10, 20, 30, 40);
    GstBuffer* out = gvatest::PushPull(h, in);
    ASSERT_NE(out, nullptr);
    const auto texts = gvatest::JsonTexts(out);
    ASSERT_EQ(texts.size(), 1u);
    JsonParser* parser = nullptr;
    JsonObject* doc = Parse(texts[0], &parser);
    ASSERT_NE(doc, nullptr);
    JsonArray* objects = json_object_get_array_member(doc, "objects");
    ASSERT_NE(objects, nullptr);
    ASSERT_EQ(json_array_get_length(objects), 1u);
    JsonObject* object = json_array_get_object_element(objects, 0);
    // The box must be written even though the type is missing.
    EXPECT_EQ(json_object_get_int_member(object, "w"), 30);
    EXPECT_STREQ(json_object_get_string_member(json_object_get_object_member(object, "detection"), "label"), "");
    g_object_unref(parser);
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}

// The result branch of the detection sub-pipeline: the meta must reach the
// JPEG samples, one per frame, with the faces that were drawn.
TEST(GvaMetaConvert, MetaReachesJpegSamples)
{
    oxutest::AppRoot root;
    ASSERT_TRUE(root.Ok());
    // The caps hold no spaces, so they can stand unquoted in the launch text. format=time makes
    // appsrc work in time, matching the PTS on the pushed buffers, and sync=false lets the sink
    // hand out samples without waiting for the clock.
    const std::string launch = std::string("appsrc name=src format=time caps=") + gvatest::kCaps +
                               " ! gvadetect model=" + root.Model("0002") + " model-proc=" + root.ModelProc("0002") +
                               " ! gvatrack ! tee ! queue ! gvametaconvert ! videoconvert ! avenc_mjpeg"
                               " ! appsink name=out sync=false";
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &err);
    // gtest evaluates the streamed text only when the check fails, so err->message is not read
    // while err is null.
    ASSERT_EQ(err, nullptr) << err->message;
    // Both lookups return a new reference, which is dropped below in addition to the pipeline's
    // own.
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    // The change usually completes later, because the sink waits for its first buffer and none has
    // been pushed yet. Only an outright failure is therefore ruled out.
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    // The face is missing from the middle frame and comes back 40 pixels to the right and 10 down,
    // so the id check below also covers the tracker bridging a gap of one frame.
    const std::vector<std::vector<gvatest::Face>> frames = {{{400, 300, 180}}, {}, {{440, 310, 180}}};
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), gvatest::FaceFrame(frames[i], i * 40 * GST_MSECOND)),
                  GST_FLOW_OK);
    // End of stream makes the elements pass on what they still hold and leads to the EOS message
    // awaited below.
    gst_app_src_end_of_stream(GST_APP_SRC(src));

    // Everything is collected and the pipeline stopped before any check.
    std::vector<GstSample*> samples;
    // The pull returns null after 20 seconds or at the end of the stream, so a lost frame ends the
    // loop with too few samples instead of hanging the test.
    while (samples.size() < frames.size())
        if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND))
            samples.push_back(sample);
        else
            break;
    // The wait comes after the pulls because appsink by default holds back its EOS until the
    // queued samples have been taken. Errors are in the filter so that a broken pipeline ends the
    // wait at once.
    GstMessage* end = gst_bus_timed_pop_filtered(GST_ELEMENT_BUS(pipeline), 20 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool eos = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (end)
        gst_message_unref(end);
    // Elements must be back in the NULL state before their last reference goes. The samples hold
    // their own references and stay readable.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);

    EXPECT_TRUE(eos);
    ASSERT_EQ(samples.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        // The buffer is borrowed from the sample, so the samples are released only after the loop.
        GstBuffer* jpeg = gst_sample_get_buffer(samples[i]);
        guint8 magic[2] = {0, 0};
        gst_buffer_extract(jpeg, 0, magic, 2);
        // A JPEG image starts with the bytes FF D8, so this shows that the meta sits on encoded
        // data and not on a raw frame.
        EXPECT_EQ(magic[0], 0xff);
        EXPECT_EQ(magic[1], 0xd8);
        const auto texts = gvatest::JsonTexts(jpeg);
        ASSERT_EQ(texts.size(), 1u) << "sample " << i;
        JsonParser* parser = nullptr;
        JsonObject* doc = Parse(texts[0], &parser);
        ASSERT_NE(doc, nullptr);
        // Ties each sample to its input frame: the samples must carry 0, 40000000 and 80000000 in
        // this order.
        EXPECT_EQ(json_object_get_int_member(doc, "timestamp"), gint64(i * 40 * GST_MSECOND));
        if (frames[i].empty()) {
            EXPECT_FALSE(json_object_has_member(doc, "objects")) << texts[0];
        } else {
            JsonArray* objects = json_object_get_array_member(doc, "objects");
            ASSERT_NE(objects, nullptr) << texts[0];
            ASSERT_EQ(json_array_get_length(objects), 1u) << texts[0];
            JsonObject* o = json_array_get_object_element(objects, 0);
            // Dividing by 2.0 keeps the half pixel of an odd size: a width of 145 gives 72.5.
            const double cx = json_object_get_int_member(o, "x") + json_object_get_int_member(o, "w") / 2.0;
            const double cy = json_object_get_int_member(o, "y") + json_object_get_int_member(o, "h") / 2.0;
            // 18 is a tenth of the drawn height of 180.
            EXPECT_LE(std::abs(cx - frames[i][0].cx), 18) << texts[0];
            EXPECT_LE(std::abs(cy - frames[i][0].cy), 18) << texts[0];
            // Checked for the first and the third frame, so the returning face must keep the id it
            // had before the gap.
            EXPECT_EQ(json_object_get_int_member(o, "id"), 1);
        }
        g_object_unref(parser);
    }
    for (GstSample* sample : samples)
        gst_sample_unref(sample);
}

} // namespace
