/*
 * Plays a file through a pipeline built in two stages: Init links source, counter and demuxer and
 * starts them, and the demuxer's pad-added signal later adds the parser branch for the first
 * usable video track. From then on the app sink's callback maps each sample, passes it with a time
 * stamp to m_framing and pauses the streaming thread, which sets the pace. Bus errors and the lack
 * of a usable track meet in ReportOnce, where the first one wins.
 */
#include "gst/source/oxuveskmp4srcpl.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "engine-standin/oxuutility.h"

namespace {

// The format must not be null; the caller tests that first.
bool IsH265Format(const char* format)
{
    return std::strcmp(format, "hev1") == 0 || std::strcmp(format, "hvc1") == 0;
}

} // namespace

OxuVeskMP4SrcPl::Pacing OxuVeskMP4SrcPl::Pacing::RealTime()
{
    // sleep_for resumes after a signal with the time left.
    return {g_get_real_time, [] { std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs)); }};
}

OxuVeskMP4SrcPl::OxuVeskMP4SrcPl(std::string path, TavTranscFrameCallback& callback, Pacing pacing,
                                 ErrorReceiver on_error)
    : m_location(std::move(path)), m_pacing(std::move(pacing)), m_onError(std::move(on_error)), m_framing(callback),
      m_pipeline(*this)
{
    // The table must be filled before Init: once the pipeline plays, the streaming thread may
    // build the track branch and hand the table to the app sink while this constructor is still
    // running.
    m_callbacks.new_sample = appsink_new_sample_cb;
    Init();
}

OxuVeskMP4SrcPl::~OxuVeskMP4SrcPl()
{
    m_pipeline.SetPipelineState(GST_STATE_NULL);
    OxuUtility::Log(OXU_LOG_INFO, "[tav] pipeline set to destroy %d %d", 0, m_nullReached.load() ? 1 : 0);
}

unsigned int OxuVeskMP4SrcPl::Init()
{
    m_fileSrc = TavGstElem::Create("filesrc");
    m_fileCounter = TavGstElem::Create("oxucounter");
    m_demuxer = TavGstElem::Create("qtdemux");
    // Nothing has been added to the pipeline yet, so all three wrappers are still ours to delete.
    // Clearing the pointers matters because OnHandleError tests m_demuxer before using it.
    if (!m_fileSrc || !m_fileCounter || !m_demuxer) {
        GST_WARNING("MP4 reader for %s not built: an element is missing", m_location.c_str());
        delete m_fileSrc;
        delete m_fileCounter;
        delete m_demuxer;
        m_fileSrc = m_fileCounter = m_demuxer = nullptr;
        return 1;
    }
    m_fileSrc->SetProperty("location", m_location);
    // The demuxer has no source pads until it has read the file's headers, so the track branch can
    // only be built from these signals. Both are connected before PLAYING so that no pad is
    // missed.
    g_signal_connect_data(m_demuxer->GetGstElement(), "pad-added", G_CALLBACK(demux_on_pad_added), this, nullptr,
                          static_cast<GConnectFlags>(0));
    g_signal_connect_data(m_demuxer->GetGstElement(), "no-more-pads", G_CALLBACK(demux_on_no_more_pads), this, nullptr,
                          static_cast<GConnectFlags>(0));
    m_pipeline.ElementAdd(m_fileSrc);
    m_pipeline.ElementAdd(m_fileCounter);
    m_pipeline.ElementAdd(m_demuxer);
    // Linking comes after the adds because GStreamer links only elements that share a parent.
    gst_element_link_many(m_fileSrc->GetGstElement(), m_fileCounter->GetGstElement(), m_demuxer->GetGstElement(),
                          nullptr);
    m_pipeline.SetPipelineState(GST_STATE_PLAYING);
    return 1;
}

void OxuVeskMP4SrcPl::OnHandleStateChanged(GstBus*, TavGstMsg* msg)
{
    if (msg && msg->IsInState(GST_STATE_NULL))
        m_nullReached = true;
}

