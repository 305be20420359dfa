/*
 * Filters buffer metas for the RTP elements and reads Exp-Golomb numbers. The copy and drop
 * functions pack their arguments into a context and run a callback over the buffer's metas, with
 * Qualifies as the shared test. The audio and video wrappers all pass tag 0, so only untagged
 * metas get through them.
 */
#include "gst/rtp/gstrtpoxuutils.h"

namespace oxu {

namespace {

// Lives on the caller's stack, which is enough because the iteration finishes before the caller
// returns.
struct CopyContext {
    GstElement* element;
    GstBuffer* outbuf;
    GQuark tag;
};

struct DropContext {
    GstElement* element;
    GQuark tag;
};

// Untagged metas always qualify; a tagged one only when `tag` is its sole tag.
bool Qualifies(const GstMetaInfo* info, GQuark tag)
{
    const gchar* const* tags = gst_meta_api_type_get_tags(info->api);
    if (!tags || !tags[0])
        return true;
    // Zero is ruled out first because it is not a valid tag to look up.
    return tag != 0 && g_strv_length(const_cast<gchar**>(tags)) == 1 && gst_meta_api_type_has_tag(info->api, tag);
}

gboolean foreach_metadata_copy(GstBuffer* inbuf, GstMeta** meta, gpointer user_data)
{
    auto* ctx = static_cast<CopyContext*>(user_data);
    const GstMetaInfo* info = (*meta)->info;
    // A meta without a transform function has no way to be copied, so it is skipped even when it
    // qualifies.
    if (info->transform_func && Qualifies(info, ctx->tag)) {
        // FALSE means the copy covers the whole buffer, not a region, so offset and size stay 0.
        GstMetaTransformCopy copy_data = {FALSE, 0, 0};
        GST_DEBUG_OBJECT(ctx->element, "copy metadata %s", g_type_name(info->api));
        info->transform_func(ctx->outbuf, *meta, inbuf, _gst_meta_transform_copy, &copy_data);
    } else {
        GST_DEBUG_OBJECT(ctx->element, "not copying metadata %s", g_type_name(info->api));
    }
    return TRUE;
}

// Clearing the pointer makes gst_buffer_foreach_meta remove that meta; returning TRUE keeps the
// iteration going.
gboolean foreach_metadata_drop(GstBuffer*, GstMeta** meta, gpointer user_data)
{
    auto* ctx = static_cast<DropContext*>(user_data);
    const GstMetaInfo* info = (*meta)->info;
    if (Qualifies(info, ctx->tag)) {
        GST_DEBUG_OBJECT(ctx->element, "keeping metadata %s", g_type_name(info->api));
    } else {
        GST_DEBUG_OBJECT(ctx->element, "dropping metadata %s", g_type_name(info->api));
        *meta = nullptr;
    }
    return TRUE;
}

} // namespace

void gst_rtp_copy_meta(GstElement* element, GstBuffer* outbuf, GstBuffer* inbuf, GQuark tag)
{
    CopyContext ctx = {element, outbuf, tag};
    gst_buffer_foreach_meta(inbuf, foreach_metadata_copy, &ctx);
}

void gst_rtp_copy_video_meta(gpointer element, GstBuffer* outbuf, GstBuffer* inbuf)
{
    gst_rtp_copy_meta(GST_ELEMENT_CAST(element), outbuf, inbuf, 0);
}

void gst_rtp_copy_audio_meta(gpointer element, GstBuffer* outbuf, GstBuffer* inbuf)
{
    gst_rtp_copy_meta(GST_ELEMENT_CAST(element), outbuf, inbuf, 0);
}

// The buffer must be writable, since metas may be removed from it in place.
void gst_rtp_drop_meta(GstElement* element, GstBuffer* buf, GQuark tag)
{
    DropContext ctx = {element, tag};
    gst_buffer_foreach_meta(buf, foreach_metadata_drop, &ctx);
}

void gst_rtp_drop_non_audio_meta(gpointer element, GstBuffer* buf)
{
    gst_rtp_drop_meta(GST_ELEMENT_CAST(element), buf, 0);
}

void gst_rtp_drop_non_video_meta(gpointer element, GstBuffer* buf)
{
    gst_rtp_drop_meta(GST_ELEMENT_CAST(element), buf, 0);
}

// Counts the zeros before the first 1 bit, then reads as many bits more: 00101 has two zeros and a
// rest of 1, giving 4 - 1 + 1 = 4. On failure the value is left unset, but bits already read stay
// consumed.
gboolean gst_rtp_read_golomb(GstBitReader* br, guint32* value)
{
    guint zeros = 0;
    guint8 bit;
    for (;;) {
        if (!gst_bit_reader_get_bits_uint8(br, &bit, 1))
            return FALSE;
        if (bit)
            break;
        // The 33rd zero fails, which also keeps the shift below within 64 bits.
        if (++zeros > 32)
            return FALSE;
    }
    // Needs 64 bits because 32 zeros give 2^32 - 1 before the rest is added.
    guint64 rest = 0;
    // A lone 1 bit has no further bits to read and yields 0.
    if (zeros && !gst_bit_reader_get_bits_uint64(br, &rest, zeros))
        return FALSE;
    *value = guint32((guint64(1) << zeros) - 1 + rest);
    return TRUE;
}

} // namespace oxu
