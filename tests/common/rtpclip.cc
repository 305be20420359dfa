/*
 * Builds GStreamer pipelines from launch text and records what passes through them. EncodeClip
 * collects encoded buffers from an appsink, while RunRtp sends encoded frames through a payloader
 * and depayloader, with an optional decoder, and watches the source pads with probes. The probes
 * run on streaming threads and write into one Observed under its lock; the packet probe can also
 * drop one packet. Play blocks until the run ends and stops the pipeline, after which RunRtp hands
 * the result to the caller.
 */
#include "tests/common/rtpclip.h"

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <mutex>

namespace oxutest {

const char* const kVp9Encoder =
    "vp9enc deadline=1 cpu-used=8 lag-in-frames=0 auto-alt-ref=false keyframe-max-dist=5 threads=1";
const char* const kAv1Encoder =
    "av1enc usage-profile=realtime cpu-used=10 lag-in-frames=0 keyframe-max-dist=5 threads=1";

namespace {

constexpr GstClockTime kRunTimeout = 60 * GST_SECOND;

std::string SourceFragment(int frames, int width, int height, const std::string& pattern)
{
    return "videotestsrc num-buffers=" + std::to_string(frames) + " pattern=" + pattern +
           " ! video/x-raw,format=I420,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
           ",framerate=30/1";
}

// Everything the probes see, handed to the test thread under one lock.
struct Observed {
    std::mutex lock;
    RtpResult result;
    // Either a frame index, -1 for none, or kFirstBigFrame until OnPackets replaces it with the
    // index of the frame it picks.
    int damaged_frame = -1;
    int damaged_packet = 1;
    int frame = 0;        // frame the next packet belongs to
    int in_frame = 0;     // packets of it seen so far
};

FrameInfo InfoOf(GstBuffer* b)
{
    // GStreamer marks frames that depend on others as delta units, so a missing flag means a key
    // frame.
    return {GST_BUFFER_PTS(b), !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)};
}

GstPadProbeReturn OnEncoded(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* o = static_cast<Observed*>(data);
    std::lock_guard<std::mutex> g(o->lock);
    o->result.encoded.push_back(InfoOf(GST_PAD_PROBE_INFO_BUFFER(info)));
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnDepayed(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* o = static_cast<Observed*>(data);
    std::lock_guard<std::mutex> g(o->lock);
    o->result.depayed.push_back(InfoOf(GST_PAD_PROBE_INFO_BUFFER(info)));
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnDecoded(GstPad*, GstPadProbeInfo*, gpointer data)
{
    auto* o = static_cast<Observed*>(data);
    std::lock_guard<std::mutex> g(o->lock);
    o->result.decoded++;
    return GST_PAD_PROBE_OK;
}

// Counts packets per frame (a marker ends a frame) and reports whether this one is dropped.
bool CountPacket(Observed* o, GstBuffer* packet)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    bool marker = false;
    if (gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) {
        marker = gst_rtp_buffer_get_marker(&rtp);
        gst_rtp_buffer_unmap(&rtp);
    }
    // Both counters start at 0 and are compared before they advance. With damaged_frame 2 and
    // damaged_packet 1, the second packet of the third frame is dropped.
    const bool drop = o->frame == o->damaged_frame && o->in_frame == o->damaged_packet;
    if (drop)
        o->result.damaged = o->frame;
    // A dropped packet counts too, so `packets` holds what the payloader produced: a frame of
    // three packets with one dropped is still recorded as 3. A dropped marker packet still ends
    // its frame here.
    o->in_frame++;
    if (marker) {
        o->result.packets.push_back(o->in_frame);
        o->frame++;
        o->in_frame = 0;
    }
    return drop;
}

GstPadProbeReturn OnPackets(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* o = static_cast<Observed*>(data);
    std::lock_guard<std::mutex> g(o->lock);
    // The payloader may push single buffers or whole lists, and the probe is installed for both. A
    // single packet is dropped through the return value; a list has to be edited instead, since
    // dropping it would lose the whole frame.
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
        return CountPacket(o, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    // A list holds one whole frame: pick the frame to damage by its size.
    if (o->damaged_frame == kFirstBigFrame && o->frame >= 1 && o->in_frame == 0 &&
        gst_buffer_list_length(list) >= 3)
        o->damaged_frame = o->frame;
    // The index is only remembered during the loop, because removing an entry at once would shift
    // the later ones and upset the count. One index is enough, as only one packet of a frame can
    // match.
    int drop = -1;
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
        if (CountPacket(o, gst_buffer_list_get(list, i)))
            drop = int(i);
    if (drop >= 0) {
        // The list may be shared, and making it writable can yield a different list. The probe
        // info must therefore be given the new pointer, or the pad would go on with the old one.
        list = gst_buffer_list_make_writable(list);
        gst_buffer_list_remove(list, guint(drop), 1);
        GST_PAD_PROBE_INFO_DATA(info) = list;
    }
    return GST_PAD_PROBE_OK;
}

void Probe(GstElement* pipeline, const char* name, const char* pad, GstPadProbeType type,
           GstPadProbeCallback cb, Observed* o)
{
    // The names are those RunRtp gives in its launch text. Both references are released here while
    // the probe stays on the pad, so `o` has to outlive the running pipeline.
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    GstPad* p = gst_element_get_static_pad(e, pad);
    gst_pad_add_probe(p, type, cb, o, nullptr);
    gst_object_unref(p);
    gst_object_unref(e);
}

// Plays to EOS or error, bounded; returns the error text (empty on EOS).
bool Play(GstElement* pipeline, std::string* error)
{
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Other messages are discarded while waiting. A null result means that neither EOS nor an
    // error came within 60 seconds.
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, kRunTimeout, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool eos = false;
    if (!msg) {
        *error = "timed out";
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        *error = err ? err->message : "error";
        g_clear_error(&err);
    } else {
        eos = true;
    }
    if (msg)
        gst_message_unref(msg);
    gst_object_unref(bus);
    // Going to NULL stops the streaming threads, so no probe touches the Observed once Play has
    // returned.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return eos;
}

} // namespace

std::vector<GstBuffer*> EncodeClip(const std::string& encoder, int frames, int width, int height,
                                   const std::string& pattern)
{
    std::vector<GstBuffer*> clip;
    const std::string desc =
        SourceFragment(frames, width, height, pattern) + " ! " + encoder + " ! appsink name=sink sync=false";
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
    if (!pipeline) {
        g_clear_error(&err);
        return clip;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // A null sample ends the loop, be it at EOS or after 60 seconds without a frame, so the clip
    // can hold fewer frames than asked for.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kRunTimeout)) {
        // The sample owns its buffer; the extra reference keeps the buffer alive after the sample
        // is released and passes to the caller with the clip.
        clip.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return clip;
}

void FreeClip(std::vector<GstBuffer*>& clip)
{
    for (GstBuffer* b : clip)
        gst_buffer_unref(b);
    clip.clear();
}

RtpResult RunRtp(const RtpRun& run)
{
    Observed o;
    o.damaged_frame = run.damaged_frame;
    o.damaged_packet = run.damaged_packet;
    // The fixed element names are what Probe looks up later, so each fragment must end with an
    // element that can take a name property.
    std::string desc = SourceFragment(run.frames, run.width, run.height, run.pattern) + " ! " + run.encoder +
                       " name=enc ! " + run.pay + " name=pay ! " + run.depay + " name=depay ! ";
    if (!run.decoder.empty())
        desc += run.decoder + " name=dec ! ";
    desc += "fakesink sync=false";

    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
    // The parser can return a partial pipeline together with an error, so both are checked and
    // such a pipeline is released unplayed.
    if (!pipeline || err) {
        o.result.error = err ? err->message : "no pipeline";
        g_clear_error(&err);
        if (pipeline)
            gst_object_unref(pipeline);
        return o.result;
    }
    Probe(pipeline, "enc", "src", GST_PAD_PROBE_TYPE_BUFFER, OnEncoded, &o);
    Probe(pipeline, "pay", "src", GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          OnPackets, &o);
    Probe(pipeline, "depay", "src", GST_PAD_PROBE_TYPE_BUFFER, OnDepayed, &o);
    if (!run.decoder.empty())
        Probe(pipeline, "dec", "src", GST_PAD_PROBE_TYPE_BUFFER, OnDecoded, &o);

    std::string error;
    const bool eos = Play(pipeline, &error);
    gst_object_unref(pipeline);
    std::lock_guard<std::mutex> g(o.lock);
    o.result.eos = eos;
    o.result.error = error;
    return o.result;
}

} // namespace oxutest
