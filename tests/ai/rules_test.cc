// What the detection sub-pipeline works out by itself: model paths from the
// target and the application root, the processing rate from the "fps" text,
// the Base64 text of a picture, and the detection text of DL Streamer's JSON meta.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "gst/ai/oxugvajsonmeta.h"
#include "gst/ai/oxujpegbase64.h"
#include "gst/ai/oxutargetdetectmodels.h"

namespace {

// Checks helpers of the detection sub-pipeline against tables of inputs and expected results,
// without building a pipeline. The paths, the rate and the Base64 text come from plain function
// calls, and the row at fault is named in the failure message. The detection text needs more:
// TestJsonMetaInfo registers a meta type once, AddJson hangs metas of that type on an empty
// buffer, and OxuGvaJsonText then reads the buffer.
TEST(ModelPaths, ByTargetAndRoot)
{
    const std::string kXml1 = "/opt/app/modules/ai/model/0001/FP16/model.xml";
    const std::string kProc1 = "/opt/app/modules/ai/model/0001/model.json";
    struct Row {
        int target;
        const char* root;
        std::string xml, proc, classifierXml, classifierProc;
    };
    // A slash at the end of the root changes nothing, and an empty root gives a relative path
    // without a leading slash. Targets 0, -1, 7 and 9 fall back to the model of target 1. Empty
    // classifier paths mean that no second stage is expected.
    const Row rows[] = {
        {1, "/opt/app", kXml1, kProc1, "", ""},
        {1, "/opt/app/", kXml1, kProc1, "", ""},
        {2, "/opt/app", "/opt/app/modules/ai/model/0004/FP16/model.xml", "/opt/app/modules/ai/model/0004/model.json",
         "/opt/app/modules/ai/model/0003/FP16/model.xml", "/opt/app/modules/ai/model/0003/model.json"},
        {3, "/opt/app", "/opt/app/modules/ai/model/0002/FP16/model.xml", "/opt/app/modules/ai/model/0002/model.json",
         "", ""},
        {4, "/opt/app/", "/opt/app/modules/ai/model/0006/FP16/model.xml", "/opt/app/modules/ai/model/0006/model.json",
         "", ""},
        {0, "/opt/app", kXml1, kProc1, "", ""},
        {-1, "/opt/app", kXml1, kProc1, "", ""},
        {7, "/opt/app", kXml1, kProc1, "", ""},
        {9, "/opt/app", kXml1, kProc1, "", ""},
        {3, "", "modules/ai/model/0002/FP16/model.xml", "modules/ai/model/0002/model.json", "", ""},
        {1, "app", "app/modules/ai/model/0001/FP16/model.xml", "app/modules/ai/model/0001/model.json", "", ""},
    };
    for (const Row& r : rows) {
        // The rows hold the target as an int, so numbers beyond the targets 1 to 4 can be passed
        // through the cast too.
        OxuTargetDetectModels m = OxuTargetDetectModelPaths(r.root, static_cast<__OxuTargetDetectType>(r.target));
        std::string where = "target " + std::to_string(r.target) + " root \"" + r.root + "\"";
        EXPECT_EQ(m.modelXml, r.xml) << where;
        EXPECT_EQ(m.modelProc, r.proc) << where;
        EXPECT_EQ(m.secondStage, !r.classifierXml.empty()) << where;
        EXPECT_EQ(m.classifierXml, r.classifierXml) << where;
        EXPECT_EQ(m.classifierProc, r.classifierProc) << where;
        EXPECT_EQ(m.precision, "FP16") << where;
    }
}

// The rate used, and what the user is told of a text that does not give it as it stands.
TEST(ProcessingRate, LeadingNumberTruncatedElseFive)
{
    const char* const kNaN = "is not a number";
    const char* const kUnusable = "is not a usable rate";
    const struct {
        const char* fps;
        int rate;
        const char* warning; // null: none
    } rows[] = {
        {"0.5", 0, nullptr},   {"1.0", 1, nullptr},    {"2.0", 2, nullptr},    {"7.0", 7, nullptr},
        {"25.0", 25, nullptr}, {"7.9", 7, nullptr},    {" 3", 3, nullptr},     {"3 ", 3, nullptr},
        {"12fps", 12, kNaN},   {"", 5, kNaN},          {"abc", 5, kNaN},       {"2.0/s", 2, kNaN},
        {"-1", 5, kUnusable},  {"0", 5, kUnusable},    {"inf", 5, kUnusable},  {"-inf", 5, kUnusable},
        {"nan", 5, kUnusable}, {"1e10", 5, kUnusable}, {"1e39", 5, kUnusable}, {"1e-50", 5, kUnusable},
    };
    for (const auto& r : rows) {
        std::string where = std::string("\"") + r.fps + "\"";
        EXPECT_EQ(OxuTargetDetectRate(r.fps), r.rate) << where;
        std::string warning = OxuTargetDetectRateWarning(r.fps);
        if (!r.warning) {
            EXPECT_EQ(warning, "") << where;
            continue;
        }
        EXPECT_NE(warning.find("\"fps\" property " + where + " " + r.warning), std::string::npos) << warning;
        EXPECT_NE(warning.find("runs at " + std::to_string(r.rate) + " frames a second"), std::string::npos) << warning;
    }
}

// The factor 37 is odd, so values repeat only after 256 bytes: 11, 48, 85 and so on. Within the
// longest row, 110 bytes, no two are equal, and a swapped or lost byte shows.
std::vector<uint8_t> Bytes(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 37 + 11);
    return b;
}

