// gvaclassify: the dominant colour of each region as its "color" attribute,
// and how often a tracked object is classified again.
#include <gtest/gtest.h>

#include "tests/dlstreamer/gvafixture.h"

namespace {

using gvatest::Block;

// root_ is shared by the whole suite, but a harness belongs to the test that started it: nothing
// here keeps or frees one, so each test tears down what Start gave it.
class GvaClassifyTest : public gvatest::AppRootTest {
protected:
    // Reads root_, so it can be called only while the suite is set up. A null return means the
    // launch description did not parse, and callers have to check for it before pushing.
    static GstHarness* Start(int interval)
    {
        return gvatest::StartHarness("gvaclassify model=" + root_->Model("0003") + " model-proc=" +
                                     root_->ModelProc("0003") + " reclassify-interval=" + std::to_string(interval));
    }

    // The regions that come out of `h` for a frame of `blocks` with `rois` on it.
    static std::vector<gvatest::Region> Classify(GstHarness* h, const std::vector<Block>& blocks,
                                                 const std::vector<gvatest::Roi>& rois)
    {
        // Pushing gives `in` away, so the regions have to be attached first and the buffer is not
        // unreferenced here.
        GstBuffer* in = gvatest::BlockFrame(blocks);
        gvatest::AddRois(in, rois);
        GstBuffer* out = gvatest::PushPull(h, in);
        if (!out)
            return {};
        // The regions are copies with their own strings, which is why the buffer can be released
        // before they are returned.
        auto regions = gvatest::Regions(out);
        gst_buffer_unref(out);
        return regions;
    }
};

TEST_F(GvaClassifyTest, DominantColourOfEachRegion)
{
    // Channels are in memory order, blue first: {10, 220, 235} is little blue with much green and
    // red, hence yellow.
    const struct {
        uint8_t b, g, r;
        const char* colour;
    } cases[] = {
        {250, 250, 250, "white"}, {120, 130, 125, "gray"}, {10, 220, 235, "yellow"}, {30, 20, 210, "red"},
        {40, 170, 30, "green"},   {220, 40, 30, "blue"},   {15, 15, 20, "black"},
    };
    GstHarness* h = Start(1);
    ASSERT_NE(h, nullptr);
    for (const auto& c : cases) {
        // The block and the region cover the same pixels, so a single colour gets every vote and
        // the confidence has to be exactly 1.0.
        const auto regions = Classify(h, {{400, 200, 300, 200, c.b, c.g, c.r}}, {{"car", 400, 200, 300, 200}});
        ASSERT_EQ(regions.size(), 1u);
        EXPECT_EQ(regions[0].attributes.at("color"), c.colour);
        EXPECT_DOUBLE_EQ(regions[0].attributeConfidence.at("color"), 1.0) << c.colour;
    }
    // Three quarters red, a quarter blue: red, with the share of its votes.
    const auto mixed = Classify(h, {{400, 200, 300, 200, 30, 20, 210}, {625, 200, 75, 200, 220, 40, 30}},
                                {{"car", 400, 200, 300, 200}});
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].attributes.at("color"), "red");
    // The blue block is painted second and covers columns 625 to 699, 75 of the region's 300, so
    // red keeps 225 / 300 = 0.75.
    EXPECT_NEAR(mixed[0].attributeConfidence.at("color"), 0.75, 0.02);
    gst_harness_teardown(h);
}

TEST_F(GvaClassifyTest, RegionsReachingOutOfTheFrame)
{
    GstHarness* h = Start(1);
    ASSERT_NE(h, nullptr);
    // The first region would end at 1580,1020; the frame cuts it to 100x100 pixels, exactly the
    // blue block. The last x is above the largest signed 32-bit value, so a signed conversion
    // would turn it negative.
    const auto regions = Classify(h, {{1180, 620, 100, 100, 220, 40, 30}},
                                  {{"car", 1180, 620, 400, 400},
                                   {"car", 1400, 800, 50, 50},
                                   {"car", 0, 0, 0, 0},
                                   {"car", 3000000000u, 10, 10, 10}});
    ASSERT_EQ(regions.size(), 4u);
    EXPECT_EQ(regions[0].attributes.at("color"), "blue"); // only the part inside the frame counts
    // Beyond the frame's corner, empty, and far to the right: these three have no pixels to vote,
    // yet they must come out as regions without a colour rather than be dropped.
    for (size_t i = 1; i < regions.size(); ++i)
        EXPECT_TRUE(regions[i].attributes.empty()) << "region " << i;
    gst_harness_teardown(h);
}

TEST_F(GvaClassifyTest, ReclassifyInterval)
{
    // The object turns from red to blue after the first frame.
    const Block red{400, 200, 300, 200, 30, 20, 210}, blue{400, 200, 300, 200, 220, 40, 30};
    // With interval 3 the red of frame 0 is kept for frames 1 and 2, and frame 3 is classified
    // afresh as blue. With interval 0 a tracked object keeps its first result.
    const struct {
        int interval;
        int id;
        std::vector<const char*> colours; // frames 0 to 4
    } cases[] = {
        {0, 5, {"red", "red", "red", "red", "red"}},
        {1, 5, {"red", "blue", "blue", "blue", "blue"}},
        {3, 5, {"red", "red", "red", "blue", "blue"}},
        {0, 0, {"red", "blue", "blue", "blue", "blue"}}, // untracked: every frame
    };
    for (const auto& c : cases) {
        // A new harness per case, since several cases use id 5 and a result remembered from one
        // would spoil the next.
        GstHarness* h = Start(c.interval);
        ASSERT_NE(h, nullptr);
        for (size_t f = 0; f < c.colours.size(); ++f) {
            const auto regions = Classify(h, {f == 0 ? red : blue}, {{"car", 400, 200, 300, 200, c.id}});
            ASSERT_EQ(regions.size(), 1u);
            EXPECT_EQ(regions[0].attributes.at("color"), c.colours[f])
                << "interval " << c.interval << ", id " << c.id << ", frame " << f;
        }
        gst_harness_teardown(h);
    }
}

} // namespace
