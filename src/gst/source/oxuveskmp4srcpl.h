#pragma once
// The MP4 reader's private pipeline:
//   filesrc ! oxucounter ! qtdemux
// and, for the first video track in H.264 "avc" or H.265 "hvc1"/"hev1" form,
//   h264parse|h265parse ! oxucounter ! appsink (byte-stream, one access unit per buffer).
// Every access unit that leaves the app sink is stamped with the wall clock,
// framed and handed to the callback on the streaming thread; the thread then
// pauses 40 ms, which holds the demuxer too: at most 25 access units a second.
// The end of the file is not acted on: the pipeline stays PLAYING without data.
// The first failure (a file that cannot be read, is no MP4 or has no track to
// play) goes to the owner's error receiver; later ones follow from it.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "engine-standin/tavgstbus.h"
#include "engine-standin/tavgstelem.h"
#include "engine-standin/tavgstpipeline.h"
#include "gst/source/oxuveskmp4framing.h"
#include "gst/source/tavtranscframecallback.h"

class OxuVeskMP4SrcPl final : public TavGstBusMsgHandler {
public:
    // Wall clock (microseconds since the Unix epoch) and the pause after every
    // access unit; tests replace them to run without waiting.
    struct Pacing {
        std::function<gint64()> now_us;
        std::function<void()> pause;
        static Pacing RealTime();
    };

    // An error as GStreamer words it: domain, code, text naming the file, debug text.
    using ErrorReceiver = std::function<void(GQuark, gint, const std::string&, const std::string&)>;

    static constexpr int kPauseMs = 40;

    // Builds the pipeline and starts it playing at once; `on_error` runs on
    // the bus-delivery thread or on the streaming thread.
    OxuVeskMP4SrcPl(std::string path, TavTranscFrameCallback& callback, Pacing pacing = Pacing::RealTime(),
                    ErrorReceiver on_error = nullptr);
    // Takes the pipeline to NULL (waiting for a pause in progress) before the framing goes.
    ~OxuVeskMP4SrcPl();
    OxuVeskMP4SrcPl(const OxuVeskMP4SrcPl&) = delete;
    OxuVeskMP4SrcPl& operator=(const OxuVeskMP4SrcPl&) = delete;

    unsigned int Init();

    void OnHandleStateChanged(GstBus* bus, TavGstMsg* msg) override;
    void OnHandleError(GstBus* bus, TavGstMsg* msg) override;
    void OnHandleElement(GstBus* bus, TavGstMsg* msg) override;

private:
    static void demux_on_pad_added(GstElement* demuxer, GstPad* pad, void* user);
    void demux_on_pad_added1(GstElement* demuxer, GstPad* pad);
    static void demux_on_no_more_pads(GstElement* demuxer, void* user);
    // Hands the first error of the reader's life to the receiver.
    void ReportOnce(GQuark domain, gint code, const std::string& text, const std::string& debug);
    static GstFlowReturn appsink_new_sample_cb(GstAppSink* sink, void* user);
    GstFlowReturn appsink_new_sample_cb1(GstAppSink* sink);

    std::string m_location;
    Pacing m_pacing;
    ErrorReceiver m_onError;
    std::atomic<bool> m_reported{false};
    std::atomic<bool> m_padSeen{false}; // the demuxer understood the file
    // Written on the bus-delivery thread, read by the destructor; outlives the pipeline.
    std::atomic<bool> m_nullReached{false};
    OxuVeskMP4Framing m_framing;
    TavGstPipeline m_pipeline;
    TavGstElem* m_fileSrc = nullptr; // owned by the pipeline from ElementAdd on
    TavGstElem* m_demuxer = nullptr;
    TavGstElem* m_fileCounter = nullptr;
    // The track branch, added to the bin directly: its wrappers are ours.
    std::unique_ptr<TavGstElem> m_parser;
    std::unique_ptr<TavGstElem> m_trackCounter;
    std::unique_ptr<TavGstElem> m_appSink;
    GstAppSinkCallbacks m_callbacks{};
};
