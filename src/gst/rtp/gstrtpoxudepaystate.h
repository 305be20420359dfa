#pragma once
// State both video depayloaders carry: the size in the caps last sent, and
// packet-lost events held back while a loss may yet be repaired by FEC, until
// the next picture ID shows whether a picture was really lost.

#include <gst/gst.h>
#include <gst/rtp/gstrtpbasedepayload.h>

class OxuRtpDepayState {
public:
    static constexpr guint32 kNoPictureId = 0xFFFFFFFFu;

    // The base depayloader's own packet-lost handling (pushes a gap event).
    using Forward = gboolean (*)(GstRTPBaseDepayload* depay, GstEvent* event);

    // Logs go to the owning element's category.
    explicit OxuRtpDepayState(GstDebugCategory* category) : cat_(category) {}
    ~OxuRtpDepayState();
    OxuRtpDepayState(const OxuRtpDepayState&) = delete;
    OxuRtpDepayState& operator=(const OxuRtpDepayState&) = delete;

    // packet_lost: `event` is borrowed.
    gboolean PacketLost(GstRTPBaseDepayload* depay, GstEvent* event, Forward forward);
    // At a picture start while the stop flag is set.
    void SendLastLostEventIfNeeded(GstRTPBaseDepayload* depay, guint32 new_picture_id, Forward forward);
    // At a packet of a layer whose first packets are missing, stop flag set.
    void SendLastLostEvent(GstRTPBaseDepayload* depay, Forward forward);

    void OnFlushStop();
    void OnReadyToPaused();

    gint last_width = -1;
    gint last_height = -1;
    guint32 last_picture_id = kNoPictureId;
    gboolean caps_sent = FALSE;
    gboolean stop = FALSE;

private:
    void DropStored();
    GstDebugCategory* cat_;
    GstEvent* stored_ = nullptr;
};