void OxuVeskMP4SrcPl::OnHandleElement(GstBus*, TavGstMsg*) {}

void OxuVeskMP4SrcPl::OnHandleError(GstBus*, TavGstMsg* msg)
{
    // This look at m_reported only saves the parsing; the exchange in ReportOnce decides when two
    // threads fail at the same time.
    if (!msg || m_reported)
        return;
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(msg->GetMessage(), &error, &debug);
    const std::string detail = debug ? debug : "";
    // The demuxer gives up before its first track when the data is no MP4 it knows.
    if (error->domain == GST_STREAM_ERROR && !m_padSeen && m_demuxer &&
        msg->GetSource() == GST_OBJECT_CAST(m_demuxer->GetGstElement()))
        ReportOnce(GST_STREAM_ERROR, GST_STREAM_ERROR_WRONG_TYPE, "\"" + m_location + "\" is not an MP4 file",
                   std::string(error->message) + "\n" + detail);
    else
        ReportOnce(error->domain, error->code, "Cannot read \"" + m_location + "\": " + error->message, detail);
    // gst_message_parse_error hands over both the error and the debug text, so they are freed
    // here.
    g_error_free(error);
    g_free(debug);
}

void OxuVeskMP4SrcPl::ReportOnce(GQuark domain, gint code, const std::string& text, const std::string& debug)
{
    // The exchange sets the flag and returns its old value in one step, so of two threads arriving
    // together just one calls the receiver.
    if (m_onError && !m_reported.exchange(true))
        m_onError(domain, code, text, debug);
}

// m_appSink is set only once a track has been taken, so a file with audio alone, or with video in
// another format, is reported here.
void OxuVeskMP4SrcPl::demux_on_no_more_pads(GstElement*, void* user)
{
    auto* self = static_cast<OxuVeskMP4SrcPl*>(user);
    // Same streaming thread as the pad-added handler: the branch is settled.
    if (self && !self->m_appSink)
        self->ReportOnce(GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND,
                         "\"" + self->m_location + "\" has no H.264 (avc) or H.265 (hvc1, hev1) video track",
                         std::string());
}

void OxuVeskMP4SrcPl::demux_on_pad_added(GstElement* demuxer, GstPad* pad, void* user)
{
    if (!user)
        return;
    // GStreamer's C code calls this handler, and an exception must not unwind through it.
    try {
        static_cast<OxuVeskMP4SrcPl*>(user)->demux_on_pad_added1(demuxer, pad);
    } catch (const std::exception& e) {
        GST_ERROR("MP4 reader: track not taken: %s", e.what());
    }
}

