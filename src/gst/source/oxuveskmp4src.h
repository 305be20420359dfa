#pragma once
// The MP4 file source's reader: owns the reader pipeline and puts every frame
// it makes into the element's queue, as the server connection does.

#include <gst/gst.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gst/source/oxuveskmp4srcpl.h"
#include "gst/source/tavtranscframecallback.h"

class OxuVAQueue;

class OxuVeskMP4Src final : private TavTranscFrameCallback {
public:
    // Starts reading at once: frames may reach the queue, and the reader's one
    // failure `on_error`, before this returns.
    OxuVeskMP4Src(std::string path, OxuVAQueue& queue, GstObject* element, OxuVeskMP4SrcPl::ErrorReceiver on_error);
    // Joins the idle thread, then stops and frees the pipeline.
    ~OxuVeskMP4Src();
    OxuVeskMP4Src(const OxuVeskMP4Src&) = delete;
    OxuVeskMP4Src& operator=(const OxuVeskMP4Src&) = delete;

    unsigned int Start();

private:
    static void RunData(void* self);
    void RunData1();
    void OnTranscFrame(__VideoFrame& frame) override;

    std::string m_location;
    std::unique_ptr<std::thread> m_thread; // the idle thread
    bool m_stop = false;                   // guarded by m_stopLock
    std::mutex m_stopLock;
    std::condition_variable m_stopped;
    OxuVAQueue& m_queue; // the element's; outlives the reader
    OxuVeskMP4SrcPl m_pipeline;
    // Held by the destructor while it stops the idle thread; lock order: m_lock, then m_stopLock.
    std::mutex m_lock;
    [[maybe_unused]] GstObject* m_element; // stored, never used
};
