#pragma once
// Pipeline wrapper of the engine library. Its bus messages reach the owner and
// every handler added to its bus, on a delivery thread that the destructor joins.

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
    std::atomic<bool> stopping_{false};
    std::thread delivery_;
};
