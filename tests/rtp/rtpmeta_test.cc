// Which metas travel onto RTP packets and which stay on depayloaded frames.
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gst/rtp/gstrtpoxuutils.h"
#include "tests/common/rtpframes.h"

namespace {

// Test metas, one per kind of API: tags and whether a transform exists.
struct Kind {
    const char* api;
    const char* impl;
    // Tags say what a meta depends on. The copy helpers compare them with the one tag they are
    // given, if there is one.
    std::vector<const char*> tags;
    // Without a transform function a meta can't be carried over to another buffer, though it can
    // stay on the one it is on.
    bool transform;
};

const Kind kUntagged = {"OxuTestUntaggedAPI", "OxuTestUntagged", {}, true};
const Kind kVideoTagged = {"OxuTestVideoAPI", "OxuTestVideo", {"video"}, true};
// Has no tags, so when it is missing after a copy the reason can only be the absent transform.
const Kind kNoTransform = {"OxuTestFixedAPI", "OxuTestFixed", {}, false};
// Holds "video" plus a second tag, to tell "has this tag" from "has no other tag than this".
const Kind kTwoTags = {"OxuTestTwoTagsAPI", "OxuTestTwoTags", {"video", "orientation"}, true};
const Kind* const kKinds[] = {&kUntagged, &kVideoTagged, &kNoTransform, &kTwoTags};

// The metas are a bare GstMeta with no fields of their own, so there is nothing to set up.
gboolean MetaInit(GstMeta*, gpointer, GstBuffer*)
{
    return TRUE;
}

const GstMetaInfo* InfoFor(const Kind& k);

// Adds an empty meta of the same kind whatever the transform type is; its presence on `dest` is
// all the tests look at.
gboolean MetaTransform(GstBuffer* dest, GstMeta* meta, GstBuffer*, GQuark, gpointer)
{
    gst_buffer_add_meta(dest, meta->info, nullptr);
    return TRUE;
}

const GstMetaInfo* InfoFor(const Kind& k)
{
    // Registration lasts for the whole process and several tests ask for the same kinds, so an
    // existing entry is reused.
    if (const GstMetaInfo* info = gst_meta_get_info(k.impl))
        return info;
    std::vector<const gchar*> tags(k.tags.begin(), k.tags.end());
    // GStreamer expects the tag array to end with a null pointer.
    tags.push_back(nullptr);
    GType api = gst_meta_api_type_register(k.api, tags.data());
    return gst_meta_register(api, k.impl, sizeof(GstMeta), MetaInit, nullptr,
                             k.transform ? MetaTransform : nullptr);
}

bool Has(GstBuffer* b, const Kind& k)
{
    return gst_buffer_get_meta(b, InfoFor(k)->api) != nullptr;
}

// Hands back the buffer it was given, so the caller still owns it and the call can be nested.
GstBuffer* WithAllMetas(GstBuffer* b)
{
    for (const Kind* k : kKinds)
        gst_buffer_add_meta(b, InfoFor(*k), nullptr);
    return b;
}

TEST(RtpMeta, CopyWithoutTagTakesOnlyUntaggedTransformableMetas)
{
    GstBuffer* in = WithAllMetas(gst_buffer_new());
    GstBuffer* out = gst_buffer_new();
    oxu::gst_rtp_copy_video_meta(nullptr, out, in);
    EXPECT_TRUE(Has(out, kUntagged));
    EXPECT_FALSE(Has(out, kVideoTagged));
    EXPECT_FALSE(Has(out, kNoTransform));
    EXPECT_FALSE(Has(out, kTwoTags));
    gst_buffer_unref(out);
    gst_buffer_unref(in);
}

TEST(RtpMeta, CopyWithTagTakesMetasWhoseOnlyTagItIs)
{
    GstBuffer* in = WithAllMetas(gst_buffer_new());
    GstBuffer* out = gst_buffer_new();
    // Naming the tag lets kVideoTagged through in addition to the untagged metas. kTwoTags still
    // fails because of "orientation".
    oxu::gst_rtp_copy_meta(nullptr, out, in, g_quark_from_static_string("video"));
    EXPECT_TRUE(Has(out, kUntagged));
    EXPECT_TRUE(Has(out, kVideoTagged));
    EXPECT_FALSE(Has(out, kNoTransform));
    EXPECT_FALSE(Has(out, kTwoTags));
    gst_buffer_unref(out);
    gst_buffer_unref(in);
}

TEST(RtpMeta, DropKeepsUntaggedMetas)
{
    GstBuffer* b = WithAllMetas(gst_buffer_new());
    // With no tag to spare, the video-tagged meta goes too. Dropping works in place and copies
    // nothing, so kNoTransform stays, unlike in the copy tests.
    oxu::gst_rtp_drop_non_video_meta(nullptr, b);
    EXPECT_TRUE(Has(b, kUntagged));
    EXPECT_TRUE(Has(b, kNoTransform));
    EXPECT_FALSE(Has(b, kVideoTagged));
    EXPECT_FALSE(Has(b, kTwoTags));
    gst_buffer_unref(b);

    b = WithAllMetas(gst_buffer_new());
    oxu::gst_rtp_drop_meta(nullptr, b, g_quark_from_static_string("video"));
    EXPECT_TRUE(Has(b, kVideoTagged));
    EXPECT_FALSE(Has(b, kTwoTags));
    gst_buffer_unref(b);
}

TEST(RtpMeta, PayloaderCopiesOntoEveryPacketAndDepayloaderDrops)
{
    // Both elements run in one harness, so the result shows the two filters combined. The drop
    // helper alone would have kept kNoTransform; going through packets costs it its place.
    GstHarness* h = gst_harness_new_parse("oxurtpvp9pay mtu=100 ! oxurtpvp9depay");
    gst_harness_set_src_caps_str(h, "video/x-vp9");
    // The push takes over the buffer, so the test unrefs just what it pulls.
    ASSERT_EQ(GST_FLOW_OK, gst_harness_push(h, WithAllMetas(oxutest::Vp9KeyFrame(16, 16, 300))));
    GstBuffer* out = gst_harness_pull(h);
    ASSERT_NE(nullptr, out);
    EXPECT_TRUE(Has(out, kUntagged));
    EXPECT_FALSE(Has(out, kVideoTagged));
    EXPECT_FALSE(Has(out, kNoTransform));
    EXPECT_FALSE(Has(out, kTwoTags));
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}

TEST(RtpMeta, GolombReadsUnsignedExpGolomb)
{
    // 1 | 010 | 011 | 00100 | 0001000 -> 0, 1, 2, 3, 7
    const guint8 bits[] = {0xA6, 0x41, 0x00};
    GstBitReader br;
    gst_bit_reader_init(&br, bits, sizeof(bits));
    for (guint32 expected : {0u, 1u, 2u, 3u, 7u}) {
        // 99 is none of the expected values, so a read that reports success without storing a
        // result is noticed.
        guint32 v = 99;
        // The count of leading zeros tells how many bits follow the first 1, and the value is that
        // binary number minus one: 00100 gives 4 - 1 = 3, 0001000 gives 8 - 1 = 7.
        ASSERT_TRUE(oxu::gst_rtp_read_golomb(&br, &v));
        EXPECT_EQ(expected, v);
    }
    guint32 v;
    // The five codes use 19 of the 24 bits. The five left are all zero, so no 1 ends the prefix
    // and the read must fail.
    EXPECT_FALSE(oxu::gst_rtp_read_golomb(&br, &v));
}

} // namespace
