#pragma once
// The MP4 reader's private pipeline:
//   filesrc ! oxucounter ! qtdemux
// and, for the first video track in H.264 "avc" or H.265 "hvc1"/"hev1" form,
//   h264parse|h265parse ! oxucounter ! appsink (byte-stream, one access unit per buffer).
// Every access unit that leaves the app sink is stamped with the wall clock,
// framed and handed to the callback on the streaming thread; the thread then
// pauses 40 ms, which holds the demuxer too: at most 25 access units a second.
// The end of the file is not acted on: the pipeline stays PLAYING without data.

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

    static constexpr int kPauseMs = 40;

    // Builds the pipeline and starts it playing at once.
    OxuVeskMP4SrcPl(std::string path, TavTranscFrameCallback& callback, Pacing pacing = Pacing::RealTime());
    // Takes the pipeline to NULL (waiting for a pause in progress) before the framing goes.
    ~OxuVeskMP4SrcPl();
    OxuVeskMP4SrcPl(const OxuVeskMP4SrcPl&) = delete;
    OxuVeskMP4SrcPl& operator=(const OxuVeskMP4SrcPl&) = delete;

    unsigned int Init();

    void OnHandleStateChanged(GstBus* bus, TavGstMsg* msg) override;
    void OnHandleElement(GstBus* bus, TavGstMsg* msg) override;

private:
    static void demux_on_pad_added(GstElement* demuxer, GstPad* pad, void* user);
    void demux_on_pad_added1(GstElement* demuxer, GstPad* pad);
    static GstFlowReturn appsink_new_sample_cb(GstAppSink* sink, void* user);
    GstFlowReturn appsink_new_sample_cb1(GstAppSink* sink);

    std::string m_location;
    Pacing m_pacing;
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
