#pragma once
// Which buffer metas travel from a frame to its RTP packets, and which stay
// on a depayloaded frame. A meta qualifies when its API type has no tags, or
// when the caller names a tag that is the meta's only one (0 names none).
// In a namespace: GStreamer's own RTP plug-in exports functions of these names.

#include <gst/base/gstbitreader.h>
#include <gst/gst.h>

namespace oxu {

void gst_rtp_copy_meta(GstElement* element, GstBuffer* outbuf, GstBuffer* inbuf, GQuark tag);
void gst_rtp_copy_video_meta(gpointer element, GstBuffer* outbuf, GstBuffer* inbuf);
void gst_rtp_copy_audio_meta(gpointer element, GstBuffer* outbuf, GstBuffer* inbuf);

void gst_rtp_drop_meta(GstElement* element, GstBuffer* buf, GQuark tag);
void gst_rtp_drop_non_audio_meta(gpointer element, GstBuffer* buf);
void gst_rtp_drop_non_video_meta(gpointer element, GstBuffer* buf);

// Unsigned Exp-Golomb ue(v); FALSE when the bits run out or the prefix exceeds 32.
gboolean gst_rtp_read_golomb(GstBitReader* br, guint32* value);

} // namespace oxu
