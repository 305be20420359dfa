/*
 * Decides whether a packet-lost event goes on at once, waits, or is dropped. While stop is set,
 * PacketLost keeps an event with the FEC mark in stored_; a later packet makes the depayloader
 * call one of the two send methods, which compare picture IDs or send it regardless. The
 * depayloader itself sets and clears stop and writes last_picture_id.
 */
#include "gst/rtp/gstrtpoxudepaystate.h"

// The log macros resolve to the member cat_, so they work only inside OxuRtpDepayState's methods,
// not in the free function below.
#define GST_CAT_DEFAULT cat_

namespace {

constexpr const char* kFecField = "might-have-been-fec";

// Hands a copy of `event` without the FEC mark on, so it becomes a gap.
gboolean ForwardAsGap(GstRTPBaseDepayload* depay, GstEvent* event, OxuRtpDepayState::Forward forward)
{
    // The extra reference makes the event shared, so make_writable copies it and the caller's
    // borrowed event keeps its field.
    GstEvent* gap = gst_event_make_writable(gst_event_ref(event));
    gst_structure_remove_field(gst_event_writable_structure(gap), kFecField);
    gboolean ret = forward(depay, gap);
    gst_event_unref(gap);
    return ret;
}

} // namespace

OxuRtpDepayState::~OxuRtpDepayState()
{
    DropStored();
}

void OxuRtpDepayState::DropStored()
{
    gst_clear_event(&stored_);
}

gboolean OxuRtpDepayState::PacketLost(GstRTPBaseDepayload* depay, GstEvent* event, Forward forward)
{
    if (stop) {
        gboolean fec = FALSE;
        gst_structure_get_boolean(gst_event_get_structure(event), kFecField, &fec);
        if (fec) {
            GST_DEBUG_OBJECT(depay, "Stopping lost event %" GST_PTR_FORMAT, event);
            // Takes its own reference and releases an event held earlier, so only the latest loss
            // is kept.
            gst_event_replace(&stored_, event);
            return TRUE;
        }
        return forward(depay, event);
    }
    if (last_picture_id != kNoPictureId)
        return ForwardAsGap(depay, event, forward);
    return forward(depay, event);
}

void OxuRtpDepayState::SendLastLostEventIfNeeded(GstRTPBaseDepayload* depay, guint32 new_picture_id,
                                                 Forward forward)
{
    // An equal ID settles nothing about the loss, so the event stays stored.
    if (last_picture_id == kNoPictureId || last_picture_id == new_picture_id || !stored_)
        return;
    if (new_picture_id == kNoPictureId) {
        GST_DEBUG_OBJECT(depay, "Dropping the last stopped lost event (picture id does not exist): %" GST_PTR_FORMAT,
                         stored_);
        DropStored();
        return;
    }
    // The ID keeps its marker bit: 0x8000 and above are 15-bit IDs, lower values 7-bit ones.
    const bool new_long = new_picture_id >= 0x8000;
    if (last_picture_id >= 0x8000 && !new_long) {
        GST_DEBUG_OBJECT(depay,
                         "Dropping the last stopped lost event (picture id has less bits than before): %" GST_PTR_FORMAT,
                         stored_);
        DropStored();
        return;
    }
    // Masking the difference handles wraparound: 0x7F to 0x00 gives 1, as does 0xFFFF to 0x8000,
    // so no picture is missing. From 5 to 7 gives 2, and the gap is sent.
    const guint32 mask = new_long ? 0x7FFF : 0x7F;
    if (((new_picture_id - last_picture_id) & mask) != 1) {
        GST_DEBUG_OBJECT(depay, "Sending the last stopped lost event (gap in picture id %u %u): %" GST_PTR_FORMAT,
                         last_picture_id, new_picture_id, stored_);
        ForwardAsGap(depay, stored_, forward);
    }
    DropStored();
}

void OxuRtpDepayState::SendLastLostEvent(GstRTPBaseDepayload* depay, Forward forward)
{
    if (!stored_)
        return;
    GST_DEBUG_OBJECT(depay, "Sending the last stopped lost event: %" GST_PTR_FORMAT, stored_);
    // Unlike ForwardAsGap, this passes the event on with its mark still in place.
    forward(depay, stored_);
    DropStored();
}

void OxuRtpDepayState::OnFlushStop()
{
    // No parsed size equals -1, so the next key frame sends caps again, even when it carries no
    // size.
    last_width = -1;
    last_height = -1;
    last_picture_id = kNoPictureId;
    DropStored();
    stop = FALSE;
}

void OxuRtpDepayState::OnReadyToPaused()
{
    // A flush alone leaves caps_sent as it is, so only a fresh start makes the VP9 depayloader
    // wait for a key frame again.
    caps_sent = FALSE;
    OnFlushStop();
}