TEST(PictureBase64, LinesOf72WithCrLfButNoneAfterAFinalPaddedGroup)
{
    // 54 bytes make 18 groups of four, exactly one line of 72. 53 bytes also fill 72 characters,
    // but the last group is padded, so no line break follows. 110 bytes are two full lines and 2
    // bytes more, hence "LL4" and one "=".
    const struct {
        size_t bytes;
        std::string shape; // L: a 72-character line and CR LF; then the characters left
        const char* ending;
    } rows[] = {
        {0, "", ""},      {1, "4", "=="},  {2, "4", "="},     {3, "4", ""},        {53, "72", "="},   {54, "L", "\r\n"},
        {55, "L4", "=="}, {56, "L4", "="}, {107, "L72", "="}, {108, "LL", "\r\n"}, {110, "LL4", "="},
    };
    for (const auto& r : rows) {
        std::vector<uint8_t> in = Bytes(r.bytes);
        std::string text = OxuJpegBase64(in.data(), in.size());
        std::string expected;
        for (size_t i = 0; i < r.shape.size(); i++) {
            if (r.shape[i] == 'L') {
                expected += std::string(72, '.') + "\r\n";
            } else {
                // The number runs to the end of the shape, so the loop must stop here: in "L72"
                // the digit 2 would otherwise be read again and add two more dots.
                expected += std::string(std::stoul(r.shape.substr(i)), '.');
                break;
            }
        }
        // Masking the characters but keeping the line breaks compares line lengths and break
        // positions alone; the content is checked below.
        std::string shape = text;
        for (char& c : shape)
            if (c != '\r' && c != '\n')
                c = '.';
        EXPECT_EQ(shape, expected) << r.bytes << " bytes";
        EXPECT_TRUE(g_str_has_suffix(text.c_str(), r.ending)) << r.bytes << " bytes";

        // GLib's decoder skips the line breaks and gives the bytes back.
        gsize size = 0;
        guchar* out = g_base64_decode(text.c_str(), &size);
        EXPECT_EQ(std::vector<uint8_t>(out, out + size), in) << r.bytes << " bytes";
        g_free(out);
        std::string plain;
        for (char c : text)
            if (c != '\r' && c != '\n')
                plain += c;
        // GLib's encoder puts in no line breaks, so they are taken out of the text before the two
        // are compared.
        gchar* glib = g_base64_encode(in.data(), in.size());
        EXPECT_EQ(plain, glib) << "standard alphabet and padding, " << r.bytes << " bytes";
        g_free(glib);
    }
}

// A JSON meta of the test's own under DL Streamer's API name (registered here
// unless a DL Streamer already has it).
struct TestJsonMeta {
    // Stands at the start of the struct, so the GstMeta pointer that GStreamer hands out can be
    // cast to the struct and used as the view.
    OxuGvaJsonMetaView view;
};

// Sets the text to null, so that freeing a meta that never got a text is harmless.
gboolean TestJsonMetaInit(GstMeta* meta, gpointer, GstBuffer*)
{
    reinterpret_cast<TestJsonMeta*>(meta)->view.message = nullptr;
    return TRUE;
}

// Runs when the buffer gives up its metas; the text belongs to the meta, and g_free accepts null.
void TestJsonMetaFree(GstMeta* meta, GstBuffer*)
{
    g_free(reinterpret_cast<TestJsonMeta*>(meta)->view.message);
}

const GstMetaInfo* TestJsonMetaInfo()
{
    // The static initialiser runs once per process, since a type name can be registered only once.
    // An API type that already exists under the name is reused.
    static const GstMetaInfo* info = [] {
        GType api = g_type_from_name(OXU_GVA_JSON_META_API);
        if (api == 0) {
            const gchar* tags[] = {nullptr};
            api = gst_meta_api_type_register(OXU_GVA_JSON_META_API, tags);
        }
        return gst_meta_register(api, "OxuTestJsonMeta", sizeof(TestJsonMeta), TestJsonMetaInit, TestJsonMetaFree,
                                 nullptr);
    }();
    return info;
}

// Stores a copy that the meta owns. g_strdup returns null for null, which is how a row gets a meta
// without text.
void AddJson(GstBuffer* buffer, const char* text)
{
    auto* meta = reinterpret_cast<TestJsonMeta*>(gst_buffer_add_meta(buffer, TestJsonMetaInfo(), nullptr));
    meta->view.message = g_strdup(text);
}

TEST(DetectionText, TextOfTheLastJsonMeta)
{
    ASSERT_NE(TestJsonMetaInfo(), nullptr);
    // The last meta decides even when it has no text: "text, then none" gives an empty string and
    // does not fall back to the earlier meta.
    const struct {
        const char* name;
        std::vector<const char*> metas; // nullptr: a meta without text
        std::string text;
    } rows[] = {
        {"no meta", {}, ""},
        {"one", {"{\"objects\":[]}"}, "{\"objects\":[]}"},
        {"two: the second", {"{\"a\":1}", "{\"b\":2}"}, "{\"b\":2}"},
        {"without text", {nullptr}, ""},
        {"text, then none", {"{\"a\":1}", nullptr}, ""},
        {"none, then text", {nullptr, "{\"b\":2}"}, "{\"b\":2}"},
    };
    for (const auto& r : rows) {
        GstBuffer* b = gst_buffer_new();
        // A meta of another API in front is passed over.
        GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-test");
        gst_buffer_add_reference_timestamp_meta(b, caps, 0, GST_CLOCK_TIME_NONE);
        gst_caps_unref(caps);
        for (const char* m : r.metas)
            AddJson(b, m);
        EXPECT_EQ(OxuGvaJsonText(b), r.text) << r.name;
        gst_buffer_unref(b);
    }
}

} // namespace
