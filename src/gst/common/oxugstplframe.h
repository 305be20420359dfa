#pragma once
// The frame shared by the sub-pipeline classes: a private pipeline fed through
// an "appsrc", timestamps from the frame headers, alive reports from the
// chain's own "oxucounter", and an orderly teardown that waits for NULL.
//
// A sub-pipeline class holds one OxuGstPlFrame as its last member (so it is
// torn down first, while the class's own members still live) and implements
// OxuGstPlChain to build the middle of its chain. It makes every element with
// Make or MakeEngine, so that a missing one is named to the user.
//
// What goes wrong is told to the user through the front's OxuSinkWarnings,
// which its sink posts: an element that cannot be made, and the first ERROR
// message of each sub-pipeline object (also printed on standard error), one
// warning per outage however often the manager rebuilds. A chain that cannot
// negotiate a stream other than 8-bit 4:2:0 names the stream from its caps.

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine-standin/tavfactory.h"
#include "engine-standin/tavgstbus.h"
#include "engine-standin/tavgstelem.h"
#include "engine-standin/tavgstpipeline.h"
#include "gst/common/oxuframe.h"
#include "gst/common/oxuframeclock.h"
#include "gst/common/oxusinkwarnings.h"

// Slot 0 of every front's FrameCallback interface, and the warnings that the
// front's sub-pipelines leave for its sink.
class OxuOnlineCallback {
public:
    virtual void Online(bool online) = 0;
    OxuSinkWarnings& Warnings() { return warnings_; }

protected:
    ~OxuOnlineCallback() = default; // fronts are never deleted through it

private:
    OxuSinkWarnings warnings_; // outlives the front's members, its sub-pipelines among them
};

// What a sub-pipeline class adds to the frame.
class OxuGstPlChain {
public:
    // Builds the chain for the block's video codec (OxuGstPlFrame::MakeHead,
    // the class's own elements, OxuGstPlFrame::Start); 0 when it has none.
    // The frame calls it only while no chain runs: a later block of the same
    // codec and size is only stored, and one of another codec or size makes
    // the manager replace the whole sub-pipeline.
    virtual uint32_t Init(const __OxuMediaInfo& info) = 0;
    // Key-frame prefix test: false drops the frame.
    virtual bool AcceptKeyCodec(uint32_t codec) = 0;

protected:
    ~OxuGstPlChain() = default;
};

// How one sub-pipeline class departs from the frame.
struct OxuGstPlTraits {
    __TavEngineType engine;
    const char* failPath; // printed when the app source refuses a buffer
    int failLine;
    bool initOnMediaInfo; // false: the class builds its chain once, at construction
    bool aliveReports;    // counter messages turn into Online reports
    bool teardownWait;    // wait for the NULL state before releasing
};

// Elements linked in order behind a pad requested of a chain's final "tee".
using OxuGstPlBranch = std::vector<TavGstElem*>;

// The head every chain starts with, chosen by the video codec. No queue
// follows the app source: its own queue and streaming thread already part the
// chain from the pushing thread, and a second would only add a thread and a
// hand-over per frame.
struct OxuGstPlHead {
    TavGstElem* appsrc = nullptr;
    TavGstElem* parser = nullptr;
    TavGstElem* counter = nullptr;
    __TavElemType decoder = TAV_ELEM_H264_DECODER;
};

class OxuGstPlFrame final : public TavGstBusMsgHandler {
public:
    // The longest a picture is repeated: a camera as slow as one frame in two
    // seconds still gets the chain's rate, while frames lost up to the next
    // key frame leave a hole, not copies of the picture before it.
    static constexpr GstClockTime kMaxRepeat = 2 * GST_SECOND;

    OxuGstPlFrame(const OxuGstPlTraits& traits, OxuOnlineCallback& callback, OxuGstPlChain& chain);
    ~OxuGstPlFrame();
    OxuGstPlFrame(const OxuGstPlFrame&) = delete;
    OxuGstPlFrame& operator=(const OxuGstPlFrame&) = delete;

    // Called only by the manager, under its pipeline lock.
    uint32_t PushFrame(__VideoFrame& frame);

    // appsrc ("is-live", "max-buffers" 3, callbacks, byte-stream/au caps),
    // parser and oxucounter for codec 96 or 98; false for any other.
    bool MakeHead(uint32_t codec, OxuGstPlHead& head);
    // A new element of `factory`, or null. A missing factory is named on
    // standard error the first time the process misses it, and warned of.
    TavGstElem* Make(const char* factory);
    // "videorate" that brings the decoded video to the chain's rate without
    // inventing pictures: it repeats none before the first picture, nor over
    // a hole in the decoded video longer than kMaxRepeat; or null (warned of).
    TavGstElem* MakeRate();
    // The engine's element of `kind` on this sub-pipeline's resource, or null (warned of).
    TavGstElem* MakeEngine(__TavElemType kind);
    // Adds and links the elements in order, sets PLAYING and makes `appsrc`
    // and `counter` the chain that frames and alive reports follow. A null
    // element (a missing factory) builds nothing: false.
    bool Start(const std::vector<TavGstElem*>& chain, TavGstElem* appsrc, TavGstElem* counter);
    // The same for a chain that ends in a "tee", with the branches behind it:
    // each is linked in order and gets a tee pad, requested in the order
    // given; a branch is fed only when the one before it could be, and a
    // failure prints "Tee could not be linked.\n" once on standard error.
    bool Start(const std::vector<TavGstElem*>& chain, const std::vector<OxuGstPlBranch>& branches, TavGstElem* appsrc,
               TavGstElem* counter);

    TavGstPipeline& GetPipeline() { return *pipeline_; }
    int Resource() const { return resource_; }
    GstElement* Counter() const { return counter_; }

    void OnHandleStateChanged(GstBus* bus, TavGstMsg* msg) override;
    void OnHandleError(GstBus* bus, TavGstMsg* msg) override;
    void OnHandleElement(GstBus* bus, TavGstMsg* msg) override;

private:
    enum class ChainState { kNone, kRunning, kReplacing };

    void OnMediaInfo(bool sameVideo);
    void Missing(const std::string& text);
    std::string StreamBeyondChain() const;
    uint32_t PushVideo(__VideoFrame& frame);
    void AddAndLink(const std::vector<TavGstElem*>& elements);

    OxuGstPlTraits traits_;
    OxuOnlineCallback* callback_;
    OxuGstPlChain& chain_;
    std::unique_ptr<TavGstPipeline> pipeline_;
    GstAppSrcCallbacks srcCallbacks_{};
    GstElement* appsrc_ = nullptr;              // the chain frames go to; push thread only
    std::atomic<GstElement*> counter_{nullptr}; // written by the push thread, read by the bus thread
    __OxuMediaInfo block_;
    ChainState chainState_ = ChainState::kNone; // push thread only
    bool initialised_ = false;
    OxuFrameClock clock_; // push thread only
    int resource_;
    int counterMessages_ = 0;    // bus thread only
    int positiveRates_ = 0;      // bus thread only
    bool errorSeen_ = false;     // bus thread only
    bool missingWarned_ = false; // since the last Start; the building thread only
    std::atomic<bool> tearingDown_{false};
    std::atomic<bool> nullReached_{false};
};
