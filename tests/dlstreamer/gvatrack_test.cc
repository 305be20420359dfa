// gvatrack: ids that follow overlapping boxes from frame to frame, on made-up
// regions and on a drawn face that moves through gvadetect.
#include <gtest/gtest.h>

#include "tests/dlstreamer/gvafixture.h"

namespace {

using gvatest::Roi;
using Frame = std::vector<Roi>;

// Sends frames with hand-placed regions through gvatrack and compares the ids it gives them. Ids
// pushes one frame and returns the ids in the regions' order; the element remembers its tracks
// between calls on the same harness, so the sequence of calls is what a test describes. The table
// cases each take a new harness and so count from 1 again. The last two tests cover a restart of
// the element and a drawn face found by gvadetect.
std::vector<int> Ids(GstHarness* h, const Frame& rois)
{
    GstBuffer* in = gvatest::BlockFrame({});
    gvatest::AddRois(in, rois);
    GstBuffer* out = gvatest::PushPull(h, in);
    std::vector<int> ids;
    // No expected list holds -1, so a lost buffer shows up as a failed comparison.
    if (!out)
        return {-1};
    for (const auto& r : gvatest::Regions(out))
        ids.push_back(r.id);
    gst_buffer_unref(out);
    return ids;
}

struct TrackCase {
    const char* name;
    std::vector<Frame> frames;
    std::vector<std::vector<int>> ids; // per frame, in the regions' order
};

TEST(GvaTrack, IdsFollowOverlappingBoxes)
{
    // A frame without regions is still pushed: that is how a case makes the tracker miss an
    // object, and its expected id list is empty.
    const Frame none;
    // The first case's smallest overlap is its first step: the box moves by 50 and 20, so 50 x 80
    // = 4000 pixels are shared out of 16000 covered by both, a quarter. In the case of two rivals,
    // the box at 160 shares 4000 pixels with the track and the one at 110 shares 9000, so the
    // second listed keeps id 1.
    const std::vector<TrackCase> cases = {
        {"a moving box keeps its id",
         {{{"face", 100, 100, 100, 100}}, {{"face", 150, 120, 100, 100}}, {{"face", 190, 130, 100, 100}}},
         {{1}, {1}, {1}}},
        {"a box that jumps clear of its old place is a new object",
         {{{"face", 100, 100, 100, 100}}, {{"face", 600, 400, 100, 100}}},
         {{1}, {2}}},
        {"two objects keep their ids whatever their order on the buffer",
         {{{"face", 100, 100, 100, 100}, {"face", 600, 100, 100, 100}},
          {{"face", 580, 110, 100, 100}, {"face", 120, 110, 100, 100}}},
         {{1, 2}, {2, 1}}},
        {"the box that overlaps a track most takes its id",
         {{{"face", 100, 100, 100, 100}}, {{"face", 160, 100, 100, 100}, {"face", 110, 100, 100, 100}}},
         {{1}, {2, 1}}},
        {"objects of different labels never share an id",
         {{{"face", 100, 100, 100, 100}}, {{"person", 100, 100, 100, 100}}},
         {{1}, {2}}},
        {"an object missed for five frames keeps its id",
         {{{"face", 100, 100, 100, 100}}, none, none, none, none, none, {{"face", 110, 100, 100, 100}}},
         {{1}, {}, {}, {}, {}, {}, {1}}},
        {"an object missed for six frames comes back as a new one",
         {{{"face", 100, 100, 100, 100}}, none, none, none, none, none, none, {{"face", 110, 100, 100, 100}}},
         {{1}, {}, {}, {}, {}, {}, {}, {2}}},
    };
    for (const TrackCase& c : cases) {
        GstHarness* h = gvatest::StartHarness("gvatrack");
        ASSERT_NE(h, nullptr);
        for (size_t f = 0; f < c.frames.size(); ++f)
            EXPECT_EQ(Ids(h, c.frames[f]), c.ids[f]) << c.name << ", frame " << f;
        gst_harness_teardown(h);
    }
}

TEST(GvaTrack, IdsStartAgainAfterARestart)
{
    GstHarness* h = gvatest::StartHarness("gvatrack");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Ids(h, {{"face", 100, 100, 100, 100}}), std::vector<int>{1});
    // Clear of the first box, so it takes the next id; the count has moved on before the restart.
    EXPECT_EQ(Ids(h, {{"face", 600, 100, 100, 100}}), std::vector<int>{2});
    ASSERT_EQ(gst_element_set_state(h->element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    gst_harness_play(h);
    // Pads drop their sticky events when they are deactivated on the way to NULL, so the caps must
    // be sent again before the next buffer.
    gst_harness_set_src_caps_str(h, gvatest::kCaps);
    // The same place held id 2 before. Getting 1 shows that both the tracks and the count were
    // cleared.
    EXPECT_EQ(Ids(h, {{"face", 600, 100, 100, 100}}), std::vector<int>{1});
    gst_harness_teardown(h);
}

TEST(GvaTrack, DrawnFaceKeepsItsIdAsItMoves)
{
    oxutest::AppRoot root;
    ASSERT_TRUE(root.Ok());
    GstHarness* h = gvatest::StartHarness("gvadetect model=" + root.Model("0002") +
                                          " model-proc=" + root.ModelProc("0002") + " ! gvatrack");
    ASSERT_NE(h, nullptr);
    // 40 pixels a frame across the picture and down, as a face moves at 2 frames a second.
    for (int i = 0; i < 16; ++i) {
        GstBuffer* out = gvatest::PushPull(h, gvatest::FaceFrame({{260 + 40 * i, 260 + 10 * i, 180}}));
        ASSERT_NE(out, nullptr);
        const auto regions = gvatest::Regions(out);
        gst_buffer_unref(out);
        // One region exactly, as the next line indexes it and a second detection would make the id
        // ambiguous.
        ASSERT_EQ(regions.size(), 1u) << "frame " << i;
        EXPECT_EQ(regions[0].id, 1) << "frame " << i;
    }
    gst_harness_teardown(h);
}

} // namespace
