// gvadetect on drawn faces: each face found near where it was drawn, nothing on
// pictures without a face, and every model of the app root loads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "tests/dlstreamer/gvafixture.h"
#include "tools/common/drawnface.h"

namespace {

using gvatest::Face;

// Gives a test its own running detector on top of the shared app root: SetUp builds the harness,
// Detect sends a frame through it and hands back plain regions, TearDown releases it. gtest makes
// a new fixture object per test, so h_ starts as null again and no element state carries over from
// one test to the next.
class GvaDetectTest : public gvatest::AppRootTest {
protected:
    void SetUp() override
    {
        // This override replaces AppRootTest::SetUp, so the root check is repeated here before any
        // model path is built from it.
        ASSERT_TRUE(root_->Ok());
        h_ = gvatest::StartHarness("gvadetect model=" + root_->Model("0002") +
                                   " model-proc=" + root_->ModelProc("0002") + " device=CPU batch-size=1");
        ASSERT_NE(h_, nullptr);
    }
    void TearDown() override
    {
        // gtest calls TearDown even when an ASSERT in SetUp failed, and h_ may still be null then.
        if (h_)
            gst_harness_teardown(h_);
    }

    // The regions hold their own strings and numbers, so the result stays valid after the buffer
    // is released. A frame that yields no buffer is recorded as a failure and returned as an empty
    // list; a caller that expects no regions therefore still fails.
    std::vector<gvatest::Region> Detect(GstBuffer* frame)
    {
        GstBuffer* out = gvatest::PushPull(h_, frame);
        EXPECT_NE(out, nullptr);
        if (!out)
            return {};
        auto regions = gvatest::Regions(out);
        gst_buffer_unref(out);
        return regions;
    }

