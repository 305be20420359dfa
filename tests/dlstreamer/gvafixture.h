#pragma once
// What the stand-in's tests share: BGRx frames with drawn faces, coloured
// blocks or given regions, a harness around a launch description, and the
// regions and JSON texts read back from a buffer the way consumers read them.

#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/common/approot.h"

namespace gvatest {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr const char* kCaps = "video/x-raw,format=BGRx,width=1280,height=720,framerate=25/1";

struct Face {
    int cx, cy, height;
};

struct Block {
    int x, y, w, h;
    uint8_t b, g, r;
};

// A region to put on an input buffer: no params, id as given.
struct Roi {
    std::string label;
    guint x, y, w, h;
    int id = 0;
};

// The flat background with `faces` drawn, or with `blocks` filled, stamped `pts`.
GstBuffer* FaceFrame(const std::vector<Face>& faces, GstClockTime pts = 0);
GstBuffer* BlockFrame(const std::vector<Block>& blocks, GstClockTime pts = 0);
void AddRois(GstBuffer* buffer, const std::vector<Roi>& rois);

// A region read back: its box, id, "detection" fields and attribute labels.
struct Region {
    std::string label;
    int x, y, w, h, id;
    bool detected = false; // has a "detection" param
    double confidence = -1;
    int labelId = -1;
    double xMin = -1, yMin = -1, xMax = -1, yMax = -1;
    std::map<std::string, std::string> attributes; // attribute -> its "label"
    std::map<std::string, double> attributeConfidence;
};
std::vector<Region> Regions(GstBuffer* buffer);

// The message texts of the buffer's "GstGVAJSONMetaAPI" metas, found by name and read
// from the pointer after the GstMeta header (a null pointer reads as "").
std::vector<std::string> JsonTexts(GstBuffer* buffer);

// A suite whose tests share one app root, laid out once.
class AppRootTest : public testing::Test {
protected:
    static void SetUpTestSuite() { root_ = new oxutest::AppRoot(); }
    static void TearDownTestSuite()
    {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(root_->Ok()); }

    static oxutest::AppRoot* root_;
};

// A harness around `launch` with BGRx 1280x720 caps on its source; null when
// the description does not parse.
GstHarness* StartHarness(const std::string& launch);
// Pushes one frame through and returns what came out (null when nothing did).
GstBuffer* PushPull(GstHarness* h, GstBuffer* frame);

} // namespace gvatest