void OxuVeskMP4SrcPl::demux_on_pad_added1(GstElement*, GstPad* pad)
{
    // Set before the format is looked at: even an audio pad proves that the demuxer understood the
    // file, so its later stream errors are no longer reported as a wrong file type.
    m_padSeen = true;
    // A pad without negotiated caps falls back to its template caps. Either call returns a
    // reference of our own, released on both paths below.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_get_pad_template_caps(pad);
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    const char* name = s ? gst_structure_get_name(s) : nullptr;
    const char* format = s ? gst_structure_get_string(s, "stream-format") : nullptr;
    g_print("name %s encoding %s\n", name ? name : "(null)", format ? format : "(null)");

    // Only the first video track is played: all branches would share one framing state.
    const bool h265 = format && IsH265Format(format);
    const bool h264 = format && std::strcmp(format, "avc") == 0;
    // Pads of other formats end here, and so does a second video track, since m_appSink is then
    // already set. The caps may still be null at this point.
    if (!name || !(h264 || h265) || m_appSink) {
        if (caps)
            gst_caps_unref(caps);
        return;
    }
    // name and format point into the caps and are invalid from here on; h264 and h265 carry the
    // decision further.
    gst_caps_unref(caps);

    m_parser.reset(TavGstElem::Create(h265 ? "h265parse" : "h264parse"));
    m_trackCounter.reset(TavGstElem::Create("oxucounter"));
    m_appSink.reset(TavGstElem::Create("appsink"));
    // A partly made branch is dropped whole. m_appSink above all must be empty again, because it
    // marks the track as taken for later pads and for demux_on_no_more_pads.
    if (!m_parser || !m_trackCounter || !m_appSink) {
        GST_WARNING("MP4 reader for %s: track not taken, an element is missing", m_location.c_str());
        m_parser.reset();
        m_trackCounter.reset();
        m_appSink.reset();
        return;
    }
    // The codec selects the framing, so it is set before the branch is linked and the first access
    // unit can arrive.
    m_framing.SetVideoCodec(h265 ? OXU_CODEC_H265 : OXU_CODEC_H264);

    // These caps make the parser turn the file's length-prefixed units into start-code form and
    // gather whole access units: a picture coded as two slices arrives as one sample.
    GstCaps* sinkCaps = gst_caps_new_simple(h265 ? "video/x-h265" : "video/x-h264", "stream-format", G_TYPE_STRING,
                                            "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr);
    m_appSink->SetProperty("caps", static_cast<void*>(sinkCaps));
    gst_caps_unref(sinkCaps);
    m_appSink->SetProperty("emit-signals", true);
    // Without sync the sink ignores the timestamps and hands samples over as they come; the pause
    // after each one takes the place of the clock.
    m_appSink->SetProperty("sync", false);
    m_appSink->SetProperty("max-buffers", 1);
    GstElement* appsink = m_appSink->GetGstElement();
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &m_callbacks, this, nullptr);

    GstBin* bin = GST_BIN(m_pipeline.GetPipeline());
    GstElement* branch[] = {m_parser->GetGstElement(), m_trackCounter->GetGstElement(), appsink};
    for (GstElement* e : branch)
        gst_bin_add(bin, e);
    // The pipeline is already running when these elements join it, so each must be brought to its
    // parent's state by hand; left in NULL they would refuse data.
    for (GstElement* e : branch)
        gst_element_sync_state_with_parent(e);
    gst_element_link_many(branch[0], branch[1], branch[2], nullptr);

    // The demuxer's pad is linked last, when the branch behind it is complete, so the first buffer
    // finds its way through to the app sink.
    GstPad* sink = gst_element_get_static_pad(branch[0], "sink");
    if (!sink || gst_pad_link(pad, sink) != GST_PAD_LINK_OK)
        puts("pad link failed!");
    if (sink)
        gst_object_unref(sink);
}

GstFlowReturn OxuVeskMP4SrcPl::appsink_new_sample_cb(GstAppSink* sink, void* user)
{
    if (!user)
        return GST_FLOW_OK;
    // As in the pad handler, no exception may reach the C caller. Returning GST_FLOW_OK loses one
    // access unit; an error result would end the stream.
    try {
        return static_cast<OxuVeskMP4SrcPl*>(user)->appsink_new_sample_cb1(sink);
    } catch (const std::exception& e) {
        GST_ERROR("MP4 reader: access unit dropped: %s", e.what());
        return GST_FLOW_OK;
    }
}

GstFlowReturn OxuVeskMP4SrcPl::appsink_new_sample_cb1(GstAppSink* sink)
{
    // A sample that cannot be had or read is skipped; the reader reads on.
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        GST_WARNING("MP4 reader for %s: access unit without readable data skipped", m_location.c_str());
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    // The clock is split into whole seconds and a rest: 1700000000123456 microseconds become
    // 1700000000123 ms, passed on as 1700000000 s and 123 ms.
    const gint64 epochMs = m_pacing.now_us() / 1000;
    // ProcessFrame takes the size as an int, so a larger access unit is skipped, though the pause
    // still follows.
    if (map.size <= static_cast<gsize>(INT_MAX))
        m_framing.ProcessFrame(map.data, static_cast<int>(map.size), static_cast<unsigned long long>(epochMs / 1000),
                               static_cast<unsigned long long>(epochMs % 1000));
    m_pacing.pause();
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}