    GstHarness* h_ = nullptr;
};

TEST_F(GvaDetectTest, FindsEachDrawnFaceWhereItWasDrawn)
{
    // Sizes across the range the demo and the end-to-end tests draw, near the edges too.
    const std::vector<std::vector<Face>> cases = {
        {{640, 360, 200}},
        {{200, 150, 120}},
        {{1100, 560, 260}},
        {{300, 360, 160}, {950, 360, 160}},
    };
    for (const auto& faces : cases) {
        const auto regions = Detect(gvatest::FaceFrame(faces));
        // The equal count rules out a second box on the same face and boxes on the background,
        // which the search below would not notice.
        ASSERT_EQ(regions.size(), faces.size()) << "faces drawn: " << faces.size() << ", first at " << faces[0].cx;
        for (const Face& f : faces) {
            const auto hit = std::find_if(regions.begin(), regions.end(), [&](const gvatest::Region& r) {
                // The centre may be off by a tenth of the drawn height in integer pixels: 20 for a
                // face of 200, 12 for one of 120. In the two-face case the centres are 650 pixels
                // apart and the tolerance is 16, so one box cannot match both.
                return std::abs(r.x + r.w / 2 - f.cx) <= f.height / 10 &&
                       std::abs(r.y + r.h / 2 - f.cy) <= f.height / 10;
            });
            ASSERT_NE(hit, regions.end()) << "no box centred on the face at " << f.cx << "," << f.cy;
            EXPECT_EQ(hit->label, "face");
            EXPECT_EQ(hit->id, 0);
            // Both bounds are exclusive: a face of 200 needs a box height of 141 to 279, one of
            // 120 needs 85 to 167.
            EXPECT_GT(hit->h, f.height * 7 / 10);
            EXPECT_LT(hit->h, f.height * 14 / 10);
            // Fatal because without a "detection" param the fields below keep their default of -1
            // and would only add misleading failures.
            ASSERT_TRUE(hit->detected);
            EXPECT_EQ(hit->labelId, 0);
            EXPECT_GT(hit->confidence, 0.0);
            EXPECT_LT(hit->confidence, 1.0);
            // The normalised corners must equal the whole-pixel box divided by the frame size, up
            // to double rounding: x = 540 has to give 540 / 1280 = 0.421875. A detector that
            // reported unrounded corners next to a rounded box would fail here.
            EXPECT_DOUBLE_EQ(hit->xMin, hit->x / double(gvatest::kWidth));
            EXPECT_DOUBLE_EQ(hit->yMin, hit->y / double(gvatest::kHeight));
            EXPECT_DOUBLE_EQ(hit->xMax, (hit->x + hit->w) / double(gvatest::kWidth));
            EXPECT_DOUBLE_EQ(hit->yMax, (hit->y + hit->h) / double(gvatest::kHeight));
        }
    }
}

TEST_F(GvaDetectTest, FindsNothingWithoutAFace)
{
    EXPECT_TRUE(Detect(gvatest::FaceFrame({})).empty());
    // A face-sized patch of skin without eyes, brows, nose or mouth.
    EXPECT_TRUE(Detect(gvatest::BlockFrame({{560, 260, 160, 200, 146, 178, 226}})).empty());
}

// The drawer's I420 faces, as encoded test clips carry them, are found once converted.
// Frames too narrow or too flat for the cascade's scaled copy pass with no regions.
TEST_F(GvaDetectTest, FramesTooSmallToScalePassWithoutRegions)
{
    // The list covers a single column, a single row, a single pixel, and a frame that is a little
    // wider but extremely tall.
    const struct {
        int width, height;
    } sizes[] = {{1, 720}, {8, 4096}, {1, 4096}, {4096, 1}, {1, 1}};
    for (const auto& s : sizes) {
        const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
        // StartHarness fixes the caps at 1280x720, so these sizes need a harness of their own; the
        // fixture's h_ stays idle in this test.
        GstHarness* h = gst_harness_new_parse(
            ("gvadetect model=" + root_->Model("0002") + " model-proc=" + root_->ModelProc("0002")).c_str());
        ASSERT_NE(h, nullptr);
        gst_harness_set_src_caps_str(h, ("video/x-raw,format=BGRx,width=" + std::to_string(s.width) +
                                         ",height=" + std::to_string(s.height) + ",framerate=25/1")
                                            .c_str());
        // BGRx takes 4 bytes a pixel without row padding, so 8x4096 needs 131072 bytes. The pixels
        // are not filled in, so the expected result rests on the frame size and not on a picture.
        GstBuffer* out =
            gvatest::PushPull(h, gst_buffer_new_allocate(nullptr, size_t(s.width) * s.height * 4, nullptr));
        // Not fatal, so that the harness is still torn down and the remaining sizes still run.
        EXPECT_NE(out, nullptr) << size;
        if (out) {
            EXPECT_TRUE(gvatest::Regions(out).empty()) << size;
            gst_buffer_unref(out);
        }
        gst_harness_teardown(h);
    }
}

TEST(GvaDetectI420, DrawnFaceFoundAfterConversion)
{
    oxutest::AppRoot root;
    ASSERT_TRUE(root.Ok());
    // The caps filter after videoconvert forces the conversion to BGRx, so the detector sees the
    // I420 picture only in converted form.
    GstHarness* h =
        gst_harness_new_parse(("videoconvert ! video/x-raw,format=BGRx ! gvadetect model=" + root.Model("0002") +
                               " model-proc=" + root.ModelProc("0002"))
                                  .c_str());
    ASSERT_NE(h, nullptr);
    gst_harness_set_src_caps_str(h, "video/x-raw,format=I420,width=1280,height=720,framerate=25/1");
    GstVideoInfo info;
    // The format info must describe the same picture as the caps string above, since it decides
    // both the buffer size and where the drawer finds the planes. At 1280x720 I420 takes 1.5 bytes
    // a pixel, 1382400 in total.
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, gvatest::kWidth, gvatest::kHeight);
    GstBuffer* in = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame frame;
    ASSERT_TRUE(gst_video_frame_map(&frame, &info, in, GST_MAP_WRITE));
    oxudraw::FillBackground(&frame);
    const oxudraw::FaceBox drawn = oxudraw::DrawFace(&frame, 700, 330, 170);
    // The mapping has to end before the buffer is pushed, because it holds a reference and write
    // access to it.
    gst_video_frame_unmap(&frame);
    GstBuffer* out = gvatest::PushPull(h, in);
    ASSERT_NE(out, nullptr);
    const auto regions = gvatest::Regions(out);
    // The regions are already copied out, so buffer and harness are released before the checks
    // that may leave the test early.
    gst_buffer_unref(out);
    gst_harness_teardown(h);
    ASSERT_EQ(regions.size(), 1u);
    // The tolerance of 17 is a tenth of the drawn height of 170, the same share as in the BGRx
    // cases. The comparison uses the box that the drawer returned.
    EXPECT_NEAR(regions[0].x + regions[0].w / 2, drawn.x + drawn.w / 2, 17);
    EXPECT_NEAR(regions[0].y + regions[0].h / 2, drawn.y + drawn.h / 2, 17);
}

// Every detector and the classifier that scripts/approot lays out start and run.
TEST(GvaAppRoot, EveryModelLoads)
{
    oxutest::AppRoot root;
    ASSERT_TRUE(root.Ok());
    const struct {
        const char* factory;
        // Selects both files of a pair, the model and its model-proc, so the two cannot be mixed
        // up in the table.
        const char* code;
    } models[] = {{"gvadetect", "0001"},
                  {"gvadetect", "0002"},
                  {"gvadetect", "0004"},
                  {"gvadetect", "0006"},
                  {"gvaclassify", "0003"}};
    for (const auto& m : models) {
        GstHarness* h = gvatest::StartHarness(std::string(m.factory) + " model=" + root.Model(m.code) +
                                              " model-proc=" + root.ModelProc(m.code));
        ASSERT_NE(h, nullptr) << m.code;
        // Starting alone would not show that the element can process data, so a background frame
        // must also come out the other end. What regions it carries is not checked here.
        GstBuffer* out = gvatest::PushPull(h, gvatest::FaceFrame({}));
        EXPECT_NE(out, nullptr) << m.code;
        if (out)
            gst_buffer_unref(out);
        gst_harness_teardown(h);
    }
}

} // namespace
