#pragma once
// Pipeline wrapper of the engine library. Its bus messages reach the owner and
// every handler added to its bus, one message at a time, on a delivery thread
// that the pipeline owns. The destructor sets the pipeline to NULL, delivers
// what was posted until then, joins the thread, and frees the pipeline and the
// wrappers added to it; the owner and the handlers must outlive it, and no
// handler may destroy it. One thread builds and destroys a pipeline. A thread
// other than the pipeline's own that posts on one of its elements must have
// stopped when NULL is reached (as oxucounter's tick does), or hold a
// reference on the GstPipeline: a bin's handler of its children's messages
// does not keep the bin alive.

#include <gst/gst.h>
#include <atomic>
#include <thread>
#include <vector>

#include "engine-standin/tavgstbus.h"

class TavGstElem;

class TavGstPipeline {
public:
    explicit TavGstPipeline(TavGstBusMsgHandler& owner);
    ~TavGstPipeline();
    TavGstPipeline(const TavGstPipeline&) = delete;
    TavGstPipeline& operator=(const TavGstPipeline&) = delete;

    // The pipeline takes the wrapper: it is deleted with the pipeline.
    bool ElementAdd(TavGstElem* element);
    GstStateChangeReturn SetPipelineState(GstState state);

    TavGstBus& GetBus() { return bus_; }
    GstPipeline* GetPipeline() const { return pipeline_; }

private:
    void DeliveryLoop();

    GstPipeline* pipeline_;
    TavGstBus bus_;
    std::vector<TavGstElem*> elements_;
    std::atomic<GstMessage*> stop_{nullptr}; // the message that ends delivery
    std::thread delivery_;
};
