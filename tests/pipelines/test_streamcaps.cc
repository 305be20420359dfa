// The caps texts of warnings: a parser's caps read as the stream they name,
// when it is other than 8-bit 4:2:0, and caps shown without their buffers.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <string>

#include "gst/common/oxustreamcaps.h"

namespace {

// Parses the caps text, asks for the stream's name and drops the caps again. The answer is held in
// a string of its own, so it stays valid after the unref.
std::string Beyond(const char* caps)
{
    GstCaps* c = gst_caps_from_string(caps);
    std::string text = OxuStreamBeyond8Bit420(c);
    gst_caps_unref(c);
    return text;
}

// Bit depth or chroma alone is enough for a name: 10-bit 4:2:0 gets one, and so does 8-bit 4:0:0.
// A profile alone is not, so high-4:4:4 without chroma or depth fields gives an empty text. Equal
// depths merge into "10-bit", while luma 8 with chroma 10 is spelled out for both.
TEST(StreamCaps, StreamsBeyond8Bit420AreNamed)
{
    const struct {
        const char* caps;
        const char* text;
    } rows[] = {
        // What h264parse and h265parse give.
        {"video/x-h264, profile=high-4:4:4, chroma-format=4:4:4, bit-depth-luma=(uint)10, bit-depth-chroma=(uint)10",
         "H.264 High 4:4:4 profile, 4:4:4 chroma, 10-bit"},
        {"video/x-h264, profile=high-4:4:4, chroma-format=4:4:4, bit-depth-luma=(uint)8, bit-depth-chroma=(uint)8",
         "H.264 High 4:4:4 profile, 4:4:4 chroma, 8-bit"},
        {"video/x-h264, profile=high-10, chroma-format=4:2:0, bit-depth-luma=(uint)10, bit-depth-chroma=(uint)10",
         "H.264 High 10 profile, 4:2:0 chroma, 10-bit"},
        {"video/x-h265, profile=main-10, chroma-format=4:2:0, bit-depth-luma=(uint)10, bit-depth-chroma=(uint)10",
         "H.265 Main 10 profile, 4:2:0 chroma, 10-bit"},
        {"video/x-h265, profile=main-422-10, chroma-format=4:2:2, bit-depth-luma=(uint)10, bit-depth-chroma=(uint)10",
         "H.265 Main 422 10 profile, 4:2:2 chroma, 10-bit"},
        {"video/x-h264, chroma-format=4:0:0, bit-depth-luma=(uint)8", "H.264, 4:0:0 chroma, 8-bit"},
        {"video/x-h265, bit-depth-luma=(uint)8, bit-depth-chroma=(uint)10", "H.265, 8-bit luma and 10-bit chroma"},
        // 8-bit 4:2:0, or caps that do not tell: nothing to name.
        {"video/x-h264, profile=high, chroma-format=4:2:0, bit-depth-luma=(uint)8, bit-depth-chroma=(uint)8", ""},
        {"video/x-h264, stream-format=byte-stream, alignment=au", ""},
        {"video/x-h264, profile=high-4:4:4", ""},
    };
    // A mismatch does not end the loop, so the caps text is printed to tell which row failed.
    for (const auto& r : rows)
        EXPECT_EQ(Beyond(r.caps), r.text) << r.caps;
    // Null caps count as caps that do not tell. Beyond() cannot cover this, as it starts from a
    // text.
    EXPECT_EQ(OxuStreamBeyond8Bit420(nullptr), "");
}

TEST(StreamCaps, ShownWithoutTheirBuffers)
{
    // The buffer field sits between two others, so the expected text also shows that no gap or
    // stray comma is left and that the order holds. The types appear because GStreamer writes them
    // out when it serializes caps.
    GstCaps* c = gst_caps_from_string("video/x-h264, stream-format=avc, codec_data=(buffer)0164001fffe1, width=320");
    EXPECT_EQ(OxuCapsText(c), "video/x-h264, stream-format=(string)avc, width=(int)320");
    gst_caps_unref(c);
}

} // namespace
